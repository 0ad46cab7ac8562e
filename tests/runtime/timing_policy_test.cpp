/*
 * Checks the timing policy from four sides: the whole-record validator and its first-failure
 * message, the strict per-key text reader, the range table that both of them share, and
 * publication of a new live record that readers copy out with timing_policy_snapshot. The fixture
 * resets the live record before and after each test and clears the publish hook, so no test sees
 * another's publications. A last test covers the role policy's key reader, its defaults and its
 * one-line summary.
 */
#include "runtime/timing_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/role_policy.h"

namespace {
class TimingPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { timing_policy_reset_live(); }
  void TearDown() override {
    // The hook set in PublicationReplacesTheRecordAndCallsTheHook captures a local by reference,
    // and later tests publish, so it must be dropped before that local's frame is gone.
    timing_policy_set_publish_hook(nullptr);
    timing_policy_reset_live();
  }
};
}  // namespace

// Each case breaks one field of the defaults and expects that rule's exact message, and publish
// must refuse the same record. Most cases sit one step past a range end, for example an echo
// time-out of 49 against a floor of 50.
TEST_F(TimingPolicyTest, WholeRecordValidationNamesTheFirstBrokenRule) {
  struct Case {
    std::function<void(TimingPolicy&)> breaks;
    const char* reason;
  } cases[] = {
      {[](TimingPolicy& p) { p.policy_schema_version = 2; }, "unsupported policy schema version"},
      {[](TimingPolicy& p) { p.attempt_timeout_ms[ATTEMPT_ECHO] = 49; },
       "kovra_echo_attempt_timeout_ms must be between 50 and 120000 ms"},
      {[](TimingPolicy& p) { p.attempt_timeout_ms[ATTEMPT_PELKO_PING] = 900001; },
       "pelko_ping_attempt_timeout_ms must be between 50 and 900000 ms"},
      {[](TimingPolicy& p) { p.health_boot_deadline_ms = 999; },
       "health_boot_deadline_ms must be between 1000 and 300000"},
      {[](TimingPolicy& p) { p.executor_early_finish_count = 26; },
       "executor_early_finish_count must be between 0 and 25"},
      {[](TimingPolicy& p) { p.executor_early_finish_grace_ms = 30001; },
       "executor_early_finish_grace_ms must be <= 30000"},
      {[](TimingPolicy& p) { p.pelko_upload_early_finish_grace_ms = 30001; },
       "command early-finish grace must be <= 30000"},
      {[](TimingPolicy& p) { p.kovra_unavailable_cooldown_ms = 300001; },
       "kovra_unavailable_cooldown_ms must be <= 300000"},
      {[](TimingPolicy& p) { p.pelko_send_object_deadline_ms = 4999; },
       "pelko_send_object_deadline_ms must be between 5000 and 3600000"},
      {[](TimingPolicy& p) { p.pelko_upload_background_stripes = 9; },
       "pelko_upload_background_stripes must be between 0 and 8"},
      {[](TimingPolicy& p) { p.pelko_upload_chunk_bytes = 65535; },
       "pelko_upload_chunk_bytes must be 0 (auto) or between 65536 and 67108864"},
      {[](TimingPolicy& p) { p.pelko_receive_lease_ms = 59999; },
       "pelko_receive_lease_ms must be between 60000 and 3600000"},
      {[](TimingPolicy& p) { p.executor_poll_interval_ms = 0; }, "executor_poll_interval_ms must be between 1 and 1000"},
      {[](TimingPolicy& p) { p.convert_timeout_cap_ms = p.convert_base_timeout_ms - 1; },
       "invalid convert timeout policy"},
      {[](TimingPolicy& p) {
         // Two rules broken at once, and only the schema message comes back, so validation reports
         // the first rule it checks and the schema comes before the boot deadline.
         p.policy_schema_version = 0;
         p.health_boot_deadline_ms = 0;
       },
       "unsupported policy schema version"},
  };
  std::string reason;
  // The defaults must pass, or every case below could fail for a reason other than the field it
  // breaks.
  ASSERT_TRUE(timing_policy_validate(timing_policy_defaults(), &reason)) << reason;
  for (const auto& c : cases) {
    TimingPolicy p = timing_policy_defaults();
    c.breaks(p);
    EXPECT_FALSE(timing_policy_validate(p, &reason)) << c.reason;
    EXPECT_EQ(reason, c.reason);
    // A refused publish must leave the live record alone, which the unchanged generation on the
    // next line confirms.
    EXPECT_EQ(timing_policy_publish(p), RC_INVALID_PARAM);
    EXPECT_EQ(timing_policy_snapshot().generation, 1u);
  }
}

// The reader takes plain unsigned decimal text only: no empty value, no sign and nothing past 32
// bits. 4294967396 is 2^32 + 100, so a reader that wrapped would see an in-range 100 and wrongly
// accept it. An unknown key gives RC_NOT_FOUND rather than RC_INVALID_PARAM.
TEST_F(TimingPolicyTest, KeyReadsAreStrict) {
  struct Case {
    const char* key;
    const char* value;
    ResultCode rc;
  } cases[] = {
      {"kovra_echo_attempt_timeout_ms", "50", RC_OK},       {"kovra_echo_attempt_timeout_ms", "120000", RC_OK},
      {"kovra_echo_attempt_timeout_ms", "120001", RC_INVALID_PARAM},
      {"kovra_echo_attempt_timeout_ms", "", RC_INVALID_PARAM},
      {"kovra_echo_attempt_timeout_ms", "-100", RC_INVALID_PARAM},
      {"kovra_echo_attempt_timeout_ms", "+100", RC_INVALID_PARAM},
      {"kovra_echo_attempt_timeout_ms", "4294967396", RC_INVALID_PARAM},
      {"policy_schema_version", "1", RC_OK},                {"policy_schema_version", "2", RC_INVALID_PARAM},
      {"pelko_upload_chunk_bytes", "1000", RC_OK},          {"pelko_upload_chunk_bytes", "67108865", RC_INVALID_PARAM},
      {"executor_early_finish_count", "0", RC_OK},          {"not_a_timing_key", "5", RC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    TimingPolicy p = timing_policy_defaults();
    std::string reason;
    EXPECT_EQ(timing_policy_set_key(&p, c.key, c.value, &reason), c.rc) << c.key << "=" << c.value;
  }
}

namespace {
// The validation message of a value outside `r`, as the service words each kind.
std::string refusal(const TimingRange& r) {
  char buf[256];
  // Rebuilds the validator's wording for each kind of range, so the test can compare messages
  // without a second copy of every text.
  switch (r.wording) {
    case RangeWording::kBetweenMs:
      snprintf(buf, sizeof buf, "%s must be between %u and %u ms", r.key, r.min, r.max);
      break;
    case RangeWording::kBetween:
      snprintf(buf, sizeof buf, "%s must be between %u and %u", r.key, r.min, r.max);
      break;
    case RangeWording::kAtMost:
      snprintf(buf, sizeof buf, "%s must be <= %u", r.key, r.max);
      break;
    case RangeWording::kCommandGrace:
      snprintf(buf, sizeof buf, "command early-finish grace must be <= %u", r.max);
      break;
    case RangeWording::kZeroOrBetween:
      // The chunk rule names kUploadChunkMinBytes as its floor, not r.min, because the table's
      // lower end lets the key reader accept values that the whole-record check still refuses.
      snprintf(buf, sizeof buf, "%s must be 0 (auto) or between %u and %u", r.key, kUploadChunkMinBytes, r.max);
      break;
    case RangeWording::kSchema:
      return "unsupported policy schema version";
    case RangeWording::kConvert:
      return "invalid convert timeout policy";
  }
  // The char buffer is copied into the returned std::string before it goes out of scope.
  return buf;
}

// The defaults with `r` set to `v`, keeping the conversion cap at or above the base.
TimingPolicy with_value(const TimingRange& r, uint32_t v) {
  TimingPolicy p = timing_policy_defaults();
  timing_set_value(&p, r, v);
  // Moving only one of the two conversion fields could leave the cap below the base and trip the
  // convert rule instead of the key under test, so the other field follows it. For example, base 0
  // gives a cap of 50.
  if (std::string(r.key) == "convert_timeout_cap_ms") p.convert_base_timeout_ms = std::min(v, 120000u);
  if (std::string(r.key) == "convert_base_timeout_ms") p.convert_timeout_cap_ms = std::max(v, 50u);
  return p;
}
}  // namespace

TEST_F(TimingPolicyTest, EveryKeyTakesItsRangeEndsAndRefusesOneBeyondWithItsMessage) {
  size_t n = 0;
  const TimingRange* ranges = timing_ranges(&n);
  // One range per attempt slot plus sixteen named keys; a key added to the table without a test
  // update fails here.
  ASSERT_EQ(n, ATTEMPT_TIMEOUT_COUNT + 16u);  // the attempt time-outs and the sixteen other keys
  for (size_t i = 0; i < n; ++i) {
    const TimingRange& r = ranges[i];
    SCOPED_TRACE(r.key);
    // Looking a key up by name must give back this very entry, so no two entries share a name.
    ASSERT_EQ(timing_range(r.key), &r);
    std::string reason;
    // The file reader: both ends accepted, one beyond refused with the key's range.
    for (uint32_t v : {r.min, r.max}) {
      TimingPolicy p = timing_policy_defaults();
      EXPECT_EQ(timing_policy_set_key(&p, r.key, std::to_string(v), &reason), RC_OK) << v;
      EXPECT_EQ(timing_value(p, r), v);
    }
    std::vector<uint32_t> beyond;
    // The step below is skipped when min is 0, since 0 - 1 would wrap to 4294967295.
    if (r.min > 0) beyond.push_back(r.min - 1);
    beyond.push_back(r.max + 1);
    for (uint32_t v : beyond) {
      TimingPolicy p = timing_policy_defaults();
      const uint32_t before = timing_value(p, r);
      EXPECT_EQ(timing_policy_set_key(&p, r.key, std::to_string(v), &reason), RC_INVALID_PARAM) << v;
      // The reader's refusal uses its own form, "invalid key=value (expected min..max)", which
      // differs from the validator's wording checked further down.
      EXPECT_EQ(reason, std::string("invalid ") + r.key + "=" + std::to_string(v) + " (expected " +
                            std::to_string(r.min) + ".." + std::to_string(r.max) + ")");
      // A refused value must leave the field as it was.
      EXPECT_EQ(timing_value(p, r), before);
    }
    // The whole-record validation: the same ends pass, one beyond fails with the key's message.
    for (uint32_t v : {r.min, r.max}) {
      // with_value keeps the conversion pair consistent, so only the key under test can make the
      // record fail.
      EXPECT_TRUE(timing_policy_validate(with_value(r, v), &reason)) << v << ": " << reason;
    }
    for (uint32_t v : beyond) {
      EXPECT_FALSE(timing_policy_validate(with_value(r, v), &reason)) << v;
      EXPECT_EQ(reason, refusal(r)) << v;
    }
  }
  // The alias reads the default attempt time-out's range.
  EXPECT_EQ(timing_range("default_timeout_ms"), timing_range("kovra_default_attempt_timeout_ms"));
  EXPECT_EQ(timing_range("not_a_timing_key"), nullptr);
}

// Two rules that the range table cannot express. The chunk size reads as 0 or anything from
// kUploadChunkMinBytes up, so the reader accepts 1 and 65535 while validation refuses them. The
// conversion cap may equal the base, 6000 and 6000, but not fall one below it.
TEST_F(TimingPolicyTest, RulesBesideTheTableChunkFloorAndConversionCap) {
  const TimingRange& chunk = *timing_range("pelko_upload_chunk_bytes");
  std::string reason;
  for (uint32_t ok : {0u, kUploadChunkMinBytes, chunk.max})
    EXPECT_TRUE(timing_policy_validate(with_value(chunk, ok), &reason)) << ok;
  for (uint32_t bad : {1u, kUploadChunkMinBytes - 1}) {
    TimingPolicy p = timing_policy_defaults();
    // The file reader takes it; the whole record refuses it.
    EXPECT_EQ(timing_policy_set_key(&p, chunk.key, std::to_string(bad), &reason), RC_OK);
    EXPECT_FALSE(timing_policy_validate(p, &reason)) << bad;
    EXPECT_EQ(reason, refusal(chunk));
  }
  TimingPolicy p = timing_policy_defaults();
  p.convert_base_timeout_ms = 6000;
  p.convert_timeout_cap_ms = 6000;
  EXPECT_TRUE(timing_policy_validate(p, &reason)) << reason;
  p.convert_timeout_cap_ms = 5999;
  EXPECT_FALSE(timing_policy_validate(p, &reason));
  EXPECT_EQ(reason, "invalid convert timeout policy");
}

TEST_F(TimingPolicyTest, PublicationReplacesTheRecordAndCallsTheHook) {
  uint32_t hooked_default = 0;
  // The hook reads slot 0, and the test counts on that slot being ATTEMPT_KOVRA_DEFAULT.
  timing_policy_set_publish_hook([&](const TimingPolicy& p) { hooked_default = p.attempt_timeout_ms[0]; });
  TimingPolicy p = timing_policy_defaults();
  p.attempt_timeout_ms[ATTEMPT_KOVRA_DEFAULT] = 9000;
  // The caller's generation of 0 is not what the live record ends up with.
  p.generation = 0;
  ASSERT_EQ(timing_policy_publish(p), RC_OK);
  EXPECT_EQ(timing_policy_snapshot().generation, 1u);
  EXPECT_EQ(hooked_default, 9000u);
  EXPECT_EQ(attempt_timeout(ATTEMPT_KOVRA_DEFAULT), 9000u);
  // Indices outside the table, high or negative, fall back to the default attempt time-out and are
  // never read out of bounds.
  EXPECT_EQ(attempt_timeout(31), 9000u);
  EXPECT_EQ(attempt_timeout(-1), 9000u);
  // Slots that were not touched keep their default values.
  EXPECT_EQ(attempt_timeout(ATTEMPT_RKE), 5000u);
}

// Two readers copy the live record in a loop while the main thread publishes a and b alternately
// 2000 times. The boot deadline tells a reader which record it holds, 20000 meaning b, and any
// attempt slot that disagrees with that record counts as torn.
TEST_F(TimingPolicyTest, ReadersNeverSeeAHalfPublishedPolicy) {
  TimingPolicy a = timing_policy_defaults();
  TimingPolicy b = timing_policy_defaults();
  for (int i = 0; i < ATTEMPT_TIMEOUT_COUNT; ++i) b.attempt_timeout_ms[i] = 100 + static_cast<uint32_t>(i);
  b.health_boot_deadline_ms = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        TimingPolicy s = timing_policy_snapshot();
        bool is_a = s.health_boot_deadline_ms == a.health_boot_deadline_ms;
        const TimingPolicy& want = is_a ? a : b;
        for (int i = 0; i < ATTEMPT_TIMEOUT_COUNT; ++i)
          if (s.attempt_timeout_ms[i] != want.attempt_timeout_ms[i]) ++torn;
      }
    });
  }
  // Quiets logging around the 2000 publications and turns it back on afterwards.
  log_set_quiet();
  for (int n = 0; n < 2000; ++n) EXPECT_EQ(timing_policy_publish(n % 2 ? a : b), RC_OK);
  log_clear_quiet();
  // Readers are stopped and joined before torn is read, so every increment is counted.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// node_role is case-sensitive, the hours key accepts up to 8760, the seconds key takes a bare
// number, and the flags take "1" and "false" but not "yes" or empty. A refused key must leave the
// record unchanged. After defaults are applied, the summary shows the fields that were not set
// filled in. With ROLE_SET_NODE_ROLE among set_flags, the server role counts as set, not inferred.
TEST(RolePolicy, KeysAndDefaults) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"node_role", "server", true},           {"node_role", "desktop", true},
      {"node_role", "Server", false},          {"health_check_interval_hours", "8760", true},
      {"health_check_interval_hours", "8761", false}, {"health_check_interval_hours", "-1", false},
      {"echo_interval_seconds", "86400", true}, {"echo_interval_seconds", "5s", false},
      {"beacon_enabled", "1", true},           {"beacon_enabled", "yes", false},
      {"drd_sync_enabled", "false", true},     {"drd_sync_enabled", "", false},
  };
  for (const auto& c : cases) {
    RolePolicy p;
    RolePolicy before = p;
    EXPECT_EQ(role_set_key(&p, c.key, c.value), c.ok) << c.key << "=" << c.value;
    if (!c.ok) EXPECT_EQ(p, before) << c.key;
  }
  RolePolicy p;
  p.server_role = true;
  p.set_flags = ROLE_SET_NODE_ROLE | ROLE_SET_BEACON;
  p.beacon_enabled = true;
  role_apply_defaults(&p);
  EXPECT_EQ(role_summary(p), "Core role=server health_hours=0 echo_seconds=3600 beacon=true drd_sync=false");
  EXPECT_FALSE(role_was_inferred_server(p));
}
