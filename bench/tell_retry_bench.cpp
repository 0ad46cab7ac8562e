// A retry pass over 1,000 queued tells against the simulator in this process: each row is claimed,
// its blob read, its Tell built with the identity coin's number for beacon 11 and sent over TCP,
// and settled 'sent'; the simulator stores one notification per tell (checked afterwards). Goal:
// the pass under 10 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "mail/identity.h"
#include "mail/pelko_db.h"
#include "mail/pelko_tells.h"
#include "mail/tell_context.h"
#include "mail/tell_retry.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "in_process_sim.h"
#include "support/test_support.h"

namespace {

constexpr int kTells = 1000;

struct Setup {
  testsupport::TempDir dir;
  SimApp app;
  bool ok = false;
  uint32_t recipient = 0;
  Setup() {
    if (!start_in_process_sim(dir, app)) return;
    make_dirs(dir.sub("root") + "/Wallets/Mail/Bank");
    MintRequest identity;
    identity.batches = {{2, 1}};
    identity.folder = dir.sub("root") + "/Wallets/Mail/Bank";
    MintRequest b;
    b.batches = {{1, 1}};
    MintResult mi, mb;
    if (app.control().mint(identity, &mi) != RC_OK || app.control().mint(b, &mb) != RC_OK) return;
    recipient = mb.coins[0].serial;
    ok = transport_init(true) == RC_OK && pelko_db_open(dir.sub("root")) == RC_OK &&
         identity_load(dir.sub("root") + "/Wallets").registered;
  }
  ~Setup() {
    pelko_db_close();
    transport_cleanup();
    app.stop();
  }
};

// 1,000 pending rows, each a one-recipient mail tell of its own message.
void queue_tells(const Setup& s) {
  IdentitySnapshot me = identity_snapshot();
  for (int i = 0; i < kTells; ++i) {
    TellContext c;
    c.file_guid[0] = 0xBE;
    c.file_guid[14] = uint8_t(i >> 8);
    c.file_guid[15] = uint8_t(i);
    c.total_size = 100;
    c.time = 1700000000;
    c.sender_denomination = me.denomination;
    c.sender_serial = me.serial_number;
    c.recipients = {{s.recipient, 1, 0}};
    TellStripe t;
    t.server = 0;
    c.stripes = {t};
    c.manifest_version = 1;
    c.manifest_count = 1;
    c.manifest_entry_size = 16;
    c.manifest_flags = 3;
    c.manifest.assign(16, 0);
    c.fee_decided = true;
    tell_build_header(&c, TellCode16{});
    pending_tell_insert(c.file_guid, s.recipient, 1, tell_blob_write(c), "", nullptr);
  }
}

void BM_TellRetryPass1000(benchmark::State& state) {
  static Setup s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    s.app.mailboxes().clear();
    queue_tells(s);
    state.ResumeTiming();
    TellRetrySummary r = tell_retry_pass();
    state.PauseTiming();
    const size_t stored = s.app.mailboxes().list(11, nullptr).size();
    if (r.sent != kTells || stored != size_t(kTells)) {
      state.SkipWithError("not every tell was delivered exactly once");
      return;
    }
    state.counters["sent"] = r.sent;
    state.counters["stored"] = double(stored);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TellRetryPass1000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
