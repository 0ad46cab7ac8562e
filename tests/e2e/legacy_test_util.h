// Helpers of the legacy upgrade end-to-end tests: legacy files written from their format tables
// (and registered on the simulated servers as genuine), runs of the upgrade routes, what the
// wallet's folders and ledger hold afterwards, and a fixture that starts the binary against the
// simulator with short conversion time-outs. Test-only; one thread.
#pragma once
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/amount.h"
#include "base/crypto.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/money_invariants.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace legacy_e2e {

inline std::string enc(const std::string& s) { return wallet_test::enc(s, "-_.~/"); }
inline std::string member(const std::string& json, const char* name) { return e2e::json_member(json, name); }

// True when `text` holds `needle`, spacing aside (task data is written with spaces after colons).
inline bool has(std::string text, std::string needle) {
  auto squash = [](std::string& t) { t.erase(std::remove(t.begin(), t.end(), ' '), t.end()); };
  squash(text);
  squash(needle);
  return text.find(needle) != std::string::npos;
}

inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  return names;
}
inline std::vector<std::string> dirs_in(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_DIRS, &names);
  return names;
}
inline size_t journals_in(const std::string& wallet) {
  size_t n = 0;
  for (const std::string& f : names_in(wallet + "/Recovery")) n += f.find(".cjournal") != std::string::npos ? 1 : 0;
  return n;
}

// Short conversion time-outs: answers held back by 13 servers cost one attempt each.
inline constexpr char kConf[] =
    "\nconvert_base_timeout_ms=1500\nconvert_zb2_per_coin_ms=1\nconvert_timeout_cap_ms=4000\n";

// Legacy coins with fresh numbers, written as their format tables lay them out.
struct LegacyFile {
  int generation = 1;
  std::vector<uint32_t> serials;
  std::string expiry;  // "month-year" for every ZBv1 coin, empty: none
  uint64_t units() const {
    uint64_t u = 0;
    for (uint32_t s : serials) u += generation == 2 ? 8512500000ULL : legacy_v1_units(s);
    return u;
  }
  static uint64_t legacy_v1_units(uint32_t s) {
    const uint64_t z = s == 0 || s > 16777216 ? 0 : s <= 2097152 ? 1 : s <= 4194304 ? 5 : s <= 6291456 ? 25
                                                   : s <= 14680064 ? 100 : 250;
    return z * kUnitsPerZorbit;
  }
  std::string bytes() const {
    std::string out;
    auto random16 = [] {
      uint8_t b[16];
      RAND_bytes(b, sizeof b);
      return std::string(reinterpret_cast<char*>(b), 16);
    };
    if (generation == 1) {
      out = "{\"zorbit\":[";
      for (size_t k = 0; k < serials.size(); ++k) {
        const std::string sn = std::to_string(serials[k]);
        out += std::string(k ? "," : "") + "{\"sn\":" + (k % 2 ? sn : "\"" + sn + "\"") + ",\"an\":[";
        for (int s = 0; s < 25; ++s) {
          const std::string r = random16();
          out += std::string(s ? "," : "") + "\"" + hex_lower(reinterpret_cast<const uint8_t*>(r.data()), 16) + "\"";
        }
        out += "]" + (expiry.empty() ? std::string() : ",\"ed\":\"" + expiry + "\"") + "}";
      }
      return out + "]}";
    }
    out.assign(32, '\x07');
    out[0] = 0;
    for (uint32_t sn : serials) {
      std::string rec(416, '\0');
      rec[0] = static_cast<char>(sn >> 16);
      rec[1] = static_cast<char>(sn >> 8);
      rec[2] = static_cast<char>(sn);
      for (int s = 0; s < 25; ++s) rec.replace(16 + 16 * s, 16, random16());
      out += rec;
    }
    return out;
  }
};

inline std::vector<uint32_t> run_of(uint32_t first, size_t n) {
  std::vector<uint32_t> v;
  for (size_t k = 0; k < n; ++k) v.push_back(first + static_cast<uint32_t>(k));
  return v;
}

// Writes the file at `path` and, unless `registered` is false, makes its coins genuine.
inline void plant(e2e::Cluster& cl, const std::string& path, const LegacyFile& f, bool registered = true) {
  make_dirs(path.substr(0, path.rfind('/')));
  ASSERT_TRUE(testsupport::write_file(path, f.bytes()));
  if (!registered) return;
  testsupport::HttpReply r = cl.sim_post("/legacy", "file=" + enc(path));
  ASSERT_EQ(r.status, 200) << r.body;
}

inline std::string legacy_states(e2e::Cluster& cl, int generation, uint32_t serial) {
  return cl.sim_get("/legacy?generation=" + std::to_string(generation) + "&serial=" + std::to_string(serial)).body;
}

struct UpgradeRun {
  int http = 0;
  std::string reply, task_id, status, task;
};

inline UpgradeRun run(e2e::Cluster& cl, const std::string& route, const std::string& form, int timeout_ms = 300000) {
  UpgradeRun r;
  testsupport::HttpReply h = cl.service().post(route, form);
  r.http = h.status;
  r.reply = h.body;
  r.task_id = member(h.body, "task_id");
  if (r.http == 200) r.status = cl.wait_task(r.task_id, timeout_ms, &r.task);
  return r;
}

inline size_t ledger_rows(const std::string& wallet, const std::string& remarks) {
  LedgerContents l;
  ledger_read(wallet, &l);
  size_t n = 0;
  for (const LedgerRow& row : l.rows) n += row.remarks == remarks ? 1 : 0;
  return n;
}

// What the ledger's rows add up to.
inline uint64_t ledger_units(const std::string& wallet) {
  LedgerContents l;
  ledger_read(wallet, &l);
  int64_t total = 0;
  for (const LedgerRow& row : l.rows) total += row.amount_units;
  return total < 0 ? 0 : uint64_t(total);
}

// How often `needle` stands in `text`.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The binary against the simulator, its configuration given short conversion time-outs; `wallet`
// is the default wallet's folder.
class LegacyUpgrade : public ::testing::Test {
 protected:
  void start(const e2e::ClusterOptions& opts = {}) {
    ASSERT_TRUE(cl.start(opts)) << cl.sim_output();
    const std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
    ASSERT_TRUE(testsupport::write_file(cl.data_root() + "/rest_core.conf", conf + kConf));
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_TRUE(is_dir(wallet));
  }
  e2e::MoneyReport money(uint64_t units) {
    e2e::MoneyCheck check;
    check.wallets = {wallet};
    check.minted_units = units;
    return e2e::check_money(cl, check);
  }
  e2e::Cluster cl;
  std::string wallet;
};

}  // namespace legacy_e2e
