#include "operations/export.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/crypto.h"
#include "base/mutex.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/coin_session.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "operations/transfer_journal.h"
#include "services/make_change.h"

namespace {

constexpr int kChangeRounds = 3;
constexpr size_t kTagMax = 100;
constexpr int kMaxNameSuffix = 1000;

// One coin file of the listing, small: its name stays in the folder's flat listing, so a wallet of
// any size is chosen from without a string per coin.
struct Listed {
  uint64_t units = 0;
  uint32_t name = 0;  // index into the folder's names
  uint8_t folder = 0;  // 0 Bank, 1 Fracked
  int8_t denomination = 0;
  bool multi = false;
};

struct Listing {
  std::string dirs[2];
  FolderNames names[2];
  std::vector<Listed> coins;

  ExportEntry entry(const Listed& l) const {
    ExportEntry e;
    e.file_name = names[l.folder].at(l.name);
    e.path = path_join(dirs[l.folder], e.file_name);
    e.folder = l.folder == 0 ? WF_BANK : WF_FRACKED;
    e.units = l.units;
    e.denomination = l.denomination;
    e.multi = l.multi;
    return e;
  }
};

// Every readable plain-format `*.bin` of Bank, then Fracked, each in name order. Files of format
// 10 need the session key to be read and are left alone.
ResultCode list_coins(const std::string& wallet, Listing* out) {
  const int folders[2] = {WF_BANK, WF_FRACKED};
  for (uint8_t k = 0; k < 2; ++k) {
    std::string& dir = out->dirs[k];
    wallet_folder_path(wallet, folders[k], &dir);
    ResultCode rc = list_folder_names(
        dir, "", [](std::string_view n) { return n.size() >= 5 && n.substr(n.size() - 4) == ".bin"; },
        &out->names[k]);
    if (rc == RC_NOT_FOUND) continue;
    if (rc != RC_OK) return rc;
    for (size_t i = 0; i < out->names[k].size(); ++i) {
      CoinFileHeader h;
      int8_t denom = 0;
      if (coin_file_read_header(path_join(dir, out->names[k].at(i)), &h, nullptr, &denom) != RC_OK) continue;
      if (h.format == kFormat10) continue;
      Listed l;
      l.units = denomination_units(denom);
      l.name = static_cast<uint32_t>(i);
      l.folder = k;
      l.denomination = denom;
      l.multi = h.token_count != 1;
      out->coins.push_back(l);
    }
  }
  return RC_OK;
}

// `name` with " (k)" before ".bin" for k > 1.
std::string suffixed(const std::string& name, int k) {
  if (k <= 1) return name;
  std::string out = name;
  out.insert(out.size() - 4, " (" + std::to_string(k) + ")");
  return out;
}

// Writes the coins whole under a temporary name of `folder` (for `name`). RC_OK with `*tmp` set.
ResultCode write_temp(const std::string& folder, const std::string& name, const std::vector<Coin>& coins,
                      std::string* tmp) {
  *tmp = durable_temp_name(path_join(folder, name));
  ResultCode rc;
  {
    // Exported coins leave the wallet: always the plain format, whatever encryption at rest says.
    PlaintextExportScope plain;
    rc = coins.size() == 1 ? coin_file_write_atomic(*tmp, coins[0])
                           : coin_file_write_multi_atomic(*tmp, coins.data(), coins.size());
  }
  if (rc != RC_OK) remove_file(*tmp);
  return rc;
}

// Renames the written temporary into place only where nothing stands, never replacing anything; a
// taken name gains a suffix. `*created` receives the name used.
ResultCode place_exclusive(const std::string& tmp, const std::string& folder, const std::string& name,
                           std::string* created) {
  for (int k = 1; k <= kMaxNameSuffix; ++k) {
    const std::string candidate = suffixed(name, k);
    if (candidate.size() > kMaxCoinFileName) break;
    int err = 0;
    if (rename_noreplace(tmp, path_join(folder, candidate), &err) == RC_OK) {
      sync_folder_of(path_join(folder, candidate));
      *created = candidate;
      return RC_OK;
    }
    if (err != EEXIST) break;
  }
  return RC_FILE;
}

// Retires an exported coin's source file. It must not stay spendable beside its exported copy:
// when the move to Exported fails it is quarantined in Z/Errored (under a suffixed name if its
// own is taken there); as a last resort the source is removed, the exported file holding the coin.
// Moves `from` into `folder` without replacing anything; a taken name gains a suffix. The name
// used, or empty on failure.
std::string move_keeping(const std::string& from, const std::string& folder, const std::string& name) {
  for (int k = 1; k <= kMaxNameSuffix; ++k) {
    const std::string candidate = suffixed(name, k);
    bool existed = false;
    if (move_file_noreplace(from, path_join(folder, candidate), &existed) == RC_OK) return candidate;
    if (!existed) break;
  }
  return "";
}

void retire(const std::string& wallet, const ExportEntry& e, ExportResult* out) {
  std::string exported, errored;
  wallet_folder_path(wallet, WF_EXPORTED, &exported);
  wallet_folder_path(wallet, WF_ERRORED, &errored);
  // A coin exported before, deposited again and now exported anew meets its old name there.
  if (!move_keeping(e.path, exported, e.file_name).empty()) return;
  log_error(CAT_CMD, "Export: failed to move coin to Exported: %s", e.path.c_str());
  make_dirs(errored);
  const std::string q = move_keeping(e.path, errored, e.file_name);
  if (!q.empty()) {
    log_error(CAT_CMD, "Export: coin %s quarantined in Z/Errored as %s", e.path.c_str(), q.c_str());
    out->quarantined.push_back(q);
    return;
  }
  if (remove_file(e.path) == RC_OK) {
    log_error(CAT_CMD, "Export: coin %s could not be quarantined; removed (its exported file holds it)",
              e.path.c_str());
  } else {
    log_error(CAT_CMD, "Export: coin %s could be neither retired nor removed", e.path.c_str());
  }
  out->stranded.push_back(e.file_name);
}

Mutex g_locations_mutex;  // one load-modify-write of the locations file at a time

std::string locations_path() {
  const std::string root = data_root();
  return root.empty() ? "" : path_join(root, kExportLocationsFile);
}

ResultCode locations_load_locked(std::vector<ExportLocation>* out) REQUIRES(g_locations_mutex) {
  out->clear();
  const std::string root = data_root();
  if (root.empty() || !is_dir(root)) return RC_FILE;
  const std::string path = locations_path();
  std::string text;
  ResultCode rc = read_regular_file(path, &text, 1 << 20);
  if (rc == RC_NOT_FOUND) {
    log_info(CAT_CMD, "Export locations file not found: %s", path.c_str());
    return RC_OK;
  }
  if (rc != RC_OK) return RC_FILE;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size() && out->size() < kExportLocationsMax) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool header = first && line.find("path") != std::string::npos;
    first = false;
    if (header || line.empty()) continue;
    ExportLocation l;
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) {
      l.path = line;
    } else {
      l.path = line.substr(0, comma);
      l.last_used = std::strtoll(line.c_str() + comma + 1, nullptr, 10);
    }
    out->push_back(std::move(l));
  }
  log_info(CAT_CMD, "Loaded %d export locations", int(out->size()));
  return RC_OK;
}

}  // namespace

ResultCode export_select(const std::string& wallet, uint64_t units, ExportSelection* out) {
  if (!out || wallet.empty()) return RC_INVALID_PARAM;
  *out = ExportSelection();
  Listing listing;
  ResultCode rc = list_coins(wallet, &listing);
  if (rc != RC_OK) return rc;
  std::vector<Listed>& all = listing.coins;
  if (all.empty()) return RC_INSUFFICIENT_FUNDS;
  std::stable_sort(all.begin(), all.end(), [](const Listed& a, const Listed& b) { return a.units > b.units; });
  uint64_t singles = 0;
  for (const Listed& l : all)
    if (!l.multi) singles += l.units;
  if (singles < units) return RC_INSUFFICIENT_FUNDS;
  uint64_t need = units;
  std::vector<bool> taken(all.size(), false);
  for (size_t i = 0; i < all.size() && need > 0; ++i) {
    if (all[i].multi || all[i].units > need) continue;
    need -= all[i].units;
    taken[i] = true;
  }
  if (need > 0) {
    // The smallest coin worth more than what is missing is the one to break.
    for (size_t i = all.size(); i-- > 0;) {
      if (all[i].multi || taken[i] || all[i].units <= need) continue;
      out->break_denomination = all[i].denomination;
      break;
    }
    return RC_EXACT_UNAVAILABLE;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!taken[i]) continue;
    const ExportEntry entry = listing.entry(all[i]);
    Coin c;
    rc = coin_file_read(entry.path, &c);
    if (rc != RC_OK) {
      if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED)
        log_error(CAT_CMD, "Export aborted: coins are encrypted/locked (%s): %s", entry.path.c_str(),
                  short_name(rc));
      else
        log_error(CAT_CMD, "Export aborted: failed to read selected coin (%s): %s", entry.path.c_str(),
                  short_name(rc));
      out->entries.clear();
      out->coins.clear();
      return rc;
    }
    out->entries.push_back(entry);
    out->coins.push_back(c);
  }
  return RC_OK;
}

ResultCode export_file_tag(const std::string& tag, std::string* out) {
  out->clear();
  if (tag.empty()) return RC_OK;
  std::string lower = tag;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "random") {
    uint8_t r[16];
    ResultCode rc = random_fill_strict(r, sizeof r);
    if (rc != RC_OK) return rc;
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : r) {
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 15]);
    }
    return RC_OK;
  }
  *out = tag.substr(0, kTagMax);
  for (char& c : *out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A quote or a control character would be refused by the name builder; the rest cannot be
    // in a file name on every system the files travel to.
    if (u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|'").find(c) != std::string_view::npos) c = '_';
  }
  return RC_OK;
}

ResultCode export_locations_load(std::vector<ExportLocation>* out) {
  if (!out) return RC_INVALID_PARAM;
  MutexLock g(g_locations_mutex);
  return locations_load_locked(out);
}

ResultCode export_locations_touch(const std::string& destination) {
  MutexLock g(g_locations_mutex);
  std::vector<ExportLocation> list;
  locations_load_locked(&list);
  // Paths here are case-sensitive: two folders differing in case are two places.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ExportLocation& l) { return l.path == destination; }),
             list.end());
  list.insert(list.begin(), ExportLocation{destination, int64_t(std::time(nullptr))});
  if (list.size() > kExportLocationsMax) list.resize(kExportLocationsMax);
  std::string text = "path,last_used\n";
  for (const ExportLocation& l : list) {
    char t[32];
    std::snprintf(t, sizeof t, ",%ld\n", long(l.last_used));
    text += l.path + t;
  }
  const std::string path = locations_path();
  if (path.empty() || durable_write(path, text) != RC_OK) {
    log_error(CAT_CMD, "Failed to open export locations for writing: %s", path.c_str());
    return RC_FILE;
  }
  log_info(CAT_CMD, "Saved %d export locations", int(list.size()));
  return RC_OK;
}

ResultCode export_run(const WalletLockSet& held, const ExportRequest& request, ExportResult* result) {
  if (!result) return RC_INVALID_PARAM;
  *result = ExportResult();
  if (!held.holds(request.wallet)) return RC_INVALID_PARAM;
  if (request.wallet.empty() || !is_dir(request.wallet) || request.destination.empty() || request.units == 0)
    return RC_INVALID_PARAM;
  if (request.units > kExportMaxUnits) {
    log_error(CAT_CMD, "Export: Amount exceeds maximum (1M Zorbit)");
    return RC_INVALID_PARAM;
  }
  const int files = std::clamp(request.files, 1, kExportMaxFiles);
  // An export or transfer a kill interrupted is finished before coins are chosen again.
  settle_transfer_journals(request.wallet);
  std::string exported;
  wallet_folder_path(request.wallet, WF_EXPORTED, &exported);
  if (make_dirs(request.destination) != RC_OK || make_dirs(exported) != RC_OK) return RC_FILE;
  export_locations_touch(request.destination);

  ResultCode first_error = RC_OK;
  auto note = [&](ResultCode rc) {
    if (first_error == RC_OK) first_error = rc;
  };
  for (int i = 1; i <= files; ++i) {
    std::string tag;
    ResultCode rc = export_file_tag(request.tag, &tag);
    if (rc != RC_OK) {
      note(rc);
      continue;
    }
    ExportSelection sel;
    rc = export_select(request.wallet, request.units, &sel);
    for (int round = 1; rc == RC_EXACT_UNAVAILABLE && request.auto_change && round <= kChangeRounds; ++round) {
      log_info(CAT_CMD, "Export: Making change round %d for denomination %d", round, sel.break_denomination);
      MakeChangeRequest mc;
      mc.wallet = request.wallet;
      mc.denomination = sel.break_denomination;
      MakeChangeResult mr;
      if (cmd_make_change(held, mc, &mr) != RC_OK) {
        log_error(CAT_CMD, "Export: Make change failed on round %d", round);
        break;
      }
      rc = export_select(request.wallet, request.units, &sel);
    }
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Export: Failed to select coins for iteration %d: %s", i, short_name(rc));
      note(rc);
      continue;
    }
    if (sel.coins.size() > size_t(kExportMaxCoinsPerFile)) {
      log_error(CAT_CMD, "Export: Selected %d coins exceeds max %d", int(sel.coins.size()), kExportMaxCoinsPerFile);
      note(RC_INVALID_PARAM);
      break;
    }
    if (sel.coins.empty()) {
      note(RC_INSUFFICIENT_FUNDS);
      continue;
    }
    // One file for all the coins, or (without the multi-coin flag) one file per coin.
    std::vector<std::vector<size_t>> groups;
    if (request.multi || sel.coins.size() == 1) {
      groups.emplace_back();
      for (size_t k = 0; k < sel.coins.size(); ++k) groups.back().push_back(k);
    } else {
      for (size_t k = 0; k < sel.coins.size(); ++k) groups.push_back({k});
    }
    for (const std::vector<size_t>& g : groups) {
      std::vector<Coin> coins;
      uint64_t value = 0;
      for (size_t k : g) {
        coins.push_back(sel.coins[k]);
        value += sel.entries[k].units;
      }
      std::string name;
      rc = coin_file_name(value, coins.size(), coins.size() == 1 ? coins[0].serial_number : 0, tag, &name);
      std::string created, tmp;
      if (rc == RC_OK) rc = write_temp(request.destination, name, coins, &tmp);
      TransferJournal j;
      if (rc == RC_OK) {
        j.from = j.to = request.wallet;
        j.task_id = task_new_id();
        j.out_description = request.tag.empty() ? "Export" : request.tag;
        j.to_folder = WF_EXPORTED;
        j.out_remarks = "Export";
        j.pending = tmp;
        for (size_t k : g) j.files.push_back({sel.entries[k].folder, sel.entries[k].file_name, sel.entries[k].units});
        if (transfer_journal_write(j) != RC_OK) {
          log_error(CAT_CMD, "Export: its journal could not be written in %s; nothing exported",
                    request.wallet.c_str());
          remove_file(tmp);
          rc = RC_FILE;
        }
      }
      if (rc == RC_OK && place_exclusive(tmp, request.destination, name, &created) != RC_OK) {
        // Journal first: a kill in between leaves a stray temporary, never coins retired for nothing.
        transfer_journal_remove(j);
        remove_file(tmp);
        rc = RC_FILE;
      }
      if (rc != RC_OK) {
        log_error(CAT_CMD, "Export: Failed to write %s: %s", path_join(request.destination, name).c_str(),
                  short_name(rc));
        note(rc);
        continue;
      }
      ++result->files_created;
      result->coins_exported += int(coins.size());
      result->units += value;
      result->files.push_back(created);
      for (size_t k : g) retire(request.wallet, sel.entries[k], result);
      // The sources are retired now; the journal writes the file's row and goes (or stays, when the
      // row could not be written, for the next settlement).
      if (transfer_journal_finish(j) != RC_OK)
        log_error(CAT_CMD, "Export %s: its row is pending, written by the next settlement", j.task_id.c_str());
      log_info(CAT_CMD, "Export: Created %s (%d coins, %.2f value)", created.c_str(), int(coins.size()),
               double(value) / 1e8);
    }
  }
  return result->files_created > 0 ? RC_OK : (first_error == RC_OK ? RC_INSUFFICIENT_FUNDS : first_error);
}
