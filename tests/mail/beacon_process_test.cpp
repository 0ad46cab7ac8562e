// Process-notification: storing before handing over, the in-flight table shared by both beacon
// threads, unusable records stored failed with their reason, the handlers' outcomes and the
// "new-mail" event.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "mail/beacon_process.h"
#include "mail/beacon_record.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_tell_failures.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;

namespace {

// Builds a good record for guid(id) from sender 700, with two stripes and a one-file manifest
// whose length of 16 equals the file count times the entry size. Time and timestamp are 1000 + id,
// so records differ.
BeaconRecord record(uint8_t id, int type = 0) {
  BeaconRecord r;
  r.tell.file_guid = guid(id);
  r.tell.sender_sn = 700;
  r.tell.sender_denomination = 2;
  r.tell.tell_type = type;
  r.tell.stripes = {{0, 0, 1}, {1, 1, 2}};
  r.tell.total_file_size = 100;
  r.tell.manifest_version = 1;
  r.tell.manifest_file_count = 1;
  r.tell.manifest_entry_size = 16;
  r.tell.manifest_len = 16;
  r.tell.manifest_blob = std::string(16, 'm');
  r.time = 1000 + id;
  r.tell.timestamp = r.time;
  return r;
}

// Each test opens a fresh database. TearDown clears the handlers because they are set
// process-wide.
class BeaconProcess : public PelkoDbTest {
 protected:
  void SetUp() override {
    PelkoDbTest::SetUp();
    open_db();
  }
  void TearDown() override {
    beacon_set_handlers({});
    PelkoDbTest::TearDown();
  }
  // Handlers that count; on_mail succeeds unless told otherwise and marks the tell downloaded as
  // a real receive would.
  void install(BeaconMailOutcome mail_result = {true, false, ""}, int delay_ms = 0) {
    BeaconHandlers h;
    // The handlers capture this, so they must be replaced before the fixture goes away. The
    // optional delay keeps a receive running long enough for a second thread to collide with it.
    h.on_mail = [this, mail_result, delay_ms](const PelkoTell& t) {
      ++mail_calls_;
      if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (mail_result.ok) tell_mark_downloaded(t.file_guid);
      return mail_result;
    };
    h.on_payment = [this](const PelkoTell&) {
      ++payment_calls_;
      BeaconPaymentOutcome p;
      p.claimed = true;
      p.amount_units = 500;
      return p;
    };
    // Events can be published from the two worker threads in the concurrency test, hence the
    // mutex.
    h.publish_event = [this](const std::string& name, const std::string& json) {
      std::lock_guard<std::mutex> lock(events_mu_);
      events_.push_back(name + " " + json);
    };
    beacon_set_handlers(h);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(events_mu_);
    return events_;
  }

  std::atomic<int> mail_calls_{0};
  std::atomic<int> payment_calls_{0};
  std::mutex events_mu_;
  std::vector<std::string> events_;
};

TEST_F(BeaconProcess, StoresThenReceivesAndPublishesOnce) {
  install();
  // The second argument says which beacon delivered the record; the tests use 11 and 14 for the
  // two.
  BeaconProcessResult p = beacon_process_notification(record(1), 11);
  EXPECT_TRUE(p.handled);
  EXPECT_TRUE(p.is_new);
  EXPECT_EQ(mail_calls_.load(), 1);
  ASSERT_EQ(events().size(), 1u);
  // The event carries only the guid in lower-case hex and the sender serial.
  EXPECT_EQ(events()[0], "new-mail {\"guid\":\"0102030405060708090a0b0c0d0e0f10\",\"sender_sn\":700}");
  // The same notification again (the other beacon, later): already downloaded, nothing more.
  p = beacon_process_notification(record(1), 14);
  EXPECT_TRUE(p.handled);
  EXPECT_FALSE(p.is_new);
  EXPECT_EQ(mail_calls_.load(), 1);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(BeaconProcess, SameRecordThroughBothBeaconsAtOnceIsReceivedOnce) {
  // The 200 ms delay holds the first receive open so both threads race on the same guid; the
  // in-flight table or the downloaded flag must stop the second.
  install({true, false, ""}, 200);
  BeaconProcessResult a, b;
  std::thread t11([&] { a = beacon_process_notification(record(2), 11); });
  std::thread t14([&] { b = beacon_process_notification(record(2), 14); });
  t11.join();
  t14.join();
  EXPECT_EQ(mail_calls_.load(), 1);
  EXPECT_EQ(events().size(), 1u);
  // One of them handled it; the other was turned away as in flight or found it downloaded.
  EXPECT_TRUE(a.handled || b.handled);
  EXPECT_FALSE(a.is_new && b.is_new);
  pelkotest::RawDb raw(db_path());
  // Two stores of one guid leave a single row.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_received_tells"), 1);
}

TEST_F(BeaconProcess, NoMailHandlerLeavesItPending) {
  // With no handlers the tell is stored but nothing receives it, so it is neither downloaded nor
  // failed and counts as pending.
  beacon_set_handlers({});
  BeaconProcessResult p = beacon_process_notification(record(3), 11);
  EXPECT_TRUE(p.handled);
  PelkoTell stored;
  ASSERT_EQ(tell_get_by_guid(guid(3), &stored), RC_OK);
  EXPECT_FALSE(stored.downloaded);
  EXPECT_FALSE(stored.download_failed);
  std::vector<PelkoTell> pending;
  ASSERT_EQ(tell_get_pending(2000000000, &pending), RC_OK);
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(BeaconProcess, HandlerOutcomes) {
  struct Case {
    const char* name;
    BeaconMailOutcome outcome;
    bool failed;
  };
  // The second outcome field decides whether a failed receive is final. Only then is the tell
  // marked failed, with the handler's text as its reason; otherwise it is neither failed nor
  // downloaded. Only a successful receive publishes new-mail.
  const Case cases[] = {
      {"received", {true, false, ""}, false},
      {"gone for good", {false, true, "no such object"}, true},
      {"network away", {false, false, "timed out"}, false},
  };
  uint8_t id = 10;
  for (const Case& c : cases) {
    install(c.outcome);
    // Cleared without the mutex, since no receive runs between cases.
    events_.clear();
    BeaconProcessResult p = beacon_process_notification(record(id), 11);
    EXPECT_TRUE(p.handled) << c.name;
    PelkoTell stored;
    ASSERT_EQ(tell_get_by_guid(guid(id), &stored), RC_OK) << c.name;
    EXPECT_EQ(stored.download_failed, c.failed) << c.name;
    EXPECT_EQ(stored.downloaded, c.outcome.ok) << c.name;
    EXPECT_EQ(events().size(), c.outcome.ok ? 1u : 0u) << c.name;
    if (c.failed) {
      std::string why;
      ASSERT_EQ(tell_failure_reason(guid(id), &why), RC_OK);
      EXPECT_EQ(why, "no such object");
    }
    ++id;
  }
}

TEST_F(BeaconProcess, PaymentGoesToTheClaim) {
  install();
  // A payment tell goes to on_payment instead of on_mail. The claimed amount is saved on the tell,
  // the tell counts as downloaded, and no new-mail event is sent.
  BeaconProcessResult p = beacon_process_notification(record(20, PELKO_TELL_PAYMENT), 11);
  EXPECT_TRUE(p.handled);
  EXPECT_EQ(payment_calls_.load(), 1);
  EXPECT_EQ(mail_calls_.load(), 0);
  PelkoTell stored;
  ASSERT_EQ(tell_get_by_guid(guid(20), &stored), RC_OK);
  EXPECT_TRUE(stored.downloaded);
  EXPECT_EQ(stored.payment_status, PELKO_PAYMENT_CLAIMED);
  EXPECT_EQ(stored.payment_amount_units, 500);
  EXPECT_TRUE(events().empty());
}

TEST_F(BeaconProcess, BadRecordIsStoredFailedWithItsReasonAndNeverHandedOver) {
  install();
  BeaconRecord bad = record(30);
  bad.bad = true;
  // This text is expected back verbatim as the stored failure reason.
  bad.reason = "Pelko beacon KOVRA11: notification 1 has invalid manifest (version=1 files=2 entry=72 len=100)";
  bad.tell.manifest_blob.clear();
  BeaconProcessResult p = beacon_process_notification(bad, 11);
  EXPECT_TRUE(p.handled);
  EXPECT_EQ(mail_calls_.load(), 0);
  PelkoTell stored;
  ASSERT_EQ(tell_get_by_guid(guid(30), &stored), RC_OK);
  EXPECT_TRUE(stored.download_failed);
  std::string why;
  ASSERT_EQ(tell_failure_reason(guid(30), &why), RC_OK);
  EXPECT_EQ(why, bad.reason);
  // A bad copy of a notification already stored good does not fail it.
  beacon_set_handlers({});
  // Stored good with no handlers, so it stays pending; a later bad copy through the other beacon
  // must not mark it failed.
  ASSERT_TRUE(beacon_process_notification(record(31), 11).handled);
  BeaconRecord copy = record(31);
  copy.bad = true;
  copy.reason = "broken";
  EXPECT_TRUE(beacon_process_notification(copy, 14).handled);
  ASSERT_EQ(tell_get_by_guid(guid(31), &stored), RC_OK);
  EXPECT_FALSE(stored.download_failed);
}

TEST_F(BeaconProcess, AnotherSenderReusingAGuidChangesNothing) {
  beacon_set_handlers({});
  // The first sender's row wins. A record with the same guid from sender 999 is not new, is not
  // received and leaves the stored sender as it was.
  ASSERT_TRUE(beacon_process_notification(record(40), 11).handled);
  install();
  BeaconRecord other = record(40);
  other.tell.sender_sn = 999;
  BeaconProcessResult p = beacon_process_notification(other, 11);
  EXPECT_TRUE(p.handled);
  EXPECT_FALSE(p.is_new);
  EXPECT_EQ(mail_calls_.load(), 0);
  PelkoTell stored;
  ASSERT_EQ(tell_get_by_guid(guid(40), &stored), RC_OK);
  EXPECT_EQ(stored.sender_sn, 700u);
}

TEST_F(BeaconProcess, ClosedDatabaseLeavesItUnhandled) {
  install();
  pelko_db_close();
  // Storing comes before handing over, so a failed store means on_mail never runs and the record
  // is reported unhandled.
  BeaconProcessResult p = beacon_process_notification(record(50), 11);
  EXPECT_FALSE(p.handled);
  EXPECT_EQ(mail_calls_.load(), 0);
}

TEST(BeaconInFlight, HoldsUpTo256AndThenDegrades) {
  std::vector<PelkoGuid> held;
  for (int i = 0; i < 256; ++i) {
    PelkoGuid g{};
    // Writes i + 1 into the first four bytes so all 256 guids differ.
    put_be32(g.data(), uint32_t(i) + 1);
    bool degraded = true;
    ASSERT_TRUE(beacon_inflight_enter(g, &degraded)) << i;
    EXPECT_FALSE(degraded);
    held.push_back(g);
  }
  bool degraded = false;
  // With the table full a duplicate is still refused, while a new guid is let in with degraded set
  // instead of being turned away.
  EXPECT_FALSE(beacon_inflight_enter(held[7], &degraded));
  PelkoGuid extra{};
  extra[15] = 0xEE;
  EXPECT_TRUE(beacon_inflight_enter(extra, &degraded));
  EXPECT_TRUE(degraded);
  for (const PelkoGuid& g : held) beacon_inflight_leave(g);
  // Once the entries have left, the same guid enters normally and degraded is cleared.
  EXPECT_TRUE(beacon_inflight_enter(held[7], &degraded));
  EXPECT_FALSE(degraded);
  beacon_inflight_leave(held[7]);
}

}  // namespace
