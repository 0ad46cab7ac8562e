// Every operation refuses to run while the database is closed, before touching anything.
#include <functional>

#include "mail/pelko_attachments.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_tells.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;

// Checks that while no database is open, each listed call of the mail store returns
// RC_INVALID_PARAM and leaves no database file behind. The list covers contacts, emails and
// drafts, sent records, attachments, pending downloads, tells and their claims, pending tells,
// sent payments and the locker pool, with one named lambda per call. The locals declared first
// serve as output targets and shared arguments for all the lambdas, which capture them by
// reference. open_db is never called, so the fixture's database stays closed throughout, and a
// failing call is reported by its name.
TEST_F(PelkoDbTest, EveryOperationRefusesAClosedDatabase) {
  // Every output parameter the lambdas fill points at one of these locals, so each call is given
  // somewhere to write.
  PelkoContact contact;
  PelkoEmail email;
  PelkoAttachment attachment;
  PelkoTell tell;
  PelkoClaimOutcome claim;
  std::vector<PelkoContact> contacts;
  std::vector<PelkoEmail> emails;
  std::vector<PelkoAttachment> attachments;
  std::vector<PelkoPendingDownload> downloads;
  std::vector<PelkoTell> tells;
  std::vector<PelkoPendingTell> pending;
  std::vector<PelkoSentRow> sent;
  std::vector<std::string> keys;
  std::vector<PelkoPoolLocker> lockers;
  PelkoFolderCounts counts;
  ContactEditOutcome edit;
  PaymentRefundOutcome refund;
  std::vector<PelkoSentPayment> sent_payments;
  int64_t n = 0;
  int changed = 0;
  bool flag = false;
  int state = 0;
  std::string text;
  // One guid serves as every email, tell and file argument; with the database closed no call
  // depends on it naming a real row.
  const PelkoGuid g = guid(1);
  // The same token is passed to try, renew and finish claim, as a single claim sequence would use
  // it.
  const std::string token(16, 't');
  // The table holds each call unevaluated; nothing runs until the loop below, and then in list
  // order.
  const std::vector<std::pair<const char*, std::function<ResultCode()>>> calls = {
      {"contact_add", [&] { return contact_add(contact); }},
      {"contact_delete", [&] { return contact_delete(1); }},
      {"contact_get", [&] { return contact_get(1, &contact); }},
      {"contact_save_edit",
       [&] {
         // The contact for contact_save_edit has only its serial number set and is built inside
         // the lambda, so it exists only while that call runs.
         PelkoContact one;
         one.serial_number = 1;
         return contact_save_edit(one, &edit);
       }},
      {"contact_set_inbox_fee", [&] { return contact_set_inbox_fee(1, 5); }},
      {"contact_get_by_address", [&] { return contact_get_by_address("a@b", &contact); }},
      {"contact_list", [&] { return contact_list(&contacts); }},
      {"contact_list_popular", [&] { return contact_list_popular(5, &contacts); }},
      {"contact_record_send", [&] { return contact_record_send(1, 1, "", 1); }},
      {"contact_set_favorite", [&] { return contact_set_favorite(1, true); }},
      {"contact_count", [&] { return contact_count(&n); }},
      {"email_insert", [&] { return email_insert(email); }},
      {"draft_save", [&] { return draft_save(email); }},
      {"draft_update", [&] { return draft_update(g, PelkoDraftChange{text, {}, {}, {}}); }},
      {"email_get", [&] { return email_get(g, &email); }},
      {"email_mark_read", [&] { return email_mark_read(g, true); }},
      {"email_mark_star", [&] { return email_mark_star(g, true); }},
      {"email_move", [&] { return email_move(g, 1); }},
      {"email_trash", [&] { return email_trash(g); }},
      {"email_list_sorted", [&] { return email_list_sorted(0, 0, 0, 0, &emails, &n); }},
      {"drafts_list", [&] { return drafts_list(0, 0, &emails, &n); }},
      {"email_search", [&] { return email_search("x", 0, &emails); }},
      {"email_delete_permanent", [&] { return email_delete_permanent(g); }},
      {"email_count_folder", [&] { return email_count_folder(0, &n); }},
      {"email_count_unread", [&] { return email_count_unread(&n); }},
      {"email_folder_counts", [&] { return email_folder_counts(&counts); }},
      {"sent_insert", [&] { return sent_insert(PelkoSentRecord{}); }},
      {"sent_list", [&] { return sent_list(0, 0, &sent); }},
      {"email_rowid", [&] { return email_rowid(g, 1, &n); }},
      {"attachment_insert", [&] { return attachment_insert(attachment); }},
      {"attachment_get", [&] { return attachment_get(1, &attachment); }},
      {"attachment_list", [&] { return attachment_list(g, &attachments); }},
      {"attachment_update_storage", [&] { return attachment_update_storage(1, 0, "", 0); }},
      {"pending_download_register", [&] { return pending_download_register(1, g, 10); }},
      {"pending_download_remove", [&] { return pending_download_remove(1); }},
      {"pending_download_list", [&] { return pending_download_list(&downloads); }},
      {"pending_download_claim", [&] { return pending_download_claim(1, true, 1); }},
      {"pending_download_release", [&] { return pending_download_release(1, 1, ""); }},
      {"tell_insert", [&] { return tell_insert(tell); }},
      {"tell_get_by_guid", [&] { return tell_get_by_guid(g, &tell); }},
      {"tell_get_pending", [&] { return tell_get_pending(1, &tells); }},
      {"tell_try_claim", [&] { return tell_try_claim(g, token, 1, 60, &claim); }},
      {"tell_renew_claim", [&] { return tell_renew_claim(g, token, 1, 60); }},
      {"tell_finish_claim", [&] { return tell_finish_claim(g, token, true); }},
      {"tell_record_failed_attempt", [&] { return tell_record_failed_attempt(g, 3, 60, 1, &flag); }},
      {"tell_mark_downloaded", [&] { return tell_mark_downloaded(g); }},
      {"tell_is_downloaded", [&] { return tell_is_downloaded(g, &flag); }},
      {"tell_claim_state", [&] { return tell_claim_state(g, &state, &n); }},
      {"tell_set_payment", [&] { return tell_set_payment(g, 1, 1, &flag); }},
      {"tell_set_payment_status", [&] { return tell_set_payment_status(g, 1); }},
      {"pelko_db_tell_get_payment_info", [&] { return pelko_db_tell_get_payment_info(g, &text, &state); }},
      {"tell_trash", [&] { return tell_trash(1); }},
      {"tell_trash_by_guid", [&] { return tell_trash_by_guid(g); }},
      {"notifications_list", [&] { return notifications_list(0, &tells); }},
      {"payment_notifications_list", [&] { return payment_notifications_list(0, &tells); }},
      {"pending_tell_insert", [&] { return pending_tell_insert(g, 1, 1, "", "", &n); }},
      {"pending_tell_list", [&] { return pending_tell_list(nullptr, &pending, &n); }},
      {"pending_tell_update_status", [&] { return pending_tell_update_status(1, "sent", ""); }},
      {"pending_tell_defer", [&] { return pending_tell_defer(1, "", nullptr); }},
      {"pending_tell_update_by_guid", [&] { return pending_tell_update_by_guid(g, "sent", "", nullptr, 11, &changed); }},
      {"pending_tell_reset_to_pending", [&] { return pending_tell_reset_to_pending(1); }},
      {"pending_tell_clear_sent", [&] { return pending_tell_clear_sent(&changed); }},
      {"pending_tell_get_context", [&] { return pending_tell_get_context(1, &text); }},
      {"sent_payment_insert", [&] { return sent_payment_insert(PelkoSentPayment{}); }},
      {"sent_payment_list", [&] { return sent_payment_list(10, &sent_payments); }},
      {"payment_mark_refunded", [&] { return payment_mark_refunded(g, &refund); }},
      {"sent_count", [&] { return sent_count(&n); }},
      {"locker_pool_insert", [&] { return locker_pool_insert("K", 1, 1, 1, 0); }},
      {"locker_pool_acquire", [&] { return locker_pool_acquire(1, 1, 1, &keys); }},
      {"locker_pool_acquire_exact", [&] { return locker_pool_acquire_exact(1, 1, 1, &keys); }},
      {"locker_pool_consume", [&] { return locker_pool_consume("K"); }},
      {"locker_pool_return", [&] { return locker_pool_return("K"); }},
      {"locker_pool_to_limbo", [&] { return locker_pool_to_limbo("K"); }},
      {"locker_pool_reserved_to_limbo", [&] { return locker_pool_reserved_to_limbo(&changed); }},
      {"locker_pool_stamp_guid", [&] { return locker_pool_stamp_guid("K", g); }},
      {"locker_pool_purge_consumed", [&] { return locker_pool_purge_consumed(60, &changed); }},
      {"locker_pool_count", [&] { return locker_pool_count(1, 0, &n); }},
      {"locker_pool_count_min", [&] { return locker_pool_count_min(1, 0, 1, &n); }},
      {"locker_pool_sum_units", [&] { return locker_pool_sum_units(1, 0, &n); }},
      {"locker_pool_consumed_for_file", [&] { return locker_pool_consumed_for_file(g, &lockers); }},
  };
  // Each call must return RC_INVALID_PARAM; the streamed name identifies any call that did not.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), RC_INVALID_PARAM) << name;
  // db_path must still be absent after all the calls, so none of them created the database file
  // while refusing.
  EXPECT_FALSE(testsupport::file_exists(db_path()));
}
