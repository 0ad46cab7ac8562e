/*
 * Runs the soak's user operations, each a function that draws its wallets, amounts, coins and keys
 * from the world's generator, posts its request to the service, and returns a line for the step
 * log. Operations that start a task wait for it through finish; the others log only the HTTP
 * status. The world's shared books are updated here as value appears: minted units when the
 * simulator mints, locker keys when an upload is asked, legacy files once planted and registered.
 * kOperations binds each function to its weight, its self-restart flag, its crash points and its
 * generation, and pick_operation draws from that table.
 */
#include "soak/soak_operations.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/amount.h"
#include "coins/coin_file.h"
#include "coins/denomination.h"
#include "e2e/legacy_test_util.h"
#include "runtime/fs.h"

namespace soak {

namespace {

// A status of zero or below is logged as "no reply"; any other status as its number.
std::string status_of(const testsupport::HttpReply& r) {
  return r.status <= 0 ? "no reply" : std::to_string(r.status);
}

// Counts only Bank and Fracked, in units, so coins in Limbo or held in flight are not offered to
// an operation.
uint64_t balance(const std::string& wallet) {
  return e2e::folder_coins(wallet, "Bank").units + e2e::folder_coins(wallet, "Fracked").units;
}

// A random whole amount up to the wallet's balance (at least 1, so an empty wallet is asked too).
uint64_t some_amount(World& w, const std::string& wallet) {
  // Whole Zorbit only: with 3.5 Zorbit on disk whole is 3 and the amount is 1 + below(3); with
  // less than one Zorbit whole is clamped to 1 and the amount is 1.
  const uint64_t whole = balance(wallet) / kUnitsPerZorbit;
  return 1 + uint64_t(w.below(int(whole < 1 ? 1 : whole)));
}

std::string other_wallet(World& w, const std::string& not_this) {
  std::vector<std::string> others;
  for (const std::string& x : w.wallets())
    if (x != not_this) others.push_back(x);
  return w.pick(others);
}

// Only a 200 whose body names a task_id waits for the task, and the task's outcome is appended to
// the status; any other reply is logged as its status alone.
std::string finish(World& w, const testsupport::HttpReply& r) {
  std::string line = status_of(r);
  if (r.status == 200 && !member(r.body, "task_id").empty()) line += ", task " + w.wait_task(r);
  return line;
}

std::string deposit_from(World& w, const std::string& folder, const std::string& wallet) {
  auto r = w.post("/api/transactions/deposit",
                  "wallet_path=" + enc(wallet) + "&source_folder=" + enc(folder) + (w.chance(50) ? "&skip_fix=true" : ""));
  return finish(w, r);
}

std::string deposit_fresh(World& w) {
  // Nothing is minted once the coins on file reach kMaxCoins.
  if (w.coins_on_file() >= kMaxCoins) return "skipped: enough coins";
  // Drawn by index from six slots, so code -1 comes one time in six, codes 0 and 1 two times each
  // and code 2 one time.
  static const int kCodes[] = {-1, 0, 0, 1, 1, 2};
  std::string spec;
  uint64_t units = 0;
  const int kinds = 1 + w.below(3);
  for (int k = 0; k < kinds; ++k) {
    const int code = kCodes[w.below(6)];
    const int count = 1 + w.below(3);
    // Builds a spec such as "0:2,1:3", one code:count pair for each of one to three draws, a code
    // possibly repeated.
    spec += (spec.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
    // The expected value of the mint is summed from the spec, so it matches what is asked of the
    // simulator.
    units += denomination_units(code) * uint64_t(count);
  }
  const bool multi = w.chance(30);
  const std::string folder = w.new_outside_folder("minted");
  // An empty reply from the simulator means no coins were made, and nothing is added to the minted
  // total.
  if (w.cl().mint(spec, folder, multi).empty()) return "mint " + spec + " refused by the simulator";
  // Counted as minted before the deposit is asked: the files sit in an outside folder, which the
  // value check counts, until a deposit takes them in.
  w.add_minted(units);
  const std::string wallet = w.pick(w.wallets());
  return "mint " + spec + (multi ? " (one file)" : "") + ", deposit into " + w.label(wallet) + ": " +
         deposit_from(w, folder, wallet);
}

std::string deposit_outside(World& w) {
  const std::vector<std::string> folders = w.outside_folders();
  if (folders.empty()) return "skipped: no file outside the wallets";
  const std::string folder = w.pick(folders);
  const std::string wallet = w.pick(w.wallets());
  // Strips the outside root and its separator, so the log shows the folder's path relative to that
  // root.
  return "deposit " + folder.substr(w.outside_root().size() + 1) + " into " + w.label(wallet) + ": " +
         deposit_from(w, folder, wallet);
}

std::string transfer_amount(World& w) {
  const std::string from = w.pick(w.wallets()), to = other_wallet(w, from);
  const uint64_t amount = some_amount(w, from);
  // Unlike a deposit, a transfer is not waited for; its status is all the step logs.
  auto r = w.post("/api/transactions/transfer",
                  "from=" + enc(from) + "&to=" + enc(to) + "&amount=" + std::to_string(amount));
  return "transfer " + std::to_string(amount) + " " + w.label(from) + " -> " + w.label(to) + ": " + status_of(r);
}

std::string transfer_serial(World& w) {
  const std::string from = w.pick(w.wallets()), to = other_wallet(w, from);
  std::vector<uint32_t> serials;
  // Serials are read from the coin file headers of Bank and Fracked; a header that fails to read
  // or carries serial 0 is left out.
  for (const char* f : {"Bank", "Fracked"}) {
    std::vector<std::string> names;
    list_dir(from + "/" + f, LIST_FILES, &names);
    for (const std::string& n : names) {
      uint32_t sn = 0;
      if (coin_file_read_header(from + "/" + f + "/" + n, nullptr, &sn, nullptr) == RC_OK && sn != 0)
        serials.push_back(sn);
    }
  }
  if (serials.empty()) serials.push_back(999999);  // asked anyway: must be refused
  const uint32_t sn = w.pick(serials);
  auto r = w.post("/api/transactions/transfer",
                  "from=" + enc(from) + "&to=" + enc(to) + "&serial_number=" + std::to_string(sn));
  return "transfer SN " + std::to_string(sn) + " " + w.label(from) + " -> " + w.label(to) + ": " + status_of(r);
}

std::string break_coin(World& w) {
  // Skipped while the coins on file are within 9 of kMaxCoins.
  if (w.coins_on_file() + 9 >= kMaxCoins) return "skipped: enough coins";
  const std::string wallet = w.pick(w.wallets());
  std::vector<int> codes;
  for (const char* f : {"Bank", "Fracked"}) {
    std::vector<std::string> names;
    list_dir(wallet + "/" + f, LIST_FILES, &names);
    for (const std::string& n : names) {
      int8_t code = 0;
      uint32_t sn = 0;
      // Only codes of zero or more are offered for breaking.
      if (coin_file_read_header(wallet + "/" + f + "/" + n, nullptr, &sn, &code) == RC_OK && sn != 0 && code >= 0)
        codes.push_back(code);
    }
  }
  // With no coin to read, code 1 is asked anyway, so an empty wallet's refusal is still exercised.
  if (codes.empty()) codes.push_back(1);
  const int code = w.pick(codes);
  auto r = w.post("/api/coins/break", "wallet_path=" + enc(wallet) + "&denomination=" + std::to_string(code));
  return "break a coin of code " + std::to_string(code) + " in " + w.label(wallet) + ": " + status_of(r);
}

std::string export_coins(World& w) {
  const std::string wallet = w.pick(w.wallets());
  const uint64_t amount = some_amount(w, wallet);
  // A fresh outside folder, so whatever the export writes is counted among the coins outside the
  // wallets.
  const std::string dest = w.new_outside_folder("export");
  auto r = w.post("/api/transactions/export", "wallet_path=" + enc(wallet) + "&amount=" + std::to_string(amount) +
                                                  "&destination=" + enc(dest));
  return "export " + std::to_string(amount) + " from " + w.label(wallet) + ": " + status_of(r);
}

std::string locker_put(World& w, const char* route) {
  const std::string wallet = w.pick(w.wallets());
  const uint64_t amount = some_amount(w, wallet);
  // Keys take the form SOAK-<step>-<0..9999>; two puts in one step can draw the same key.
  const std::string key = "SOAK-" + std::to_string(w.step()) + "-" + std::to_string(w.below(10000));
  // Recorded before the request, so a refused, failed or killed upload still leaves its key known
  // to the world and open to a later download.
  w.locker_keys().insert(key);
  if (std::string(route) == "/api/locker/put-no-sum") w.no_sum_keys().insert(key);
  auto r = w.post(route, "wallet_path=" + enc(wallet) + "&amount=" + std::to_string(amount) + "&locker_key=" + key);
  return std::string(route) + " " + std::to_string(amount) + " from " + w.label(wallet) + " as " + key + ": " +
         status_of(r);
}

std::string locker_upload(World& w) { return locker_put(w, "/api/locker/upload"); }
std::string locker_put_no_sum(World& w) { return locker_put(w, "/api/locker/put-no-sum"); }

std::string locker_download(World& w) {
  if (w.locker_keys().empty()) return "skipped: no locker";
  const std::vector<std::string> keys(w.locker_keys().begin(), w.locker_keys().end());
  const std::string key = w.pick(keys);
  const std::string wallet = w.pick(w.wallets());
  // The key stays in the world's set after a download, so the same locker may be asked for again
  // later.
  auto r = w.post("/api/locker/download", "wallet_path=" + enc(wallet) + "&locker_key=" + key);
  return "download " + key + " into " + w.label(wallet) + ": " + status_of(r);
}

std::string health_check(World& w) {
  const std::string wallet = w.pick(w.wallets());
  return "health check of " + w.label(wallet) + ": " + finish(w, w.post("/api/health/check", "wallet_path=" + enc(wallet)));
}

std::string health_fix(World& w) {
  const std::string wallet = w.pick(w.wallets());
  return "fix of " + w.label(wallet) + ": " + finish(w, w.post("/api/health/fix", "wallet_path=" + enc(wallet)));
}

// Encrypts one wallet with the password, sometimes killed after its first file and restarted
// without the password (a transfer is then tried, the password loaded again), and decrypts every
// wallet again so the checker can read the coin files.
std::string encrypt_decrypt(World& w) {
  std::string line;
  if (!w.load_password()) return "load-password refused";
  const std::string wallet = w.pick(w.wallets());
  // The kill path is taken three times in ten; otherwise the wallet is encrypted and everything is
  // decrypted without any restart.
  const bool kill = w.chance(30);
  if (kill) {
    // The service is restarted armed to crash after the first encrypted file, and the password is
    // loaded again after that restart.
    w.restart({{"RESTCORE_TEST_CRASH_AT", "bulk_encrypt:after_file_1"}});
    w.load_password();
  }
  line = "encrypt " + w.label(wallet) + ": " +
         finish(w, w.post("/api/system/encrypt_existing_files", "wallet_path=" + enc(wallet)));
  if (kill) {
    // Starts the service again without the password if the crash point took it down.
    w.ensure_running(false);
    line += "; killed after the first file, restarted without the password";
    // A transfer of 1 from the half-encrypted wallet is tried while no password is loaded; only
    // its status is logged.
    auto t = w.post("/api/transactions/transfer",
                    "from=" + enc(wallet) + "&to=" + enc(other_wallet(w, wallet)) + "&amount=1");
    line += ", transfer 1: " + status_of(t);
    if (!w.load_password()) line += ", password refused";
  }
  // A crash point may end a decryption: the service is started again with the password and the
  // decryption asked again, as a user would.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& x : w.wallets())
      line += "; decrypt " + w.label(x) + ": " +
              finish(w, w.post("/api/system/decrypt_existing_files", "wallet_path=" + enc(x)));
    // When the service is still up after every wallet's decryption the loop ends; otherwise the
    // service is started with the password and each wallet is asked again, at most two rounds in
    // all.
    if (w.cl().service().running()) break;
    w.ensure_running(true);
    line += "; restarted with the password";
  }
  return line;
}

// Plants a small genuine legacy file of either generation in a wallet's Import folder, as a user
// copying old coins in would, and converts it through its generation's upgrade route. Second
// generation coins come in eights (85.125 Zorbit each), so the file is worth whole Zorbit and no
// remainder stays unminted; the world counts the file's value as minted once it is in Imported.
std::string legacy_conversion(World& w) {
  // Skipped while the coins on file are within 16 of kMaxCoins.
  if (w.coins_on_file() + 16 >= kMaxCoins) return "skipped: enough coins";
  const int generation = 1 + w.below(2);
  const std::string wallet = w.pick(w.wallets());
  const uint32_t step = uint32_t(w.step());
  legacy_e2e::LegacyFile file;
  file.generation = generation;
  if (generation == 1)  // serials of the 1- or the 5-Zorbit range
    file.serials = legacy_e2e::run_of((w.chance(50) ? 1u : 2097153u) + 4u * step, size_t(1 + w.below(3)));
  else
    file.serials = legacy_e2e::run_of(100u + 8u * step, 8);
  const std::string gen = std::to_string(generation);
  const std::string name = "legacy-s" + std::to_string(step) + (generation == 1 ? ".stack" : ".bin");
  const std::string path = wallet + "/Import/ZBv" + gen + "/" + name;
  make_dirs(wallet + "/Import/ZBv" + gen);
  // A failed write, as on a small full disk, removes whatever part of the file was written, so no
  // partial legacy file stays in Import.
  if (!testsupport::write_file(path, file.bytes())) {
    ::unlink(path.c_str());
    return "could not plant " + name + " (disk full?)";
  }
  // The path is registered with the simulator; on refusal the file is removed and nothing is
  // counted.
  const testsupport::HttpReply reg = w.cl().sim_post("/legacy", "file=" + enc(path));
  if (reg.status != 200) {
    ::unlink(path.c_str());
    return "the simulator refused the legacy file " + name + ": " + status_of(reg);
  }
  // The value is recorded only after the file is on disk and the simulator has accepted it.
  w.add_legacy(name, file.units());
  const std::string what = "convert ZBv" + gen + " " + name + " (" + format_units(file.units()) + ") in " +
                           w.label(wallet) + ": ";
  return what + finish(w, w.post("/api/transactions/upgrade-zbv" + gen, "wallet_path=" + enc(wallet)));
}

// Crash points every operation that writes coins, rows or tasks may pass.
#define WRITES "durable_write:before_rename", "durable_write:after_rename", "ledger_append:before_write", \
               "ledger_append:after_write"
#define DEPOSIT "deposit:after_move", "deposit:after_unpack", "deposit:pown_journaled", "deposit:pown_answered", \
                "deposit:pown_half_written", "deposit:after_pown", "deposit:after_grade", "deposit:before_ledger", \
                "deposit:after_ledger", "durable_write_batch:before_rename"
#define CHANGE "make_change_after_journal", "make_change_after_answers", "coin_hold:before_send"
#define PUT "coin_hold:before_send", "locker_put:answered"
#define CONVERT "upgrade:staged", "convert:journal_created", "convert:credit_answered", "convert:targets_journaled", \
                "convert:pickup_answered", "convert:notes_written", "upgrade:files_filed", "upgrade:graded", \
                "upgrade:before_ledger", "upgrade:booked"

// Fields in order: name, weight, restarts itself, run, crash points, and the generation it joined
// (0 when not given). The weights total 86 with legacy-conversion and 81 without it.
// Encrypt-decrypt restarts the service itself, so it is never killed from outside, and it arms
// only the bulk encrypt and decrypt points.
const std::vector<Operation> kOperations = {
    {"deposit", 14, false, deposit_fresh, {WRITES, DEPOSIT}},
    {"deposit-outside", 6, false, deposit_outside, {WRITES, DEPOSIT}},
    {"transfer-amount", 12, false, transfer_amount, {WRITES, CHANGE}},
    {"transfer-serial", 8, false, transfer_serial, {WRITES}},
    {"break", 6, false, break_coin, {WRITES, CHANGE}},
    {"export", 6, false, export_coins, {WRITES, CHANGE}},
    {"locker-upload", 6, false, locker_upload, {WRITES, PUT}},
    {"locker-put-no-sum", 4, false, locker_put_no_sum, {WRITES, PUT}},
    {"locker-download", 8, false, locker_download,
     {WRITES, "locker_download:journaled", "locker_download:answered", "durable_write_batch:before_rename"}},
    {"health-check", 4, false, health_check, {WRITES, "durable_write_batch:before_rename"}},
    {"fix", 4, false, health_fix, {WRITES, "durable_write_batch:before_rename"}},
    {"encrypt-decrypt", 3, true, encrypt_decrypt, {"bulk_encrypt:after_file_2", "bulk_decrypt:after_file_1"}},
    {"legacy-conversion", 5, false, legacy_conversion, {WRITES, CONVERT}, 1},
};

#undef WRITES
#undef DEPOSIT
#undef CHANGE
#undef PUT
#undef CONVERT

}  // namespace

const std::vector<Operation>& operations() { return kOperations; }

// A linear search by name; null when no entry matches.
const Operation* operation_named(const std::string& name) {
  for (const Operation& op : kOperations)
    if (name == op.name) return &op;
  return nullptr;
}

// The first pass sums the weights of the entries allowed by the world's generation. The second
// walks them, subtracting weights from the draw until it falls inside one: with all 86 weighted, a
// draw of 15 passes deposit (14) with 1 left and lands on deposit-outside.
const Operation& pick_operation(World& w) {
  int total = 0;
  for (const Operation& op : kOperations)
    if (op.generation <= w.generation()) total += op.weight;
  int at = w.below(total);
  for (const Operation& op : kOperations) {
    if (op.generation > w.generation()) continue;
    if (at < op.weight) return op;
    at -= op.weight;
  }
  // Reached only if the draw is not below the total.
  return kOperations.front();
}

}  // namespace soak
