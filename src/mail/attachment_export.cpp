/*
 * Decides how a stored attachment is shown and typed, and copies its content into a new export
 * file. Names are cleaned of path parts, forbidden characters and "..". Extensions are checked
 * without regard to case against two fixed tables: one of content types and one of extensions that
 * run code. attachment_export writes either the inline bytes or a copy of the file at the path
 * that pelko_attachment_path_allowed resolved; both go through write_new_file, which creates the
 * destination exclusively and unlinks it on failure. attachment_export_cleanup deletes
 * attachment-*.tmp files left in the data root.
 */
#include "mail/attachment_export.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "mail/pelko_db.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// Copies are made in 1 MiB blocks, allocated once per export.
constexpr size_t kCopyChunk = 1 << 20;

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

struct TypeRow {
  const char* extension;
  const char* content_type;
};
// Looked up linearly with a whole-string, case-insensitive match, so "JPG" and "jpeg" both give
// image/jpeg.
const TypeRow kContentTypes[] = {
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};
// Matched whole, ignoring case: "EXE" matches but "exe1" does not.
const char* const kDangerous[] = {"exe", "bat", "cmd", "scr", "vbs", "pif", "com",
                                  "js",  "wsf", "msi", "dll", "ps1", "reg"};

// Lengths are compared first, so a prefix such as "ex" never matches "exe".
bool same_ignoring_case(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Writes `n` bytes from `read_more` to a new owner-only `dest`; removes it on any failure.
template <typename Read>
bool write_new_file(const std::string& dest, Read read_more) {
  // O_EXCL makes the open fail when dest already exists, so an existing file is never overwritten
  // or unlinked here.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_error(CAT_GEN, "attachment export: cannot create %s (errno=%d: %s)", dest.c_str(), errno, strerror(errno));
    return false;
  }
  bool ok = read_more(fd);
  // A failed close also fails the export, because buffered data may not have reached the disk.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    log_error(CAT_GEN, "attachment export: failed writing %s", dest.c_str());
    ::unlink(dest.c_str());
  }
  return ok;
}

// Sets the outcome and passes the result code through, so each refusal stays one return statement.
ResultCode refuse(AttachmentExportOutcome* outcome, AttachmentExportOutcome why, ResultCode rc) {
  *outcome = why;
  return rc;
}

}  // namespace

// For example, "a/b\..c..d.exe" keeps "..c..d.exe" after the last separator, and removing ".."
// step by step gives "c..d.exe" and then "cd.exe".
std::string attachment_shown_name(std::string_view stored_name) {
  const size_t sep = stored_name.find_last_of("/\\");
  if (sep != std::string_view::npos) stored_name.remove_prefix(sep + 1);
  std::string name;
  for (char c : stored_name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) continue;
    name += c;
  }
  // Removing one ".." can join two dots into another: repeat until none is left.
  for (size_t at; (at = name.find("..")) != std::string::npos;) name.erase(at, 2);
  name = pelko_cut(name, 255);
  // An empty result, whether from an empty name or one of only stripped characters, becomes
  // "unnamed".
  return name.empty() ? "unnamed" : name;
}

std::string attachment_extension(const PelkoAttachment& a) {
  if (!a.extension.empty()) return a.extension;
  const size_t dot = a.name.find_last_of('.');
  // The text after the last dot of the raw stored name, path included. A name with no dot gives
  // "".
  return dot == std::string::npos ? std::string() : a.name.substr(dot + 1);
}

bool attachment_extension_dangerous(std::string_view extension) {
  for (const char* d : kDangerous)
    if (same_ignoring_case(extension, d)) return true;
  return false;
}

// Both extensions are checked. An extension column of "pdf" with the name "invoice.pdf.exe" is
// still dangerous, because the shown name ends in "exe".
bool attachment_dangerous(const PelkoAttachment& a) {
  const std::string shown = attachment_shown_name(a.name);
  const size_t dot = shown.find_last_of('.');
  return attachment_extension_dangerous(attachment_extension(a)) ||
         (dot != std::string::npos && attachment_extension_dangerous(std::string_view(shown).substr(dot + 1)));
}

const char* attachment_content_type(std::string_view extension) {
  for (const TypeRow& row : kContentTypes)
    if (same_ignoring_case(extension, row.extension)) return row.content_type;
  return "application/octet-stream";
}

std::string attachment_export_path(const std::string& data_root, const std::string& request_id) {
  return path_join(data_root, "attachment-" + request_id + ".tmp");
}

ResultCode attachment_export(const PelkoAttachment& a, const std::string& dest, uint64_t max_bytes,
                             AttachmentExportOutcome* outcome, uint64_t* size) {
  // Returns before touching `outcome` or `size` when either argument is unusable.
  if (!outcome || dest.empty()) return RC_INVALID_PARAM;
  if (size) *size = 0;
  if (a.storage_mode == PELKO_STORAGE_PENDING) return refuse(outcome, AttachmentExportOutcome::kPending, RC_INVALID_PARAM);
  if (a.storage_mode == PELKO_STORAGE_INLINE) {
    // Inline data is checked against the limit before any file is created.
    if (a.data.size() > max_bytes) return refuse(outcome, AttachmentExportOutcome::kTooLarge, RC_INVALID_PARAM);
    if (!write_new_file(dest, [&](int fd) { return write_all_fd(fd, a.data.data(), a.data.size()); }))
      return refuse(outcome, AttachmentExportOutcome::kFailed, RC_FILE);
    if (size) *size = a.data.size();
    *outcome = AttachmentExportOutcome::kExported;
    return RC_OK;
  }
  std::string real;
  // The resolved path in `real`, not the stored one, is what gets opened.
  if (a.file_path.empty() || !pelko_attachment_path_allowed(a.file_path, &real)) {
    log_warn(CAT_GEN, "attachment export: attachment %lld refused, its path %s lies outside the attachment folders",
             static_cast<long long>(a.attachment_id), a.file_path.empty() ? "(unresolved)" : a.file_path.c_str());
    return refuse(outcome, AttachmentExportOutcome::kPathRefused, RC_PERMISSION);
  }
  int src = -1;
  uint64_t bytes = 0;
  // The same descriptor is both sized and read, so the size check and the copy concern one open
  // file.
  if (open_regular_file(real, &src, &bytes) != RC_OK) {
    log_warn(CAT_GEN, "attachment export: cannot open or size %s", real.c_str());
    return refuse(outcome, AttachmentExportOutcome::kSizeInvalid, RC_FILE);
  }
  if (bytes > max_bytes) {
    ::close(src);
    return refuse(outcome, AttachmentExportOutcome::kTooLarge, RC_INVALID_PARAM);
  }
  uint64_t copied = 0;
  const bool ok = write_new_file(dest, [&](int fd) {
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    for (;;) {
      const ssize_t n = ::read(src, chunk.get(), kCopyChunk);
      // A read interrupted by a signal is retried; any other read error fails the export.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      copied += static_cast<uint64_t>(n);
      // A file that grew past the limit after it was sized is not sent either.
      if (copied > max_bytes || !write_all_fd(fd, chunk.get(), static_cast<size_t>(n))) return false;
    }
  });
  ::close(src);
  // Going past the limit is reported as too large even though the copy stopped part way; any other
  // failure is reported as a write failure.
  if (!ok) return refuse(outcome, copied > max_bytes ? AttachmentExportOutcome::kTooLarge : AttachmentExportOutcome::kFailed,
                         copied > max_bytes ? RC_INVALID_PARAM : RC_FILE);
  if (size) *size = copied;
  *outcome = AttachmentExportOutcome::kExported;
  return RC_OK;
}

// Only files directly in data_root whose names start with "attachment-" and end in ".tmp" are
// touched. Files that cannot be removed are logged and not counted.
int attachment_export_cleanup(const std::string& data_root) {
  std::vector<std::string> names;
  if (list_dir(data_root, LIST_FILES, &names) != RC_OK) return 0;
  int removed = 0;
  for (const std::string& n : names) {
    if (n.rfind("attachment-", 0) != 0 || !ends_with(n, ".tmp")) continue;
    if (remove_file(path_join(data_root, n)) == RC_OK) {
      ++removed;
    } else {
      log_warn(CAT_GEN, "attachment export clean-up could not remove %s", n.c_str());
    }
  }
  if (removed > 0) log_info(CAT_GEN, "Removed %d attachment export file(s) left by an earlier run", removed);
  return removed;
}
