/*
 * Reads and writes the pelko_contacts table through prepared statements, and each public function
 * takes the database lock before touching the table. kContactColumns fixes the column order that
 * read_contact decodes by index, and get_one and list_where build their SELECTs from it.
 * contact_save_edit builds the address, carries stored fields over and writes through contact_add,
 * which first checks who owns the address. The lock is recursive, so these nested calls run as one
 * step for other threads.
 */
#include "mail/pelko_contacts.h"

#include <algorithm>
#include <climits>
#include <functional>

#include "mail/address.h"
#include "mail/pelko_db_internal.h"
#include "runtime/log.h"

using pelkodb::Stmt;

namespace {

// The order here is the index order read_contact uses, so a column added or moved must change
// both.
constexpr const char* kContactColumns =
    "serial_number, denomination, custom_sn, first_name, last_name, auto_address, description, class_name, "
    "is_favorite, created_at, updated_at, inbox_fee_units, inbox_fee, trust_level, user_notes, send_count, "
    "last_sent_at";

// Starts from a default-built contact, so fields not read, such as the two beacons, keep their
// defaults of 11 and 14 whatever the row holds. Text is cut to the same byte limits the writers
// use.
void read_contact(const Stmt& st, PelkoContact* c) {
  *c = PelkoContact{};
  c->serial_number = static_cast<uint32_t>(st.col_int(0));
  c->denomination = static_cast<int8_t>(st.col_int(1));
  c->custom_sn = static_cast<uint32_t>(st.col_int(2));
  c->first_name = st.col_text(3, 63);
  c->last_name = st.col_text(4, 63);
  c->auto_address = st.col_text(5, 255);
  c->description = st.col_text(6, 127);
  c->class_name = st.col_text(7, 31);
  c->is_favorite = st.col_int(8) != 0;
  c->created_at = st.col_int(9);
  c->updated_at = st.col_int(10);
  // The units column comes first and the whole column is the fallback: a row with units 0 and
  // whole 3 reads as 300000000 units.
  c->inbox_fee_units = pelko_units_read(st.col_int(11), st.col_int(12));
  c->trust_level = static_cast<int8_t>(st.col_int(13));
  c->user_notes = st.col_text(14, 511);
  c->send_count = st.col_int(15);
  c->last_sent_at = st.col_int(16);
}

// `where` must hold the placeholders that `bind` fills. busy_aware decides whether a busy or
// locked database comes back as RC_BUSY or as RC_ERROR.
ResultCode get_one(const std::string& where, const char* op, bool busy_aware,
                   const std::function<void(Stmt&)>& bind, PelkoContact* out) {
  std::string sql = std::string("SELECT ") + kContactColumns + " FROM pelko_contacts WHERE " + where;
  Stmt st(pelkodb::handle(), sql.c_str(), op);
  if (!st.ok()) return pelkodb::code_of(st.prepare_rc(), busy_aware);
  bind(st);
  // Any result from step_one other than RC_OK, such as no row, is returned as is, and `out` is not
  // written.
  if (ResultCode found = pelkodb::step_one(st, busy_aware); found != RC_OK) return found;
  read_contact(st, out);
  return RC_OK;
}

// `tail` holds the ORDER BY and, when `limit` is 0 or more, a LIMIT ? that is bound as parameter
// 1; a negative limit binds nothing.
ResultCode list_where(const std::string& tail, const char* op, int64_t limit, std::vector<PelkoContact>* out) {
  std::string sql = std::string("SELECT ") + kContactColumns + " FROM pelko_contacts " + tail;
  Stmt st(pelkodb::handle(), sql.c_str(), op);
  if (!st.ok()) return RC_ERROR;
  if (limit >= 0) st.bind_int(1, limit);
  out->clear();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoContact c;
    read_contact(st, &c);
    out->push_back(std::move(c));
  }
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

}  // namespace

ResultCode contact_add(const PelkoContact& c) {
  PELKO_DB_GUARD();
  const std::string address = pelko_cut(c.auto_address, 255);
  if (!address.empty()) {
    // The address column is unique: a REPLACE would silently delete the contact that holds it.
    Stmt st(pelkodb::handle(), "SELECT serial_number FROM pelko_contacts WHERE auto_address = ? AND serial_number <> ?",
            "contact_add");
    if (!st.ok()) return RC_ERROR;
    st.bind_text(1, address);
    // The contact's own row is excluded, so saving a contact again with its current address passes
    // the check.
    st.bind_int(2, c.serial_number);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      log_warn(CAT_GEN, "contact_add: address %s belongs to contact %lld; contact %u not stored", address.c_str(),
               static_cast<long long>(st.col_int(0)), c.serial_number);
      return RC_NO_CHANGE;
    }
    if (rc != SQLITE_DONE) return RC_ERROR;
  }
  // INSERT OR REPLACE deletes the old row before inserting, so send_count and last_sent_at are
  // read back by subqueries on ?1 first; a new serial gets 0 for both. The beacon columns are the
  // literals 11 and 14.
  return pelkodb::run(
      "INSERT OR REPLACE INTO pelko_contacts (serial_number, denomination, custom_sn, first_name, last_name, "
      "auto_address, description, class_name, beacon_kovra, secondary_beacon_kovra, inbox_fee, inbox_fee_units, "
      "is_favorite, trust_level, user_notes, send_count, last_sent_at, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 11, 14, ?9, ?10, ?11, ?12, ?13, "
      "COALESCE((SELECT send_count FROM pelko_contacts WHERE serial_number = ?1), 0), "
      "COALESCE((SELECT last_sent_at FROM pelko_contacts WHERE serial_number = ?1), 0), ?14, ?15)",
      "contact_add", [&](Stmt& st) {
        st.bind_int(1, c.serial_number);
        st.bind_int(2, c.denomination);
        st.bind_int(3, c.custom_sn);
        st.bind_text(4, pelko_cut(c.first_name, 63));
        st.bind_text(5, pelko_cut(c.last_name, 63));
        // Stored as NULL when empty: the column is unique, and a REPLACE on two empty
        // addresses would silently delete the other contact.
        st.bind_text_or_null(6, address);
        st.bind_text_or_null(7, pelko_cut(c.description, 127));
        st.bind_text(8, pelko_cut(c.class_name, 31));
        // Whole-Zorbit column: 250000000 units binds 2, and at kPelkoUnitsWholeCap or more it
        // binds INT32_MAX.
        st.bind_int(9, pelko_whole_from_units(c.inbox_fee_units));
        st.bind_int(10, static_cast<int64_t>(std::min<uint64_t>(c.inbox_fee_units, INT64_MAX)));
        st.bind_int(11, c.is_favorite ? 1 : 0);
        st.bind_int(12, c.trust_level);
        st.bind_text_or_null(13, pelko_cut(c.user_notes, 511));
        st.bind_int(14, c.created_at);
        st.bind_int(15, c.updated_at);
      });
}

ResultCode contact_save_edit(const PelkoContact& entered, ContactEditOutcome* outcome, std::string* address) {
  if (!outcome || entered.serial_number == 0) return RC_INVALID_PARAM;
  PelkoContact c = entered;
  // The entered address is ignored: the stored one is rebuilt from serial and code, or left empty
  // when the code has no class.
  c.auto_address.clear();
  if (c.denomination >= 0 && c.denomination < kMailClassCount) {
    // A build failure is reported as kNoAddressPossible with RC_INVALID_PARAM, and nothing is
    // written.
    if (mail_address_build(c.serial_number, c.denomination, &c.auto_address) != RC_OK) {
      *outcome = ContactEditOutcome::kNoAddressPossible;
      return RC_INVALID_PARAM;
    }
    if (c.class_name.empty()) c.class_name = mail_class_name(c.denomination);
  }
  PELKO_DB_GUARD();
  // The look at the stored contact and the replace are one step for every other thread.
  PelkoContact stored;
  const ResultCode found = contact_get(c.serial_number, &stored);
  // RC_NOT_FOUND means a new contact; any other failure, RC_BUSY included, stops before writing.
  if (found != RC_OK && found != RC_NOT_FOUND) return found;
  const int64_t now = pelkodb::now_seconds();
  if (found == RC_OK) {
    // An edit keeps these stored values. contact_add itself keeps the send count and last send.
    c.is_favorite = stored.is_favorite;
    c.inbox_fee_units = stored.inbox_fee_units;
    c.created_at = stored.created_at;
  } else {
    c.created_at = now;
  }
  c.updated_at = now;
  const ResultCode rc = contact_add(c);
  if (rc == RC_NO_CHANGE) {
    *outcome = ContactEditOutcome::kAddressTaken;
    return rc;
  }
  if (rc != RC_OK) return rc;
  *outcome = ContactEditOutcome::kSaved;
  if (address) *address = c.auto_address;
  return RC_OK;
}

ResultCode contact_delete(uint32_t serial_number) {
  PELKO_DB_GUARD();
  int changes = 0;
  ResultCode rc = pelkodb::run("DELETE FROM pelko_contacts WHERE serial_number = ?", "contact_delete",
                               [&](Stmt& st) { st.bind_int(1, serial_number); }, &changes);
  if (rc != RC_OK) return rc;
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}

ResultCode contact_get(uint32_t serial_number, PelkoContact* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  // busy_aware is true here, so a busy database gives RC_BUSY; contact_get_by_address passes false
  // and gets RC_ERROR instead.
  return get_one("serial_number = ?", "contact_get", true, [&](Stmt& st) { st.bind_int(1, serial_number); }, out);
}

ResultCode contact_get_by_address(const std::string& address, PelkoContact* out) {
  if (!out || address.empty()) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return get_one("auto_address = ?", "contact_get_by_address", false, [&](Stmt& st) { st.bind_text(1, address); },
                 out);
}

ResultCode contact_list(std::vector<PelkoContact>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  int64_t count = 0;
  ResultCode rc = contact_count(&count);
  if (rc != RC_OK) return rc;
  // The count, taken under the same lock, becomes the LIMIT, so every row is returned.
  return list_where("ORDER BY last_name, first_name LIMIT ?", "contact_list", count, out);
}

ResultCode contact_list_popular(int limit, std::vector<PelkoContact>* out) {
  if (!out || limit <= 0) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return list_where("ORDER BY is_favorite DESC, send_count DESC, last_sent_at DESC, updated_at DESC LIMIT ?",
                    "contact_list_popular", limit, out);
}

// The update runs first; only when it changed no row is a row inserted with a count of 1.
ResultCode contact_record_send(uint32_t serial_number, int denomination, const std::string& address, int64_t time) {
  PELKO_DB_GUARD();
  auto bump = [&](int* changes) {
    return pelkodb::run(
        "UPDATE pelko_contacts SET send_count = COALESCE(send_count, 0) + 1, last_sent_at = ? WHERE serial_number = ?",
        "contact_record_send", [&](Stmt& st) {
          st.bind_int(1, time);
          st.bind_int(2, serial_number);
        },
        changes);
  };
  int changes = 0;
  ResultCode rc = bump(&changes);
  if (rc != RC_OK || changes > 0) return rc;
  // INSERT OR IGNORE writes nothing on a uniqueness conflict, such as an address already held by
  // another contact. A row that does get in starts with send_count 1 and all three times set to
  // `time`.
  rc = pelkodb::run(
      "INSERT OR IGNORE INTO pelko_contacts (serial_number, denomination, auto_address, beacon_kovra, "
      "secondary_beacon_kovra, send_count, last_sent_at, created_at, updated_at) VALUES (?1, ?2, ?3, 11, 14, 1, ?4, "
      "?4, ?4)",
      "contact_record_send", [&](Stmt& st) {
        st.bind_int(1, serial_number);
        st.bind_int(2, denomination);
        st.bind_text_or_null(3, pelko_cut(address, 255));
        st.bind_int(4, time);
      },
      &changes);
  if (rc != RC_OK || changes > 0) return rc;
  // Reached only when the insert changed nothing; the update is tried once more, and its result is
  // returned whatever its change count.
  return bump(&changes);
}

ResultCode contact_set_inbox_fee(uint32_t serial_number, uint64_t units) {
  PELKO_DB_GUARD();
  return pelkodb::change_one(
      "UPDATE pelko_contacts SET inbox_fee_units = ?, inbox_fee = ?, updated_at = ? WHERE serial_number = ?",
      "contact_set_inbox_fee", [&](Stmt& st) {
        st.bind_int(1, static_cast<int64_t>(std::min<uint64_t>(units, INT64_MAX)));
        st.bind_int(2, pelko_whole_from_units(units));
        st.bind_int(3, pelkodb::now_seconds());
        st.bind_int(4, serial_number);
      });
}

ResultCode contact_set_favorite(uint32_t serial_number, bool favorite) {
  PELKO_DB_GUARD();
  int changes = 0;
  ResultCode rc = pelkodb::run("UPDATE pelko_contacts SET is_favorite = ?, updated_at = ? WHERE serial_number = ?",
                               "contact_set_favorite",
                               [&](Stmt& st) {
                                 st.bind_int(1, favorite ? 1 : 0);
                                 st.bind_int(2, pelkodb::now_seconds());
                                 st.bind_int(3, serial_number);
                               },
                               &changes);
  if (rc != RC_OK) return rc;
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}

ResultCode contact_count(int64_t* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(), "SELECT COUNT(*) FROM pelko_contacts", "contact_count");
  if (!st.ok() || st.step() != SQLITE_ROW) return RC_ERROR;
  *out = st.col_int(0);
  return RC_OK;
}
