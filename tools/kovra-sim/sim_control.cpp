/*
 * Parses the operator's text arguments, carries out the simulator's control actions on the coin
 * table and the optional stores, and renders state as hand-built JSON. Mint and corrupt write
 * fresh random numbers for each server through the table and then call its save. Mint writes coin
 * files only after that save, so a failed file leaves the coins minted. The store pointers other
 * than the table may be null, and the members here test them before use. The JSON text is built by
 * concatenation, and only strings passed through json_escape are escaped.
 */
#include "sim_control.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "command_registry.h"
#include "legacy_files.h"
#include "mint_files.h"
#include "runtime/fs.h"

namespace {
constexpr uint32_t kMaxMint = 20000;

// Accepts only a whole decimal string within [lo, hi]. "12x" fails the end check, and an empty
// string is rejected before strtol, which would otherwise read it as 0.
bool parse_int(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Always returns at least one field: "" gives {""}, "a,,b" gives {"a","","b"}, and a trailing
// separator gives an empty last field. The empty fields then fail the callers' own checks.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// One number is kAnBytes random bytes from OpenSSL.
Secret fresh_number() {
  Secret an(kAnBytes);
  RAND_bytes(an.data(), kAnBytes);
  return an;
}
}  // namespace

bool parse_corrupt_mode(const std::string& text, CorruptMode* mode) {
  if (text == "counterfeit") *mode = CorruptMode::kCounterfeit;
  else if (text == "fracked") *mode = CorruptMode::kFracked;
  else if (text == "forget") *mode = CorruptMode::kForget;
  else return false;
  return true;
}

// "0:3,1:2" gives {(0,3),(1,2)} with a total of 5, and "5" gives (5,1). The cap applies to the sum
// over all pairs, kept in 64 bits so that many large counts cannot wrap.
bool parse_mint_batches(const std::string& text, std::vector<std::pair<int8_t, uint32_t>>* out) {
  out->clear();
  uint64_t total = 0;
  for (const std::string& part : split(text, ',')) {
    std::vector<std::string> fields = split(part, ':');
    long den = 0, n = 1;
    if (fields.size() > 2 || !parse_int(fields[0], -8, 11, &den)) return false;
    if (fields.size() == 2 && !parse_int(fields[1], 1, kMaxMint, &n)) return false;
    total += uint64_t(n);
    out->push_back({int8_t(den), uint32_t(n)});
  }
  return !out->empty() && total <= kMaxMint;
}

// Each comma-separated field must be exactly 2 * kAnBytes hex digits, converted two digits per
// byte. An empty text fails because its single field has length 0.
bool parse_numbers(const std::string& text, std::vector<Secret>* out) {
  out->clear();
  for (const std::string& part : split(text, ',')) {
    if (part.size() != 2 * kAnBytes) return false;
    Secret an(kAnBytes);
    for (size_t i = 0; i < size_t(kAnBytes); ++i) {
      const char hex[3] = {part[2 * i], part[2 * i + 1], '\0'};
      if (!isxdigit(uint8_t(hex[0])) || !isxdigit(uint8_t(hex[1]))) return false;
      an[i] = uint8_t(std::strtoul(hex, nullptr, 16));
    }
    out->push_back(std::move(an));
  }
  return true;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  // Odd lengths are rejected here, so text[i + 1] in the loop is always in range.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const char two[3] = {text[i], text[i + 1], '\0'};
    if (!isxdigit(uint8_t(two[0])) || !isxdigit(uint8_t(two[1]))) return false;
    out->push_back(uint8_t(std::strtoul(two, nullptr, 16)));
  }
  return true;
}

bool parse_server_list(const std::string& text, std::vector<int>* out) {
  out->clear();
  if (text.empty()) return true;
  std::set<int> seen;
  for (const std::string& part : split(text, ',')) {
    long id = 0;
    if (!parse_int(part, 0, kSimServers - 1, &id)) return false;
    // Keeps the order of first appearance: "3,1,3" gives {3, 1}.
    if (seen.insert(int(id)).second) out->push_back(int(id));
  }
  return true;
}

// Checks the batches again because a request need not come through parse_mint_batches.
ResultCode SimControl::mint(const MintRequest& request, MintResult* result) {
  uint64_t total = 0;
  for (const auto& [den, n] : request.batches) {
    if (den < -8 || den > 11 || n == 0) return RC_INVALID_PARAM;
    total += n;
  }
  if (total == 0 || total > kMaxMint) return RC_INVALID_PARAM;
  std::string folder = request.folder;
  if (request.root >= 0) {
    // Relative to the chosen data root, so two services on two roots each get their own coins.
    if (size_t(request.root) >= data_roots_.size() || folder.rfind('/', 0) == 0 ||
        folder.find("..") != std::string::npos)
      return RC_INVALID_PARAM;
    // With root 0 and an empty folder, files go to data_roots_[0] + "/Wallets/Default/Bank".
    // Absolute paths and ".." were rejected above so the folder stays under the root.
    folder = data_roots_[size_t(request.root)] + "/" + (folder.empty() ? "Wallets/Default/Bank" : folder);
  }
  // Serials come as one contiguous run, and 0 means the table refused it. Batches take them in
  // order: (0,2),(3,1) with first = 100 gives 100 and 101 at denomination 0, then 102 at
  // denomination 3.
  uint32_t first = table_->allocate_serials(uint32_t(total));
  if (first == 0) return RC_INVALID_PARAM;
  std::vector<MintedCoin> coins;
  uint32_t serial = first;
  for (const auto& [den, n] : request.batches)
    for (uint32_t i = 0; i < n; ++i) coins.push_back({den, serial++});
  // Every server gets its own number for every coin: the coin file carries all 25.
  std::vector<std::vector<Secret>> numbers(coins.size());
  // Each coin gets kSimServers independent numbers, and server s stores only the s-th. The full
  // list is kept for the coin files.
  for (size_t c = 0; c < coins.size(); ++c) {
    for (int s = 0; s < kSimServers; ++s) {
      numbers[c].push_back(fresh_number());
      table_->put(s, {coins[c].denomination, coins[c].serial}, numbers[c].back());
    }
  }
  // The table is saved before any file is written; a failed save returns before files are
  // attempted.
  ResultCode rc = table_->save();
  if (rc != RC_OK) return rc;
  if (result) result->coins = coins;
  // An empty folder mints into the servers only, with no files.
  if (folder.empty()) return RC_OK;
  std::vector<std::string> files;
  rc = write_minted_files(folder, coins, numbers, request.multi, request.tag, &files);
  if (result) result->files = files;
  return rc;
}

ResultCode SimControl::corrupt(SimCoinId coin, CorruptMode mode, const std::vector<int>& chosen) {
  bool known = false;
  // The coin counts as known if any single server holds it.
  for (int s = 0; s < kSimServers && !known; ++s) known = table_->contains(s, coin);
  if (!known) return RC_NOT_FOUND;
  std::vector<int> servers = chosen;
  // With no servers named, counterfeit and forget act on every server. Fracked gets no default, so
  // the check below rejects it.
  if (servers.empty() && mode != CorruptMode::kFracked)
    for (int s = 0; s < kSimServers; ++s) servers.push_back(s);
  // A fracked coin must stay authentic: fewer than 13 servers may disagree with it.
  if (mode == CorruptMode::kFracked && (servers.empty() || servers.size() >= 13)) return RC_INVALID_PARAM;
  for (int s : servers) {
    if (mode == CorruptMode::kForget) {
      // Forget removes the entry. The other two modes overwrite it with a fresh number that no
      // coin file carries.
      table_->erase(s, coin);
    } else {
      table_->put(s, coin, fresh_number());
    }
  }
  return table_->save();
}

ResultCode SimControl::set_numbers(SimCoinId coin, const std::vector<Secret>& numbers,
                                   const std::vector<int>& chosen) {
  std::vector<int> servers = chosen;
  if (servers.empty())
    for (int s = 0; s < kSimServers; ++s) servers.push_back(s);
  // The count must be 1 (the same number for all) or match the servers: servers {2,5} with numbers
  // {A,B} puts A on 2 and B on 5.
  if (numbers.size() != 1 && numbers.size() != servers.size()) return RC_INVALID_PARAM;
  for (size_t i = 0; i < servers.size(); ++i)
    if (!table_->put(servers[i], coin, numbers[numbers.size() == 1 ? 0 : i])) return RC_INVALID_PARAM;
  return table_->save();
}

std::vector<std::string> SimControl::numbers(SimCoinId coin) const {
  std::vector<std::string> out;
  for (int s = 0; s < kSimServers; ++s) {
    Secret an;
    std::string hex;
    // A server without the coin leaves hex empty, so the result always has one entry per server,
    // in server order.
    if (table_->lookup(s, coin, &an)) {
      char two[3];
      for (size_t i = 0; i < an.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", an[i]);
        hex += two;
      }
    }
    out.push_back(hex);
  }
  return out;
}

ResultCode SimControl::reset(const std::string& what) {
  if (what != "counters" && what != "coins" && what != "faults" && what != "tickets" && what != "directory" &&
      what != "transactions" && what != "legacy" && what != "all")
    return RC_INVALID_PARAM;
  // The stores that can fail are handled first and return at once, so on such a failure the
  // counters, faults, tickets and coins are untouched. The coins come last because their save
  // result is returned.
  if (what == "transactions" && legacy_) {
    ResultCode rc = legacy_->clear_transactions();
    if (rc != RC_OK) return rc;
  }
  if ((what == "legacy" || what == "all") && legacy_) {
    ResultCode rc = legacy_->clear();
    if (rc != RC_OK) return rc;
  }
  if ((what == "directory" || what == "all") && directory_) {
    ResultCode rc = directory_->clear();
    if (rc != RC_OK) return rc;
  }
  if ((what == "counters" || what == "all") && counters_) counters_->reset();
  if ((what == "faults" || what == "all") && faults_) faults_->clear();
  if ((what == "tickets" || what == "all") && tickets_) tickets_->clear();
  if (what == "coins" || what == "all") {
    table_->clear();
    return table_->save();
  }
  return RC_OK;
}

// With numbers given, one entry is used for every server; otherwise they are indexed by server id,
// so the vector needs an entry for each server visited.
std::string SimControl::lockers_json(int server, const std::vector<LockerNumber>* numbers) const {
  auto hex = [](const uint8_t* p, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(two, sizeof two, "%02x", p[i]);
      out += two;
    }
    return out;
  };
  // Builds one locker object. The coins come out in the set's order, and coin_count is the set
  // size.
  auto entry = [&](int s, const LockerNumber& number, bool exists, const std::set<SimCoinId>& coins) {
    std::string out = "{\"server\":" + std::to_string(s) + ",\"number\":\"" + hex(number.data(), number.size()) +
                      "\",\"exists\":" + (exists ? "true" : "false") +
                      ",\"coin_count\":" + std::to_string(coins.size()) + ",\"coins\":[";
    bool first = true;
    for (const SimCoinId& c : coins) {
      out += first ? "" : ",";
      first = false;
      out += "{\"denomination\":" + std::to_string(c.denomination) + ",\"serial\":" + std::to_string(c.serial) + "}";
    }
    return out + "]}";
  };
  std::string out = "{\"lockers\":[";
  bool first = true;
  for (int s = 0; s < kSimServers; ++s) {
    if (server >= 0 && s != server) continue;
    LockerMap all = table_->lockers(s);
    if (numbers) {
      const LockerNumber& want = (*numbers)[numbers->size() == 1 ? 0 : size_t(s)];
      auto it = all.find(want);
      // A locker the server does not hold is still listed, with exists false and no coins.
      out += (first ? "" : ",") + entry(s, want, it != all.end(), it != all.end() ? it->second : std::set<SimCoinId>{});
      first = false;
      continue;
    }
    for (const auto& [number, coins] : all) {
      out += (first ? "" : ",") + entry(s, number, true, coins);
      first = false;
    }
  }
  return out + "]}";
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string mint_result_json(const MintResult& r) {
  std::string out = "{\"minted\":[";
  for (size_t i = 0; i < r.coins.size(); ++i) {
    if (i) out += ",";
    out += "{\"denomination\":" + std::to_string(r.coins[i].denomination) +
           ",\"serial\":" + std::to_string(r.coins[i].serial) + "}";
  }
  out += "],\"files\":[";
  for (size_t i = 0; i < r.files.size(); ++i) out += (i ? ",\"" : "\"") + json_escape(r.files[i]) + "\"";
  return out + "]}";
}

// Builds a command registry on each call, only to turn (group, command) pairs into names.
std::string counters_json(const SimCounters& counters, int only_server, int only_group) {
  CommandRegistry names;
  register_all_commands(&names);
  std::string out = "{\"servers\":[";
  // current stays -1 until the first server object is opened. Each later server first closes the
  // previous one with "]},", and the object still open is closed after the loop. With only_server
  // = 3 exactly one object is written.
  int current = -1;
  bool first_cmd = true;
  auto rows = counters.rows();
  for (int s = 0; s < kSimServers; ++s) {
    if (only_server >= 0 && s != only_server) continue;
    if (current >= 0) out += "]},";
    current = s;
    out += "{\"id\":" + std::to_string(s) + ",\"requests\":" + std::to_string(counters.requests(s)) +
           ",\"commands\":[";
    first_cmd = true;
    // All rows are scanned once per server, keeping those of server s and, when only_group >= 0,
    // that group.
    for (const CounterRow& r : rows) {
      if (r.server != s || (only_group >= 0 && r.group != only_group)) continue;
      const CommandCounter& c = r.counter;
      out += first_cmd ? "" : ",";
      first_cmd = false;
      out += "{\"group\":" + std::to_string(r.group) + ",\"command\":" + std::to_string(r.command) +
             ",\"name\":\"" + json_escape(names.name(r.group, r.command)) +
             "\",\"requests\":" + std::to_string(c.requests) + ",\"tcp\":" + std::to_string(c.tcp) +
             ",\"udp\":" + std::to_string(c.udp) + ",\"succeeded\":" + std::to_string(c.succeeded) +
             ",\"refused\":" + std::to_string(c.refused) + ",\"unanswered\":" + std::to_string(c.unanswered) +
             ",\"applied\":" + std::to_string(c.applied) +
             ",\"statuses\":{";
      bool first_st = true;
      for (const auto& [st, n] : c.statuses) {
        // Status codes become JSON object keys, so they are written as quoted decimal strings.
        out += (first_st ? "\"" : ",\"") + std::to_string(st) + "\":" + std::to_string(n);
        first_st = false;
      }
      out += "}}";
    }
  }
  if (current >= 0) out += "]}";
  return out + "]}";
}

std::string numbers_json(SimCoinId coin, const std::vector<std::string>& numbers) {
  std::string out = "{\"denomination\":" + std::to_string(coin.denomination) +
                    ",\"serial\":" + std::to_string(coin.serial) + ",\"numbers\":[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    out += i ? "," : "";
    // An empty string from numbers() becomes null, marking a server that does not know the coin.
    out += numbers[i].empty() ? "null" : "\"" + numbers[i] + "\"";
  }
  return out + "]}";
}

std::string faults_json(const std::vector<FaultRule>& rules) {
  std::string out = "{\"faults\":[";
  for (size_t i = 0; i < rules.size(); ++i) {
    const FaultRule& r = rules[i];
    out += i ? "," : "";
    out += "{\"id\":" + std::to_string(r.id) + ",\"kind\":\"" + fault_kind_name(r.kind) + "\",\"servers\":[";
    for (size_t k = 0; k < r.servers.size(); ++k) out += (k ? "," : "") + std::to_string(r.servers[k]);
    out += "],\"group\":" + std::to_string(r.group) + ",\"command\":" + std::to_string(r.command) +
           ",\"delay_ms\":" + std::to_string(r.delay_ms) + ",\"status\":" + std::to_string(r.status) +
           ",\"length_delta\":" + std::to_string(r.length_delta) + ",\"remaining\":" + std::to_string(r.remaining) +
           ",\"hits\":" + std::to_string(r.hits);
    // Only reply faults carry a body, written as lowercase hex, two digits per byte.
    if (r.kind == FaultKind::kReply) {
      out += ",\"body\":\"";
      static const char* digits = "0123456789abcdef";
      for (uint8_t b : r.body) {
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      out += "\"";
    }
    out += "}";
  }
  return out + "]}";
}

ResultCode SimControl::legacy_register(const std::string& file, const std::vector<int>& servers, uint8_t* generation,
                                      size_t* registered) {
  if (!legacy_) return RC_INVALID_PARAM;
  std::vector<SimLegacyCoin> coins;
  ResultCode rc = sim_read_legacy_file(file, &coins);
  if (rc != RC_OK) return rc;
  std::vector<LegacyCoinId> ids;
  std::vector<std::vector<Secret>> numbers;
  for (SimLegacyCoin& c : coins) {
    ids.push_back(c.id);
    numbers.push_back(std::move(c.numbers));
  }
  // Makes the coins genuine under the numbers read from the file, on the named servers.
  rc = legacy_->make_genuine(ids, numbers, servers);
  if (rc != RC_OK) return rc;
  *generation = ids.front().generation;
  *registered = ids.size();
  return RC_OK;
}

ResultCode SimControl::legacy_mint(const LegacyMintRequest& request, LegacyMintResult* result) {
  if (!legacy_ || request.count == 0 || request.count > 100000 || request.folder.empty() ||
      (request.generation != kSimLegacyGen1 && request.generation != kSimLegacyGen2))
    return RC_INVALID_PARAM;
  // Serials continue after the highest one any server holds: per value band for the first
  // generation (coin k goes to band k mod 5), from 1 for the second.
  struct Band {
    uint32_t low, high, next;
  };
  std::vector<Band> bands;
  if (request.generation == kSimLegacyGen1) {
    bands = {{1, 2097152, 0}, {2097153, 4194304, 0}, {4194305, 6291456, 0}, {6291457, 14680064, 0},
             {14680065, 16777216, 0}};
  } else {
    bands = {{1, 0xFFFFFF, 0}};
  }
  for (Band& b : bands) {
    // Each band continues after the highest serial any server holds in it, and 0 means none, so
    // the band starts at low. If the top is 2097160, the next serial is 2097161.
    const uint32_t top = legacy_->highest_serial(request.generation, b.low, b.high);
    b.next = top ? top + 1 : b.low;
  }
  std::vector<SimLegacyCoin> coins;
  for (uint32_t k = 0; k < request.count; ++k) {
    // Coins take the bands in turn: a first-generation count of 7 uses bands 0,1,2,3,4,0,1. A full
    // band stops the mint before anything is stored.
    Band& b = bands[k % bands.size()];
    if (b.next > b.high) return RC_INVALID_PARAM;
    SimLegacyCoin c{{request.generation, b.next++}, {}};
    for (int s = 0; s < kSimServers; ++s) c.numbers.push_back(fresh_number());
    coins.push_back(std::move(c));
  }
  std::vector<LegacyCoinId> ids;
  std::vector<std::vector<Secret>> numbers;
  for (const SimLegacyCoin& c : coins) {
    ids.push_back(c.id);
    numbers.push_back(c.numbers);
  }
  // The empty server list registers the coins on all servers. This happens before the folder and
  // files are written, so a file failure leaves them genuine.
  ResultCode rc = legacy_->make_genuine(ids, numbers, {});
  if (rc != RC_OK) return rc;
  if (make_dirs(request.folder) != RC_OK) return RC_FILE;
  // With per_file 0 all coins go in one file. count 10 with per_file 4 gives files of 4, 4 and 2,
  // each named after the serial of its first coin and its size.
  const size_t step = request.per_file ? request.per_file : coins.size();
  for (size_t first = 0; first < coins.size(); first += step) {
    const std::vector<SimLegacyCoin> part(coins.begin() + long(first),
                                          coins.begin() + long(std::min(coins.size(), first + step)));
    const std::string path = request.folder + "/zbv" + std::to_string(request.generation) + "-" +
                             std::to_string(part.front().id.serial) + "-" + std::to_string(part.size()) +
                             (request.generation == kSimLegacyGen1 ? ".stack" : ".bin");
    rc = sim_write_legacy_file(path, part);
    if (rc != RC_OK) return rc;
    if (result) result->files.push_back(path);
  }
  if (result) result->coins = ids;
  return RC_OK;
}

std::string SimControl::legacy_json(LegacyCoinId coin) const {
  std::string out = "{\"generation\":" + std::to_string(coin.generation) + ",\"serial\":" +
                    std::to_string(coin.serial) + ",\"states\":[";
  // Without a legacy store, kSimServers default-constructed states are listed. Any state other
  // than genuine or spent prints as "unknown".
  const std::vector<LegacyState> states = legacy_ ? legacy_->states(coin) : std::vector<LegacyState>(kSimServers);
  for (size_t s = 0; s < states.size(); ++s) {
    const char* name = states[s] == LegacyState::kGenuine ? "genuine" : states[s] == LegacyState::kSpent ? "spent"
                                                                                                         : "unknown";
    out += std::string(s ? "," : "") + "\"" + name + "\"";
  }
  return out + "]}";
}
