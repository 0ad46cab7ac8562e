// The mailbox the mailbox end-to-end tests find when the service starts: planted with the
// mail-database library into a data root before the service opens it. Messages with parties and
// attachments in every folder, notifications in every state, queued tells, consumed pool lockers
// (two of them legacy rows of a huge whole-Zorbit amount), a sent payment and contacts. The
// numbers below are what the routes must report for it. Also the small JSON readers and the
// database digest the tests share. Test-only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mail/pelko_db.h"

namespace mailbox_test {

constexpr int64_t kT = 1700000000;  // base of every planted time

// Message identifiers: 0xA5, the number in two bytes, then 3..15.
PelkoGuid id(uint16_t n);
std::string hex(const PelkoGuid& g);

// What is planted.
inline const PelkoGuid kQuarterly = id(1);  // inbox, parties, five attachments, read, starred, top fee
inline const PelkoGuid kArchived = id(2);   // archive, unread
inline const PelkoGuid kTrashed = id(3);    // trash, unread, one attachment file
inline const PelkoGuid kSentInvoice = id(10);
inline const PelkoGuid kSentLegacy = id(11);
inline PelkoGuid bulk(int i) { return id(static_cast<uint16_t>(1000 + i)); }  // 0..209, inbox
inline PelkoGuid draft(int i) { return id(static_cast<uint16_t>(100 + i)); }  // 0..19; 19 is newest, no subject
inline const PelkoGuid kTellWaiting = id(20);                                  // mail, not downloaded
inline const PelkoGuid kTellDownloaded = id(21);
inline const PelkoGuid kTellFailed = id(22);
inline const PelkoGuid kTellTrashed = id(23);
inline const PelkoGuid kPaymentPending = id(30);
inline const PelkoGuid kPaymentClaimed = id(31);
inline const PelkoGuid kPaymentRefunded = id(32);
inline const PelkoGuid kSentPayment = id(40);
constexpr int kBulk = 210;
constexpr int kDrafts = 20;
const char* const kFruit[] = {"apple", "banana", "cherry", "durian", "elder", "fig", "grape"};
// Bulk message i: subject "bulk <i>", body "filler text <i> <fruit i%7>", received kT + 2i,
// sender 500 + i%5 (code 1), read when i%3 == 2.
std::string bulk_body(int i);
// The body of kQuarterly: "a" and 150 two-byte characters (301 bytes).
std::string quarterly_body();
// Attachments of kQuarterly by file type: 10 inline notes.txt, 11 page.html in Pelko_Attachments,
// 12 pending later.pdf, 13 inline run.PS1, 14 a file outside the data root; kTrashed has 10, a file.
extern const char kNotes[];
extern const char kPage[];
constexpr uint32_t kAda = 13310;  // contact "Ada Lind", 51.254@bit, never written to
constexpr uint32_t kBo = 200;     // contact "Bo Berg", 200@byte, favourite, written 3 days ago
constexpr uint32_t kCy = 65536;   // contact "Cy Cole", 1.0.0@giga, last send in the future

struct Planted {
  int64_t attachment[5] = {};  // ids of kQuarterly's attachments (file types 10..14)
  int64_t trashed_attachment = 0;
  std::string page_file;     // kQuarterly's html file
  std::string trashed_file;  // kTrashed's file
  int64_t tell_pending = 0, tell_failed = 0, tell_sent = 0;  // outgoing tells
};

// Plants the mailbox into `data_root` (the database closed again afterwards). `outside_dir` is a
// folder outside the data root for attachment 14. False when anything could not be stored.
bool plant(const std::string& data_root, const std::string& outside_dir, Planted* out);

// The JSON texts of the elements of the first array member `name` (objects and strings as
// written, strings with their quotes), in order.
std::vector<std::string> items(const std::string& json, const std::string& name);
// The JSON text of the first object member `name`, "" when absent.
std::string object_of(const std::string& json, const std::string& name);

// A digest of every table of a SQLite file (rows compared as sets, values with their types).
std::string db_digest(const std::string& path);

}  // namespace mailbox_test
