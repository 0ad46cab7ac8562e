// The tell phase of a send: the message's send receipt says what was stored where and who is to
// be told; the recipients not yet told are grouped by beacon, one Tell per beacon goes to the
// primary (11) and, unless its refusal is definitive, to the secondary (14); each recipient's
// receipt row and the pending-tell queue record the outcome (told, queued for the retry worker,
// or failed), the sent copy is archived and the Sent row written. Used by the upload-and-tell and
// the tell tasks; runs on the task's thread. The receipt is saved through its own lock; queued
// rows of the message are claimed while their beacon is being told.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/tell_context.h"

struct TellPhaseInput {
  std::string mail_wallet;
  std::string guid_hex;
  std::vector<uint8_t> document;  // the CBDF document when at hand (else the copy kept by the upload)
  bool after_upload = false;      // the upload-and-tell task: its messages say so
};

struct TellPhaseResult {
  int beacons = 0, successes = 0, failures = 0, queued = 0;
  bool all_accepted = false;
  int upload_successes = 0, upload_failures = 0;
  std::string message;  // the task's final message
};

// The inbox fee due for `recipients`: the largest of their contacts' fees, an unknown contact or a
// fee of 0 counting as the default inbox fee; 0 while funding is paused (a fee is then decided,
// never left to fail the tell). RC_OK, or the look-up's failure with `error`.
ResultCode tell_required_inbox_fee(const std::vector<TellRecipient>& recipients, uint64_t* units, std::string* error);

// Where the upload keeps the CBDF document until the message is told.
std::string tell_document_path(const std::string& guid_hex);

// Runs the phase. RC_OK when at least one beacon accepted or every failure was queued; RC_ERROR
// ("Tell failed: 0/%d beacons accepted") otherwise; RC_NOT_FOUND / RC_CORRUPT_FILE when the
// receipt cannot be read; RC_INVALID_PARAM when it has no recipient to tell. `out->message` is the
// final text either way.
ResultCode tell_phase_run(const TellPhaseInput& in, TellPhaseResult* out);

// Closes a tell that cannot go on: recipient rows still "sending" become "failed" with `why`, and
// a tell status left "in_progress" is recounted (never left "in_progress"). Returns the rows closed.
int tell_receipt_close_sending(const std::string& mail_wallet, const std::string& guid_hex, const std::string& why);
// Start-up: the same for every receipt a stopped tell left behind, so `tell` can run again.
// Returns how many receipts were closed.
int tell_receipts_reconcile(const std::string& mail_wallet);

// The task's result document: {"file_guid","beacons","tell_successes","tell_failures",
// "tell_retries_queued","all_accepted"}, with "upload_successes" and "upload_failures" first after
// an upload.
std::string tell_phase_result_json(const std::string& guid_hex, const TellPhaseResult& r, bool with_upload);
