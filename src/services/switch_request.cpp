/*
 * Builds, sends and reads back one shard-switch request per server. switch_request_body lays out
 * one server's body from the journal's sources and notes. switch_send runs that body through the
 * single-server executor with a time-out scaled by the source count. switch_answer_read turns the
 * answer into a minted-note count. switch_send reports server outcomes through SwitchAnswer and
 * returns RC_OK for them, keeping other codes for bad input and encryption setup.
 */
#include "services/switch_request.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/secret.h"
#include "net/kovra_protocol.h"
#include "net/status_codes.h"
#include "runtime/timing_policy.h"
#include "services/key_coins.h"

namespace {

uint32_t switch_timeout_ms(size_t sources) {
  const TimingPolicy p = timing_policy_snapshot();
  // The sum is taken in 64 bits and then capped. With a 10,000 ms base, 20 ms per source and 300
  // sources it gives 16,000 ms unless the cap is lower.
  const uint64_t t = uint64_t(p.convert_base_timeout_ms) + uint64_t(sources) * p.convert_zb2_per_coin_ms;
  return uint32_t(std::min<uint64_t>(t, p.convert_timeout_cap_ms));
}

}  // namespace

// 8 header bytes plus 18 for the session value and note count make the 26. For example, 1 source
// and 2 notes take 26 + 21 + 10 = 57 bytes.
size_t switch_request_size(size_t sources, size_t notes) { return 26 + 21 * sources + 5 * notes; }

ResultCode switch_request_body(uint32_t session_id, uint8_t shard, const std::vector<SwitchSource>& sources,
                               const uint8_t session_value[16], const std::vector<SwitchNote>& notes, int server,
                               std::vector<uint8_t>* out) {
  if (!out || !session_value || sources.empty() || notes.empty() || server < 0 || server >= kServerCount)
    return RC_INVALID_PARAM;
  // The count limits are tested first, so the size sum is only computed for counts that fit in 16
  // bits.
  if (sources.size() > 0xFFFF || notes.size() > 0xFFFF ||
      switch_request_size(sources.size(), notes.size()) > kSwitchBodyMax)
    return RC_INVALID_PARAM;
  // The buffer is zero-filled, so header byte 5, which nothing writes, stays 0.
  out->assign(switch_request_size(sources.size(), notes.size()), 0);
  uint8_t* p = out->data();
  put_be32(p, session_id);
  p[4] = shard;
  put_be16(p + 6, uint16_t(sources.size()));
  p += 8;
  for (const SwitchSource& s : sources) {
    p[0] = s.group;
    put_be32(p + 1, s.serial_number);
    // Only this server's number for each source is sent.
    std::memcpy(p + 5, s.an[server], kAnSize);
    p += 21;
  }
  std::memcpy(p, session_value, 16);
  put_be16(p + 16, uint16_t(notes.size()));
  p += 18;
  for (const SwitchNote& n : notes) {
    p[0] = uint8_t(n.denomination);
    put_be32(p + 1, n.serial_number);
    p += 5;
  }
  return RC_OK;
}

ResultCode switch_answer_read(const uint8_t* body, size_t n, size_t sources, size_t notes, int* minted) {
  if (!minted) return RC_INVALID_PARAM;
  *minted = 0;
  // The bitmap needs one bit per source: 10 sources need 2 bytes after the count, 4 bytes in all.
  // The bitmap itself is not read here.
  if (!body || n < 2 + (sources + 7) / 8) return RC_CORRUPT_FILE;
  const size_t count = (size_t(body[0]) << 8) | body[1];
  *minted = count > notes ? 0 : int(count);
  return RC_OK;
}

ResultCode switch_send(int server, uint8_t shard, const std::vector<uint8_t>& body, const ConvertEncryption& encryption,
                       size_t sources, size_t notes, uint32_t deadline_ms, SwitchAnswer* out) {
  if (!out || body.empty()) return RC_INVALID_PARAM;
  *out = SwitchAnswer();
  ExecutorOptions o;
  executor_options_init(&o);
  o.transport = TRANSPORT_TCP;
  o.attempt_timeout_ms = switch_timeout_ms(sources);
  o.shard_id = shard;
  o.deadline_ms = deadline_ms;
  if (encryption.type == kovra::enc::kAes128Coin) {
    const ResultCode rc =
        executor_set_encryption(&o, kovra::enc::kAes128Coin, nullptr, encryption_key_provider(encryption.key));
    if (rc != RC_OK) return rc;
  }
  ServerResult r;
  out->sent = true;
  executor_run_single(server, kovra::group::kConvert, kovra::cmd::kShardSwitchNoSum, body.data(), body.size(), o, &r);
  // A missing response is marked as a transport failure with status -2, kept apart from a refusal.
  if (!r.responded) {
    out->transport_failed = true;
    out->status = -2;
    return RC_OK;
  }
  out->status = int(r.status);
  // kMixed answers still carry a body to read; any other unsuccessful status is a refusal.
  if (!r.success && r.status != kovra::status::kMixed) {
    out->refused = true;
    return RC_OK;
  }
  const Secret& b = r.response.body;
  if (switch_answer_read(b.data(), b.size(), sources, notes, &out->minted) != RC_OK) out->refused = true;
  return RC_OK;
}
