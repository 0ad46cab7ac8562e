// Tickets and FIX2: the servers that pass a set of coins each vouch for them with one ticket
// (get-ticket), and the servers that fail them take the coins' numbers back on the word of at
// least 13 such tickets (FIX2). The heal (operations/heal.h) runs both over a wallet's Fracked
// folder. A request never carries more coins than fit under the packet's body limit: get-ticket
// takes at most 3,119 coins and FIX2 3,115, and one ticket set serves one FIX2 request per server,
// so callers with more coins cut them into kFixBatch pieces and ask for tickets for each. The
// judging functions are pure; the runs may be made from any thread (each run is its own).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "net/executor.h"
#include "services/coin_answers.h"
#include "services/key_coins.h"

inline constexpr size_t kTicketRecordSize = 21;
inline constexpr size_t kFixRecordSize = 21;
inline constexpr size_t kTicketSize = 4;
inline constexpr size_t kFixSlotBytes = kServerCount * kTicketSize;  // the 25 ticket slots of a FIX2
inline constexpr size_t kGetTicketBatch = kMaxCoinPayload / kTicketRecordSize;                 // 3,119
inline constexpr size_t kFix2Batch = (kMaxCoinPayload - kFixSlotBytes) / kFixRecordSize;       // 3,115
// Coins one ticket set can fix: tickets are asked for and redeemed per FIX2 request.
inline constexpr size_t kFixBatch = kFix2Batch;
inline constexpr int kMinFixTickets = kQuorum;

// Per-server result of one get-ticket run.
enum TicketResult : uint8_t {
  TICKET_NOT_ASKED = 0,
  TICKET_GOT = 1,
  TICKET_NET_ERROR = 2,
  TICKET_TIMEOUT = 3,
  TICKET_PARSE_FAILED = 4,  // an answer that is not a ticket, or no valid ticket
  TICKET_SKIPPED = 5,
  TICKET_ALL_FAILED = 6,    // 242: every coin failed there
};

struct TicketEntry {
  uint8_t server_id = 0;
  uint8_t ticket[kTicketSize] = {};
  bool valid = false;
};

using ServerRow = std::array<bool, kServerCount>;

// The outcome of one get-ticket run.
struct TicketTable {
  int asked = 0, received = 0, errors = 0, skipped = 0;
  std::vector<TicketEntry> entries;            // one per server that gave a ticket, in list order
  uint8_t result[kServerCount] = {};           // TicketResult per server
  uint8_t status[kServerCount] = {};           // each answering server's status (0: none)
  std::vector<ServerRow> covered;              // coin x server: that server's ticket covers the coin
  size_t coin_count = 0;
  uint32_t elapsed_ms = 0;
};

// Per-run options of the ticket and fix requests.
struct FixCallOptions {
  uint32_t attempt_timeout_ms = 0;  // 0: the command's configured attempt time-out
  uint32_t call_id = 0;             // a TaskCall's id, so a stop cancels the run
};

// Asks `servers` for a ticket covering `coins` (at most kGetTicketBatch), keyed by `key`. RC_OK;
// RC_INVALID_PARAM (no usable key, no coins or servers, too many coins); RC_ERROR without a
// transport; RC_KEY_REJECTED when a majority of the asked servers refused the key (34); the
// executor's failure. `status_out` (25 bytes, may be null) gets each server's status.
ResultCode get_ticket_batch(const EncryptionKey& key, const Coin* coins, size_t count, const int* servers,
                            int server_count, TicketTable* table, uint8_t* status_out,
                            const FixCallOptions* options = nullptr);
// Judges a finished get-ticket run into `table` (without the network). RC_OK or RC_KEY_REJECTED.
ResultCode get_ticket_judge(const ExecutorResults& results, uint32_t encryption_type, const int* servers,
                            int server_count, size_t count, TicketTable* table);
// The 25 FIX2 slots from a ticket table: slot i holds server i's ticket, invalid where none.
void ticket_slots(const TicketTable& table, TicketEntry slots[kServerCount]);

struct FixResult {
  int fixed = 0, failed = 0, errors = 0, skipped = 0;
  uint8_t status[kServerCount] = {};  // each failing server's answer status (0: none)
};

// The FIX2 payload for `server`: per coin its record with the number for that server, then the 25
// slots. RC_INVALID_PARAM for a slot count other than 25 or fewer than 13 valid tickets.
ResultCode fix2_payload_build(const Coin* coins, size_t count, int server, const TicketEntry* slots, int slot_count,
                              Secret* payload);
// Asks each failing server to take the coins (at most kFix2Batch) back on the tickets in `slots`
// (25 entries). RC_OK (with no failing servers at once); RC_INVALID_PARAM ("Fix: Not enough valid
// tickets", bad arguments); RC_ERROR without a transport; the executor's failure. `fixed` (may be
// null) gets one row per coin: the servers that fixed it.
ResultCode fix_execute(const Coin* coins, size_t count, const int* failing, int failing_count, const TicketEntry* slots,
                       int slot_count, FixResult* result, std::vector<ServerRow>* fixed,
                       const FixCallOptions* options = nullptr);
// Judges a finished FIX2 run (without the network).
void fix_judge(const ExecutorResults& results, const int* failing, int failing_count, size_t count, FixResult* result,
               std::vector<ServerRow>* fixed);
