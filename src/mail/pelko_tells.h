// Notifications in the mail database: those received from the beacon with their download claims
// and payment state, the queue of outgoing notifications still to deliver, and sent payments. Used
// by the beacon, the receive path, the tell retry worker and the payment code. Every function may
// be called from any thread (the database lock; a claim's update and its result are one
// statement); all return RC_INVALID_PARAM when the database is closed or an argument is missing and
// RC_ERROR when SQLite fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_db.h"
#include "mail/pelko_emails.h"

struct PelkoStripe {
  int stripe = 0;
  int type = 0;
  int server = 0;
};
constexpr size_t kPelkoMaxStripes = 25;

// Notification types (`tell_type`): what the announced file is.
enum PelkoTellType : int {
  PELKO_TELL_NEW_EMAIL = 0,
  PELKO_TELL_READ_RECEIPT = 1,
  PELKO_TELL_DELETED = 2,
  PELKO_TELL_PAYMENT = 3,
};
// "new_email", "read_receipt", "deleted", "payment"; "unknown" for any other type.
const char* pelko_tell_type_name(int tell_type);

// The state of a received payment (`payment_status` of a payment notification). Written here once
// for the payment routes, the claim and the beacon; the README's mailbox table shows the texts.
enum PelkoPaymentStatus : int {
  PELKO_PAYMENT_PENDING = 0,   // its locker still holds the coins
  PELKO_PAYMENT_CLAIMED = 1,   // the coins were taken into the Mail wallet
  PELKO_PAYMENT_REFUNDED = 2,  // the user gave it up; it is never claimed
};
// "pending", "claimed", "refunded"; "unknown" for any other value.
const char* pelko_payment_status_name(int status);

// How the payment tell of a sent payment went (`tell_status` of pelko_sent_payments).
enum PelkoSentTellStatus : int {
  PELKO_SENT_TELL_ACCEPTED = 0,  // the recipient's beacon took it
  PELKO_SENT_TELL_QUEUED = 1,    // a retryable failure: queued as a pending tell
  PELKO_SENT_TELL_FAILED = 2,    // refused for good
};
// "accepted", "queued", "failed"; "unknown" for any other value.
const char* pelko_sent_tell_status_name(int status);

enum PelkoDownloadState { PELKO_DL_IDLE = 0, PELKO_DL_CLAIMED = 1, PELKO_DL_DONE = 2, PELKO_DL_FAILED = 3 };

struct PelkoTell {
  int64_t id = 0;
  PelkoGuid file_guid{};
  std::string locker_code;  // 16 bytes, or empty when none
  uint32_t sender_sn = 0;
  uint8_t sender_denomination = 2;
  int tell_type = 0;
  std::vector<PelkoStripe> stripes;  // at most 25 stored
  std::string server_list_json;      // as stored (read only)
  uint64_t total_file_size = 0;
  int manifest_version = 0;
  int manifest_file_count = 0;
  int manifest_entry_size = 0;
  int manifest_len = 0;
  int manifest_flags = 0;
  std::string manifest_blob;
  bool downloaded = false;
  bool is_trashed = false;
  int read_status = 0;
  int payment_status = 0;
  int purpose = 255;
  int64_t payment_amount_units = -1;
  int download_attempts = 0;
  bool download_failed = false;
  int64_t first_attempt_at = 0;
  int download_state = PELKO_DL_IDLE;
  std::string download_claim_token;
  int64_t download_claimed_at = 0;
  int64_t download_claim_expires_at = 0;
  int64_t timestamp = 0;
  std::string sender_first_name;  // filled by notifications_list only
  std::string sender_last_name;
};

// Whether the manifest fields form one that may be stored (version 1, 1..246 files of 16 or 72
// bytes each, the blob as long as they say).
bool pelko_manifest_well_formed(const PelkoTell& t);

// Stores a notification. When one of the same file exists it is refreshed instead, only by its own
// sender (another sender's gives RC_NO_CHANGE with PELKO_STORE_CONFLICT): with a well-formed
// manifest every column is rewritten (size only when positive, time only when newer) and a row
// not being downloaded is reopened when the manifest brings more than one file to a row that had
// at most one; without a manifest the basic columns are rewritten while not yet downloaded.
ResultCode tell_insert(const PelkoTell& t, PelkoStoreOutcome* outcome = nullptr);
ResultCode tell_get_by_guid(const PelkoGuid& guid, PelkoTell* out);
// The notifications to download at `now`, oldest first.
ResultCode tell_get_pending(int64_t now, std::vector<PelkoTell>* out);

enum PelkoClaimOutcome {
  PELKO_CLAIM_WON = 0,         // this caller holds the claim
  PELKO_CLAIM_DOWNLOADED = 1,  // nothing to do
  PELKO_CLAIM_HELD = 2,        // another live claim holds it
  PELKO_CLAIM_FAILED = 3,      // given up
};
// Claims the download of `guid` for `lease` seconds with a 16-byte `token`. RC_NOT_FOUND when
// there is no such notification, RC_BUSY when the database is busy.
ResultCode tell_try_claim(const PelkoGuid& guid, const std::string& token, int64_t now, int64_t lease,
                          PelkoClaimOutcome* outcome);
// Extends a live claim of `token`; RC_NOT_FOUND when the claim is not (or no longer) this one's.
ResultCode tell_renew_claim(const PelkoGuid& guid, const std::string& token, int64_t now, int64_t lease);
// Ends a claim of `token`: success marks the notification downloaded, failure releases it.
// RC_BUSY when the claim was not this one's (success passes when it is downloaded anyway).
ResultCode tell_finish_claim(const PelkoGuid& guid, const std::string& token, bool success);
// Counts a failed download and gives up after `max_attempts` or `max_age` seconds from the first.
ResultCode tell_record_failed_attempt(const PelkoGuid& guid, int max_attempts, int64_t max_age, int64_t now,
                                      bool* gave_up);
ResultCode tell_mark_downloaded(const PelkoGuid& guid);
ResultCode tell_is_downloaded(const PelkoGuid& guid, bool* downloaded);
ResultCode tell_claim_state(const PelkoGuid& guid, int* state, int64_t* expires_at);
// Sets status and amount unless the status already is `status` (`changed` tells which).
ResultCode tell_set_payment(const PelkoGuid& guid, int status, int64_t amount_units, bool* changed);
ResultCode tell_set_payment_status(const PelkoGuid& guid, int status);
enum class PaymentRefundOutcome {
  kMarked,      // now (or already) refunded
  kNotPayment,  // the notification announces mail, not a payment
  kClaimed,     // its coins were claimed already; nothing changed
};
// Marks the payment notification `guid` refunded unless it was claimed. RC_NOT_FOUND when there
// is no notification of that file.
ResultCode payment_mark_refunded(const PelkoGuid& guid, PaymentRefundOutcome* outcome);
ResultCode pelko_db_tell_get_payment_info(const PelkoGuid& guid, std::string* locker_code, int* payment_status);
ResultCode tell_trash(int64_t id);
ResultCode tell_trash_by_guid(const PelkoGuid& guid);
// Undownloaded, untrashed notifications, newest first, with the sender's names from the address
// book; `limit` 0 or less means 50.
ResultCode notifications_list(int limit, std::vector<PelkoTell>* out);
// Payment notifications (type 3), newest first; `limit` 0 or less means 50, at most 500.
ResultCode payment_notifications_list(int limit, std::vector<PelkoTell>* out);

struct PelkoPendingTell {
  int64_t id = 0;
  PelkoGuid file_guid{};
  uint32_t recipient_sn = 0;
  int recipient_denomination = 0;
  int beacon_kovra = 11;
  std::string context;  // serialized tell context
  std::string status;   // "pending", "sent" or "failed"
  int retry_count = 0;
  std::string last_error;
  int64_t created_at = 0;
  int64_t last_attempt = 0;
};
ResultCode pending_tell_insert(const PelkoGuid& guid, uint32_t recipient_sn, int recipient_denomination,
                               const std::string& context, const std::string& error, int64_t* id);
// Newest first, optionally only of `status`; `total` receives the count.
ResultCode pending_tell_list(const std::string* status, std::vector<PelkoPendingTell>* out, int64_t* total);
// "sent" and "failed" keep the retry count; any other status counts a retry. RC_NOT_FOUND when absent.
ResultCode pending_tell_update_status(int64_t id, const std::string& status, const std::string& error);
// Back to pending with the error, the context replaced only when given.
ResultCode pending_tell_defer(int64_t id, const std::string& error, const std::string* context);
// Updates the pending or failed rows of `guid` for beacon 11 or 14 (anything else counts as 11).
ResultCode pending_tell_update_by_guid(const PelkoGuid& guid, const std::string& status, const std::string& error,
                                       const std::string* context, int beacon, int* changed);
// 'failed' back to 'pending'; RC_NOT_FOUND unless the row is failed.
ResultCode pending_tell_reset_to_pending(int64_t id);
ResultCode pending_tell_clear_sent(int* removed);
ResultCode pending_tell_get_context(int64_t id, std::string* context);

struct PelkoSentPayment {
  PelkoGuid payment_guid{};
  uint32_t recipient_sn = 0;
  int recipient_denomination = 0;
  int64_t amount_units = 0;
  int purpose = 255;
  std::string locker_key;
  int tell_status = 0;
  int64_t timestamp = 0;
};
ResultCode sent_payment_insert(const PelkoSentPayment& p);
// Sent payments, newest first; `limit` 0 or less means 50, at most 500.
ResultCode sent_payment_list(int limit, std::vector<PelkoSentPayment>* out);
