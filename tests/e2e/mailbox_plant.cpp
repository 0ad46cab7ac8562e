/*
 * Builds a fixed test mailbox through the mail-database library, and provides the helpers the
 * end-to-end tests use to read replies and compare databases. plant creates the outside folder,
 * then passes fill to e2e::plant_mailbox as a callback. fill stores messages, attachments and
 * their files, sent records with consumed pool lockers, drafts, incoming and outgoing tells, a
 * sent payment and contacts, and records ids and file paths in Planted. items and object_of cut
 * members out of compact JSON text with the json_scan skippers. db_digest opens a SQLite file
 * read-only and hashes the sorted rows of every non-virtual table, so two snapshots match exactly
 * when their contents match.
 */
#include "e2e/mailbox_plant.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "base/crypto.h"
#include "base/json_scan.h"
#include "e2e/mail_pair_fixture.h"
#include "http/params.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_tells.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace mailbox_test {

// Content of the inline attachment notes.txt; the crash test expects attachments/get to return
// these bytes unchanged.
const char kNotes[] = "plain notes";
// An HTML page carrying an inline script, written to disk as kQuarterly's file attachment
// page.html.
const char kPage[] = "<html><script>document.title='ran'</script></html>";

// Only the two bytes after 0xA5 vary, so every n up to 65535 gives a distinct id. For example,
// id(1000) is A5 03 E8 followed by the bytes 3, 4, 5 and so on to the end of the guid.
PelkoGuid id(uint16_t n) {
  PelkoGuid g{};
  g[0] = 0xA5;
  g[1] = static_cast<uint8_t>(n >> 8);
  g[2] = static_cast<uint8_t>(n & 0xFF);
  for (size_t i = 3; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i);
  return g;
}

std::string hex(const PelkoGuid& g) { return guid_to_hex(g.data()); }

// Index i picks fruit i % 7, so bulk_body(8) is "filler text 8 banana", and each fruit word
// appears in 30 of the 210 bulk bodies.
std::string bulk_body(int i) { return "filler text " + std::to_string(i) + " " + kFruit[i % 7]; }

// Each "\xC3\xA9" is one two-byte UTF-8 character, so the body is 301 bytes but only 151
// characters long.
std::string quarterly_body() {
  std::string body = "a";
  for (int i = 0; i < 150; ++i) body += "\xC3\xA9";  // é
  return body;
}

namespace {

// Builds an unsaved message. The sent time is always ten seconds before the received time, and
// folder uses the route numbering: 0 inbox, 1 sent, 2 drafts, 3 trash, 4 starred, 5 archive.
PelkoEmail message(const PelkoGuid& g, const std::string& subject, const std::string& body, int64_t at,
                   uint32_t sender, uint8_t code, int folder) {
  PelkoEmail e;
  e.email_id = g;
  e.subject = subject;
  e.body = body;
  e.received_timestamp = at;
  e.sent_timestamp = at - 10;
  e.sender_sn = sender;
  e.sender_denomination = code;
  e.folder = folder;
  return e;
}

// Writes the content to path first and inserts the row only if the write worked, so a failed write
// leaves no row pointing at a missing file. size_bytes comes from the content, and the new row id
// goes to id_out.
bool file_attachment(const PelkoGuid& email, uint8_t type, const std::string& name, const std::string& ext,
                     const std::string& path, const std::string& content, int64_t* id_out) {
  if (!testsupport::write_file(path, content)) return false;
  PelkoAttachment a;
  a.email_id = email;
  a.file_type = type;
  a.name = name;
  a.extension = ext;
  a.storage_mode = PELKO_STORAGE_FILE;
  a.file_path = path;
  a.size_bytes = content.size();
  return attachment_insert(a, id_out) == RC_OK;
}

// Keeps the content in the row itself. Unlike file_attachment, it writes no file and leaves
// size_bytes unset.
bool inline_attachment(const PelkoGuid& email, uint8_t type, const std::string& name, const std::string& ext,
                       const std::string& content, int64_t* id_out) {
  PelkoAttachment a;
  a.email_id = email;
  a.file_type = type;
  a.name = name;
  a.extension = ext;
  a.storage_mode = PELKO_STORAGE_INLINE;
  a.data = content;
  return attachment_insert(a, id_out) == RC_OK;
}

// Every tell claims a 1000-byte file, and purpose defaults to 255. Only payment tells get a locker
// code, which is sixteen 0x42 bytes.
bool tell(const PelkoGuid& g, int type, uint32_t sender, uint8_t code, int64_t at, int purpose = 255) {
  PelkoTell t;
  t.file_guid = g;
  t.tell_type = type;
  t.sender_sn = sender;
  t.sender_denomination = code;
  t.total_file_size = 1000;
  t.timestamp = at;
  t.purpose = purpose;
  if (type == PELKO_TELL_PAYMENT) t.locker_code = std::string(16, '\x42');
  return tell_insert(t) == RC_OK;
}

bool contact(uint32_t sn, int8_t code, const char* first, const char* last, const char* address) {
  PelkoContact c;
  c.serial_number = sn;
  c.denomination = code;
  c.first_name = first;
  c.last_name = last;
  c.auto_address = address;
  // The class name is the text after the first '@', so "200@byte" gives "byte". Without an '@',
  // find returns npos, npos + 1 wraps to 0, and the whole address is kept.
  c.class_name = address ? std::string(address).substr(std::string(address).find('@') + 1) : "";
  c.created_at = kT;
  c.updated_at = kT;
  return contact_add(c) == RC_OK;
}

// A reserved pool locker stamped with `guid`, then consumed.
bool consumed_locker(const std::string& key, int type, int64_t whole, uint64_t units, const PelkoGuid& guid) {
  // The && chain stops at the first failing step, so a locker that fails to insert is never
  // stamped or consumed.
  return locker_pool_insert(key, type, whole, units, PELKO_POOL_RESERVED) == RC_OK &&
         locker_pool_stamp_guid(key, guid) == RC_OK && locker_pool_consume(key) == RC_OK;
}

// ok threads through every step with &&, and both loops test it. After the first failure nothing
// more is stored, and false is returned.
bool fill(const std::string& root, const std::string& outside_dir, Planted* out) {
  bool ok = true;
  // Inbox: the bulk, then the message with everything.
  for (int i = 0; i < kBulk && ok; ++i) {
    // Received times run kT, kT + 2, ..., kT + 418, and senders cycle through 500..504. The test i
    // % 3 == 2 marks 70 of the 210 messages as read.
    PelkoEmail e = message(bulk(i), "bulk " + std::to_string(i), bulk_body(i), kT + 2 * i, 500 + i % 5, 1, 0);
    e.is_read = i % 3 == 2;
    ok = email_insert(e) == RC_OK;
  }
  // Received at kT + 50, which is the same time as bulk message 25.
  PelkoEmail q = message(kQuarterly, "Quarterly report", quarterly_body(), kT + 50, kAda, 0, 0);
  q.is_read = true;
  q.is_starred = true;
  // INT64_MAX is the largest fee the field can hold.
  q.inbox_fee_units = INT64_MAX;
  // Each party is (serial, denomination, role): two To, one Cc and one Bcc.
  q.parties = {{kBo, 1, PELKO_PARTY_TO}, {kCy, 4, PELKO_PARTY_TO}, {77, 2, PELKO_PARTY_CC}, {78, 255, PELKO_PARTY_BCC}};
  ok = ok && email_insert(q) == RC_OK;
  // The html file goes into a folder named by the message's hex id under Pelko_Attachments; the
  // folder is created before the file is written.
  const std::string folder = root + "/Pelko_Attachments/" + hex(kQuarterly);
  make_dirs(folder);
  out->page_file = folder + "/0B.html";
  // Attachment ids fill out->attachment in file-type order, from type 10 at index 0 to type 14 at
  // index 4.
  ok = ok && inline_attachment(kQuarterly, 10, "notes.txt", "txt", kNotes, &out->attachment[0]) &&
       file_attachment(kQuarterly, 11, "page.html", "html", out->page_file, kPage, &out->attachment[1]);
  // A pending attachment has neither data nor a file path, only a claimed size of 1234 bytes.
  PelkoAttachment pending;
  pending.email_id = kQuarterly;
  pending.file_type = 12;
  pending.name = "later.pdf";
  pending.extension = "pdf";
  pending.storage_mode = PELKO_STORAGE_PENDING;
  pending.size_bytes = 1234;
  // Type 13 keeps its extension in upper case. Type 14's file is written into outside_dir, which
  // plant creates beforehand.
  ok = ok && attachment_insert(pending, &out->attachment[2]) == RC_OK &&
       inline_attachment(kQuarterly, 13, "run.PS1", "PS1", "Write-Host hi", &out->attachment[3]) &&
       file_attachment(kQuarterly, 14, "outside.txt", "txt", outside_dir + "/outside.txt", "not yours",
                       &out->attachment[4]);
  // Archive and trash.
  ok = ok && email_insert(message(kArchived, "Archived note", "kept for later", kT + 60, kBo, 1, 5)) == RC_OK;
  // Folder 5 is archive and folder 3 is trash. kTrashed's one file attachment is the file the
  // crash test expects permanent deletion to remove.
  ok = ok && email_insert(message(kTrashed, "Old invoice", "trash me", kT + 70, kBo, 1, 3)) == RC_OK;
  const std::string trashed_folder = root + "/Pelko_Attachments/" + hex(kTrashed);
  make_dirs(trashed_folder);
  out->trashed_file = trashed_folder + "/0A.txt";
  ok = ok && file_attachment(kTrashed, 10, "old.txt", "txt", out->trashed_file, "old", &out->trashed_attachment);
  // Sent mail with the lockers that paid for it.
  PelkoSentRecord s;
  s.email_id = kSentInvoice;
  s.subject = "Invoice sent";
  s.recipients = "200@byte";
  s.body_preview = "see attached";
  s.time = kT + 10;
  s.parties = {{kBo, 1, PELKO_PARTY_TO}};
  ok = ok && sent_insert(s) == RC_OK;
  // The second record reuses s, so it keeps the first record's recipients, preview and party. It
  // differs only in id, subject and an earlier time.
  s.email_id = kSentLegacy;
  s.subject = "Legacy fees";
  s.time = kT + 5;
  ok = ok && sent_insert(s) == RC_OK;
  // Each sent record gets two consumed lockers, one upload and one inbox fee, stamped with its
  // guid. The invoice's lockers carry their amounts in units with whole 0; the legacy ones do the
  // reverse.
  ok = ok && consumed_locker("UPLD-AAAA-0001", PELKO_POOL_UPLOAD, 0, 100000, kSentInvoice) &&
       consumed_locker("INBX-AAAA-0002", PELKO_POOL_INBOX_FEE, 2, 200000000, kSentInvoice) &&
       consumed_locker("LEGA-CY00-0001", PELKO_POOL_UPLOAD, 100000000000, 0, kSentLegacy) &&
       consumed_locker("LEGA-CY00-0002", PELKO_POOL_INBOX_FEE, 100000000000, 0, kSentLegacy);
  // Drafts; the newest has no subject.
  for (int i = 0; i < kDrafts && ok; ++i) {
    // Draft i is saved at kT + i with sender 0 in folder 2. The last one, draft 19, has an empty
    // subject. draft_save stores it, not email_insert.
    PelkoEmail d = message(draft(i), i == kDrafts - 1 ? "" : "draft " + std::to_string(i),
                           "draft body " + std::to_string(i), kT + i, 0, 2, 2);
    // Overrides the ten-second offset set by message, so a draft's sent and received times are
    // equal.
    d.sent_timestamp = kT + i;
    d.parties = {{kBo, 1, PELKO_PARTY_TO}, {77, 2, PELKO_PARTY_CC}};
    ok = draft_save(d) == RC_OK;
  }
  // Notifications in every state.
  bool gave_up = false;
  // Seven incoming tells: four new-mail tells and three payments with purposes 7, 8 and 9. All
  // start in whatever state tell_insert gives them.
  ok = ok && tell(kTellWaiting, PELKO_TELL_NEW_EMAIL, kAda, 0, kT + 300) &&
       tell(kTellDownloaded, PELKO_TELL_NEW_EMAIL, 501, 1, kT + 301) &&
       tell(kTellFailed, PELKO_TELL_NEW_EMAIL, 502, 1, kT + 302) &&
       tell(kTellTrashed, PELKO_TELL_NEW_EMAIL, 503, 1, kT + 303) &&
       tell(kPaymentPending, PELKO_TELL_PAYMENT, kBo, 1, kT + 310, 7) &&
       tell(kPaymentClaimed, PELKO_TELL_PAYMENT, kBo, 1, kT + 311, 8) &&
       tell(kPaymentRefunded, PELKO_TELL_PAYMENT, kBo, 1, kT + 312, 9);
  bool changed = false;
  // Moves three mail tells out of their initial state. The failed attempt must report gave_up, or
  // ok turns false. The claim records 12300000000 units, and changed is not checked.
  ok = ok && tell_mark_downloaded(kTellDownloaded) == RC_OK &&
       tell_record_failed_attempt(kTellFailed, 1, 86400, kT + 400, &gave_up) == RC_OK && gave_up &&
       tell_trash_by_guid(kTellTrashed) == RC_OK &&
       tell_set_payment(kPaymentClaimed, PELKO_PAYMENT_CLAIMED, 12300000000, &changed) == RC_OK &&
       tell_set_payment_status(kPaymentRefunded, PELKO_PAYMENT_REFUNDED) == RC_OK;
  // Outgoing tells: one pending, one failed, one sent.
  ok = ok && pending_tell_insert(id(50), kBo, 1, "ctx", "", &out->tell_pending) == RC_OK &&
       pending_tell_insert(id(51), kCy, 4, "ctx", "", &out->tell_failed) == RC_OK &&
       pending_tell_insert(id(52), kAda, 0, "ctx", "", &out->tell_sent) == RC_OK &&
       pending_tell_update_status(out->tell_failed, "failed", "beacon refused") == RC_OK &&
       pending_tell_update_status(out->tell_sent, "sent", "") == RC_OK;
  // A queued outgoing payment of 50000000000 units to kBo with purpose 3.
  PelkoSentPayment p;
  p.payment_guid = kSentPayment;
  p.recipient_sn = kBo;
  p.recipient_denomination = 1;
  p.amount_units = 50000000000;
  p.purpose = 3;
  p.locker_key = "SECRETKEY-ABCD";
  p.tell_status = PELKO_SENT_TELL_QUEUED;
  p.timestamp = kT + 400;
  ok = ok && sent_payment_insert(p) == RC_OK;
  // Contacts: never written to, written three days ago, and a last send in the future.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Only kBo is marked favourite. kAda gets no send record; kBo gets one 3 days and 100 seconds
  // ago; kCy gets one 5 days ahead.
  ok = ok && contact(kAda, 0, "Ada", "Lind", "51.254@bit") && contact(kBo, 1, "Bo", "Berg", "200@byte") &&
       contact(kCy, 4, "Cy", "Cole", "1.0.0@giga") && contact_set_favorite(kBo, true) == RC_OK &&
       contact_record_send(kBo, 1, "200@byte", now - 3 * 86400 - 100) == RC_OK &&
       contact_record_send(kCy, 4, "1.0.0@giga", now + 5 * 86400) == RC_OK;
  return ok;
}

}  // namespace

// The outside folder must exist before fill writes attachment 14 into it. fill runs as the
// callback of e2e::plant_mailbox, and plant returns its result.
bool plant(const std::string& data_root, const std::string& outside_dir, Planted* out) {
  make_dirs(outside_dir);
  return e2e::plant_mailbox(data_root, [&] { return fill(data_root, outside_dir, out); });
}

// Looks only at the first `"name":[` in the text. The start index skips the two quotes, the colon
// and the bracket, so for "to" it is at + 6. Elements must be objects, arrays or strings with no
// surrounding spaces. A number, a literal or a space stops the scan, and the elements found so far
// are returned. The skippers return the index just past an element.
std::vector<std::string> items(const std::string& json, const std::string& name) {
  std::vector<std::string> out;
  const size_t at = json.find("\"" + name + "\":[");
  if (at == std::string::npos) return out;
  size_t i = at + name.size() + 4;
  while (i < json.size() && json[i] != ']') {
    size_t end = std::string::npos;
    if (json[i] == '{' || json[i] == '[') end = json_skip_container(json, i);
    if (json[i] == '"') end = json_skip_string(json, i);
    if (end == std::string::npos) break;
    out.push_back(json.substr(i, end - i));
    i = end;
    if (i < json.size() && json[i] == ',') ++i;
  }
  return out;
}

// Returns the object with its braces: open is the '{' after `"name":`. An unbalanced object gives
// "", the same as a missing one.
std::string object_of(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":{");
  if (at == std::string::npos) return "";
  const size_t open = at + name.size() + 3;
  const size_t end = json_skip_container(json, open);
  return end == std::string::npos ? "" : json.substr(open, end - open);
}

// An open failure returns "", which the tests assert against. The busy timeout waits up to 5000 ms
// for locks held by the running service.
std::string db_digest(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "";
  }
  sqlite3_busy_timeout(db, 5000);
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  // Virtual tables are excluded by their CREATE statement. Names are sorted so that tables are
  // hashed in a fixed order.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                         "ORDER BY name", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  std::string all;
  for (const std::string& t : tables) {
    std::vector<std::string> rows;
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + t + "\"").c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      // Each value becomes type:length:bytes|, so integer 5 gives "1:1:5|" and text "5" gives
      // "3:1:5|"; the type code keeps them apart. sqlite3_column_blob on a number returns its text
      // form, and NULL gives "5:0:|".
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        row += std::to_string(sqlite3_column_type(st, c)) + ":";
        const void* b = sqlite3_column_blob(st, c);
        row += std::to_string(sqlite3_column_bytes(st, c)) + ":";
        if (b) row.append(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(st, c)));
        row += '|';
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // Sorting makes the digest ignore row order, so only the contents count.
    std::sort(rows.begin(), rows.end());
    all += t + "\n";
    for (const std::string& r : rows) all += r + "\n";
  }
  sqlite3_close(db);
  std::string digest;
  // The digest is the hex SHA-256 of the whole text, including table names.
  sha256_hex(all.data(), all.size(), &digest);
  return digest;
}

}  // namespace mailbox_test
