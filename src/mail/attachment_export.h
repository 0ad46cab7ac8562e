// Handing a stored attachment to the user: the name it is shown under, the content type of its
// extension, whether its extension is one that runs code, and the export of its content to a
// temporary file in the data root (`attachment-<request id>.tmp`) that the reply streams and then
// deletes. Files are exported only from inside Pelko_Attachments or Pelko_Sent (the rule
// permanent deletion follows); start-up removes exports a stopped process left behind. Any
// thread; each export writes its own file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"
#include "mail/pelko_attachments.h"

// The stored name after its last '/' or '\', without control characters, \ / : * ? " < > | and
// any "..", at most 255 bytes (cut on a UTF-8 boundary), "unnamed" when nothing is left.
std::string attachment_shown_name(std::string_view stored_name);
// The extension an attachment is judged by: its extension column, else the text after the last
// '.' of its name ("" when none).
std::string attachment_extension(const PelkoAttachment& a);
// Whether a file of this extension runs code when opened ("exe", "ps1", ...; any letter case).
bool attachment_extension_dangerous(std::string_view extension);
// Whether the attachment's extension, or that of the name it is shown under, is such a one.
bool attachment_dangerous(const PelkoAttachment& a);
// The content type of an extension ("pdf" "application/pdf", ...), "application/octet-stream"
// for any other or none.
const char* attachment_content_type(std::string_view extension);

// `<data root>/attachment-<request id>.tmp`.
std::string attachment_export_path(const std::string& data_root, const std::string& request_id);

enum class AttachmentExportOutcome {
  kExported,
  kPending,      // not downloaded yet: nothing to export here
  kTooLarge,     // above the configured attachment limit
  kPathRefused,  // its file lies outside the attachment folders (or its path did not resolve)
  kSizeInvalid,  // its file cannot be opened or sized
  kFailed,       // the export could not be written
};

// Writes the content of `a` (inline, or its file) to `dest`, created afresh (owner-only); on any
// failure `dest` does not exist. `size` (optional) receives the bytes written. RC_OK with
// kExported; otherwise RC_INVALID_PARAM (pending, too large), RC_PERMISSION (refused path) or
// RC_FILE, with `outcome` telling which. Refusals and failures are logged.
ResultCode attachment_export(const PelkoAttachment& a, const std::string& dest, uint64_t max_bytes,
                             AttachmentExportOutcome* outcome, uint64_t* size = nullptr);

// Removes every `attachment-*.tmp` file directly in `data_root` (exports whose reply never went
// out); returns how many. Start-up calls it before any request is served.
int attachment_export_cleanup(const std::string& data_root);
