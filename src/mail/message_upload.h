// Uploading one message without the tell: its CBDF document cut into the meta and body files, its
// attachments, stored as stripes on the healthy mail servers (mail/message_stripes.h), with the
// send receipt `<Mail wallet>/Receipts/<guid>.json` written before any upload and replaced whole
// (one durable write) at the end. The receipt says "success" only when at least k servers hold
// every file. The caller validates the request; `message_upload_run` runs on a task's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/cbdf.h"
#include "mail/object_wire.h"
#include "mail/recipients.h"

struct MessageUploadRequest {
  std::string wallet_path;
  std::string mail_wallet;               // where the receipt goes
  std::string request_id, task_id;
  ObjectId16 file_guid{};
  std::vector<uint8_t> document;         // the CBDF document
  std::vector<std::string> attachments;  // paths, file types 10, 11, ...
  std::string subject, body_preview;
  uint32_t storage_days = 28;
  std::vector<PelkoRecipient> recipients;  // kept for a later tell
  uint32_t sender_serial = 0;
  uint8_t sender_denomination = 0;
  std::string sender_address;
  // When set, the document is encoded by the upload from `message`, after each attachment was
  // compressed where `compression` (a CompressMode) says so: the descriptors then tell the stored
  // form. Otherwise `document` is sent as given and the attachments as they are.
  bool encode_document = false;
  CbdfMessage message;
  int compression = 0;
};

// The receipt's path for a GUID.
std::string send_receipt_path(const std::string& mail_wallet, const ObjectId16& guid);
// Writes the receipt "in_progress" (before any upload). RC_OK or the writer's failure.
ResultCode message_upload_begin(const MessageUploadRequest& request);
// Stores the message and rewrites the receipt with the outcome. RC_OK when stored; otherwise the
// failure with `error`.
// `progress` (optional) gets the task's percent, message and progress document members. A stop
// (shutdown) fails the receipt with the restart message; the send's transfers are cancelled at the
// next start.
using MessageUploadProgress = std::function<void(int percent, const char* message, const std::string& members)>;
ResultCode message_upload_run(const MessageUploadRequest& request, const std::atomic<bool>* stop, std::string* error,
                              const MessageUploadProgress& progress = nullptr);

// Start-up: closes every receipt a previous run left "in_progress" whose parent task is not in
// `resumed_tasks`: "failed" with the restart message (or "unknown" when its task had reported
// success), its task failed when it was still running, its transfers cancelled (a begun upload's
// server session aborted), its staged files removed. Returns how many
// were closed; -1 when the Receipts folder cannot be listed.
int send_receipts_reconcile(const std::string& mail_wallet, const std::vector<std::string>& resumed_tasks);
