// The Pelko (mail) server set and its health table. The set is the KOVRA servers whose directory
// entry carries the mail flag (P in `kovra_ips.csv`), in server order; it is built once, at
// start-up after the server directory, or by the first reader. The health table holds, per KOVRA
// server, whether the last echo reached it, its latency and when; the boot echo and the refresh
// worker feed it through the echo hooks `pelko_health_install_hooks` installs. All functions may
// be called from any thread: the set is built under its own lock once, the table has one lock;
// both stand alone in the lock order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/server_array.h"
#include "net/echo_commands.h"

struct PelkoServer {
  int number = 0;
  std::string host;  // at most 63 characters
  uint16_t port = 0;
  bool available = false;  // as the directory saw it when the set was built
};

struct PelkoHealth {
  bool reachable = false;
  uint32_t latency_ms = 0;
  int64_t updated_s = 0;  // seconds since 1970; 0 = never
};

// Builds the set from the directory (once; later calls do nothing) and logs it.
void pelko_servers_init();
// Forgets the set so the next reader builds it again (tests and a reloaded directory).
void pelko_servers_reset();
int pelko_server_count();
std::vector<int> pelko_server_numbers();
std::vector<PelkoServer> pelko_server_entries();
// The data stripes of a message: one fewer than the servers (parity), 0 with fewer than two.
int pelko_data_stripe_count();
// "a, b, c" of the server numbers.
std::string pelko_server_list_text();

// Zeroes the table and logs "Pelko health tracker initialized".
void pelko_health_init();
// Feeds one echo: per server (index = server number, `count` at most 25) whether it responded,
// whether it answered with an error, and its latency. Reachable = responded without error.
void pelko_health_record_echo(int count, const bool* responded, const bool* errored, const uint32_t* latency_ms);
// The same from an echo result of the executor.
void pelko_health_record(const EchoResult& result);
PelkoHealth pelko_health_get(int server);
// The reachable Pelko servers in server order once any echo was recorded, else all of them.
std::vector<int> pelko_healthy_servers();
// Reachable servers by ascending latency (stable), at most `capacity` (kServerCount at most); without data
// the numbers 0, 1, 2, ... in order.
std::vector<int> pelko_servers_by_latency(int capacity = kServerCount);
// Whether any echo was recorded since the last init.
bool pelko_health_has_data();
// Installs the tracker into the echo hooks (init and record) and the discovery ranking.
void pelko_health_install_hooks();
// Removes the hooks (shutdown: the tracker is released).
void pelko_health_release();
