// The mailbox of the mail database: received, sent and draft messages with their parties, the
// full-text index over subject and body, the historical sent list, and permanent deletion with the
// message's attachment files. Used by the receive path, the senders and the mailbox endpoints.
// Every function may be called from any thread (the database lock); all return RC_INVALID_PARAM
// when the database is closed or an argument is missing, RC_ERROR when SQLite fails, and
// RC_NOT_FOUND when the message to change does not exist.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_db.h"

enum PelkoFolder : int {
  PELKO_FOLDER_INBOX = 0,
  PELKO_FOLDER_SENT = 1,
  PELKO_FOLDER_DRAFTS = 2,
  PELKO_FOLDER_TRASH = 3,
  PELKO_FOLDER_STARRED = 4,
  PELKO_FOLDER_ARCHIVE = 5,
};

enum PelkoPartyType : uint8_t { PELKO_PARTY_TO = 0, PELKO_PARTY_CC = 1, PELKO_PARTY_BCC = 2 };

struct PelkoParty {
  uint32_t serial_number = 0;
  uint8_t denomination = 255;  // 0..4, or 255 when unknown (stored as -1)
  uint8_t user_type = PELKO_PARTY_TO;
};

constexpr size_t kPelkoMaxParties = 50;  // parties read back per message

struct PelkoEmail {
  PelkoGuid email_id{};
  std::string subject;  // at most 255 characters
  std::string body;     // any length
  int64_t received_timestamp = 0;
  int64_t sent_timestamp = 0;
  bool is_read = false;
  bool is_starred = false;
  bool is_trashed = false;
  int folder = PELKO_FOLDER_INBOX;
  std::vector<PelkoParty> parties;
  uint32_t sender_sn = 0;
  uint8_t sender_denomination = 2;
  uint64_t inbox_fee_units = 0;
  int attachment_count = 0;
};

// What a store did with a message identifier.
enum PelkoStoreOutcome {
  PELKO_STORE_NEW = 0,       // a new row
  PELKO_STORE_UPDATED = 1,   // the row of the same kind and sender was refreshed
  PELKO_STORE_CONFLICT = 2,  // the identifier belongs to another sender or kind; nothing written
};

// Stores a message. An existing row of the identifier is refreshed (subject, body, sent time,
// sender, fee; its flags, folder and received time stay) only when it is of the same kind
// (received, sent or draft) and, unless a draft, of the same sender; otherwise nothing is written
// and RC_NO_CHANGE returned with PELKO_STORE_CONFLICT. The parties are written with the message.
ResultCode email_insert(const PelkoEmail& e, PelkoStoreOutcome* outcome = nullptr);
// email_insert as a draft: folder 2, read.
ResultCode draft_save(const PelkoEmail& e, PelkoStoreOutcome* outcome = nullptr);
// What a draft update changes; a member left empty keeps what the draft has.
struct PelkoDraftChange {
  std::optional<std::string> subject;          // at most 255 bytes kept
  std::optional<std::string> body;
  std::optional<std::vector<PelkoParty>> to;  // replaces the To recipients only
  std::optional<std::vector<PelkoParty>> cc;  // replaces the Cc recipients only
};
// Applies `change` to the draft `id` and stamps its sent time (the draft's last edit), all in one
// transaction: on any failure the draft is as it was. New recipients that would take the draft
// past 50 parties are left out (To before Cc). RC_NOT_FOUND unless `id` is a draft.
ResultCode draft_update(const PelkoGuid& id, const PelkoDraftChange& change);

ResultCode email_get(const PelkoGuid& id, PelkoEmail* out);
ResultCode email_mark_read(const PelkoGuid& id, bool read);
ResultCode email_mark_star(const PelkoGuid& id, bool starred);
// Moves to `folder` (0..5); the trashed flag follows whether the target is the trash.
ResultCode email_move(const PelkoGuid& id, int folder);
ResultCode email_trash(const PelkoGuid& id);

enum PelkoSort { PELKO_SORT_NEWEST = 0, PELKO_SORT_UNREAD_FIRST = 1, PELKO_SORT_FEE = 2, PELKO_SORT_STARRED = 3 };
// The messages of `folder` (trashed ones for the trash, untrashed ones elsewhere) in `sort` order,
// skipping `offset`, at most `limit` (0 or less: all). `total` receives the folder's count and
// `unread` (optional) how many of them are unread.
ResultCode email_list_sorted(int folder, int limit, int offset, int sort, std::vector<PelkoEmail>* out,
                             int64_t* total, int64_t* unread = nullptr);
// Untrashed drafts, newest edit first; `limit` 0 or less means 50. `count` receives the number of drafts.
ResultCode drafts_list(int limit, int offset, std::vector<PelkoEmail>* out, int64_t* count);
// Why a search gave no results: set when the full-text parser refused the query text (a lone
// quote, a trailing AND, an unknown column), with the parser's own words.
struct PelkoSearchRefusal {
  bool refused = false;
  std::string message;
};
// Full-text search (FTS5 query syntax) by rank; `limit` 0 or less means 50. A query the parser
// refuses returns RC_INVALID_PARAM with `refusal` filled; any other failure is RC_ERROR (or
// RC_INVALID_PARAM with `refusal` untouched for a closed database or an empty query).
ResultCode email_search(const std::string& query, int limit, std::vector<PelkoEmail>* out,
                        PelkoSearchRefusal* refusal = nullptr);
// Deletes a trashed message with its parties, servers, attachments and attachment files. Files are
// removed only inside Pelko_Attachments or Pelko_Sent of the data root; any other stored path is
// logged and left. RC_INVALID_PARAM when the message is not in the trash.
ResultCode email_delete_permanent(const PelkoGuid& id);

// The count email_list_sorted reports as total, and (optional) how many of those are unread.
ResultCode email_count_folder(int folder, int64_t* out, int64_t* unread = nullptr);
// Unread, untrashed messages.
ResultCode email_count_unread(int64_t* out);
struct PelkoFolderCounts {
  int64_t total[6] = {};
  int64_t unread[6] = {};
};
// Per folder, untrashed rows (the trash: trashed rows plus trashed notifications); notifications
// not yet downloaded count in the inbox's total and unread.
ResultCode email_folder_counts(PelkoFolderCounts* out);

struct PelkoSentRecord {
  PelkoGuid email_id{};
  std::string subject;
  std::string recipients;  // display text, at most 12849 characters kept
  std::string body_preview;
  std::string body;  // empty: the preview is the body
  int64_t time = 0;
  uint32_t sender_sn = 0;
  int sender_denomination = 2;
  std::vector<PelkoParty> parties;
};
struct PelkoSentRow {
  int64_t id = 0;
  PelkoGuid file_guid{};
  std::string subject;
  std::string recipients;
  std::string body_preview;
  int64_t timestamp = 0;
};
// Records a sent message in the sent list and the sent folder (neither replaces an existing row).
ResultCode sent_insert(const PelkoSentRecord& s);
// The sent list, newest first; `limit` 0 or less means 50, at most 200.
ResultCode sent_list(int limit, int offset, std::vector<PelkoSentRow>* out);
// Rows of the sent list.
ResultCode sent_count(int64_t* out);
// The rowid of message `id` in `folder`; RC_NOT_FOUND when absent.
ResultCode email_rowid(const PelkoGuid& id, int folder, int64_t* rowid);
