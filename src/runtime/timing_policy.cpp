/*
 * Holds the single table of timing keys and ranges that drives reading, checking and printing the
 * policy, together with the one live policy record behind a mutex. Each table entry maps a key
 * either to a slot of attempt_timeout_ms or, through a pointer to member, to a named field, so
 * timing_value and timing_set_value serve every key the same way. A load fills a working copy with
 * timing_policy_set_key, then timing_policy_publish validates the copy whole and swaps it in.
 * Readers copy values out under the same lock.
 */
#include "runtime/timing_policy.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/server_array.h"
#include "runtime/log.h"

namespace {
// The built-in attempt time-outs, by index.
const uint32_t kAttemptDefaults[ATTEMPT_TIMEOUT_COUNT] = {
    5000,   2000,  2000,  3000,  3000,  3000,  5000, 5000, 5000, 5000,  5000, 5000, 5000, 5000, 3000, 5000,  // 0..15
    600000, 10000, 15000, 30000, 30000, 60000,                                                          // 16..21
    2000,   3000,  5000,  2000,  2000,  7000,  10000, 5000, 5000,                                       // 22..30
};

using W = RangeWording;
// Every attempt time-out except the mail ping shares this range; the ping's entry spells out its
// own wider maximum.
constexpr uint32_t kAttemptMin = 50;
constexpr uint32_t kAttemptMax = 120000;

// ATTEMPT entries give the array index and leave field null. FIELD entries stringise the member
// name as the key, so key and member always match, and they set attempt to -1.
#define ATTEMPT(key, index) {key, kAttemptMin, kAttemptMax, W::kBetweenMs, index, nullptr}
#define FIELD(name, lo, hi, wording) {#name, lo, hi, wording, -1, &TimingPolicy::name}

// Every timing key, in the order the whole-record validation checks them.
constexpr TimingRange kRanges[] = {
    FIELD(policy_schema_version, 1, 1, W::kSchema),
    ATTEMPT("kovra_default_attempt_timeout_ms", ATTEMPT_KOVRA_DEFAULT),
    ATTEMPT("kovra_echo_attempt_timeout_ms", ATTEMPT_ECHO),
    ATTEMPT("kovra_count_attempt_timeout_ms", ATTEMPT_COUNT),
    ATTEMPT("kovra_version_attempt_timeout_ms", ATTEMPT_VERSION),
    ATTEMPT("kovra_join_attempt_timeout_ms", ATTEMPT_JOIN),
    ATTEMPT("kovra_get_sns_attempt_timeout_ms", ATTEMPT_GET_SNS),
    ATTEMPT("kovra_detect_attempt_timeout_ms", ATTEMPT_DETECT),
    ATTEMPT("kovra_find_attempt_timeout_ms", ATTEMPT_FIND),
    ATTEMPT("kovra_pown_attempt_timeout_ms", ATTEMPT_POWN),
    ATTEMPT("kovra_fix_attempt_timeout_ms", ATTEMPT_FIX),
    ATTEMPT("kovra_fix_encryption_attempt_timeout_ms", ATTEMPT_FIX_ENCRYPTION),
    ATTEMPT("kovra_fix2_attempt_timeout_ms", ATTEMPT_FIX2),
    ATTEMPT("kovra_get_ticket_attempt_timeout_ms", ATTEMPT_GET_TICKET),
    ATTEMPT("kovra_heal_attempt_timeout_ms", ATTEMPT_HEAL),
    ATTEMPT("kovra_locker_attempt_timeout_ms", ATTEMPT_LOCKER),
    ATTEMPT("kovra_make_change_attempt_timeout_ms", ATTEMPT_MAKE_CHANGE),
    // The mail ping waits for new mail on the server, so it may take far longer than a command.
    {"pelko_ping_attempt_timeout_ms", kAttemptMin, 900000, W::kBetweenMs, ATTEMPT_PELKO_PING, nullptr},
    ATTEMPT("pelko_peek_attempt_timeout_ms", ATTEMPT_PELKO_PEEK),
    ATTEMPT("pelko_tell_attempt_timeout_ms", ATTEMPT_PELKO_TELL),
    ATTEMPT("pelko_upload_attempt_timeout_ms", ATTEMPT_PELKO_UPLOAD),
    ATTEMPT("pelko_download_attempt_timeout_ms", ATTEMPT_PELKO_DOWNLOAD),
    ATTEMPT("pelko_transfer_attempt_timeout_ms", ATTEMPT_PELKO_TRANSFER),
    ATTEMPT("health_detect_attempt_timeout_ms", ATTEMPT_HEALTH_DETECT),
    ATTEMPT("health_fix_encryption_attempt_timeout_ms", ATTEMPT_HEALTH_FIX_ENCRYPTION),
    ATTEMPT("health_fix_attempt_timeout_ms", ATTEMPT_HEALTH_FIX),
    ATTEMPT("health_heal_detect_attempt_timeout_ms", ATTEMPT_HEALTH_HEAL_DETECT),
    ATTEMPT("health_get_ticket_attempt_timeout_ms", ATTEMPT_HEALTH_GET_TICKET),
    ATTEMPT("health_fix2_attempt_timeout_ms", ATTEMPT_HEALTH_FIX2),
    ATTEMPT("authenticate_detect_attempt_timeout_ms", ATTEMPT_AUTHENTICATE_DETECT),
    ATTEMPT("drd_attempt_timeout_ms", ATTEMPT_DRD),
    ATTEMPT("rke_attempt_timeout_ms", ATTEMPT_RKE),
    FIELD(health_boot_deadline_ms, 1000, 300000, W::kBetween),
    FIELD(executor_early_finish_count, 0, kServerCount, W::kBetween),
    FIELD(executor_early_finish_grace_ms, 0, 30000, W::kAtMost),
    FIELD(make_change_early_finish_grace_ms, 0, 30000, W::kCommandGrace),
    FIELD(pelko_upload_early_finish_grace_ms, 0, 30000, W::kCommandGrace),
    FIELD(kovra_unavailable_cooldown_ms, 0, 300000, W::kAtMost),
    FIELD(pelko_send_object_deadline_ms, 5000, 3600000, W::kBetween),
    FIELD(pelko_upload_background_stripes, 0, 8, W::kBetween),
    // The file reader takes 0..max; a value below kUploadChunkMinBytes other than 0 is refused by
    // the whole-record validation only.
    FIELD(pelko_upload_chunk_bytes, 0, 67108864, W::kZeroOrBetween),
    FIELD(pelko_receive_lease_ms, 60000, 3600000, W::kBetween),
    FIELD(executor_poll_interval_ms, 1, 1000, W::kBetween),
    FIELD(convert_base_timeout_ms, 50, 120000, W::kConvert),
    FIELD(convert_zb1_per_coin_ms, 0, 1000, W::kConvert),
    FIELD(convert_zb2_per_coin_ms, 0, 1000, W::kConvert),
    FIELD(convert_timeout_cap_ms, 50, 120000, W::kConvert),
};
#undef ATTEMPT
#undef FIELD

constexpr size_t kRangeCount = sizeof kRanges / sizeof kRanges[0];
// Entry 0 is the schema version, so attempt i sits at entry i + 1; attempt_range and the
// static_assert below rely on this.
constexpr size_t kFirstAttempt = 1;  // kRanges[kFirstAttempt + i] is attempt time-out i
constexpr bool attempts_in_index_order() {
  for (int i = 0; i < ATTEMPT_TIMEOUT_COUNT; ++i)
    if (kRanges[kFirstAttempt + static_cast<size_t>(i)].attempt != i) return false;
  return true;
}
// An edit that reorders, drops or inserts an attempt entry fails the build here instead of mapping
// keys to the wrong slots.
static_assert(attempts_in_index_order(), "attempt time-outs follow the schema version, in index order");

// A negative index, or one at ATTEMPT_TIMEOUT_COUNT or above, falls back to index 0; for example,
// -1 and 31 both yield kRanges[1].
const TimingRange& attempt_range(int index) {
  return kRanges[kFirstAttempt + static_cast<size_t>(index >= 0 && index < ATTEMPT_TIMEOUT_COUNT ? index : 0)];
}

std::mutex& policy_mutex() {
  // Guards g_live; stands alone in the lock order. Created on first use by whichever thread
  // comes first (function-local statics are initialised exactly once).
  static std::mutex m;
  return m;
}
TimingPolicy& live() {
  // Built from the defaults on first call, so reads before any publication see the built-in
  // generation 1 policy; every caller holds policy_mutex().
  static TimingPolicy p = timing_policy_defaults();
  return p;
}
std::function<void(const TimingPolicy&)>& publish_hook() {
  // Empty until timing_policy_set_publish_hook is called; publish tests it before calling it.
  static std::function<void(const TimingPolicy&)> hook;
  return hook;
}

// Accepts only decimal digits: an empty string, a sign, a space or a suffix is refused, while
// leading zeros pass ("007" gives 7). The bound is checked after each digit in 64 bits, so
// "4294967295" passes and "4294967296" fails, and the accumulator itself never overflows.
bool parse_u32(const std::string& v, uint32_t* out) {
  if (v.empty()) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  // Messages longer than 511 characters are cut short by vsnprintf.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}
}  // namespace

const TimingRange* timing_ranges(size_t* count) {
  // count may be null when only the pointer is wanted.
  if (count) *count = kRangeCount;
  return kRanges;
}

const TimingRange* timing_range(const std::string& key) {
  // The alias has no table entry of its own; it returns the KOVRA default attempt entry, so
  // reading or writing through it touches attempt_timeout_ms[0].
  if (key == "default_timeout_ms") return &attempt_range(ATTEMPT_KOVRA_DEFAULT);
  // Linear scan in table order; the result is null when nothing matches.
  for (const TimingRange& r : kRanges)
    if (key == r.key) return &r;
  return nullptr;
}

uint32_t timing_value(const TimingPolicy& p, const TimingRange& r) {
  // An entry with attempt >= 0 reads its array slot. In the table, every other entry is a FIELD
  // entry with its member pointer set.
  return r.attempt >= 0 ? p.attempt_timeout_ms[r.attempt] : p.*(r.field);
}

void timing_set_value(TimingPolicy* p, const TimingRange& r, uint32_t value) {
  // Stores without any range check; timing_policy_set_key checks before calling it, and publish
  // validates the whole record.
  if (r.attempt >= 0)
    p->attempt_timeout_ms[r.attempt] = value;
  else
    p->*(r.field) = value;
}

TimingPolicy timing_policy_defaults() {
  // Scalar fields take their in-class initialisers; only the attempt array, zeroed in the struct,
  // needs filling.
  TimingPolicy p;
  for (int i = 0; i < ATTEMPT_TIMEOUT_COUNT; ++i) p.attempt_timeout_ms[i] = kAttemptDefaults[i];
  return p;
}

const char* attempt_timeout_key(int index) { return attempt_range(index).key; }
uint32_t attempt_timeout_min(int index) { return attempt_range(index).min; }
uint32_t attempt_timeout_max(int index) { return attempt_range(index).max; }

namespace {
bool in_range(const TimingRange& r, uint32_t v) {
  // The chunk size's table minimum is 0 so that the file reader lets 0 through. Here, any non-zero
  // value must also reach kUploadChunkMinBytes: 1000 passes set_key but fails here, and 65536
  // passes both.
  if (r.wording == RangeWording::kZeroOrBetween) return v == 0 || (v >= kUploadChunkMinBytes && v <= r.max);
  return v >= r.min && v <= r.max;
}

std::string out_of_range_reason(const TimingRange& r) {
  switch (r.wording) {
    case RangeWording::kBetweenMs:
      return fmt("%s must be between %u and %u ms", r.key, r.min, r.max);
    case RangeWording::kBetween:
      return fmt("%s must be between %u and %u", r.key, r.min, r.max);
    case RangeWording::kAtMost:
      return fmt("%s must be <= %u", r.key, r.max);
    case RangeWording::kCommandGrace:
      // The key is left out, so the make-change and upload graces report identical text.
      return fmt("command early-finish grace must be <= %u", r.max);
    case RangeWording::kZeroOrBetween:
      return fmt("%s must be 0 (auto) or between %u and %u", r.key, kUploadChunkMinBytes, r.max);
    case RangeWording::kSchema:
      return "unsupported policy schema version";
    case RangeWording::kConvert:
      // kConvert falls through to the same message as the cap-below-base rule in
      // timing_policy_validate, so every conversion failure reads alike.
      break;
  }
  return "invalid convert timeout policy";
}
}  // namespace

bool timing_policy_validate(const TimingPolicy& p, std::string* reason) {
  std::string r;
  // Table order decides which message is reported: the schema version first, then the attempts,
  // then the fields.
  for (const TimingRange& range : kRanges) {
    if (!in_range(range, timing_value(p, range))) {
      r = out_of_range_reason(range);
      break;
    }
  }
  // This cross-field rule runs only when every single range passed. For example, base 5000 and cap
  // 4000 are each inside 50..120000, yet the record is refused.
  if (r.empty() && p.convert_timeout_cap_ms < p.convert_base_timeout_ms) r = "invalid convert timeout policy";
  // On success *reason becomes the empty string, overwriting any earlier text.
  if (reason) *reason = r;
  return r.empty();
}

bool is_timing_key(const std::string& key) { return timing_range(key) != nullptr; }

ResultCode timing_policy_set_key(TimingPolicy* p, const std::string& key, const std::string& value,
                                 std::string* reason) {
  if (!p) return RC_INVALID_PARAM;
  const TimingRange* range = timing_range(key);
  if (!range) return RC_NOT_FOUND;
  uint32_t n = 0;
  // Only the table's plain min..max applies here; the zero-or-between and cross-field rules wait
  // for timing_policy_validate. On failure *p is left unchanged.
  if (!parse_u32(value, &n) || n < range->min || n > range->max) {
    if (reason) *reason = fmt("invalid %s=%s (expected %u..%u)", key.c_str(), value.c_str(), range->min, range->max);
    return RC_INVALID_PARAM;
  }
  timing_set_value(p, *range, n);
  return RC_OK;
}

ResultCode timing_policy_publish(const TimingPolicy& p) {
  std::string reason;
  if (!timing_policy_validate(p, &reason)) {
    log_error(CAT_GEN, "Invalid timeout policy: %s", reason.c_str());
    return RC_INVALID_PARAM;
  }
  // The caller's record is not modified. The generation is kept as given, except that 0 is raised
  // to 1; publish does not advance it itself.
  TimingPolicy copy = p;
  if (copy.generation == 0) copy.generation = 1;
  {
    // The swap is one assignment under the lock, so a reader sees either the old record or the new
    // one, whole.
    std::lock_guard<std::mutex> g(policy_mutex());
    live() = copy;
  }
  std::function<void(const TimingPolicy&)> hook;
  {
    std::lock_guard<std::mutex> g(policy_mutex());
    hook = publish_hook();
  }
  if (hook) hook(copy);
  log_info(CAT_GEN, "Published KOVRA policy generation %u (default=%u ms, boot deadline=%u ms)", copy.generation,
           copy.attempt_timeout_ms[ATTEMPT_KOVRA_DEFAULT], copy.health_boot_deadline_ms);
  return RC_OK;
}

TimingPolicy timing_policy_snapshot() {
  // Returns a copy made under the lock, so the caller may keep it while later publications replace
  // the live record.
  std::lock_guard<std::mutex> g(policy_mutex());
  return live();
}

uint32_t attempt_timeout(int index) {
  // An out-of-range index reads the KOVRA default slot, the same fallback attempt_range uses.
  if (index < 0 || index >= ATTEMPT_TIMEOUT_COUNT) index = ATTEMPT_KOVRA_DEFAULT;
  std::lock_guard<std::mutex> g(policy_mutex());
  return live().attempt_timeout_ms[index];
}

void timing_policy_set_publish_hook(std::function<void(const TimingPolicy&)> hook) {
  // A replacement is used from the next publication on; an empty function turns the call off.
  std::lock_guard<std::mutex> g(policy_mutex());
  publish_hook() = std::move(hook);
}

void timing_policy_reset_live() {
  // Restores the built-in generation 1 record; the publish hook is neither cleared nor called, and
  // nothing is logged.
  std::lock_guard<std::mutex> g(policy_mutex());
  live() = timing_policy_defaults();
}
