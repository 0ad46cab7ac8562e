/*
 * Keeps two independent pieces of shared state: the Pelko server set, derived from the server
 * directory and cached once that directory has loaded, and a per-server health table filled from
 * echo results. Readers of the set go through set_copy, which builds the set on demand under its
 * lock and hands back a copy, so no caller holds the lock afterwards. The echo hooks installed
 * here write the health table, which is read to pick healthy servers and to rank them by latency
 * for discovery. pelko_healthy_servers takes the two locks one after the other, never nested.
 */
#include "mail/pelko_servers.h"

#include <algorithm>
#include <ctime>

#include "base/mutex.h"
#include "net/discovery.h"
#include "net/kovra_protocol.h"
#include "net/server_directory.h"
#include "operations/echo_worker.h"
#include "runtime/log.h"

namespace {

constexpr int kServers = kovra::kServerCount;

// Guards g_set and g_set_built. Stands alone in the lock order (the directory is read under it,
// which takes no lock of its own for the table).
Mutex g_set_mu;
// Pelko servers in ascending server number, since build_locked scans ids upward.
std::vector<PelkoServer> g_set GUARDED_BY(g_set_mu);
bool g_set_built GUARDED_BY(g_set_mu) = false;

// Guards g_health and g_health_data. Stands alone in the lock order.
Mutex g_health_mu;
PelkoHealth g_health[kServers] GUARDED_BY(g_health_mu);
bool g_health_data GUARDED_BY(g_health_mu) = false;

std::string list_text(const std::vector<PelkoServer>& set) {
  std::string s;
  for (const PelkoServer& p : set) {
    if (!s.empty()) s += ", ";
    s += std::to_string(p.number);
  }
  return s;
}

// Until g_set_built is set, each call rebuilds the set from scratch, so a directory loaded later
// is picked up; once the set is built, every call returns at once.
void build_locked() REQUIRES(g_set_mu) {
  if (g_set_built) return;
  g_set.clear();
  for (int id = 0; id < kServers; ++id) {
    ServerEntry e;
    // Only entries the directory returns that also carry the mail flag enter the set.
    if (server_entry(id, &e) != RC_OK || !e.mail) continue;
    PelkoServer p;
    p.number = id;
    // Truncated to 63 characters to stay within the limit PelkoServer states for its host.
    p.host = e.host.substr(0, 63);
    p.port = e.port;
    p.available = is_available(id);
    g_set.push_back(std::move(p));
  }
  // A directory not yet loaded gives nothing; the next reader tries again.
  if (!directory_initialized()) return;
  g_set_built = true;
  if (g_set.empty())
    log_error(CAT_GEN, "Pelko: no servers flagged 'P' in kovra_ips.csv!");
  else
    log_info(CAT_GEN, "Pelko servers initialized (%d) from kovra_ips.csv: KOVRA {%s}", static_cast<int>(g_set.size()),
             list_text(g_set).c_str());
}

std::vector<PelkoServer> set_copy() {
  MutexLock lock(g_set_mu);
  build_locked();
  return g_set;
}

}  // namespace

void pelko_servers_init() {
  MutexLock lock(g_set_mu);
  build_locked();
}

void pelko_servers_reset() {
  MutexLock lock(g_set_mu);
  g_set.clear();
  g_set_built = false;
}

int pelko_server_count() { return static_cast<int>(set_copy().size()); }

std::vector<int> pelko_server_numbers() {
  std::vector<int> out;
  for (const PelkoServer& p : set_copy()) out.push_back(p.number);
  return out;
}

std::vector<PelkoServer> pelko_server_entries() { return set_copy(); }

// For example, five servers give four data stripes (one is parity); one server or none gives 0.
int pelko_data_stripe_count() {
  const int n = pelko_server_count();
  return n < 2 ? 0 : n - 1;
}

std::string pelko_server_list_text() { return list_text(set_copy()); }

void pelko_health_init() {
  {
    MutexLock lock(g_health_mu);
    for (PelkoHealth& h : g_health) h = PelkoHealth{};
    g_health_data = false;
  }
  log_info(CAT_GEN, "Pelko health tracker initialized");
}

void pelko_health_record_echo(int count, const bool* responded, const bool* errored, const uint32_t* latency_ms) {
  // `count` is clamped to the table size. `responded` is required, while `errored` and
  // `latency_ms` may be null, meaning no errors and a latency of 0.
  if (count > kServers) count = kServers;
  if (count <= 0 || !responded) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  int reachable = 0;
  {
    MutexLock lock(g_health_mu);
    for (int i = 0; i < count; ++i) {
      g_health[i].reachable = responded[i] && !(errored && errored[i]);
      g_health[i].latency_ms = latency_ms ? latency_ms[i] : 0;
      g_health[i].updated_s = now;
      if (g_health[i].reachable) ++reachable;
    }
    g_health_data = true;
  }
  log_info(CAT_GEN, "Pelko health updated: %d/%d KOVRAs reachable", reachable, count);
}

void pelko_health_record(const EchoResult& result) {
  bool responded[kServers], errored[kServers];
  uint32_t latency[kServers];
  for (int i = 0; i < kServers; ++i) {
    const EchoServer& s = result.servers[i];
    responded[i] = s.responded;
    // A server that answered with any status other than 250 counts as errored, so it is recorded
    // as unreachable.
    errored[i] = s.responded && s.status != 250;
    latency[i] = s.elapsed_ms;
  }
  pelko_health_record_echo(kServers, responded, errored, latency);
}

PelkoHealth pelko_health_get(int server) {
  if (server < 0 || server >= kServers) return PelkoHealth{};
  MutexLock lock(g_health_mu);
  return g_health[server];
}

bool pelko_health_has_data() {
  MutexLock lock(g_health_mu);
  return g_health_data;
}

std::vector<int> pelko_healthy_servers() {
  // The server numbers are taken before the health lock, so g_set_mu and g_health_mu are never
  // held together.
  const std::vector<int> all = pelko_server_numbers();
  std::vector<int> out;
  bool data = false;
  {
    MutexLock lock(g_health_mu);
    data = g_health_data;
    if (data)
      for (int n : all)
        if (g_health[n].reachable) out.push_back(n);
  }
  if (!data) {
    log_info(CAT_GEN, "Pelko health: no echo data yet, using all %d servers", static_cast<int>(all.size()));
    return all;
  }
  log_info(CAT_GEN, "Pelko health: %d/%d Pelko servers healthy", static_cast<int>(out.size()),
           static_cast<int>(all.size()));
  return out;
}

std::vector<int> pelko_servers_by_latency(int capacity) {
  capacity = std::clamp(capacity, 0, kServers);
  std::vector<int> out;
  MutexLock lock(g_health_mu);
  if (!g_health_data) {
    // Without data, the first `capacity` server numbers are returned, whether or not they are
    // Pelko servers.
    for (int i = 0; i < capacity; ++i) out.push_back(i);
    return out;
  }
  for (int i = 0; i < kServers; ++i)
    if (g_health[i].reachable) out.push_back(i);
  // For example, reachable servers 3 (40 ms), 1 (12 ms) and 7 (40 ms) with capacity 2 give 1, 3:
  // the stable sort keeps 3 ahead of 7 at equal latency.
  std::stable_sort(out.begin(), out.end(),
                   [](int a, int b) REQUIRES(g_health_mu) { return g_health[a].latency_ms < g_health[b].latency_ms; });
  if (static_cast<int>(out.size()) > capacity) out.resize(static_cast<size_t>(capacity));
  return out;
}

void pelko_health_install_hooks() {
  EchoHealthHooks hooks;
  hooks.init = [] { pelko_health_init(); };
  hooks.record = [](const EchoResult& r) { pelko_health_record(r); };
  echo_set_health_hooks(std::move(hooks));
  // Discovery asks the servers that answered the last echo fastest first; none until one did.
  set_consensus_ranking([] {
    if (!pelko_health_has_data()) return std::vector<int>{};
    return pelko_servers_by_latency(kServers);
  });
}

void pelko_health_release() {
  echo_set_health_hooks(EchoHealthHooks{});
  set_consensus_ranking(nullptr);
  MutexLock lock(g_health_mu);
  for (PelkoHealth& h : g_health) h = PelkoHealth{};
  g_health_data = false;
}
