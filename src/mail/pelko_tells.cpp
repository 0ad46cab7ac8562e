/*
 * Stores and reads the mail notification tables in SQLite: received notifications with their
 * download-claim lease and payment state, the queue of outgoing notifications, and sent payments.
 * Each public function takes the database guard, prepares a Stmt on the shared handle, binds
 * numbered parameters and steps it. Reads of received notifications share one column list, decoded
 * by read_tell through query_tells. A download runs as a claim cycle: tell_get_pending lists
 * candidates, tell_try_claim takes a lease under a 16-byte token, tell_renew_claim extends it, and
 * tell_finish_claim or tell_record_failed_attempt ends it. tell_insert writes or refreshes a row
 * inside a transaction, and a stored row stays with the sender who first stored it.
 */
#include "mail/pelko_tells.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>

#include "mail/pelko_db_internal.h"
#include "runtime/log.h"

using pelkodb::Stmt;
using pelkodb::change_one;

namespace {

// Shared by every received-notification SELECT; the order is the index order read_tell reads, so
// adding or moving a column means changing read_tell and kTellColumnCount with it. The t. prefix
// lets notifications_list join pelko_contacts without ambiguity.
constexpr const char* kTellColumns =
    "t.id, t.file_guid, t.locker_code, t.sender_sn, t.sender_denomination, t.tell_type, t.server_list_json, "
    "t.total_file_size, t.manifest_version, t.manifest_file_count, t.manifest_entry_size, t.manifest_len, "
    "t.manifest_flags, t.manifest_blob, t.downloaded, t.is_trashed, t.read_status, t.payment_status, t.purpose, "
    "t.payment_amount_units, t.download_attempts, t.download_failed, t.first_attempt_at, t.download_state, "
    "t.download_claim_token, t.download_claimed_at, t.download_claim_expires_at, t.timestamp";
// The number of entries in kTellColumns (indices 0..27); query_tells reads the joined contact
// names at this index and the next, so it must match the list.
constexpr int kTellColumnCount = 28;

// The stripe slots as stored (the form stripes_json writes); anything else ends the list there.
std::vector<PelkoStripe> stripes_from_json(const std::string& json) {
  std::vector<PelkoStripe> out;
  size_t at = 0;
  // Searches for each stripe marker instead of parsing JSON, and sscanf needs the exact spacing
  // stripes_json writes, so an item in another form ends the list and keeps what was read before
  // it. Example: [{"stripe":0,"type":1,"server":3}] yields one stripe {0,1,3}; at most
  // kPelkoMaxStripes (25) are taken.
  while (out.size() < kPelkoMaxStripes && (at = json.find("{\"stripe\":", at)) != std::string::npos) {
    PelkoStripe s;
    // Anything short of all three numbers stops the scan rather than skipping ahead to the next
    // marker.
    if (std::sscanf(json.c_str() + at, "{\"stripe\":%d,\"type\":%d,\"server\":%d}", &s.stripe, &s.type, &s.server) != 3)
      break;
    out.push_back(s);
    // Moves one character past the current marker so the next find returns the following item
    // instead of this one again.
    ++at;
  }
  return out;
}

// Decodes the current row of a statement that selects kTellColumns in order. Resetting *t first
// leaves the fields not read here, such as the sender names, at their defaults.
void read_tell(const Stmt& st, PelkoTell* t) {
  *t = PelkoTell{};
  t->id = st.col_int(0);
  st.col_guid(1, &t->file_guid);
  t->locker_code = st.col_blob(2);
  t->sender_sn = static_cast<uint32_t>(st.col_int(3));
  t->sender_denomination = static_cast<uint8_t>(st.col_int(4));
  t->tell_type = static_cast<int>(st.col_int(5));
  t->server_list_json = st.col_text(6);
  // The stripes are rebuilt from the stored text, and server_list_json keeps that raw text
  // alongside them.
  t->stripes = stripes_from_json(t->server_list_json);
  // Clamps negative stored sizes to 0 before the unsigned cast, so -5 reads as 0 instead of
  // wrapping to a huge value.
  t->total_file_size = static_cast<uint64_t>(std::max<int64_t>(0, st.col_int(7)));
  t->manifest_version = static_cast<int>(st.col_int(8));
  if (t->manifest_version == 2) t->manifest_version = 1;  // older writers' number for the same layout
  t->manifest_file_count = static_cast<int>(st.col_int(9));
  t->manifest_entry_size = static_cast<int>(st.col_int(10));
  t->manifest_len = static_cast<int>(st.col_int(11));
  t->manifest_flags = static_cast<int>(st.col_int(12));
  t->manifest_blob = st.col_blob(13);
  t->downloaded = st.col_int(14) != 0;
  t->is_trashed = st.col_int(15) != 0;
  t->read_status = static_cast<int>(st.col_int(16));
  t->payment_status = static_cast<int>(st.col_int(17));
  t->purpose = static_cast<int>(st.col_int(18));
  t->payment_amount_units = st.col_int(19);
  t->download_attempts = static_cast<int>(st.col_int(20));
  t->download_failed = st.col_int(21) != 0;
  t->first_attempt_at = st.col_int(22);
  t->download_state = static_cast<int>(st.col_int(23));
  t->download_claim_token = st.col_blob(24);
  t->download_claimed_at = st.col_int(25);
  t->download_claim_expires_at = st.col_int(26);
  t->timestamp = st.col_int(27);
}

// Prepares `sql`, lets `bind` set its parameters, and appends one decoded row per result; `op`
// labels the statement. Returns RC_ERROR when preparing fails or when stepping ends with anything
// other than SQLITE_DONE, and rows read before such a failure remain in *out.
ResultCode query_tells(const std::string& sql, const char* op, const std::function<void(Stmt&)>& bind,
                       std::vector<PelkoTell>* out, bool with_names = false) {
  out->clear();
  Stmt st(pelkodb::handle(), sql.c_str(), op);
  if (!st.ok()) return RC_ERROR;
  bind(st);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoTell t;
    read_tell(st, &t);
    if (with_names) {
      // With with_names the query must select the contact's first and last name directly after the
      // tell columns, at indices 28 and 29.
      t.sender_first_name = st.col_text(kTellColumnCount, 63);
      t.sender_last_name = st.col_text(kTellColumnCount + 1, 63);
    }
    out->push_back(std::move(t));
  }
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

// Writes the form that stripes_from_json reads back: comma-separated objects in brackets, at most
// 25 of them. An empty vector gives "[]".
std::string stripes_json(const std::vector<PelkoStripe>& stripes) {
  std::string json = "[";
  // One item is at most 30 fixed characters plus three ints of up to 11 characters each, which
  // fits in 96 bytes with the terminator.
  char item[96];
  for (size_t i = 0; i < stripes.size() && i < kPelkoMaxStripes; i++) {
    std::snprintf(item, sizeof item, "%s{\"stripe\":%d,\"type\":%d,\"server\":%d}", i ? "," : "", stripes[i].stripe,
                  stripes[i].type, stripes[i].server);
    json += item;
  }
  return json + "]";
}

// Only the length is checked, so any 16 bytes pass. Try, renew and finish all use the same rule.
bool valid_token(const std::string& token) { return token.size() == 16; }

}  // namespace

namespace {
// The text of `value` in `names`, "unknown" outside it.
template <size_t N>
const char* name_in(const char* const (&names)[N], int value) {
  // Both bounds are checked, so negative values and values of N or more give "unknown"; with four
  // names, 3 gives names[3] and 4 gives "unknown".
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "unknown";
}
}  // namespace

const char* pelko_tell_type_name(int tell_type) {
  // Index order must match PelkoTellType, 0..3.
  static const char* const kNames[] = {"new_email", "read_receipt", "deleted", "payment"};
  return name_in(kNames, tell_type);
}

const char* pelko_payment_status_name(int status) {
  // Index order must match PelkoPaymentStatus, 0..2.
  static const char* const kNames[] = {"pending", "claimed", "refunded"};
  return name_in(kNames, status);
}

const char* pelko_sent_tell_status_name(int status) {
  // Index order must match PelkoSentTellStatus, 0..2.
  static const char* const kNames[] = {"accepted", "queued", "failed"};
  return name_in(kNames, status);
}

bool pelko_manifest_well_formed(const PelkoTell& t) {
  if (t.manifest_version != 1) return false;
  if (t.manifest_file_count < 1 || t.manifest_file_count > 246) return false;
  if (t.manifest_entry_size != 16 && t.manifest_entry_size != 72) return false;
  // Computed in 64 bits. The largest product that passes the earlier checks is 246 files × 72
  // bytes = 17712, and with 16-byte entries it is 3936.
  int64_t len = static_cast<int64_t>(t.manifest_file_count) * t.manifest_entry_size;
  // The declared length, the computed product and the actual blob size must all agree; for
  // example, 3 files of 16 bytes need manifest_len 48 and a 48-byte blob.
  return t.manifest_len == len && len <= 17712 && t.manifest_blob.size() == static_cast<size_t>(len);
}

ResultCode tell_insert(const PelkoTell& t, PelkoStoreOutcome* outcome) {
  // The locker code must be empty, which is stored as NULL, or exactly 16 bytes. The check runs
  // before the guard, so bad input touches nothing.
  if (!t.locker_code.empty() && t.locker_code.size() != 16) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  sqlite3* db = pelkodb::handle();
  // A manifest that fails the check does not reject the notification; the row gets zero manifest
  // fields and a NULL blob, and a refresh of it takes the non-manifest UPDATE.
  bool manifest = pelko_manifest_well_formed(t);
  std::string json = stripes_json(t.stripes);
  // The insert, the sender probe and the refresh all run in this transaction, and only the paths
  // that reach tx.commit() commit it.
  pelkodb::Tx tx(db, "tell_insert");
  if (!tx.ok()) return pelkodb::code_of(tx.begin_rc());
  // Binds the same numbered parameters ?1..?16 for the INSERT and both UPDATEs, so each statement
  // picks values by number and may leave some unused; the non-manifest UPDATE uses none of
  // ?8..?13.
  auto bind_common = [&](Stmt& st) {
    st.bind_guid(1, t.file_guid);
    if (t.locker_code.empty()) {
      st.bind_null(2);
    } else {
      st.bind_blob(2, t.locker_code.data(), t.locker_code.size());
    }
    st.bind_int(3, t.sender_sn);
    st.bind_int(4, t.sender_denomination);
    st.bind_int(5, t.tell_type);
    st.bind_text(6, json);
    // A size above INT64_MAX is bound as INT64_MAX, so the unsigned value never turns negative as
    // a signed SQLite integer.
    st.bind_int(7, static_cast<int64_t>(std::min<uint64_t>(t.total_file_size, INT64_MAX)));
    st.bind_int(8, manifest ? t.manifest_version : 0);
    st.bind_int(9, manifest ? t.manifest_file_count : 0);
    st.bind_int(10, manifest ? t.manifest_entry_size : 0);
    st.bind_int(11, manifest ? t.manifest_len : 0);
    st.bind_int(12, manifest ? t.manifest_flags : 0);
    if (manifest) {
      st.bind_blob(13, t.manifest_blob.data(), t.manifest_blob.size());
    } else {
      st.bind_null(13);
    }
    st.bind_int(14, t.purpose);
    st.bind_int(15, t.payment_amount_units);
    st.bind_int(16, t.timestamp);
  };
  int changes = 0;
  // OR IGNORE turns a constraint conflict with a stored row into zero changes instead of an error,
  // which sends control to the refresh path below.
  ResultCode rc = pelkodb::run(
      "INSERT OR IGNORE INTO pelko_received_tells (file_guid, locker_code, sender_sn, sender_denomination, tell_type, "
      "server_list_json, total_file_size, manifest_version, manifest_file_count, manifest_entry_size, manifest_len, "
      "manifest_flags, manifest_blob, purpose, payment_amount_units, timestamp, downloaded) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 0)",
      "tell_insert", bind_common, &changes);
  if (rc != RC_OK) return rc;
  // A new row was written: commit and report PELKO_STORE_NEW.
  if (changes > 0) {
    rc = tx.commit();
    if (rc == RC_OK && outcome) *outcome = PELKO_STORE_NEW;
    return rc;
  }
  // Only the sender of the stored notification may refresh it.
  {
    // Looks up the stored row of this file; if none is found the call returns RC_ERROR.
    Stmt probe(db, "SELECT sender_sn FROM pelko_received_tells WHERE file_guid = ?", "tell_insert");
    if (!probe.ok()) return RC_ERROR;
    probe.bind_guid(1, t.file_guid);
    if (probe.step() != SQLITE_ROW) return RC_ERROR;
    // A NULL stored sender, or a serial number other than the caller's, counts as another sender.
    // Nothing is written, the transaction is not committed, and the result is RC_NO_CHANGE with
    // PELKO_STORE_CONFLICT.
    if (probe.col_null(0) || static_cast<uint32_t>(probe.col_int(0)) != t.sender_sn) {
      log_warn(CAT_GEN, "tell_insert: notification of another sender (%lld, now %u) left alone",
               static_cast<long long>(probe.col_int(0)), t.sender_sn);
      if (outcome) *outcome = PELKO_STORE_CONFLICT;
      return RC_NO_CHANGE;
    }
  }
  // Reopen rule: a row that is not claimed (state ≠ 1) and not failed, and whose stored manifest
  // is missing or has at most one file, gets downloaded = 0 and state 0 when the new manifest has
  // more than one file (?9). Example: stored count 1, refresh with 3 files, state 2 → back to 0 so
  // it is fetched again. The size changes only when the new one is positive, and the timestamp
  // only moves forward (stored 100, incoming 90 keeps 100).
  if (manifest) {
    rc = pelkodb::run(
        "UPDATE pelko_received_tells SET "
        "downloaded = CASE WHEN download_state <> 1 AND download_failed = 0 AND ?9 > 1 AND "
        "(manifest_blob IS NULL OR manifest_file_count <= 1) THEN 0 ELSE downloaded END, "
        "download_state = CASE WHEN download_state <> 1 AND download_failed = 0 AND ?9 > 1 AND "
        "(manifest_blob IS NULL OR manifest_file_count <= 1) THEN 0 ELSE download_state END, "
        "locker_code = ?2, sender_denomination = ?4, tell_type = ?5, server_list_json = ?6, "
        "total_file_size = CASE WHEN ?7 > 0 THEN ?7 ELSE total_file_size END, manifest_version = ?8, "
        "manifest_file_count = ?9, manifest_entry_size = ?10, manifest_len = ?11, manifest_flags = ?12, "
        "manifest_blob = ?13, purpose = ?14, payment_amount_units = ?15, "
        "timestamp = CASE WHEN timestamp IS NULL OR ?16 > timestamp THEN ?16 ELSE timestamp END "
        "WHERE file_guid = ?1 AND sender_sn = ?3",
        "tell_insert", bind_common);
  } else {
    // Keeps the stored manifest columns and touches only rows not yet downloaded. When a
    // downloaded row matches nothing, the call still commits and reports PELKO_STORE_UPDATED.
    rc = pelkodb::run(
        "UPDATE pelko_received_tells SET locker_code = ?2, sender_denomination = ?4, tell_type = ?5, "
        "server_list_json = ?6, total_file_size = CASE WHEN ?7 > 0 THEN ?7 ELSE total_file_size END, "
        "purpose = ?14, payment_amount_units = ?15, "
        "timestamp = CASE WHEN timestamp IS NULL OR ?16 > timestamp THEN ?16 ELSE timestamp END "
        "WHERE file_guid = ?1 AND sender_sn = ?3 AND downloaded = 0",
        "tell_insert", bind_common);
  }
  if (rc != RC_OK) return rc;
  rc = tx.commit();
  if (rc == RC_OK && outcome) *outcome = PELKO_STORE_UPDATED;
  return rc;
}

// Reuses query_tells. An empty result gives RC_NOT_FOUND; otherwise the first row returned is
// copied out.
ResultCode tell_get_by_guid(const PelkoGuid& guid, PelkoTell* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  std::vector<PelkoTell> rows;
  ResultCode rc = query_tells(std::string("SELECT ") + kTellColumns + " FROM pelko_received_tells t WHERE t.file_guid = ?",
                              "tell_get_by_guid", [&](Stmt& st) { st.bind_guid(1, guid); }, &rows);
  if (rc != RC_OK) return rc;
  if (rows.empty()) return RC_NOT_FOUND;
  *out = std::move(rows[0]);
  return RC_OK;
}

// Same predicate as the claim UPDATE in tell_try_claim, so each listed row can be claimed unless
// another caller wins it first. The bound is inclusive: a claim expiring at 1000 is listed again
// for now = 1000.
ResultCode tell_get_pending(int64_t now, std::vector<PelkoTell>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return query_tells(std::string("SELECT ") + kTellColumns +
                         " FROM pelko_received_tells t WHERE t.downloaded = 0 AND t.download_failed = 0 AND "
                         "(t.download_state = 0 OR (t.download_state = 1 AND t.download_claim_expires_at <= ?)) "
                         "ORDER BY t.timestamp ASC",
                     "tell_get_pending", [&](Stmt& st) { st.bind_int(1, now); }, out);
}

ResultCode tell_try_claim(const PelkoGuid& guid, const std::string& token, int64_t now, int64_t lease,
                          PelkoClaimOutcome* outcome) {
  // Refuses a zero or negative lease and any now + lease that would overflow; for example, now =
  // INT64_MAX - 10 with lease 20 is rejected.
  if (!outcome || !valid_token(token) || lease <= 0 || now > INT64_MAX - lease) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  sqlite3* db = pelkodb::handle();
  {
    // One statement both tests whether the row can be claimed and takes it, so two callers cannot
    // both win. An expired lease is taken over with the new token. RETURNING yields a row only
    // when the row was changed.
    Stmt st(db,
            "UPDATE pelko_received_tells SET download_state = 1, download_claim_token = ?1, download_claimed_at = ?2, "
            "download_claim_expires_at = ?3 WHERE file_guid = ?4 AND downloaded = 0 AND download_failed = 0 AND "
            "(download_state = 0 OR (download_state = 1 AND download_claim_expires_at <= ?2)) RETURNING 1",
            "tell_try_claim");
    if (!st.ok()) return pelkodb::code_of(st.prepare_rc(), true);
    st.bind_blob(1, token.data(), token.size());
    st.bind_int(2, now);
    st.bind_int(3, now + lease);
    st.bind_guid(4, guid);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      // Finish the statement so the change is applied before the lock is released.
      while ((rc = st.step()) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return pelkodb::code_of(rc, true);
      *outcome = PELKO_CLAIM_WON;
      return RC_OK;
    }
    if (rc != SQLITE_DONE) return pelkodb::code_of(rc, true);
  }
  // When the UPDATE changed nothing, the row is read again to report why; a missing notification
  // is returned from step_one here.
  Stmt st(db, "SELECT downloaded, download_failed, download_state FROM pelko_received_tells WHERE file_guid = ?",
          "tell_try_claim");
  if (!st.ok()) return pelkodb::code_of(st.prepare_rc(), true);
  st.bind_guid(1, guid);
  if (ResultCode found = pelkodb::step_one(st, true); found != RC_OK) return found;
  // Downloaded is checked before failed, so a row flagged as both reports PELKO_CLAIM_DOWNLOADED.
  // Any remaining case means a live claim under another token holds the row.
  if (st.col_int(0) != 0 || st.col_int(2) == PELKO_DL_DONE) {
    *outcome = PELKO_CLAIM_DOWNLOADED;
  } else if (st.col_int(1) != 0 || st.col_int(2) == PELKO_DL_FAILED) {
    *outcome = PELKO_CLAIM_FAILED;
  } else {
    *outcome = PELKO_CLAIM_HELD;
  }
  return RC_OK;
}

ResultCode tell_renew_claim(const PelkoGuid& guid, const std::string& token, int64_t now, int64_t lease) {
  if (!valid_token(token) || lease <= 0 || now > INT64_MAX - lease) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  // Only a claimed, undownloaded row carrying this token matches. The new expiry is now + lease,
  // not added to the old one, so it can move earlier. An expired lease that nobody else has
  // claimed still matches and is renewed.
  Stmt st(pelkodb::handle(),
          "UPDATE pelko_received_tells SET download_claim_expires_at = ? WHERE file_guid = ? AND downloaded = 0 AND "
          "download_state = 1 AND download_claim_token = ? RETURNING 1",
          "tell_renew_claim");
  if (!st.ok()) return pelkodb::code_of(st.prepare_rc(), true);
  st.bind_int(1, now + lease);
  st.bind_guid(2, guid);
  st.bind_blob(3, token.data(), token.size());
  int rc = st.step();
  // The RETURNING row marks a match; the loop below drains the statement so it runs to completion.
  bool renewed = rc == SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = st.step();
  if (rc != SQLITE_DONE) return pelkodb::code_of(rc, true);
  return renewed ? RC_OK : RC_NOT_FOUND;
}

ResultCode tell_finish_claim(const PelkoGuid& guid, const std::string& token, bool success) {
  if (!valid_token(token)) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  // Both variants need state 1 and the caller's token, and both clear the token and times. Success
  // sets downloaded and state 2. Failure goes back to idle without counting an attempt, which is
  // tell_record_failed_attempt's job.
  const char* sql = success ? "UPDATE pelko_received_tells SET downloaded = 1, download_state = 2, "
                              "download_claim_token = NULL, download_claimed_at = 0, download_claim_expires_at = 0 "
                              "WHERE file_guid = ? AND download_state = 1 AND download_claim_token = ?"
                            : "UPDATE pelko_received_tells SET download_state = 0, download_claim_token = NULL, "
                              "download_claimed_at = 0, download_claim_expires_at = 0 "
                              "WHERE file_guid = ? AND download_state = 1 AND download_claim_token = ?";
  ResultCode rc = change_one(sql, "tell_finish_claim", [&](Stmt& st) {
    st.bind_guid(1, guid);
    st.bind_blob(2, token.data(), token.size());
  });
  // Any result other than RC_NOT_FOUND, whether success or error, is passed through unchanged.
  if (rc != RC_NOT_FOUND) return rc;
  // A success whose claim was lost still returns RC_OK when the row is already downloaded, for
  // instance finished by another worker; every other miss gives RC_BUSY.
  if (success) {
    bool done = false;
    if (tell_is_downloaded(guid, &done) == RC_OK && done) return RC_OK;
  }
  return RC_BUSY;
}

ResultCode tell_record_failed_attempt(const PelkoGuid& guid, int max_attempts, int64_t max_age, int64_t now,
                                      bool* gave_up) {
  PELKO_DB_GUARD();
  if (gave_up) *gave_up = false;
  pelkodb::Tx tx(pelkodb::handle(), "tell_record_failed_attempt");
  if (!tx.ok()) return RC_ERROR;
  int changes = 0;
  // Counts an attempt only on an idle row, so a claimed row must be released first, for example
  // through tell_finish_claim with success = false. first_attempt_at is set on the first count
  // only, and the age limit starts from there.
  ResultCode rc = pelkodb::run(
      "UPDATE pelko_received_tells SET download_attempts = download_attempts + 1, "
      "first_attempt_at = CASE WHEN first_attempt_at = 0 THEN ?1 ELSE first_attempt_at END "
      "WHERE file_guid = ?2 AND download_state = 0 AND downloaded = 0 AND download_failed = 0",
      "tell_record_failed_attempt",
      [&](Stmt& st) {
        st.bind_int(1, now);
        st.bind_guid(2, guid);
      },
      &changes);
  if (rc != RC_OK) return rc;
  // Nothing was counted: the empty transaction is committed and the result is RC_NOT_FOUND.
  if (changes == 0) return tx.commit() == RC_OK ? RC_NOT_FOUND : RC_ERROR;
  // Tested after the increment. With max_attempts 5, the fifth failure gives up. With the first
  // attempt at 1000, now 4600 and max_age 3600, 3600 ≥ 3600 also gives up. Giving up sets failed
  // state 3 and clears any claim.
  rc = pelkodb::run(
      "UPDATE pelko_received_tells SET download_failed = 1, download_state = 3, download_claim_token = NULL, "
      "download_claimed_at = 0, download_claim_expires_at = 0 WHERE file_guid = ?1 AND "
      "(download_attempts >= ?2 OR (first_attempt_at > 0 AND ?3 - first_attempt_at >= ?4))",
      "tell_record_failed_attempt",
      [&](Stmt& st) {
        st.bind_guid(1, guid);
        st.bind_int(2, max_attempts);
        st.bind_int(3, now);
        st.bind_int(4, max_age);
      },
      &changes);
  if (rc != RC_OK) return rc;
  if (gave_up) *gave_up = changes > 0;
  return tx.commit();
}

ResultCode tell_mark_downloaded(const PelkoGuid& guid) {
  PELKO_DB_GUARD();
  // Unconditional: ignores any claim or token on the row.
  return change_one("UPDATE pelko_received_tells SET downloaded = 1, download_state = 2 WHERE file_guid = ?",
                    "tell_mark_downloaded", [&](Stmt& st) { st.bind_guid(1, guid); });
}

ResultCode tell_is_downloaded(const PelkoGuid& guid, bool* downloaded) {
  if (!downloaded) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(), "SELECT downloaded FROM pelko_received_tells WHERE file_guid = ?", "tell_is_downloaded");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, guid);
  if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
  *downloaded = st.col_int(0) != 0;
  return RC_OK;
}

// Returns the raw stored state and expiry without comparing the expiry to any time.
ResultCode tell_claim_state(const PelkoGuid& guid, int* state, int64_t* expires_at) {
  if (!state || !expires_at) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(),
          "SELECT download_state, download_claim_expires_at FROM pelko_received_tells WHERE file_guid = ?",
          "tell_claim_state");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, guid);
  if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
  *state = static_cast<int>(st.col_int(0));
  *expires_at = st.col_int(1);
  return RC_OK;
}

ResultCode tell_set_payment(const PelkoGuid& guid, int status, int64_t amount_units, bool* changed) {
  PELKO_DB_GUARD();
  int changes = 0;
  // IS NOT compares NULL-safely, so a NULL stored status is still updated. When the status is
  // unchanged, the amount is left as it was and *changed is false.
  ResultCode rc = pelkodb::run(
      "UPDATE pelko_received_tells SET payment_status = ?1, payment_amount_units = ?2 WHERE file_guid = ?3 AND "
      "payment_status IS NOT ?1",
      "tell_set_payment",
      [&](Stmt& st) {
        st.bind_int(1, status);
        st.bind_int(2, amount_units);
        st.bind_guid(3, guid);
      },
      &changes);
  if (rc == RC_OK && changed) *changed = changes > 0;
  return rc;
}

ResultCode tell_set_payment_status(const PelkoGuid& guid, int status) {
  PELKO_DB_GUARD();
  // Sets the status with no check of the notification type or its current status.
  return change_one("UPDATE pelko_received_tells SET payment_status = ? WHERE file_guid = ?",
                    "tell_set_payment_status", [&](Stmt& st) {
                      st.bind_int(1, status);
                      st.bind_guid(2, guid);
                    });
}

ResultCode payment_mark_refunded(const PelkoGuid& guid, PaymentRefundOutcome* outcome) {
  if (!outcome) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  {
    // The database lock spans the look and the change, so no claim lands in between.
    Stmt st(pelkodb::handle(), "SELECT tell_type, payment_status FROM pelko_received_tells WHERE file_guid = ?",
            "payment_mark_refunded");
    if (!st.ok()) return RC_ERROR;
    st.bind_guid(1, guid);
    if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
    if (st.col_int(0) != PELKO_TELL_PAYMENT) {
      *outcome = PaymentRefundOutcome::kNotPayment;
      return RC_OK;
    }
    // Only a claimed payment blocks the refund. A status already refunded, or any other value,
    // goes on to the UPDATE and reports kMarked.
    if (st.col_int(1) == PELKO_PAYMENT_CLAIMED) {
      *outcome = PaymentRefundOutcome::kClaimed;
      return RC_OK;
    }
  }
  // Rewrites the status without re-checking, relying on the lock held since the read above.
  ResultCode rc = pelkodb::run("UPDATE pelko_received_tells SET payment_status = ? WHERE file_guid = ?",
                               "payment_mark_refunded", [&](Stmt& st) {
                                 st.bind_int(1, PELKO_PAYMENT_REFUNDED);
                                 st.bind_guid(2, guid);
                               });
  if (rc == RC_OK) *outcome = PaymentRefundOutcome::kMarked;
  return rc;
}

ResultCode pelko_db_tell_get_payment_info(const PelkoGuid& guid, std::string* locker_code, int* payment_status) {
  if (!locker_code || !payment_status) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(), "SELECT locker_code, payment_status FROM pelko_received_tells WHERE file_guid = ?",
          "pelko_db_tell_get_payment_info");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, guid);
  // Returns step_one's result when it is not RC_OK, so a missing row writes nothing to either
  // output.
  if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
  *locker_code = st.col_blob(0);
  *payment_status = static_cast<int>(st.col_int(1));
  return RC_OK;
}

ResultCode tell_trash(int64_t id) {
  PELKO_DB_GUARD();
  // Trashing keeps the row; it drops out of notifications_list but still appears in
  // tell_get_pending and payment_notifications_list.
  return change_one("UPDATE pelko_received_tells SET is_trashed = 1 WHERE id = ?", "tell_trash",
                    [&](Stmt& st) { st.bind_int(1, id); });
}

ResultCode tell_trash_by_guid(const PelkoGuid& guid) {
  PELKO_DB_GUARD();
  return change_one("UPDATE pelko_received_tells SET is_trashed = 1 WHERE file_guid = ?", "tell_trash_by_guid",
                    [&](Stmt& st) { st.bind_guid(1, guid); });
}

ResultCode notifications_list(int limit, std::vector<PelkoTell>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  // Unlike the other lists, there is no upper cap here.
  if (limit <= 0) limit = 50;
  // The LEFT JOIN keeps notifications whose sender is not in the address book; the name columns
  // are then NULL. Downloaded and trashed rows are excluded, and id breaks ties between equal
  // timestamps.
  return query_tells(std::string("SELECT ") + kTellColumns +
                         ", c.first_name, c.last_name FROM pelko_received_tells t LEFT JOIN pelko_contacts c ON "
                         "c.serial_number = t.sender_sn WHERE t.downloaded = 0 AND t.is_trashed = 0 "
                         "ORDER BY t.timestamp DESC, t.id DESC LIMIT ?",
                     "notifications_list", [&](Stmt& st) { st.bind_int(1, limit); }, out, true);
}

ResultCode payment_notifications_list(int limit, std::vector<PelkoTell>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  // Type 3 is PELKO_TELL_PAYMENT; trashed and downloaded rows are included.
  return query_tells(std::string("SELECT ") + kTellColumns +
                         " FROM pelko_received_tells t WHERE t.tell_type = 3 ORDER BY t.timestamp DESC, t.id DESC "
                         "LIMIT ?",
                     "payment_notifications_list", [&](Stmt& st) { st.bind_int(1, limit); }, out);
}

// ---- outgoing notifications

ResultCode pending_tell_insert(const PelkoGuid& guid, uint32_t recipient_sn, int recipient_denomination,
                               const std::string& context, const std::string& error, int64_t* id) {
  PELKO_DB_GUARD();
  int64_t now = pelkodb::now_seconds();
  // A new row starts as 'pending' with retry count 0 and beacon 11, and both created_at and
  // last_attempt are set to the same now. `error` becomes the first last_error.
  ResultCode rc = pelkodb::run(
      "INSERT INTO pelko_pending_tells (file_guid, recipient_sn, recipient_denomination, beacon_kovra, "
      "tell_context_blob, status, retry_count, last_error, created_at, last_attempt) "
      "VALUES (?, ?, ?, 11, ?, 'pending', 0, ?, ?, ?)",
      "pending_tell_insert", [&](Stmt& st) {
        st.bind_guid(1, guid);
        st.bind_int(2, recipient_sn);
        st.bind_int(3, recipient_denomination);
        st.bind_blob(4, context.data(), context.size());
        st.bind_text(5, error);
        st.bind_int(6, now);
        st.bind_int(7, now);
      });
  // Read while the guard is still held, so the rowid is the one from this insert.
  if (rc == RC_OK && id) *id = sqlite3_last_insert_rowid(pelkodb::handle());
  return rc;
}

ResultCode pending_tell_list(const std::string* status, std::vector<PelkoPendingTell>* out, int64_t* total) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  out->clear();
  // With `status` null, ?1 stays unbound, which SQLite treats as NULL, so every row matches.
  Stmt st(pelkodb::handle(),
          "SELECT id, file_guid, recipient_sn, recipient_denomination, beacon_kovra, tell_context_blob, status, "
          "retry_count, last_error, created_at, last_attempt FROM pelko_pending_tells WHERE ?1 IS NULL OR status = ?1 "
          "ORDER BY created_at DESC, id DESC",
          "pending_tell_list");
  if (!st.ok()) return RC_ERROR;
  if (status) st.bind_text(1, *status);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoPendingTell p;
    p.id = st.col_int(0);
    st.col_guid(1, &p.file_guid);
    p.recipient_sn = static_cast<uint32_t>(st.col_int(2));
    p.recipient_denomination = static_cast<int>(st.col_int(3));
    p.beacon_kovra = static_cast<int>(st.col_int(4));
    p.context = st.col_blob(5);
    p.status = st.col_text(6);
    p.retry_count = static_cast<int>(st.col_int(7));
    p.last_error = st.col_text(8);
    p.created_at = st.col_int(9);
    p.last_attempt = st.col_int(10);
    out->push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) return RC_ERROR;
  // The total is the number of rows returned; the list is not limited.
  if (total) *total = static_cast<int64_t>(out->size());
  return RC_OK;
}

ResultCode pending_tell_update_status(int64_t id, const std::string& status, const std::string& error) {
  PELKO_DB_GUARD();
  // Example: updating to 'pending' raises a retry count of 2 to 3, while 'sent' or 'failed' keeps
  // it at 2. last_attempt is always set to now.
  return change_one(
      "UPDATE pelko_pending_tells SET status = ?1, last_error = ?2, last_attempt = ?3, "
      "retry_count = CASE WHEN ?1 IN ('sent', 'failed') THEN retry_count ELSE retry_count + 1 END WHERE id = ?4",
      "pending_tell_update_status", [&](Stmt& st) {
        st.bind_text(1, status);
        st.bind_text(2, error);
        st.bind_int(3, pelkodb::now_seconds());
        st.bind_int(4, id);
      });
}

ResultCode pending_tell_defer(int64_t id, const std::string& error, const std::string* context) {
  PELKO_DB_GUARD();
  // The ?3 flag picks between the new blob and the stored one; with no context, ?4 is left unbound
  // and unused. The retry count is not touched.
  return change_one(
      "UPDATE pelko_pending_tells SET status = 'pending', last_error = ?1, last_attempt = ?2, "
      "tell_context_blob = CASE WHEN ?3 THEN ?4 ELSE tell_context_blob END WHERE id = ?5",
      "pending_tell_defer", [&](Stmt& st) {
        st.bind_text(1, error);
        st.bind_int(2, pelkodb::now_seconds());
        st.bind_int(3, context ? 1 : 0);
        if (context) st.bind_blob(4, context->data(), context->size());
        st.bind_int(5, id);
      });
}

ResultCode pending_tell_update_by_guid(const PelkoGuid& guid, const std::string& status, const std::string& error,
                                       const std::string* context, int beacon, int* changed) {
  PELKO_DB_GUARD();
  // Beacon values other than 14 become 11 on both sides of the comparison, so beacon 0 matches
  // stored rows of 11 or any other non-14 value.
  int normalised = beacon == 14 ? 14 : 11;
  int changes = 0;
  // Rows already 'sent' are never changed. More than one row can match, and `changed` receives the
  // full count.
  ResultCode rc = pelkodb::run(
      "UPDATE pelko_pending_tells SET status = ?1, last_error = ?2, last_attempt = ?3, "
      "tell_context_blob = CASE WHEN ?4 THEN ?5 ELSE tell_context_blob END "
      "WHERE file_guid = ?6 AND status IN ('pending', 'failed') AND "
      "(CASE WHEN beacon_kovra = 14 THEN 14 ELSE 11 END) = ?7",
      "pending_tell_update_by_guid",
      [&](Stmt& st) {
        st.bind_text(1, status);
        st.bind_text(2, error);
        st.bind_int(3, pelkodb::now_seconds());
        st.bind_int(4, context ? 1 : 0);
        if (context) st.bind_blob(5, context->data(), context->size());
        st.bind_guid(6, guid);
        st.bind_int(7, normalised);
      },
      &changes);
  if (rc == RC_OK && changed) *changed = changes;
  return rc;
}

ResultCode pending_tell_reset_to_pending(int64_t id) {
  PELKO_DB_GUARD();
  // Only a 'failed' row is reset; a row in any other status yields RC_NOT_FOUND, as documented in
  // the header.
  return change_one("UPDATE pelko_pending_tells SET status = 'pending', last_attempt = ? WHERE id = ? AND "
                    "status = 'failed'",
                    "pending_tell_reset_to_pending", [&](Stmt& st) {
                      st.bind_int(1, pelkodb::now_seconds());
                      st.bind_int(2, id);
                    });
}

ResultCode pending_tell_clear_sent(int* removed) {
  PELKO_DB_GUARD();
  int changes = 0;
  // Removes every 'sent' row; `removed` receives the count.
  ResultCode rc = pelkodb::run("DELETE FROM pelko_pending_tells WHERE status = 'sent'", "pending_tell_clear_sent",
                               [](Stmt&) {}, &changes);
  if (rc == RC_OK && removed) *removed = changes;
  return rc;
}

ResultCode pending_tell_get_context(int64_t id, std::string* context) {
  if (!context) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(), "SELECT tell_context_blob FROM pelko_pending_tells WHERE id = ?",
          "pending_tell_get_context");
  if (!st.ok()) return RC_ERROR;
  st.bind_int(1, id);
  if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
  *context = st.col_blob(0);
  return RC_OK;
}

ResultCode sent_payment_insert(const PelkoSentPayment& p) {
  PELKO_DB_GUARD();
  // A row that conflicts on a unique key is replaced whole by this one.
  return pelkodb::run(
      "INSERT OR REPLACE INTO pelko_sent_payments (payment_guid, recipient_sn, recipient_denomination, amount_units, "
      "purpose, locker_key, tell_status, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      "sent_payment_insert", [&](Stmt& st) {
        st.bind_guid(1, p.payment_guid);
        st.bind_int(2, p.recipient_sn);
        st.bind_int(3, p.recipient_denomination);
        st.bind_int(4, p.amount_units);
        st.bind_int(5, p.purpose);
        st.bind_blob(6, p.locker_key.data(), p.locker_key.size());
        st.bind_int(7, p.tell_status);
        st.bind_int(8, p.timestamp);
      });
}

ResultCode sent_payment_list(int limit, std::vector<PelkoSentPayment>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  out->clear();
  Stmt st(pelkodb::handle(),
          "SELECT payment_guid, recipient_sn, recipient_denomination, amount_units, purpose, locker_key, tell_status, "
          "timestamp FROM pelko_sent_payments ORDER BY timestamp DESC, rowid DESC LIMIT ?",
          "sent_payment_list");
  if (!st.ok()) return RC_ERROR;
  st.bind_int(1, limit);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoSentPayment p;
    st.col_guid(0, &p.payment_guid);
    p.recipient_sn = static_cast<uint32_t>(st.col_int(1));
    p.recipient_denomination = static_cast<int>(st.col_int(2));
    p.amount_units = st.col_int(3);
    p.purpose = static_cast<int>(st.col_int(4));
    p.locker_key = st.col_blob(5);
    p.tell_status = static_cast<int>(st.col_int(6));
    p.timestamp = st.col_int(7);
    out->push_back(std::move(p));
  }
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}
