// Speed of the reply path: building a large reply with the JSON writer, escaping text, scanning a
// request body for a member and redacting a reply for the log.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_scan.h"
#include "base/json_writer.h"

namespace {

// A coin listing of about 100 KiB, the size of a large show-coins reply.
std::string build_listing(int coins) {
  // The builder accumulates the whole reply in memory, and text() is read only after the outer
  // object is closed, so the returned string is complete JSON.
  JsonBuilder b;
  b.begin_object();
  b.member_string("command", "show-coins");
  b.member_bool("success", true);
  b.key("coins");
  b.begin_array();
  for (int i = 0; i < coins; ++i) {
    b.begin_object();
    b.member_int("sn", 100000 + i);
    // The value grows with each coin, so every number written differs: i = 0 gives 150,000,000
    // units and i = 799 gives 120,000,000,000.
    b.member_units("value", 150000000ULL * static_cast<uint64_t>(i + 1));
    b.member_string("pown", "ppppppppppppppppppppppppp");
    // The backslashes in this path must be escaped in JSON, so each coin also exercises the escape
    // path, not only plain copying.
    b.member_string("file", "C:\\Wallets\\Default\\Bank\\1 Zorbit #123.bin");
    b.end_object();
  }
  b.end_array();
  b.end_object();
  return b.text();
}

void BM_BuildHundredKilobyteReply(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = build_listing(800);
    // The listing is deterministic, so the size kept from the last iteration is the size of every
    // iteration.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  // Multiplying the bytes of one reply by the iteration count reports throughput in bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildHundredKilobyteReply);

void BM_EscapeMixedText(benchmark::State& state) {
  std::string text;
  // Each of the 1,000 segments mixes characters that pass unchanged with quotes, a tab, a
  // backslash and two non-ASCII bytes.
  for (int i = 0; i < 1000; ++i) text += "plain words \"quoted\" tab\t caf\xC3\xA9 \\ ";
  for (auto _ : state) {
    std::string out;
    json_escape_append(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_EscapeMixedText);

void BM_ScanLastMemberOfBody(benchmark::State& state) {
  std::string body = "{";
  // Five hundred members come before the wanted one, each holding an object, an array and a string
  // containing "]". The scanner must therefore skip nested structure and ignore brackets inside
  // strings, and it must make a full pass before it reaches the last member.
  for (int i = 0; i < 500; ++i) body += "\"m" + std::to_string(i) + "\":{\"x\":[1,2,\"]\"]},";
  body += "\"wanted\":\"value\"}";
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(json_scan_member(body, "wanted", out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_ScanLastMemberOfBody);

void BM_RedactHundredKilobyteReply(benchmark::State& state) {
  // The reply is built once outside the loop, so only the redaction is timed.
  std::string reply = build_listing(800);
  for (auto _ : state) benchmark::DoNotOptimize(json_redact_secrets(reply));
  state.SetBytesProcessed(static_cast<int64_t>(reply.size()) * state.iterations());
}
BENCHMARK(BM_RedactHundredKilobyteReply);

}  // namespace

BENCHMARK_MAIN();
