/*
 * Builds the on-disk sent copy of a told message and records the send in the mail database.
 * sent_archive_record takes its folder from the message GUID and treats an existing body.txt as
 * the sign of an earlier archive. Otherwise it writes the body, the document and each attachment,
 * naming attachments through sent_archive_unique_name so equal base names do not collide. It then
 * inserts one Sent row with a displayed recipient list and records each recipient in the contacts.
 * Disk and database failures are logged and never stop the steps after them.
 */
#include "mail/sent_archive.h"

#include <ctime>

#include "base/crypto.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_emails.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

std::string hex_of(const PelkoGuid& g) { return hex_lower(g.data(), g.size()); }

}  // namespace

std::string sent_archive_folder(const PelkoGuid& guid) {
  return path_join(path_join(data_root(), "Pelko_Sent"), hex_of(guid));
}

// Names are compared exactly, with one pass over taken per candidate; e.g. with "a.txt" and "a
// (2).txt" taken, "a.txt" becomes "a (3).txt".
std::string sent_archive_unique_name(const std::string& name, std::vector<std::string>* taken) {
  std::string stem = name.empty() ? "attachment" : name, ext;
  const size_t dot = stem.rfind('.');
  // Only the last dot splits, and a leading dot does not: "x.tar.gz" is numbered as "x.tar
  // (2).gz", and ".profile" as ".profile (2)".
  if (dot != std::string::npos && dot > 0) {
    ext = stem.substr(dot);
    stem = stem.substr(0, dot);
  }
  std::string candidate = stem + ext;
  for (int n = 2;; ++n) {
    bool used = false;
    for (const std::string& t : *taken) used = used || t == candidate;
    if (!used) break;
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  }
  taken->push_back(candidate);
  return candidate;
}

int sent_archive_record(const SentArchiveInput& in, bool* document_stored) {
  // Cleared first so that every path reports false unless a document is found on disk.
  if (document_stored) *document_stored = false;
  const std::string folder = sent_archive_folder(in.file_guid);
  const std::string att_folder = path_join(folder, "attachments");
  const std::string document_path = path_join(folder, "message.cbdf");
  // A later tell of the same message (after a partial one) finds its copy archived: it only
  // supplies a document still missing, and never overwrites the body, copies the attachments again
  // or counts the send twice.
  if (is_file(path_join(folder, "body.txt"))) {
    if (!in.document.empty() && !is_file(document_path) &&
        durable_write(document_path, in.document.data(), in.document.size()) != RC_OK)
      log_warn(CAT_GEN, "sent_archive: failed to write message.cbdf (non-fatal)");
    // This is also true when the document was written by the earlier tell.
    if (document_stored) *document_stored = !in.document.empty() && is_file(document_path);
    return 0;
  }
  int archived = 0;
  // When the folders cannot be made no file is written, but the Sent row and the contacts below
  // are still recorded.
  if (make_dirs(att_folder) != RC_OK) {
    log_warn(CAT_GEN, "sent_archive: could not create %s (non-fatal)", folder.c_str());
  } else {
    if (durable_write(path_join(folder, "body.txt"), in.body) != RC_OK)
      log_warn(CAT_GEN, "sent_archive: failed to write body.txt (non-fatal)");
    if (!in.document.empty()) {
      if (durable_write(document_path, in.document.data(), in.document.size()) == RC_OK) {
        if (document_stored) *document_stored = true;
      } else {
        log_warn(CAT_GEN, "sent_archive: failed to write message.cbdf (non-fatal)");
      }
    }
    // Starts empty, so names are unique only among this call's attachments.
    std::vector<std::string> taken;
    for (const SentArchiveInput::Attachment& a : in.attachments) {
      const std::string name = sent_archive_unique_name(base_name(a.source), &taken);
      const std::string target = path_join(att_folder, name);
      if (copy_file(a.source, target) != RC_OK) {
        log_warn(CAT_GEN, "sent_archive: failed to copy attachment %s (non-fatal)", a.source.c_str());
        continue;
      }
      PelkoAttachment row;
      row.email_id = in.file_guid;
      row.file_type = a.file_type;
      // The stored name is cut to 255 bytes and the extension to 31 bytes after the last dot,
      // while the file on disk keeps the full name.
      row.name = name.substr(0, 255);
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0) row.extension = name.substr(dot + 1, 31);
      row.storage_mode = PELKO_STORAGE_FILE;
      row.file_path = target;
      uint64_t size = 0;
      // A failed size read leaves 0 in the row.
      file_size(target, &size);
      row.size_bytes = size;
      if (attachment_insert(row) != RC_OK) log_warn(CAT_GEN, "sent_archive: attachment row for %s not stored", name.c_str());
      // Counted once the copy succeeds, even when its row was not stored.
      ++archived;
    }
  }
  PelkoSentRecord s;
  s.email_id = in.file_guid;
  s.subject = in.subject;
  // The To list, then "cc:" and the Cc list, then "bcc:" and the Bcc list, joined by " ; ".
  std::string lists[3];
  for (const SentArchiveInput::Recipient& r : in.recipients) {
    // A type above 2 is treated as To; e.g. To a and b with Bcc c gives "a, b ; bcc:c".
    const int t = r.type > 2 ? 0 : r.type;
    lists[t] += (lists[t].empty() ? "" : ", ") + r.address;
    s.parties.push_back({r.serial_number, r.denomination,
                         uint8_t(t == 1 ? PELKO_PARTY_CC : t == 2 ? PELKO_PARTY_BCC : PELKO_PARTY_TO)});
  }
  std::string shown;
  const char* prefix[3] = {"", "cc:", "bcc:"};
  for (int t = 0; t < 3; ++t) {
    if (lists[t].empty()) continue;
    shown += (shown.empty() ? "" : " ; ") + std::string(prefix[t]) + lists[t];
  }
  s.recipients = shown;
  // The preview is the first 120 bytes of the body.
  s.body_preview = in.body.substr(0, 120);
  s.body = in.body;
  // The same time stamps the Sent row and every contact update.
  s.time = int64_t(std::time(nullptr));
  s.sender_sn = in.sender_serial;
  s.sender_denomination = in.sender_denomination;
  if (sent_insert(s) != RC_OK) log_warn(CAT_GEN, "Pelko Tell: sent row not recorded");
  // Contacts are updated even when the Sent row failed to insert.
  for (const SentArchiveInput::Recipient& r : in.recipients)
    contact_record_send(r.serial_number, r.denomination, r.address, s.time);
  return archived;
}
