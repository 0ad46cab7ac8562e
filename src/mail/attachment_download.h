// Attachments of received messages, fetched when asked for: the attachment's file is downloaded
// like the message's own files (receive_file.h), checked against its manifest CRC-32 as it is
// written to "<final>.tmp", then moved into place under Pelko_Attachments/<message GUID>/, then
// inflated (never past the size the document declared) when it was sent compressed, and the row
// switched from pending to file. The retry task runs the same download as the task
// "attachment-receive-<id>" under the pending-download claim, with its back-off on failure.
// Any thread; one attachment row is protected by its pending-download claim.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "mail/pelko_db.h"

// The largest attachment an API handler downloads on its own thread; above, it starts the retry
// task instead.
inline constexpr uint64_t kAttachmentInlineDownloadBytes = 16ull << 20;

// Removes the "<final>.tmp" and "<final>.qzdec" files a download cut short by a crash left under
// Pelko_Attachments/ (never content: the row still says pending). At start-up, before any
// attachment download can run.
void attachment_sweep_leftovers();

// Downloads attachment `attachment_id` of `email_id` and stores it. The caller holds the row's
// pending-download claim (or knows no one else downloads it). RC_OK with `stored_path`; on failure
// `error` gets the user's text ("Attachment failed manifest CRC32 verification", "The attachment is
// not available on Pelko servers yet or has expired. Try again later or delete the message.",
// ...) and no file of it is left.
ResultCode attachment_download(const PelkoGuid& email_id, int64_t attachment_id, const std::atomic<bool>* stop,
                               std::string* stored_path, std::string* error);

// attachment_download under the pending-download claim (a user request restarts the retry
// count): the claim is released with the error and its back-off on failure, the row removed on
// success. RC_BUSY with "Attachment retry is delayed, paused, or already running" when the claim
// is not to be had.
ResultCode attachment_download_claimed(const PelkoGuid& email_id, int64_t attachment_id, bool user_requested,
                                       const std::atomic<bool>* stop, std::string* stored_path, std::string* error);

// Starts the retry task of one attachment. RC_OK with `task_id`; RC_BUSY as above; RC_ERROR when
// the task cannot start.
ResultCode attachment_retry_start(const PelkoGuid& email_id, int64_t attachment_id, bool user_requested,
                                  std::string* task_id, std::string* error);
