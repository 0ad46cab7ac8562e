/*
 * Keeps the per-server ticket books behind one mutex and runs their issue, redeem and give-back
 * cycle. Issuing prunes the issuer's expired tickets, then draws random values until one is free
 * in that book. Redeeming looks up the named issuer's book, treats expired entries as absent, and
 * marks what it took: a voucher's redeemed_at bit for the fixing server, or a repair ticket's used
 * flag. The restore calls undo exactly those marks so a fixer whose save failed can try again.
 * json renders the same books for inspection, measuring remaining lifetimes against a single clock
 * reading.
 */
#include "ticket_book.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "base/server_array.h"

namespace {
// Four random bytes are assembled big-endian into a voucher candidate; issue_voucher redraws on 0
// or on a clash.
uint32_t random_u32() {
  uint8_t b[4] = {};
  RAND_bytes(b, sizeof b);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Guards indexing into books_ and the redeemed_at bitsets: ids run from 0 to kSimServers - 1.
bool valid_server(int id) { return id >= 0 && id < kSimServers; }

// The result is negative once the ticket has expired; json clamps it to 0 and reports expiry in
// its own field.
long long ms_left(std::chrono::steady_clock::time_point expires, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(expires - now).count();
}

// Lowercase, two digits per byte: {0x0a, 0xff} gives "0aff". The 3-byte buffer holds the two
// digits and the terminating NUL.
std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}
}  // namespace

void TicketBooks::set_expiry_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  expiry_ms_ = ms;
}

uint32_t TicketBooks::expiry_ms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expiry_ms_;
}

void TicketBooks::prune(Book* book, Clock::time_point now) {
  // Uses the same <= now boundary as the redeem paths, so a ticket expiring exactly now is dropped
  // rather than honoured.
  std::erase_if(book->vouchers, [&](const auto& v) { return v.second.expires <= now; });
  std::erase_if(book->repairs, [&](const auto& r) { return r.second.expires <= now; });
}

uint32_t TicketBooks::issue_voucher(int issuer, const std::vector<SimCoinId>& coins) {
  // An invalid issuer gets 0, the value a FIX2 slot reads as no ticket, so nothing can redeem it.
  if (!valid_server(issuer)) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Clock::now();
  Book& book = books_[issuer];
  // Pruning first lets the values of expired vouchers be drawn again.
  prune(&book, now);
  uint32_t value = 0;
  while (value == 0 || book.vouchers.count(value)) value = random_u32();
  Voucher& v = book.vouchers[value];
  v.coins = coins;
  // Sorted once here so redeem_vouchers can use binary_search for each coin.
  std::sort(v.coins.begin(), v.coins.end());
  v.expires = now + std::chrono::milliseconds(expiry_ms_);
  return value;
}

FixClaim TicketBooks::redeem_vouchers(int fixer, const uint32_t slots[kSimServers],
                                      const std::vector<SimCoinId>& coins) {
  FixClaim claim;
  // Every coin starts unvouched, so an invalid fixer gets all false and nothing redeemed.
  claim.vouched.assign(coins.size(), false);
  if (!valid_server(fixer)) return claim;
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Clock::now();
  // The vouchers that may count here: named in their issuer's slot, live, not yet used at the fixer.
  Voucher* usable[kSimServers] = {};
  for (int i = 0; i < kSimServers; ++i) {
    // Neither the fixer's own slot nor an empty slot can count.
    if (i == fixer || slots[i] == 0) continue;
    auto it = books_[i].vouchers.find(slots[i]);
    // A voucher already redeemed at this fixer is ignored, so it cannot be spent twice at the same
    // server, though other fixers may still use it.
    if (it == books_[i].vouchers.end() || it->second.expires <= now || it->second.redeemed_at.test(fixer)) continue;
    usable[i] = &it->second;
  }
  std::bitset<kSimServers> counted;
  for (size_t k = 0; k < coins.size(); ++k) {
    std::bitset<kSimServers> vouching;
    for (int i = 0; i < kSimServers; ++i)
      if (usable[i] && std::binary_search(usable[i]->coins.begin(), usable[i]->coins.end(), coins[k]))
        vouching.set(size_t(i));
    // Example: 14 usable vouchers list coin A and only 5 list coin B, so A is vouched and B is
    // not. A voucher that lists only B is not marked, because counted collects only the vouchers
    // of vouched coins.
    if (vouching.count() >= size_t(kQuorum)) {
      claim.vouched[k] = true;
      counted |= vouching;
    }
  }
  // usable[i] is non-null for each counted i, because vouching sets bits only for usable vouchers.
  for (int i = 0; i < kSimServers; ++i) {
    if (!counted.test(size_t(i))) continue;
    usable[i]->redeemed_at.set(size_t(fixer));
    claim.redeemed.push_back({i, slots[i]});
  }
  return claim;
}

void TicketBooks::restore_vouchers(int fixer, const FixClaim& claim) {
  if (!valid_server(fixer)) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [issuer, value] : claim.redeemed) {
    auto it = books_[issuer].vouchers.find(value);
    // A voucher pruned since the claim is gone; only vouchers still booked get their bit back.
    if (it != books_[issuer].vouchers.end()) it->second.redeemed_at.reset(size_t(fixer));
  }
}

EncryptTicket TicketBooks::issue_repair_ticket(int helper, int broken, SimCoinId coin, uint8_t split,
                                               const uint8_t half[8]) {
  EncryptTicket ticket{};
  if (!valid_server(helper)) return ticket;
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Clock::now();
  Book& book = books_[helper];
  prune(&book, now);
  // Redraw until the 16 bytes are unused in this helper's book.
  do {
    RAND_bytes(ticket.data(), int(ticket.size()));
  } while (book.repairs.count(ticket));
  RepairTicket& t = book.repairs[ticket];
  t.broken = broken;
  t.coin = coin;
  t.split = split;
  t.half = Secret(half, 8);
  t.expires = now + std::chrono::milliseconds(expiry_ms_);
  return ticket;
}

RepairClaim TicketBooks::redeem_repair_tickets(int broken, SimCoinId coin, const int helpers[2],
                                               const EncryptTicket tickets[2]) {
  RepairClaim claim;
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Clock::now();
  RepairTicket* found[2] = {};
  // Out-of-range helpers and missing or expired entries keep the default kNotFound verdict;
  // expired tickets are not pruned here.
  for (int k = 0; k < 2; ++k) {
    if (!valid_server(helpers[k])) continue;
    auto it = books_[helpers[k]].repairs.find(tickets[k]);
    if (it == books_[helpers[k]].repairs.end() || it->second.expires <= now) continue;
    const RepairTicket& t = it->second;
    // The order of tests decides the verdict: a used ticket reports kUsed even when booked for
    // another target. The split must match the position, so ticket 0 must carry split 0.
    if (t.used) {
      claim.verdict[k] = RepairTicketVerdict::kUsed;
    } else if (t.broken != broken || !(t.coin == coin)) {
      claim.verdict[k] = RepairTicketVerdict::kOtherTarget;
    } else if (t.split != k) {
      claim.verdict[k] = RepairTicketVerdict::kWrongSplit;
    } else {
      claim.verdict[k] = RepairTicketVerdict::kAccepted;
      found[k] = &it->second;
    }
  }
  // Nothing is marked used unless both tickets pass, so one bad ticket leaves the good one
  // redeemable.
  if (!claim.accepted()) return claim;
  claim.number = Secret(kAnBytes);
  for (int k = 0; k < 2; ++k) {
    // Half k lands at bytes 8k to 8k+7: the split-0 half first, then the split-1 half.
    std::copy(found[k]->half.data(), found[k]->half.data() + 8, claim.number.data() + 8 * k);
    found[k]->used = true;
  }
  return claim;
}

void TicketBooks::restore_repair_tickets(const int helpers[2], const EncryptTicket tickets[2]) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int k = 0; k < 2; ++k) {
    if (!valid_server(helpers[k])) continue;
    auto it = books_[helpers[k]].repairs.find(tickets[k]);
    // Clears used even on an expired ticket; redeeming still reports that one as not found.
    if (it != books_[helpers[k]].repairs.end()) it->second.used = false;
  }
}

void TicketBooks::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Replacing each book drops its vouchers and repair tickets together.
  for (Book& b : books_) b = Book{};
  expiry_ms_ = kDefaultExpiryMs;
}

std::string TicketBooks::json(int only_server) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A single clock reading for the whole dump keeps expires_in_ms and expired consistent across
  // tickets.
  Clock::time_point now = Clock::now();
  std::string out = "{\"expiry_ms\":" + std::to_string(expiry_ms_) + ",\"servers\":[";
  bool first_server = true;
  for (int s = 0; s < kSimServers; ++s) {
    // A negative only_server lists every server; a non-negative id outside the range matches none
    // and gives an empty servers array.
    if (only_server >= 0 && s != only_server) continue;
    const Book& b = books_[s];
    out += first_server ? "" : ",";
    first_server = false;
    out += "{\"id\":" + std::to_string(s) + ",\"vouchers\":[";
    bool first = true;
    for (const auto& [value, v] : b.vouchers) {
      // The voucher is shown as 8 hex digits, most significant byte first.
      uint8_t raw[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
      out += first ? "" : ",";
      first = false;
      out += "{\"ticket\":\"" + hex(raw, 4) + "\",\"coins\":" + std::to_string(v.coins.size()) +
             ",\"expires_in_ms\":" + std::to_string(std::max(0LL, ms_left(v.expires, now))) +
             ",\"expired\":" + (v.expires <= now ? "true" : "false") + ",\"redeemed_at\":[";
      bool first_at = true;
      for (int j = 0; j < kSimServers; ++j) {
        if (!v.redeemed_at.test(size_t(j))) continue;
        out += (first_at ? "" : ",") + std::to_string(j);
        first_at = false;
      }
      out += "]}";
    }
    out += "],\"repair_tickets\":[";
    first = true;
    for (const auto& [value, t] : b.repairs) {
      out += first ? "" : ",";
      first = false;
      // The half of the number is not written; only target, coin, split, timing and used state
      // appear.
      out += "{\"ticket\":\"" + hex(value.data(), value.size()) + "\",\"broken\":" + std::to_string(t.broken) +
             ",\"denomination\":" + std::to_string(t.coin.denomination) +
             ",\"serial\":" + std::to_string(t.coin.serial) + ",\"split\":" + std::to_string(t.split) +
             ",\"expires_in_ms\":" + std::to_string(std::max(0LL, ms_left(t.expires, now))) +
             ",\"expired\":" + (t.expires <= now ? "true" : "false") + ",\"used\":" + (t.used ? "true" : "false") + "}";
    }
    out += "]}";
  }
  return out + "]}";
}
