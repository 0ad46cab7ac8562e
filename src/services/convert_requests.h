// The three requests of a conversion, each one parallel run over the 25 servers with its answers
// tallied: 176 ConvertAuthenticate (legacy coins credited to a transaction, or the transaction's
// credit asked), 177 ConvertPickup (notes minted from the credit) and 178 ConvertGetSNs (free
// serial numbers, retried and moved down a denomination until 13 servers agree). How they are
// keyed (`convert_credit`) and how long each may take come from here too. Used by the credit run
// and drain (convert_credit.h) and by the conversion recovery, which presents a batch's coins
// again under its journaled identifiers. Any thread; each call blocks on the network.
#pragma once
#include <atomic>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "services/convert_answers.h"
#include "services/credit_journal.h"
#include "services/key_coins.h"
#include "services/legacy_coin.h"

// Who runs the conversion and how.
struct ConvertContext {
  std::string wallet;    // wallet folder; its Recovery and Grade folders are used
  std::string task_id;   // tags the notes' file names; names the journal when there is no batch id
  std::string batch_id;  // names the journal ("<batch id>.cjournal"); a plain name
  bool unencrypted = false;     // send type 0 instead of keying by the wallet's key coin
  uint32_t call_id = 0;                       // the caller's task call: a stop cancels the requests
  const std::atomic<bool>* stop = nullptr;    // optional: once set, a drain ends
  // A settled batch keeps its journal (CreditRunResult::journal_held): the caller deletes it once
  // the notes are graded and booked, so a crash before then still finds a record of the run.
  bool hold_settled_journal = false;
};

// How the conversion requests are keyed: type 1 with a key coin, or type 0.
struct ConvertEncryption {
  uint32_t type = 0;
  EncryptionKey key;
};

// Chooses the encryption: type 0 for an unencrypted conversion, else type 1 keyed by the coin
// encryption_key_get picks for the wallet. RC_OK; RC_NOT_FOUND (11) when no key coin exists
// ("convert_credit: no encryption key available"), so the caller may retry unencrypted.
ResultCode convert_credit(const ConvertContext& context, ConvertEncryption* out);
// True once the context's task was asked to stop.
bool convert_stopping(const ConvertContext& context);
// True when the process has a transport to send the requests through.
bool convert_has_transport();

// What one server said of one legacy coin over the 176 requests of a batch.
enum ConvertMark : uint8_t { kMarkNone = 0, kMarkRefused = 1, kMarkCredited = 2 };
using CoinMarks = std::array<uint8_t, kServerCount>;
int count_marks(const CoinMarks& marks, uint8_t mark);

// The tally of one 176.
struct AuthenticateCall {
  int bodies = 0, timeouts = 0, errors = 0, unknown_txn = 0, legacy_db = 0, skipped = 0, key_refused = 0;
  bool may_hold = false;  // a server whose answer was lost or unreadable may have credited
  bool any_credited = false;
  uint64_t credits[kServerCount] = {};  // units, of the servers that answered with a body
};
// Sends 176 for coins[idx] of `generation` (idx empty: the credit query, shard 1) under `ids` and
// marks in `marks[idx[k]]` what each server said of coin k; a server's credit is never taken back
// by a later refusal. At most 1411 coins. RC_OK (the tally says the rest); RC_INVALID_PARAM;
// RC_NETWORK without a transport ("176 authenticate: no transport"); the executor's failure.
ResultCode convert_authenticate(const ConvertContext& context, const ConvertEncryption& encryption,
                                const TransactionIds& ids, uint8_t generation, const LegacyCoin* coins,
                                const std::vector<size_t>& idx, std::vector<CoinMarks>* marks, AuthenticateCall* out);

// The tally of one 177.
struct PickupCall {
  int bodies = 0, insufficient = 0, timeouts = 0, errors = 0, skipped = 0;
  int unknown_txn = 0;                  // servers that answered 93: the transaction is not known there
  uint64_t credits[kServerCount] = {};  // units left, of the servers that answered with a body
};
// Sends 177 for 1 to 1411 targets and sets each target's `pown_status` per server (minted:
// Authentic; not minted or 92: Failed; 93: server error; time-out; anything else: network error).
// RC_OK; RC_INVALID_PARAM; RC_NETWORK without a transport; the executor's failure.
ResultCode convert_pickup(const ConvertContext& context, const ConvertEncryption& encryption,
                          const TransactionIds& ids, std::vector<CreditTarget>* targets, PickupCall* out);
// The servers on which the last pickup minted the target.
int target_minted_on(const CreditTarget& target);

// Asks serial numbers for every code `counts` wants (178): a code without numbers 13 servers
// agree on is asked again from a random start up to three times, then its count moves to the next
// lower code ×10 (code 0 loses it), and an exhausted code moves at once; at most five requests.
// RC_OK (`lists` filled, `counts` adjusted) or the failure of a request.
ResultCode convert_serial_lists(const ConvertContext& context, const ConvertEncryption& encryption,
                                const TransactionIds& ids, uint64_t counts[kConvertCodes],
                                std::vector<uint32_t> lists[kConvertCodes]);
