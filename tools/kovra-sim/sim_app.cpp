/*
 * Runs the simulator process and its control endpoint. Query parameters become range-checked
 * requests for SimControl, and each result code maps to an HTTP status and a JSON body.
 * SimApp::route first serves the paths that need SimApp's own members (mailboxes, pings, status,
 * clock, objects, shutdown) and hands every other path to handle_control. start takes the
 * state-folder lock, removes stale ports files, opens each store, starts the cluster and the
 * control server, then writes the server lists and, last, the ports file. Any failure unwinds
 * through stop. A shutdown request reaches wait_for_shutdown_request through shutdown_mu_ and
 * shutdown_cv_.
 */
#include "sim_app.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "locker_key.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"

namespace {
// The message is JSON-escaped, so quotes or backslashes in a parameter echoed back cannot break
// the body; the status is passed through unchanged.
ControlReply error_reply(int status, const std::string& message) {
  return {status, "{\"error\":true,\"message\":\"" + json_escape(message) + "\"}"};
}

// An absent or empty parameter yields the fallback without checking it against lo..hi, so callers
// use an out-of-range fallback such as -1 or 0 to mean "not given". For example, root with range
// 0..1000 and fallback -1 reads as -1 when missing.
bool int_param(const ControlRequest& req, const char* name, long lo, long hi, long fallback, long* out) {
  auto it = req.params.find(name);
  if (it == req.params.end() || it->second.empty()) {
    *out = fallback;
    return true;
  }
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  // A non-null *end means trailing characters, so "12x" is rejected; the empty string was already
  // handled above.
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Both denomination and serial must be present; the ranges keep the values inside int8_t and
// uint32_t before the narrowing casts below.
bool coin_param(const ControlRequest& req, SimCoinId* coin) {
  auto d = req.params.find("denomination");
  auto s = req.params.find("serial");
  if (d == req.params.end() || s == req.params.end()) return false;
  char* end = nullptr;
  long den = std::strtol(d->second.c_str(), &end, 10);
  // The empty check is needed because strtol consumes nothing from "" and leaves *end at the
  // terminator, so an empty value would otherwise pass as 0.
  if (d->second.empty() || *end || den < -8 || den > 11) return false;
  unsigned long sn = std::strtoul(s->second.c_str(), &end, 10);
  // Serial 0 is refused, so a valid coin always has a serial from 1 to 4294967295.
  if (s->second.empty() || *end || sn == 0 || sn > 0xFFFFFFFFul) return false;
  *coin = {int8_t(den), uint32_t(sn)};
  return true;
}

// Absent and empty parameters both come back as "", so callers treat them the same.
std::string param(const ControlRequest& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}
}  // namespace

std::string default_ports_file(const std::string& state_dir) { return state_dir + "/sim.ports"; }

// Reads key=value lines. Lines without '=' and unknown keys are skipped, non-numeric values become
// 0 through atoi, and a repeated pid or control_port line overwrites the earlier one.
ResultCode read_ports_file(const std::string& path, SimPorts* out) {
  std::ifstream in(path);
  if (!in) return RC_FILE;
  SimPorts p;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pid") p.pid = std::atoi(value.c_str());
    if (key == "control_port") p.control_port = std::atoi(value.c_str());
    // Repeated server_ports lines append rather than replace, so the count check below then fails
    // and the file reads as corrupt.
    if (key == "server_ports") {
      std::stringstream ss(value);
      std::string item;
      while (std::getline(ss, item, ',')) p.server_ports.push_back(std::atoi(item.c_str()));
    }
  }
  // pid is not checked; the file is accepted only with a positive control port and exactly
  // kSimServers server ports.
  if (p.control_port <= 0 || p.server_ports.size() != size_t(kSimServers)) return RC_CORRUPT_FILE;
  *out = p;
  return RC_OK;
}

// The descriptor is the lock: flock holds for as long as it stays open. O_CLOEXEC keeps it from
// passing into a program started with exec.
int lock_state_folder(const std::string& state_dir) {
  if (make_dirs(state_dir) != RC_OK) return -2;
  int fd = open((state_dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  // With LOCK_NB the call fails at once instead of waiting, and any failure, not only another
  // holder, is reported as -1.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Matches exact path strings. Each branch validates its parameters before calling ops, so ops sees
// only range-checked values. Bad input gives 400. A facility that ops returns as null gives 409,
// which is how the offline command line, with no running simulator, refuses live-only paths.
ControlReply handle_control(SimControl* ops, const SimCounters* counters, const ControlRequest& req) {
  const std::string& p = req.path;
  if (p == "/mint") {
    MintRequest m;
    if (!parse_mint_batches(param(req, "denominations"), &m.batches))
      return error_reply(400, "denominations must look like 0:3,1:2 (codes -8..11, at most 20000 coins)");
    m.folder = param(req, "folder");
    m.multi = param(req, "multi") == "1" || param(req, "multi") == "true";
    m.tag = param(req, "tag");
    long root;
    // Fallback -1 means no data root; a given index is then checked against the roots actually
    // configured.
    if (!int_param(req, "root", 0, 1000, -1, &root)) return error_reply(400, "root must be a data root's index");
    m.root = int(root);
    if (m.root >= 0 && size_t(m.root) >= ops->data_roots().size())
      return error_reply(400, "root names no data root of this simulator");
    // rfind('/', 0) == 0 tests for a leading slash. Any ".." substring is refused, including in
    // names such as "a..b".
    if (m.root >= 0 && (m.folder.rfind('/', 0) == 0 || m.folder.find("..") != std::string::npos))
      return error_reply(400, "with root, folder is a path inside that data root");
    MintResult r;
    ResultCode rc = ops->mint(m, &r);
    if (rc != RC_OK) return error_reply(500, std::string("mint failed: ") + short_name(rc));
    return {200, mint_result_json(r)};
  }
  if (p == "/corrupt") {
    SimCoinId coin;
    CorruptMode mode;
    std::vector<int> servers;
    if (!coin_param(req, &coin)) return error_reply(400, "denomination and serial are required");
    // An absent mode is treated as counterfeit.
    if (!parse_corrupt_mode(param(req, "mode").empty() ? "counterfeit" : param(req, "mode"), &mode))
      return error_reply(400, "mode must be counterfeit, fracked or forget");
    if (!parse_server_list(param(req, "servers"), &servers)) return error_reply(400, "servers must look like 0,1,2");
    ResultCode rc = ops->corrupt(coin, mode, servers);
    if (rc == RC_NOT_FOUND) return error_reply(404, "no server knows that coin");
    // corrupt's RC_INVALID_PARAM is reported as the fracked server count being out of range.
    if (rc == RC_INVALID_PARAM) return error_reply(400, "a fracked coin needs 1 to 12 servers");
    if (rc != RC_OK) return error_reply(500, std::string("corrupt failed: ") + short_name(rc));
    return {200, "{\"success\":true}"};
  }
  if (p == "/coin") {
    SimCoinId coin;
    if (!coin_param(req, &coin)) return error_reply(400, "denomination and serial are required");
    // The command line posts every call, so a POST without numbers reads like a GET.
    if (!param(req, "an").empty()) {
      // Only the write needs POST; without an, any method just reads the numbers.
      if (req.method != "POST") return error_reply(405, "numbers are set with POST");
      std::vector<Secret> numbers;
      std::vector<int> servers;
      if (!parse_numbers(param(req, "an"), &numbers))
        return error_reply(400, "an must be 32 hex digits, or one such number per server separated by commas");
      if (!parse_server_list(param(req, "servers"), &servers)) return error_reply(400, "servers must look like 0,1,2");
      ResultCode rc = ops->set_numbers(coin, numbers, servers);
      if (rc == RC_INVALID_PARAM) return error_reply(400, "an must hold one number, or one for each server named");
      if (rc != RC_OK) return error_reply(500, std::string("setting the numbers failed: ") + short_name(rc));
    }
    // The reply always shows the coin's current numbers, after the write when an was given.
    return {200, numbers_json(coin, ops->numbers(coin))};
  }
  if (p == "/directory" || p == "/directory/seed" || p == "/directory/purge") {
    // Every directory path needs the store, so the check comes before any parameter parsing.
    if (!ops->directory()) return error_reply(409, "the directory lives in a simulator's state folder");
    long at, server, count, start;
    std::vector<int> servers;
    // The time parameter is named before on /directory/purge and at on the other paths, and both
    // default to the directory's now(). The server fallback of -1 marks it as missing.
    if (!int_param(req, p == "/directory/purge" ? "before" : "at", 0, LONG_MAX, ops->directory()->now(), &at) ||
        !int_param(req, "server", 0, kSimServers - 1, -1, &server) ||
        !parse_server_list(param(req, "servers"), &servers))
      return error_reply(400, "at, before, server or servers out of range");
    if (p == "/directory") {
      if (server < 0) return error_reply(400, "server (0 to 24) is required");
      return {200, ops->directory_json(int(server))};
    }
    if (p == "/directory/purge") {
      size_t purged = 0;
      ResultCode rc = ops->purge_tombstones(at, servers, &purged);
      if (rc != RC_OK) return error_reply(500, std::string("purge failed: ") + short_name(rc));
      return {200, "{\"purged\":" + std::to_string(purged) + ",\"before\":" + std::to_string(at) + "}"};
    }
    // The count fallback of 0 lies outside 1..100000, so count == 0 means it was not given. The
    // sum start_serial + count is not checked here: RC_INVALID_PARAM from seed_users is what
    // reports it, e.g. start 4294967290 with count 10.
    if (!int_param(req, "count", 1, 100000, 0, &count) || count == 0 ||
        !int_param(req, "start_serial", 1, 0xFFFFFFFFL, 1, &start))
      return error_reply(400, "count (1 to 100000) is required; start_serial must be 1 to 4294967295");
    SeedRequest seed;
    seed.count = uint32_t(count);
    seed.start_serial = uint32_t(start);
    seed.at = at;
    seed.servers = servers;
    ResultCode rc = ops->seed_users(seed);
    if (rc == RC_INVALID_PARAM) return error_reply(400, "the seeded serials must stay below 2^32");
    if (rc != RC_OK) return error_reply(500, std::string("seeding failed: ") + short_name(rc));
    // The reply echoes the requested count and start rather than anything returned by seed_users.
    return {200, "{\"seeded\":" + std::to_string(count) + ",\"start_serial\":" + std::to_string(start) +
                     ",\"at\":" + std::to_string(at) + "}"};
  }
  if (p == "/lockers") {
    long server;
    // -1 is both the fallback and an accepted value, passed as is to lockers_json.
    if (!int_param(req, "server", -1, kSimServers - 1, -1, &server))
      return error_reply(400, "server must be one id from 0 to 24");
    std::string number = param(req, "number"), key = param(req, "key");
    if (!number.empty() && !key.empty()) return error_reply(400, "give number or key, not both");
    std::vector<LockerNumber> numbers;
    // The lockers are filtered by either one explicit number, one number per server (kSimServers
    // of them), or numbers derived from key for each server. With neither, nullptr asks for no
    // filter.
    if (!number.empty()) {
      std::vector<Secret> parsed;
      if (!parse_numbers(number, &parsed) || (parsed.size() != 1 && parsed.size() != size_t(kSimServers)))
        return error_reply(400, "number must be 32 hex digits, or 25 such numbers separated by commas");
      for (const Secret& n : parsed) {
        LockerNumber l;
        // Copies l.size() bytes of each parsed secret into the locker number.
        std::memcpy(l.data(), n.data(), l.size());
        numbers.push_back(l);
      }
    } else if (!key.empty()) {
      for (int s = 0; s < kSimServers; ++s) {
        LockerNumber l;
        if (!sim_locker_number(s, key, &l)) return error_reply(500, "the locker number could not be derived");
        numbers.push_back(l);
      }
    }
    return {200, ops->lockers_json(int(server), numbers.empty() ? nullptr : &numbers)};
  }
  if (p == "/fault") {
    if (!ops->faults()) return error_reply(409, "faults live in a running simulator");
    FaultRule rule;
    long group, command, delay, status, delta, count;
    if (!parse_fault_kind(param(req, "kind"), &rule.kind))
      return error_reply(400, "kind must be down, delay, drop, refuse, status, bad-echo, corrupt-body, "
                              "wrong-length, close-after-header or reply");
    if (!parse_hex_bytes(param(req, "body"), &rule.body)) return error_reply(400, "body must be hex digits");
    if (!parse_server_list(param(req, "servers"), &rule.servers)) return error_reply(400, "servers must look like 0,1,2");
    // status defaults to 252, length_delta to 1 and count to -1. Count 0 lies inside the range but
    // is refused separately, so a rule always has either -1 or a positive count as remaining.
    if (!int_param(req, "group", -1, 255, -1, &group) || !int_param(req, "command", -1, 255, -1, &command) ||
        !int_param(req, "delay_ms", 0, 600000, 0, &delay) || !int_param(req, "status", 0, 255, 252, &status) ||
        !int_param(req, "length_delta", -0xFFFFFF, 0xFFFFFF, 1, &delta) ||
        !int_param(req, "count", -1, 1000000000, -1, &count) || count == 0)
      return error_reply(400, "group, command, delay_ms, status, length_delta or count out of range");
    rule.group = int(group);
    rule.command = int(command);
    rule.delay_ms = uint32_t(delay);
    rule.status = uint8_t(status);
    rule.length_delta = int32_t(delta);
    rule.remaining = count;
    // The reply carries the id that add assigns, which /fault/remove takes.
    int id = ops->faults()->add(rule);
    return {200, "{\"id\":" + std::to_string(id) + "}"};
  }
  if (p == "/faults") {
    if (!ops->faults()) return error_reply(409, "faults live in a running simulator");
    return {200, faults_json(ops->faults()->rules())};
  }
  if (p == "/fault/remove") {
    long id;
    if (!ops->faults()) return error_reply(409, "faults live in a running simulator");
    // The fallback of 0 lies below the range start of 1, so id == 0 means it was not given.
    if (!int_param(req, "id", 1, 1L << 30, 0, &id) || id == 0) return error_reply(400, "id is required");
    if (!ops->faults()->remove(int(id))) return error_reply(404, "no fault with that id");
    return {200, "{\"success\":true}"};
  }
  if (p == "/tickets") {
    if (!ops->tickets()) return error_reply(409, "tickets live in a running simulator");
    long expiry, server;
    // expiry_ms falls back to 0, outside 1..3600000, so 0 below means only a read was asked for.
    if (!int_param(req, "expiry_ms", 1, 3600000, 0, &expiry) ||
        !int_param(req, "server", -1, kSimServers - 1, -1, &server))
      return error_reply(400, "expiry_ms must be 1 to 3600000, server one id from 0 to 24");
    // The command line posts every call, so a POST without expiry_ms reads like a GET.
    if (expiry != 0) {
      if (req.method != "POST") return error_reply(405, "the expiry is set with POST");
      ops->tickets()->set_expiry_ms(uint32_t(expiry));
    }
    return {200, ops->tickets()->json(int(server))};
  }
  if (p == "/reset") {
    // An absent what means all.
    std::string what = param(req, "what").empty() ? "all" : param(req, "what");
    // Without counters (the offline command line), only the resets that touch the state folder
    // pass; all is refused too.
    if (!counters && what != "coins" && what != "transactions" && what != "legacy")
      return error_reply(409, "counters, faults and tickets live in a running simulator");
    ResultCode rc = ops->reset(what);
    if (rc == RC_INVALID_PARAM)
      return error_reply(400, "what must be counters, coins, faults, tickets, directory, transactions, legacy or all");
    if (rc != RC_OK) return error_reply(500, std::string("reset failed: ") + short_name(rc));
    return {200, "{\"success\":true}"};
  }
  if (p == "/legacy") {
    if (!ops->legacy()) return error_reply(409, "the legacy tables live in a simulator's state folder");
    long generation, serial, count, per_file;
    // All four fall back to 0, outside their ranges, so 0 means not given. Which of them is
    // required depends on the branch below.
    if (!int_param(req, "generation", 1, 2, 0, &generation) || !int_param(req, "serial", 1, 0xFFFFFFFFL, 0, &serial) ||
        !int_param(req, "count", 1, 100000, 0, &count) || !int_param(req, "per_file", 1, 100000, 0, &per_file))
      return error_reply(400, "generation must be 1 or 2, serial 1 to 4294967295, count and per_file 1 to 100000");
    const std::string file = param(req, "file");
    // A file or a count makes the call a write (register or mint); otherwise it is a lookup of one
    // coin.
    if (!file.empty() || count > 0) {
      if (req.method != "POST") return error_reply(405, "legacy coins are registered and minted with POST");
      if (!file.empty() && count > 0) return error_reply(400, "give file or count, not both");
      if (!file.empty()) {
        std::vector<int> servers;
        if (!parse_server_list(param(req, "servers"), &servers))
          return error_reply(400, "servers must look like 0,1,2");
        uint8_t gen = 0;
        size_t registered = 0;
        ResultCode rc = ops->legacy_register(file, servers, &gen, &registered);
        if (rc == RC_INVALID_PARAM) return error_reply(400, "not a legacy coin file (.stack, or .bin starting with 0)");
        if (rc == RC_FILE) return error_reply(400, "cannot read " + file);
        if (rc == RC_CORRUPT_FILE) return error_reply(400, "no legacy coin in " + file);
        if (rc != RC_OK) return error_reply(500, std::string("registering failed: ") + short_name(rc));
        return {200, "{\"generation\":" + std::to_string(gen) + ",\"registered\":" + std::to_string(registered) +
                         "}"};
      }
      LegacyMintRequest m;
      m.generation = uint8_t(generation);
      m.count = uint32_t(count);
      m.per_file = uint32_t(per_file);
      m.folder = param(req, "folder");
      // Minting needs generation and folder; count > 0 is already known in this branch.
      if (generation == 0 || m.folder.empty()) return error_reply(400, "generation and folder are required");
      LegacyMintResult r;
      ResultCode rc = ops->legacy_mint(m, &r);
      if (rc == RC_INVALID_PARAM) return error_reply(400, "no more legacy serial numbers in that range");
      if (rc != RC_OK) return error_reply(500, std::string("legacy mint failed: ") + short_name(rc));
      std::string json = "{\"generation\":" + std::to_string(generation) + ",\"minted\":" +
                         std::to_string(r.coins.size()) + ",\"files\":[";
      // File names are JSON-escaped and joined into an array, with a comma before every entry
      // after the first.
      for (size_t i = 0; i < r.files.size(); ++i) json += (i ? ",\"" : "\"") + json_escape(r.files[i]) + "\"";
      return {200, json + "]}"};
    }
    // A lookup needs both generation and serial.
    if (generation == 0 || serial == 0) return error_reply(400, "generation and serial are required");
    return {200, ops->legacy_json({uint8_t(generation), uint32_t(serial)})};
  }
  if (p == "/counters") {
    if (!counters) return error_reply(409, "counters live in a running simulator");
    std::vector<int> only;
    long group;
    // server goes through the server-list parser but may name at most one server; an empty list
    // becomes -1 below.
    if (!parse_server_list(param(req, "server"), &only) || only.size() > 1)
      return error_reply(400, "server must be one id from 0 to 24");
    if (!int_param(req, "group", -1, 255, -1, &group)) return error_reply(400, "group must be 0 to 255");
    return {200, counters_json(*counters, only.empty() ? -1 : only[0], int(group))};
  }
  // Any path not matched above, including those SimApp::route did not take, ends here as 404.
  return error_reply(404, "unknown path " + p);
}

// Members are built in header declaration order. So clock_ exists before directory_ receives its
// address, and every store exists before exchange_ and ops_ take pointers to them. ops_ gets no
// mailbox store, which is why route handles the mailbox paths itself.
SimApp::SimApp()
    : counters_(kSimServers),
      directory_(&clock_),
      exchange_(&table_, &counters_, &registry_, &faults_, &tickets_, &directory_, &legacy_, &objects_, &mailboxes_),
      ops_(&table_, &counters_, &faults_, &tickets_, &directory_, &legacy_) {
  // Commands are registered once at construction, before any start can serve requests through
  // exchange_.
  register_all_commands(&registry_);
}

// stop returns at once when the simulator never started or has already stopped, so destruction is
// always allowed.
SimApp::~SimApp() { stop(); }

ResultCode SimApp::start(const SimOptions& options, std::string* error) {
  options_ = options;
  // Every failure goes through stop. stop does nothing until lock_fd_ is set, so failures before
  // the lock is taken undo nothing; later ones release the lock and remove the ports files.
  auto fail = [&](ResultCode rc, const std::string& why) {
    if (error) *error = why;
    stop();
    return rc;
  };
  if (options_.state_dir.empty()) return fail(RC_INVALID_PARAM, "a state folder is required");
  int lock = lock_state_folder(options_.state_dir);
  // -2 is tested first because both error values are negative and the next check catches any
  // remaining one.
  if (lock == -2) return fail(RC_FILE, "cannot create the state folder " + options_.state_dir);
  if (lock < 0) return fail(RC_BUSY, "state folder in use by another simulator: " + options_.state_dir);
  lock_fd_ = lock;
  // A ports file left by a simulator that was killed must not announce ports nobody serves.
  unlink(default_ports_file(options_.state_dir).c_str());
  // The extra ports file may name a path outside the state folder, so it is removed separately.
  if (!options_.ports_file.empty()) unlink(options_.ports_file.c_str());
  ops_.set_data_roots(options_.data_roots);
  // The stores open in a fixed order: table, directory, legacy, objects, mailboxes. The first
  // failure stops the sequence.
  ResultCode rc = table_.open(options_.state_dir);
  if (rc != RC_OK) return fail(rc, std::string("cannot load the state folder: ") + short_name(rc));
  rc = directory_.open(options_.state_dir);
  if (rc != RC_OK) return fail(rc, std::string("cannot load the directory: ") + short_name(rc));
  rc = legacy_.open(options_.state_dir);
  if (rc != RC_OK) return fail(rc, std::string("cannot load the legacy tables: ") + short_name(rc));
  rc = objects_.open(options_.state_dir);
  if (rc != RC_OK) return fail(rc, std::string("cannot load the object stores: ") + short_name(rc));
  rc = mailboxes_.open(options_.state_dir);
  if (rc != RC_OK) return fail(rc, std::string("cannot load the mailboxes: ") + short_name(rc));
  mailboxes_.set_ping_hold_ms(options_.ping_hold_ms);
  // A new cluster is built on each start, over the same exchange_ and its stores.
  cluster_ = std::make_unique<SimCluster>(&exchange_);
  ClusterOptions co;
  co.base_port = options_.base_port;
  co.ephemeral = options_.ephemeral;
  co.read_timeout_ms = options_.read_timeout_ms;
  std::string why;
  // The cluster must start before the server lists are written, since with ephemeral ports the
  // numbers are known only once bound.
  if (cluster_->start(co, &why) != RC_OK) return fail(RC_NETWORK, why);
  // Control requests can arrive as soon as the port is bound, and they run route on the control
  // server's side before start has returned.
  if (control_.start(options_.control_port, [this](const ControlRequest& r) { return route(r); }) != RC_OK)
    return fail(RC_NETWORK, "cannot bind the control port " + std::to_string(options_.control_port));
  for (const std::string& root : options_.data_roots) {
    // Each data root is created if missing and gets the cluster's actual ports.
    if (make_dirs(root) != RC_OK || write_server_list(root, cluster_->ports()) != RC_OK)
      return fail(RC_FILE, "cannot write " + root + "/kovra_ips.csv");
  }
  // The text matches what read_ports_file parses, e.g.
  // "pid=4321\ncontrol_port=50100\nserver_ports=50000,50001,...\n" with kSimServers ports.
  std::string text = "pid=" + std::to_string(getpid()) + "\ncontrol_port=" + std::to_string(control_.port()) +
                     "\nserver_ports=";
  std::vector<int> ports = cluster_->ports();
  for (size_t i = 0; i < ports.size(); ++i) text += (i ? "," : "") + std::to_string(ports[i]);
  text += "\n";
  DurableOptions quick;
  // The ports files are written with DurableOptions.sync turned off.
  quick.sync = false;
  // The command line finds a running simulator through the copy in its state folder.
  for (const std::string& path : {options_.ports_file, default_ports_file(options_.state_dir)}) {
    // An unset ports_file is skipped; the default path is always written. These writes come last,
    // so a ports file exists only once every port is bound.
    if (!path.empty() && durable_write(path, text, quick) != RC_OK)
      return fail(RC_FILE, "cannot write the ports file " + path);
  }
  return RC_OK;
}

void SimApp::stop() {
  // lock_fd_ marks a started simulator, making stop idempotent and a no-op before the lock was
  // taken.
  if (lock_fd_ < 0) return;
  // The control endpoint stops first, so no control request runs while the rest shuts down.
  control_.stop();
  // Held pings answer now, so the servers' workers can end.
  mailboxes_.close_pings();
  if (cluster_) cluster_->stop();
  cluster_.reset();
  // The table is saved only after the cluster has stopped, so no server request changes it during
  // the save.
  table_.save();
  if (!options_.ports_file.empty()) unlink(options_.ports_file.c_str());
  unlink(default_ports_file(options_.state_dir).c_str());
  // Closing the descriptor releases the flock, after the ports files are gone, so another
  // simulator can take the folder.
  close(lock_fd_);
  lock_fd_ = -1;
}

bool SimApp::wait_for_shutdown_request(int ms) {
  std::unique_lock<std::mutex> lock(shutdown_mu_);
  // The predicate makes a request that arrived before the wait return true at once and ignores
  // spurious wakeups. shutdown_asked_ is never cleared, so later calls also return true
  // immediately.
  return shutdown_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return shutdown_asked_; });
}

// The object servers' limits, in memory like the fault rules: a POST changes the ones given.
ControlReply SimApp::object_config_route(const ControlRequest& req) {
  // A copy of the current limits; each field falls back to its current value, so a POST changes
  // only the fields it names and a GET changes nothing.
  ObjectConfig c = objects_.config();
  if (req.method == "POST") {
    long async, delay, chunk, max_chunk, range, parallel;
    long long max_object = 0;
    if (!int_param(req, "async_commit", 0, 1, c.async_commit ? 1 : 0, &async) ||
        !int_param(req, "commit_delay_ms", 0, 600000, long(c.commit_delay_ms), &delay) ||
        !int_param(req, "preferred_chunk_bytes", 0, 0xFFFFFFFFL, long(c.preferred_chunk_bytes), &chunk) ||
        !int_param(req, "max_chunk_bytes", 0, 0xFFFFFFFFL, long(c.max_chunk_bytes), &max_chunk) ||
        !int_param(req, "max_range_bytes", 1, 0xFFFFFFFFL, long(c.max_range_bytes), &range) ||
        !int_param(req, "max_parallel", 0, 65535, long(c.max_parallel), &parallel))
      return error_reply(400, "async_commit is 0 or 1; chunk and range sizes fit 32 bits, max_parallel 16");
    // max_object_bytes is parsed separately because its field is 64 bits wide; an empty value
    // keeps the current one.
    const std::string mo = param(req, "max_object_bytes");
    if (!mo.empty()) {
      char* end = nullptr;
      max_object = std::strtoll(mo.c_str(), &end, 10);
      if (*end || max_object <= 0) return error_reply(400, "max_object_bytes must be a positive number");
      c.max_object_bytes = uint64_t(max_object);
    }
    // Fields are assigned only after every parameter has passed, so a rejected POST leaves the
    // configuration unchanged.
    c.async_commit = async == 1;
    c.commit_delay_ms = uint32_t(delay);
    c.preferred_chunk_bytes = uint32_t(chunk);
    c.max_chunk_bytes = uint32_t(max_chunk);
    c.max_range_bytes = uint32_t(range);
    c.max_parallel = uint16_t(parallel);
    objects_.set_config(c);
  }
  // The reply shows c, which after a POST is the configuration just set.
  return {200, "{\"async_commit\":" + std::string(c.async_commit ? "true" : "false") +
                   ",\"commit_delay_ms\":" + std::to_string(c.commit_delay_ms) +
                   ",\"preferred_chunk_bytes\":" + std::to_string(c.preferred_chunk_bytes) +
                   ",\"max_chunk_bytes\":" + std::to_string(c.max_chunk_bytes) +
                   ",\"max_range_bytes\":" + std::to_string(c.max_range_bytes) +
                   ",\"max_parallel\":" + std::to_string(c.max_parallel) +
                   ",\"max_object_bytes\":" + std::to_string(c.max_object_bytes) + "}"};
}

// The committed objects, optionally of one server and one object id.
ControlReply SimApp::objects_route(const ControlRequest& req) {
  std::vector<int> only;
  // At most one server may be named; none becomes -1 below. An absent object_id is passed through
  // as "".
  if (!parse_server_list(param(req, "server"), &only) || only.size() > 1)
    return error_reply(400, "server must be one id from 0 to 24");
  return {200, objects_json(objects_, only.empty() ? -1 : only[0], param(req, "object_id"))};
}

// The notifications in the mailboxes, optionally of one server and one recipient coin.
ControlReply SimApp::mailboxes_route(const ControlRequest& req) {
  std::vector<int> only;
  if (!parse_server_list(param(req, "server"), &only) || only.size() > 1)
    return error_reply(400, "server must be one id from 0 to 24");
  SimCoinId coin;
  // Only a given serial turns on the coin filter, and then the denomination must be valid too.
  const bool one = !param(req, "serial").empty();
  if (one && !coin_param(req, &coin)) return error_reply(400, "denomination and serial must name a coin");
  return {200, mailboxes_json(mailboxes_, only.empty() ? -1 : only[0], one ? &coin : nullptr)};
}

// A record planted whole in one mailbox, as if a TELL had left it: `hex` is the record's bytes
// (header, stripe entries, manifest, or anything a hostile sender might send).
ControlReply SimApp::mailbox_record_route(const ControlRequest& req) {
  if (req.method != "POST") return error_reply(405, "records are added with POST");
  long server;
  // The fallback of -1 is refused by server < 0, so server is required and must be one of the mail
  // servers.
  if (!int_param(req, "server", 0, kSimServers - 1, -1, &server) || server < 0 || !sim_is_mail_server(int(server)))
    return error_reply(400, "server must name a mail server");
  SimCoinId coin;
  if (!coin_param(req, &coin)) return error_reply(400, "denomination and serial must name a coin");
  SimTellRecord r;
  if (!parse_hex_bytes(param(req, "hex"), &r.raw) || r.raw.empty() || r.raw.size() > 65536)
    return error_reply(400, "hex must be the record's bytes in hexadecimal (1 to 65536 bytes)");
  r.recipient = coin;
  // A record shorter than 16 bytes keeps file_guid as SimTellRecord leaves it.
  if (r.raw.size() >= 16) std::copy(r.raw.begin(), r.raw.begin() + 16, r.file_guid.begin());
  // The stamp uses the wall clock cut to 32 bits of seconds, not the simulator's clock_.
  const uint32_t now = uint32_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The stamped time comes back from the delivery itself: reading the mailbox afterwards could
  // name a notification another server thread added meanwhile.
  std::vector<SimTellRecord> one{r};
  std::vector<uint32_t> stamped;
  // deliver takes the vector by move and reports one stamp per record delivered.
  ResultCode rc = mailboxes_.deliver(int(server), std::move(one), now, &stamped);
  if (rc != RC_OK) return error_reply(500, std::string("record not stored: ") + short_name(rc));
  return {200, "{\"success\":true,\"time\":" + std::to_string(stamped.at(0)) + "}"};
}

// The pings being held (GET) or ended at once (POST /pings/release, optionally of one server).
ControlReply SimApp::pings_route(const ControlRequest& req) {
  if (req.path == "/pings/release") {
    if (req.method != "POST") return error_reply(405, "pings are released with POST");
    long server;
    // The fallback of -1 lies outside 0..kSimServers-1 and is not checked, so with no server
    // given, -1 is what release_pings receives.
    if (!int_param(req, "server", 0, kSimServers - 1, -1, &server))
      return error_reply(400, "server must be one id from 0 to 24");
    return {200, "{\"released\":" + std::to_string(mailboxes_.release_pings(int(server))) + "}"};
  }
  // Any path other than /pings/release lists the hold time and the pings currently held, with any
  // method.
  std::string j = "{\"hold_ms\":" + std::to_string(mailboxes_.ping_hold_ms()) + ",\"pings\":[";
  bool first = true;
  for (const SimHeldPing& p : mailboxes_.held_pings()) {
    j += first ? "" : ",";
    first = false;
    j += "{\"id\":" + std::to_string(p.id) + ",\"server\":" + std::to_string(p.server) +
         ",\"denomination\":" + std::to_string(int(p.coin.denomination)) + ",\"serial\":" +
         std::to_string(p.coin.serial) + ",\"since\":" + std::to_string(p.since) + ",\"held_ms\":" +
         std::to_string(p.held_ms) + "}";
  }
  return {200, j + "]}"};
}

ControlReply SimApp::route(const ControlRequest& req) {
  // /mailboxes/record is tested before the broader mailbox paths, which would otherwise not match
  // it but must not shadow it.
  if (req.path == "/mailboxes/record") return mailbox_record_route(req);
  if (req.path == "/pings" || req.path == "/pings/release") return pings_route(req);
  if (req.path == "/mailboxes" || req.path == "/mailbox") return mailboxes_route(req);
  // ops_ has no mailbox store, so mailboxes are cleared here. For mail the reply is sent now; for
  // all or an empty what the request falls through, and handle_control resets the rest after the
  // mailboxes are already cleared.
  if (req.path == "/reset" && (param(req, "what") == "mail" || param(req, "what") == "all" || param(req, "what").empty())) {
    ResultCode rc = mailboxes_.clear();
    if (rc != RC_OK) return error_reply(500, std::string("reset failed: ") + short_name(rc));
    if (param(req, "what") == "mail") return {200, "{\"success\":true}"};
  }
  if (req.path == "/status") {
    std::string json = "{\"servers\":" + std::to_string(kSimServers) + ",\"control_port\":" +
                       std::to_string(control_.port()) + ",\"state_dir\":\"" + json_escape(options_.state_dir) +
                       "\",\"next_serial\":" + std::to_string(table_.next_serial()) + ",\"ports\":[";
    // /status also answers with no cluster, with an empty ports list.
    std::vector<int> ports = cluster_ ? cluster_->ports() : std::vector<int>{};
    for (size_t i = 0; i < ports.size(); ++i) json += (i ? "," : "") + std::to_string(ports[i]);
    json += "],\"coins\":[";
    for (int s = 0; s < kSimServers; ++s) json += (s ? "," : "") + std::to_string(table_.size(s));
    return {200, json + "]}"};
  }
  // The servers' web endpoint for discovery: the same list kovra_ips.csv holds.
  if (req.path == "/service/kovra_servers" && cluster_) return {200, server_list_text(cluster_->ports()), "text/plain"};
  if (req.path == "/clock") {
    long set, advance;
    // set falls back to -1 and advance to 0, meaning "not given"; with neither, any method just
    // reads the clock.
    if (!int_param(req, "set", 0, LONG_MAX, -1, &set) || !int_param(req, "advance", LONG_MIN, LONG_MAX, 0, &advance))
      return error_reply(400, "set must be seconds since 1970, advance a number of seconds");
    if ((set >= 0 || advance != 0) && req.method != "POST") return error_reply(405, "the clock is changed with POST");
    // When both are given, set is applied before advance.
    if (set >= 0) clock_.set(set);
    if (advance != 0) clock_.advance(advance);
    return {200, "{\"now\":" + std::to_string(clock_.now()) + ",\"frozen\":" + (clock_.frozen() ? "true" : "false") +
                     "}"};
  }
  if (req.path == "/objects/config") return object_config_route(req);
  if (req.path == "/objects") return objects_route(req);
  if (req.path == "/shutdown") {
    // The flag is set under shutdown_mu_ before notifying, so a waiter checking the predicate
    // cannot miss it.
    std::lock_guard<std::mutex> lock(shutdown_mu_);
    shutdown_asked_ = true;
    shutdown_cv_.notify_all();
    return {200, "{\"success\":true}"};
  }
  // Passing counters_ makes the running-simulator checks in handle_control pass for counters,
  // faults and tickets.
  return handle_control(&ops_, &counters_, req);
}
