// The tickets the simulated servers issue and later honour, one book per server: the 4-byte
// vouchers of get-ticket (a server vouches for the coins whose number a caller proved to it) and
// the 16-byte encryption-repair tickets (a helper holds one half of a coin's new number for a
// broken server). One object holds all 25 books because a ticket is redeemed at another server
// than the one that issued it, which looks into the issuer's book as a real server would ask its
// peer. Books live in memory only: a restart forgets every ticket, as a real server's short-lived
// tickets would be. Each ticket expires a fixed time after it was issued (60 s unless changed).
// All functions may be called from any thread; each takes the books' lock, which stands alone in
// the lock order (no other simulator lock is taken while it is held, and callers take the coin
// table's lock only after a call here has returned).
#pragma once
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/secret.h"
#include "coin_table.h"

using EncryptTicket = std::array<uint8_t, 16>;

// Why a repair ticket was not accepted; the redeeming server answers one accept byte per ticket.
enum class RepairTicketVerdict {
  kAccepted,
  kNotFound,     // not in the named helper's book, or expired (expired tickets count as gone)
  kUsed,         // already redeemed
  kOtherTarget,  // booked for another broken server or another coin
  kWrongSplit,   // booked for the other half of the number
};

// What a FIX2 took from the books: per coin whether 13 or more tickets vouched for it, and the
// (issuer, ticket) pairs it marked redeemed at the fixing server, so a failed save can give them
// back.
struct FixClaim {
  std::vector<bool> vouched;
  std::vector<std::pair<int, uint32_t>> redeemed;
};

// What a FixEncrypted took from the books: a verdict per ticket and, when both were accepted (and
// then marked used), the coin's new number: the split-0 half followed by the split-1 half.
struct RepairClaim {
  RepairTicketVerdict verdict[2] = {RepairTicketVerdict::kNotFound, RepairTicketVerdict::kNotFound};
  Secret number;
  bool accepted() const {
    return verdict[0] == RepairTicketVerdict::kAccepted && verdict[1] == RepairTicketVerdict::kAccepted;
  }
};

class TicketBooks {
 public:
  static constexpr uint32_t kDefaultExpiryMs = 60000;

  // The lifetime of tickets issued from now on (tickets already issued keep theirs).
  void set_expiry_ms(uint32_t ms);
  uint32_t expiry_ms() const;

  // Books a get-ticket voucher in `issuer`'s book covering `coins`; returns its value, never 0 (a
  // FIX2 slot of 0 means "no ticket") and unique among the issuer's live vouchers.
  uint32_t issue_voucher(int issuer, const std::vector<SimCoinId>& coins);
  // For a FIX2 at server `fixer` carrying one voucher per server slot (`slots[i]` from server i,
  // 0 for none): a coin is vouched for when 13 or more slots other than the fixer's hold a voucher
  // that is in that server's book, unexpired, covers the coin and has not been redeemed at the
  // fixer. The vouchers counted for a vouched coin are then marked redeemed at the fixer, all at
  // once after every coin was judged, so the coins of one request share them.
  FixClaim redeem_vouchers(int fixer, const uint32_t slots[kSimServers], const std::vector<SimCoinId>& coins);
  // Gives back what redeem_vouchers() marked (the fixer could not save its change).
  void restore_vouchers(int fixer, const FixClaim& claim);

  // Books a repair ticket in `helper`'s book: for `broken`, the coin, the split (0 or 1) and the
  // 8 bytes of that half of the coin's new number there. Returns the 16 random ticket bytes.
  EncryptTicket issue_repair_ticket(int helper, int broken, SimCoinId coin, uint8_t split, const uint8_t half[8]);
  // For a FixEncrypted at `broken`: judges ticket k, named as from `helpers[k]` with the split k,
  // against the helper's book. Only when both are accepted are both marked used and the number
  // joined. The helpers must be distinct server ids (the caller refuses anything else).
  RepairClaim redeem_repair_tickets(int broken, SimCoinId coin, const int helpers[2], const EncryptTicket tickets[2]);
  // Marks the two tickets unused again (the broken server could not save its change).
  void restore_repair_tickets(const int helpers[2], const EncryptTicket tickets[2]);

  // Forgets every ticket and restores the default lifetime.
  void clear();
  // The books as JSON for the control endpoint (ticket values, coins, expiry, redemption; never the
  // halves of numbers): one server, or all when `only_server` is negative.
  std::string json(int only_server) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Voucher {
    std::vector<SimCoinId> coins;  // sorted
    Clock::time_point expires;
    std::bitset<kSimServers> redeemed_at;
  };
  struct RepairTicket {
    int broken = 0;
    SimCoinId coin;
    uint8_t split = 0;
    Secret half;  // 8 bytes
    Clock::time_point expires;
    bool used = false;
  };
  struct Book {
    std::map<uint32_t, Voucher> vouchers;
    std::map<EncryptTicket, RepairTicket> repairs;
  };
  // Drops the book's expired tickets; called when it grows, so books stay as small as their live
  // tickets.
  static void prune(Book* book, Clock::time_point now);

  // Guards books_ and expiry_ms_. Stands alone in the lock order.
  mutable std::mutex mu_;
  std::array<Book, kSimServers> books_;
  uint32_t expiry_ms_ = kDefaultExpiryMs;
};
