// The mailbox at 100,000 messages of realistic text: subjects and bodies drawn from a 20,000-word
// vocabulary with Zipf frequencies (s = 1.07), as mail text has. Two routes, 1,000 requests each,
// p50 and p99 of the latency:
//  - search: a query of one word (most queries), two words or a word prefix, the words drawn
//    uniformly from the vocabulary's ranks 200 to 20,000 (what people search for: not "the"); and,
//    apart, a word of the top 200 (which matches most of the mailbox and must rank it all);
//  - list: the inbox, newest first, 50 per page, at offsets spread over the first 20 pages.
// Each is measured in process (the route's handler called directly, its JSON built) and through
// the binary (HTTP on loopback to a rest_core on the same mailbox). Goal: search p99 5 ms or less.
// Run: ninja -C build/dev bench_mailbox && build/dev/bench/bench_mailbox
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "api/mailbox_endpoints.h"
#include "e2e/cluster_fixture.h"
#include "mail/pelko_db.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 100000;
constexpr int kVocabulary = 20000;
constexpr int kRequests = 1000;

// Pronounceable words, distinct by construction (the rank written in syllables).
std::string word(int rank) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                                           "do", "fe", "gu", "hi", "jo", "be", "cy", "wa", "xe", "qu"};
  std::string w;
  int n = rank + 20;
  do {
    w += kSyllables[n % 20];
    n /= 20;
  } while (n > 0);
  return w;
}

class Zipf {
 public:
  Zipf(int n, double s) : cdf_(n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / std::pow(i + 1, s));
    for (double& c : cdf_) c /= sum;
  }
  int draw(std::mt19937_64& rng) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

std::string text(Zipf& z, std::mt19937_64& rng, int words) {
  std::string t;
  for (int i = 0; i < words; ++i) {
    if (i) t += (i % 12 == 0) ? ". " : " ";
    t += word(z.draw(rng));
  }
  return t;
}

// Builds `<root>/pelko.db` (schema by the service's own open) and fills it in one transaction.
void build_mailbox(const std::string& root) {
  make_dirs(root);
  set_data_root(root);
  if (pelko_db_open(root) != RC_OK) std::abort();
  pelko_db_close();
  sqlite3* db = nullptr;
  sqlite3_open((root + "/pelko.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO pelko_emails (email_id, subject, body, received_timestamp, sent_timestamp, is_read, "
                     "folder, sender_sn, sender_denomination) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)",
                     -1, &st, nullptr);
  sqlite3_stmt* party = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pelko_email_contacts (email_id, serial_number, user_type, denomination) "
                         "VALUES (?, ?, 0, 1)", -1, &party, nullptr);
  std::mt19937_64 rng(42);
  Zipf zipf(kVocabulary, 1.07);
  for (int i = 0; i < kMessages; ++i) {
    uint8_t id[16] = {0x5B};
    for (int b = 0; b < 4; ++b) id[12 + b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
    const std::string subject = text(zipf, rng, 3 + static_cast<int>(rng() % 6));
    const std::string body = text(zipf, rng, 40 + static_cast<int>(rng() % 160));
    // Mostly inbox; some sent, archived and trashed, as a mailbox holds.
    const int r = static_cast<int>(rng() % 100);
    const int folder = r < 80 ? 0 : r < 90 ? 1 : r < 95 ? 5 : 3;
    sqlite3_bind_blob(st, 1, id, 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, 1600000000 + i * 60);
    sqlite3_bind_int64(st, 5, 1600000000 + i * 60 - 5);
    sqlite3_bind_int(st, 6, rng() % 3 == 0 ? 0 : 1);
    sqlite3_bind_int(st, 7, folder);
    sqlite3_bind_int(st, 8, 1000 + static_cast<int>(rng() % 500));
    sqlite3_step(st);
    sqlite3_reset(st);
    if (folder == 3) sqlite3_exec(db, "UPDATE pelko_emails SET is_trashed = 1 WHERE rowid = last_insert_rowid()",
                                  nullptr, nullptr, nullptr);
    for (int p = 0; p < 2; ++p) {
      sqlite3_bind_blob(party, 1, id, 16, SQLITE_TRANSIENT);
      sqlite3_bind_int(party, 2, 2000 + static_cast<int>(rng() % 500));
      sqlite3_step(party);
      sqlite3_reset(party);
    }
  }
  sqlite3_finalize(st);
  sqlite3_finalize(party);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE); ANALYZE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

enum class QueryKind {
  kWords,     // one word (seven in ten) or two, from ranks 200..20,000: what people search for
  kPrefixes,  // the stem of such a word and '*': it reaches every word of that stem, common ones too
  kCommon,    // one word of the top 200, which most messages hold
};

// The query texts and list pages, the same for every run.
std::vector<std::string> search_queries(QueryKind kind) {
  std::mt19937_64 rng(7);
  std::vector<std::string> q;
  auto pick = [&] {
    return word(kind == QueryKind::kCommon ? static_cast<int>(rng() % 200)
                                           : 200 + static_cast<int>(rng() % (kVocabulary - 200)));
  };
  for (int i = 0; i < kRequests; ++i) {
    if (kind == QueryKind::kPrefixes) {
      const std::string w = pick();
      q.push_back(w.substr(0, std::max<size_t>(3, w.size() - 2)) + "*");
    } else if (kind == QueryKind::kWords && rng() % 10 >= 7) {
      q.push_back(pick() + " " + pick());
    } else {
      q.push_back(pick());
    }
  }
  return q;
}

std::vector<std::string> list_queries() {
  std::mt19937_64 rng(9);
  std::vector<std::string> q;
  for (int i = 0; i < kRequests; ++i) q.push_back("folder=0&limit=50&offset=" + std::to_string(50 * (rng() % 20)));
  return q;
}

struct Mailbox {
  testsupport::TempDir dir;
  std::string root;
  Mailbox() : root(dir.sub("Client_Data")) {
    log_set_min_level(LOG_ERROR);
    const auto t0 = Clock::now();
    build_mailbox(root);
    fprintf(stderr, "mailbox of %d messages built in %.1f s\n", kMessages,
            std::chrono::duration<double>(Clock::now() - t0).count());
  }
};
Mailbox& mailbox() {
  static Mailbox m;
  return m;
}

// p50 and p99 of `us` (microseconds) as counters named `<prefix>p50_ms` and `<prefix>p99_ms`.
void report(benchmark::State& state, std::vector<double> us, const std::string& prefix = "") {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[prefix + "p50_ms"] = us[us.size() / 2] / 1000.0;
  state.counters[prefix + "p99_ms"] = us[us.size() * 99 / 100] / 1000.0;
}

// This thread's CPU time in microseconds: on a shared machine the wall time of one request also
// holds the time other processes had the CPU.
double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

HttpRequest request(const std::string& query) {
  HttpRequest req;
  req.method = "GET";
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    const size_t eq = pair.find('=');
    req.params.push_back({pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1)});
    at = amp + 1;
  }
  return req;
}

void in_process(benchmark::State& state, void (*handler)(const HttpRequest&, HttpResponse&, void*),
                const std::vector<std::string>& queries) {
  Mailbox& m = mailbox();
  set_data_root(m.root);
  if (pelko_db_open(m.root) != RC_OK) return state.SkipWithError("open failed");
  std::vector<double> us, cpu;
  for (auto _ : state) {
    us.clear();
    cpu.clear();
    for (const std::string& q : queries) {
      const HttpRequest req = request(q);
      HttpResponse resp;
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_us();
      handler(req, resp, nullptr);
      cpu.push_back(thread_cpu_us() - c0);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (resp.status != 200) state.SkipWithError(resp.body.c_str());
    }
  }
  pelko_db_close();
  report(state, us);
  report(state, cpu, "cpu_");
}

void through_binary(benchmark::State& state, const char* path, const std::vector<std::string>& queries) {
  Mailbox& m = mailbox();
  e2e::Cluster cl;
  e2e::ClusterOptions o;
  o.before_services = [&] {
    make_dirs(cl.data_root());
    return copy_file(m.root + "/pelko.db", cl.data_root() + "/pelko.db") == RC_OK;
  };
  if (!cl.start(o)) return state.SkipWithError("cluster did not start");
  cl.service().get(std::string(path) + "?" + queries[0]);  // the first request opens the caches
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (const std::string& q : queries) {
      const auto t0 = Clock::now();
      auto r = cl.service().get(std::string(path) + "?" + q, 10000);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (r.status != 200) state.SkipWithError(r.body.c_str());
    }
  }
  cl.stop();
  report(state, us);
}

// "query=<text>&limit=50" for each text, percent-encoded for the wire or not (the handler's own
// parameters are decoded already).
std::vector<std::string> with_query(const std::vector<std::string>& texts, bool encoded) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back("query=" + (encoded ? url_encode(t) : t) + "&limit=50");
  return out;
}

void BM_SearchWordsInProcess(benchmark::State& s) {
  in_process(s, pelko_messages_search_handler, with_query(search_queries(QueryKind::kWords), false));
}
void BM_SearchPrefixesInProcess(benchmark::State& s) {
  in_process(s, pelko_messages_search_handler, with_query(search_queries(QueryKind::kPrefixes), false));
}
void BM_SearchCommonWordsInProcess(benchmark::State& s) {
  in_process(s, pelko_messages_search_handler, with_query(search_queries(QueryKind::kCommon), false));
}
void BM_ListInProcess(benchmark::State& s) { in_process(s, pelko_messages_list_handler, list_queries()); }
void BM_SearchWordsThroughBinary(benchmark::State& s) {
  through_binary(s, "/api/pelko/db/messages/search", with_query(search_queries(QueryKind::kWords), true));
}
void BM_SearchPrefixesThroughBinary(benchmark::State& s) {
  through_binary(s, "/api/pelko/db/messages/search", with_query(search_queries(QueryKind::kPrefixes), true));
}
void BM_ListThroughBinary(benchmark::State& s) {
  through_binary(s, "/api/pelko/db/messages/list", list_queries());
}

BENCHMARK(BM_SearchWordsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPrefixesInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonWordsInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWordsThroughBinary)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPrefixesThroughBinary)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListThroughBinary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
