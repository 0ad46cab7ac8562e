// Builds the 25 per-server results of a finished run without any network, so the coin commands'
// judging can be driven by tables of answers: a verdict, a refusal, a time-out, an answer whose
// challenge check failed, and so on. Tests only.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "coins/coin.h"
#include "net/executor.h"

namespace vectors {

// One server's answer as the executor would have recorded it.
enum class Ans {
  kPass,        // 241, proven
  kFail,        // 242, proven
  kMixed,       // 243, proven, with the body given
  kStatus,      // another status (given), proven, with the body given
  kRefuse16,
  kRefuse25,
  kRefuse34,
  kRefuse37,
  kTimeout,
  kNetError,
  kCutOff,      // early finish cut it off
  kUnproven,    // 241 whose challenge check failed
  kSkipped,     // not attempted
};

inline ServerResult answer(int id, Ans a, uint8_t status = 0, const std::vector<uint8_t>& body = {}) {
  ServerResult r;
  r.server_id = id;
  r.attempted = a != Ans::kSkipped;
  auto respond = [&](uint8_t st, bool proven) {
    r.responded = true;
    r.status = st;
    r.success = st == 0 || st == 241 || st == 250;
    r.challenge_ok = proven;
    r.response.status = st;
    r.response.challenge_ok = proven;
    if (!body.empty()) r.response.body.assign(body.data(), body.size());
  };
  switch (a) {
    case Ans::kPass: respond(241, true); break;
    case Ans::kFail: respond(242, true); break;
    case Ans::kMixed: respond(243, true); break;
    case Ans::kStatus: respond(status, true); break;
    case Ans::kRefuse16: respond(16, false); break;
    case Ans::kRefuse25: respond(25, false); break;
    case Ans::kRefuse34: respond(34, false); break;
    case Ans::kRefuse37: respond(37, false); break;
    case Ans::kUnproven: respond(241, false); break;
    case Ans::kTimeout:
      r.timed_out = true;
      r.error_text = "Timed out";
      break;
    case Ans::kNetError: r.error_text = "Connection refused"; break;
    case Ans::kCutOff:
      r.timed_out = true;
      r.error_text = "Early finish: cancelled";
      break;
    case Ans::kSkipped: r.error_text = "Server unavailable"; break;
  }
  return r;
}

// 25 results: `first` for servers 0..n-1, `rest` for the others.
inline std::unique_ptr<ExecutorResults> split(int n, Ans first, Ans rest, uint8_t status = 0,
                                              const std::vector<uint8_t>& body = {}) {
  auto res = std::make_unique<ExecutorResults>();
  for (int i = 0; i < kServerCount; ++i) res->servers[i] = answer(i, i < n ? first : rest, status, body);
  return res;
}

// A coin with recognisable numbers (byte j of server i is i*16+j+seed) and the given codes.
inline Coin coin(uint32_t serial, uint8_t code = POWN_UNTRIED, uint8_t seed = 0, int8_t dn = 0) {
  Coin c;
  c.serial_number = serial;
  c.denomination = dn;
  for (int i = 0; i < kServerCount; ++i) {
    for (size_t j = 0; j < kAnSize; ++j) c.an[i][j] = static_cast<uint8_t>(i * 16 + j + seed);
    c.pown_status[i] = code;
  }
  return c;
}

}  // namespace vectors
