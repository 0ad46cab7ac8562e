// Feeds arbitrary bytes to the readers of the locker answers (peek, download, put without sum and
// batch) as one server's answer: the first byte is the status, the second says whether it arrived
// and proved the key, the third the number of coins a put sent; the rest is the body. The server
// record, the terminator, the token list (which must re-encode to the bytes it came from) and the
// per-coin passes of a put are read as the commands read them. The seed corpus holds the
// simulator's peek answers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_scratch.h"
#include "services/locker.h"
#include "services/locker_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfix::quiet_logs();
  if (size < 3) return 0;
  ServerResult s;
  s.status = data[0];
  s.responded = data[1] & 1;
  s.challenge_ok = data[1] & 2;
  s.timed_out = !s.responded && (data[1] & 4);
  s.response.body.assign(data + 3, size - 3);
  LockerServer server;
  locker_detail::read_server(s, 7, &server);
  if (server.index != 7 || server.reply != LockerReply::kNone) __builtin_trap();
  if (server.responded && !s.responded) __builtin_trap();

  const uint8_t* body = s.response.body.data();
  const size_t length = locker_body_length(body, s.response.body.size());
  if (length > s.response.body.size() || s.response.body.size() - length > 2) __builtin_trap();
  const std::vector<LockerToken> tokens = locker_parse_tokens(body, length);
  if (tokens.size() > kLockerMaxTokens) __builtin_trap();
  for (size_t k = 0; k < tokens.size(); ++k) {
    uint8_t wire[kLockerTokenSize];
    locker_token_put(tokens[k], wire);
    if (std::memcmp(wire, body + k * kLockerTokenSize, kLockerTokenSize) != 0) __builtin_trap();
  }

  const size_t coins = data[2];
  std::vector<bool> pass;
  if (locker_put_answer(s.status, body, length, coins, &pass) && pass.size() != coins) __builtin_trap();
  return 0;
}
