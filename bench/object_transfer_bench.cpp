// Object transfers and a message's stripes against the simulated mail servers, in this process:
//  - 256 MiB up to one mail server and back down, with 1, 4 and 16 range threads (4 MiB ranges),
//    beside a plain loopback TCP copy of the same 256 MiB (the floor of any transfer here);
//  - a message with a 256 MiB attachment stored as stripes on the nine mail servers (k = 8),
//    beside its floor: the stripes written twice with fsync (once staged by us, once stored by the
//    servers). Goal: at most 3 times the floor. Peak memory (maximum resident set) is reported.
// Run: ninja -C build/dev bench_object_transfer && build/dev/bench/bench_object_transfer
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "e2e/cluster_fixture.h"
#include "mail/message_stripes.h"
#include "mail/object_transfer.h"
#include "mail/pelko_transfer_store.h"
#include "mail/striping.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// 256 << 20 is 268,435,456 bytes, the size of the source file and of each transfer.
constexpr size_t kTotal = 256u << 20;
constexpr int kMailServer = 0;
// These are nine server indices, passed as the candidates when the stripe plan for the attachment
// is chosen.
const std::vector<int> kMailServers = {0, 1, 11, 13, 14, 18, 20, 22, 24};

// Holds state shared by every benchmark in this file: the cluster, the coin used as the key, and
// the path of the 256 MiB source file. The ok flag is true only after every setup step has
// succeeded.
struct World {
  e2e::Cluster cl;
  Coin key;
  std::string source;
  bool ok = false;
};

World& world() {
  // The World is built once on first use, with new, and is never deleted, so its destructor never
  // runs at exit. Any early return leaves ok false, and each benchmark checks ok before doing any
  // work.
  static World* w = [] {
    auto* x = new World;
    log_set_min_level(LOG_ERROR);
    e2e::ClusterOptions opts;
    opts.start_service = false;
    if (!x->cl.start(opts)) return x;
    // The data root is set before the transport and the transfer store are opened, so both use the
    // cluster's data root.
    set_data_root(x->cl.data_root());
    if (transport_init(true) != RC_OK || transfer_store_open(x->cl.data_root()) != RC_OK) return x;
    const std::string folder = x->cl.dir() + "/identity";
    x->cl.mint("2:1", folder);
    std::vector<std::string> files;
    list_coin_files(folder, &files);
    // The first coin file minted into the identity folder becomes the key for every transfer job.
    if (files.empty() || coin_file_read(folder + "/" + files[0], &x->key) != RC_OK) return x;
    x->source = x->cl.dir() + "/source.bin";
    // A 1 MiB block filled from an RNG seeded with 7 is written 256 times, giving exactly kTotal
    // bytes with the same content on every run.
    std::vector<uint8_t> block(1u << 20);
    std::mt19937_64 rng(7);
    FILE* f = std::fopen(x->source.c_str(), "wb");
    for (size_t at = 0; f && at < kTotal; at += block.size()) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      std::fwrite(block.data(), 1, block.size(), f);
    }
    if (f) std::fclose(f);
    // ok is set from whether the source file could be opened.
    x->ok = f != nullptr;
    return x;
  }();
  return *w;
}

// The static RNG seeded with 11 yields the same sequence of ids on every run. The first byte
// always has its low bit set, so no id is all zero.
ObjectId16 fresh_id() {
  static std::mt19937_64 rng(11);
  ObjectId16 id{};
  for (auto& b : id) b = uint8_t(rng());
  id[0] |= 1;
  return id;
}

void peak_memory(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}

void configure(World& w, int threads) {
  // 4,194,304 is 4 MiB, used here for both the chunk size and the range size. The parallel limit
  // is the thread count from the benchmark argument.
  w.cl.sim_post("/objects/config", "preferred_chunk_bytes=4194304&max_range_bytes=4194304&max_parallel=" +
                                       std::to_string(threads));
}

void BM_Upload(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("simulator did not start");
  configure(w, int(state.range(0)));
  for (auto _ : state) {
    ObjectTransferJob job;
    job.direction = TransferDirection::kUpload;
    job.server = kMailServer;
    job.key = w.key;
    // Each upload gets a fresh object id, so no iteration writes to an object that already exists.
    job.object_id = fresh_id();
    job.file_type = 10;
    job.source_path = w.source;
    job.retention_s = 86400;
    if (object_transfer_run(&job) != TransferOutcome::kCompleted) return state.SkipWithError(job.error.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  peak_memory(state);
}

void BM_Download(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("simulator did not start");
  configure(w, int(state.range(0)));
  ObjectTransferJob up;
  up.direction = TransferDirection::kUpload;
  up.server = kMailServer;
  up.key = w.key;
  up.object_id = fresh_id();
  up.file_type = 11;
  up.source_path = w.source;
  up.retention_s = 86400;
  // One upload happens before the timed loop, so only downloads are measured. The uploaded object
  // id and file type are then reused by every download.
  if (object_transfer_run(&up) != TransferOutcome::kCompleted) return state.SkipWithError(up.error.c_str());
  int n = 0;
  for (auto _ : state) {
    ObjectTransferJob job;
    job.direction = TransferDirection::kDownload;
    job.server = kMailServer;
    job.key = w.key;
    job.object_id = up.object_id;
    job.file_type = 11;
    // The counter gives each download its own destination and its own .part temporary file.
    job.destination_path = w.cl.dir() + "/down-" + std::to_string(n++);
    job.temporary_path = job.destination_path + ".part";
    if (object_transfer_run(&job) != TransferOutcome::kCompleted) return state.SkipWithError(job.error.c_str());
    // Each 256 MiB download is removed right away, so the copies do not pile up on disk.
    remove_file(job.destination_path);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  peak_memory(state);
}

// The same bytes from the file through one loopback TCP connection into another file.
void BM_LoopbackTcpCopy(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("simulator did not start");
  for (auto _ : state) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return state.SkipWithError("no loopback socket");
    // The receiver thread accepts a single connection and copies into tcp-copy until read returns
    // 0. That happens once the sender closes its socket.
    std::thread receiver([&] {
      int c = ::accept(ls, nullptr, nullptr);
      int out = ::open((w.cl.dir() + "/tcp-copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<char> buf(4u << 20);
      ssize_t got;
      while ((got = ::read(c, buf.data(), buf.size())) > 0)
        if (::write(out, buf.data(), size_t(got)) != got) break;
      ::close(out);
      ::close(c);
    });
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int in = ::open(w.source.c_str(), O_RDONLY);
      std::vector<char> buf(4u << 20);
      ssize_t got;
      while ((got = ::read(in, buf.data(), buf.size())) > 0)
        if (::write(s, buf.data(), size_t(got)) != got) break;
      ::close(in);
    }
    ::close(s);
    // The join must come after the sender's socket is closed, because until then the receiver
    // keeps waiting for more data.
    receiver.join();
    ::close(ls);
  }
  remove_file(w.cl.dir() + "/tcp-copy");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The floor of a send: the message's stripes (9/8 of the attachment) written twice with fsync.
void BM_SendFloor(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("simulator did not start");
  // The nine stripes (s = 0 to 8) are each stripe_size(kTotal, 8) bytes long. Each pass writes all
  // nine, and there are two passes.
  const size_t stripe = size_t(stripe_size(kTotal, 8));
  std::vector<uint8_t> piece(1u << 20, 0x5A);
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass)
      for (int s = 0; s <= 8; ++s) {
        const std::string path = w.cl.dir() + "/floor-" + std::to_string(s);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The file is written in 1 MiB pieces, and the last piece is cut to the bytes left in the
        // stripe.
        for (size_t at = 0; at < stripe; at += piece.size())
          if (::write(fd, piece.data(), std::min(piece.size(), stripe - at)) < 0) break;
        ::fsync(fd);
        ::close(fd);
        // Each stripe file is removed as soon as it has been synced, so only one stripe at a time
        // takes disk space.
        remove_file(path);
      }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// meta, body and the 256 MiB attachment stored on the nine mail servers through the manager.
void BM_SendAttachment(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("simulator did not start");
  configure(w, 4);
  const std::string meta = w.cl.dir() + "/meta.bin", body = w.cl.dir() + "/body.bin";
  FILE* f = std::fopen(meta.c_str(), "wb");
  std::fputs("meta", f);
  std::fclose(f);
  f = std::fopen(body.c_str(), "wb");
  std::fputs("\x1c\x1c\x02 body", f);
  std::fclose(f);
  // Type numbers 0, 1 and 10 pair the files with the list of types given to stripe_plan_choose
  // below.
  const std::vector<MessageFile> files = {{0, meta}, {1, body}, {10, w.source}};
  StripePlan plan;
  std::string why;
  // The plan is chosen once, before the loop, and every stored message reuses it. If it cannot be
  // chosen, why holds the reason that is reported.
  if (stripe_plan_choose({4, 8, kTotal}, {0, 1, 10}, kMailServers, &plan, &why) != RC_OK)
    return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    MessageStoreResult r;
    if (message_store(files, fresh_id(), w.key, 86400, plan, w.cl.dir() + "/staging", nullptr, &r) != RC_OK)
      return state.SkipWithError(r.error.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  peak_memory(state);
}

// Each case runs once and is measured in wall time, because the work happens on other threads and
// in the simulated servers, not only on the benchmark thread.
BENCHMARK(BM_LoopbackTcpCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Upload)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Download)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SendFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SendAttachment)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
