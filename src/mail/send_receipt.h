// The send receipt of one message: `<Mail wallet>/Receipts/<file guid>.json`, a record of the
// upload (files, stripes, servers, manifest, inbox fee) and of the tell (recipients and their
// summary). It is written whole through one durable write (a reader sees the old or the new
// receipt, never none) and read back into the record, never edited as text. Changes made by load,
// change, save go under the receipt lock, which stands alone in the lock order; the functions may
// be called from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

struct ReceiptStripe {
  int stripe_index = 0, server_id = 0;
  uint64_t stripe_size = 0;
  std::string stripe_type;  // "data" or "parity"
  std::string operation_id, task_id, locker_code;
  int64_t expires_at = 0;
  std::string status;  // "ok" or "failed"
  std::string error;   // written only for a failed stripe with a text
};

struct ReceiptFile {
  std::string role;  // "meta", "body", "attachment"
  int file_type = 0;
  std::string source;
  uint64_t size_bytes = 0;
  std::vector<ReceiptStripe> stripes;
  int stripes_uploaded = 0, stripes_failed = 0;
  std::string status;
};

struct ReceiptManifestEntry {
  int file_type = 0, flags = 0;
  uint64_t size_bytes = 0, crc32 = 0;
};

struct ReceiptRecipient {
  std::string address, kind;  // kind "to", "cc", "bcc"
  uint64_t serial_number = 0;
  int denomination = 0, beacon_kovra = 0;
  std::string status = "queued";  // queued, sending, sent, failed, retry_queued
  int attempts = 0;
  std::string last_error;
  int tell_command_code = 0;
  int64_t started_at = 0, finished_at = 0;
};

struct SendReceipt {
  int version = 1;
  std::string file_guid;  // 32 lower-case hex digits, also the file's name
  std::string request_id, parent_task_id;
  int64_t created_at = 0, updated_at = 0;
  std::string wallet_path;
  uint64_t sender_serial = 0;
  int sender_denomination = 0;
  std::string sender_email;

  std::string upload_status = "not_started";  // not_started, in_progress, success, failed, unknown
  std::string upload_error;
  int64_t upload_started_at = 0, upload_finished_at = 0;
  std::string subject, body_preview;
  std::vector<ReceiptFile> files;
  int servers_total = 0, servers_ok = 0, servers_fail = 0;
  uint64_t total_group_size = 0;
  int manifest_version = 1, manifest_entry_size = 16, manifest_flags = 3;
  std::vector<ReceiptManifestEntry> manifest;
  bool inbox_fee_acquired = false;
  int required_inbox_fee_cc = 0;
  uint64_t required_inbox_fee_units = 0;
  bool required_inbox_fee_known = true;
  std::string inbox_fee_locker;

  std::string tell_status = "not_started";  // not_started, in_progress, success, failed, partial
  int64_t tell_started_at = 0, tell_finished_at = 0;
  std::vector<ReceiptRecipient> recipients;
  int summary_total = 0, summary_queued = 0, summary_sending = 0, summary_sent = 0, summary_failed = 0,
      summary_retry_queued = 0;
};

// `<mail wallet>/Receipts/<guid>.json`.
std::string send_receipt_file(const std::string& mail_wallet, const std::string& guid_hex);

// The receipt as written (members in their fixed order).
std::string send_receipt_json(const SendReceipt& receipt);
// Reads a receipt text back. RC_OK, or RC_CORRUPT_FILE when it is not a receipt.
ResultCode send_receipt_parse(const std::string& text, SendReceipt* out);

// Stamps `updated_at` and replaces the file in one durable write. RC_OK or the writer's failure.
ResultCode send_receipt_save(const std::string& mail_wallet, SendReceipt* receipt);
// RC_OK; RC_NOT_FOUND; RC_FILE when it cannot be read; RC_CORRUPT_FILE when it does not parse
// ("pelko_receipt_load: parse failed") or its `file_guid` is not its name ("pelko_receipt_load:
// file_guid mismatch in %s").
ResultCode send_receipt_load(const std::string& mail_wallet, const std::string& guid_hex, SendReceipt* out);

// Marks the upload failed: status "failed", `finished_at` now, the error `message` (or "Upload
// failed"). RC_INVALID_PARAM when the receipt belongs to another parent task; load and save
// failures as they come.
ResultCode send_receipt_mark_upload_failed(const std::string& mail_wallet, const std::string& guid_hex,
                                           const std::string& parent_task, const std::string& message);

// Applies one tell outcome to every recipient whose serial number is `serial` (0: all) and whose
// beacon server is 14 exactly when `beacon_selector` is 14: attempts + 1, the new status, the
// error replacing `last_error` (a "sent" without error clears it), `started_at` at the first
// "sending", `finished_at` at "sent" and "failed"; then recounts. RC_NOT_FOUND when no recipient
// matches (nothing is written); load and save failures as they come.
ResultCode send_receipt_update_recipients(const std::string& mail_wallet, const std::string& guid_hex,
                                          uint64_t serial, int beacon_selector, const std::string& status,
                                          const char* error);
// The same for every recipient whose serial number is in `serials` (empty: all), in one load and
// one save: a tell's group is written once, not once per recipient.
ResultCode send_receipt_update_recipients(const std::string& mail_wallet, const std::string& guid_hex,
                                          const std::vector<uint64_t>& serials, int beacon_selector,
                                          const std::string& status, const char* error);

// Recounts the tell summary from the recipients and sets the tell status: all sent "success" and
// all failed "failed" (both with `finished_at` = now), none sent, failed or queued for retry
// "in_progress", anything else "partial".
void send_receipt_recount(SendReceipt* receipt, int64_t now);
