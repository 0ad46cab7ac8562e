/*
 * Records and reads the failure of a received notification in pelko_received_tells, keyed by its
 * file identifier.
 */
#include "mail/pelko_tell_failures.h"

#include "mail/pelko_db_internal.h"

ResultCode tell_mark_failed(const PelkoGuid& guid, const std::string& reason) {
  PELKO_DB_GUARD();
  // Sets state 3 with download_failed; the WHERE skips downloaded rows and those held by a receive
  // (state 1), which then give RC_NOT_FOUND.
  return pelkodb::change_one(
      "UPDATE pelko_received_tells SET download_failed = 1, download_state = 3, failure_reason = ?2 "
      "WHERE file_guid = ?1 AND downloaded = 0 AND download_state <> 1",
      "tell_mark_failed", [&](pelkodb::Stmt& st) {
        st.bind_guid(1, guid);
        st.bind_text(2, reason);
      });
}

ResultCode tell_failure_reason(const PelkoGuid& guid, std::string* reason) {
  if (!reason) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  pelkodb::Stmt st(pelkodb::handle(), "SELECT failure_reason FROM pelko_received_tells WHERE file_guid = ?",
                   "tell_failure_reason");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, guid);
  const int rc = st.step();
  if (rc == SQLITE_DONE) return RC_NOT_FOUND;
  if (rc != SQLITE_ROW) return RC_ERROR;
  *reason = st.col_null(0) ? std::string() : st.col_text(0);
  return RC_OK;
}
