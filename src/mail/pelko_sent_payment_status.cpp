/*
 * Writes and reads single rows of pelko_sent_payments keyed by the payment identifier: one sets
 * the tell status, the other returns the recorded locker key.
 */
#include "mail/pelko_sent_payment_status.h"

#include "mail/pelko_db_internal.h"

using pelkodb::Stmt;

ResultCode sent_payment_set_tell_status(const PelkoGuid& payment_guid, int tell_status) {
  PELKO_DB_GUARD();
  return pelkodb::change_one("UPDATE pelko_sent_payments SET tell_status = ?1 WHERE payment_guid = ?2",
                             "sent_payment_set_tell_status", [&](Stmt& st) {
                               st.bind_int(1, tell_status);
                               st.bind_guid(2, payment_guid);
                             });
}

ResultCode sent_payment_locker_key(const PelkoGuid& payment_guid, std::string* key) {
  if (!key) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(), "SELECT locker_key FROM pelko_sent_payments WHERE payment_guid = ?1",
          "sent_payment_locker_key");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, payment_guid);
  // On RC_NOT_FOUND or an error, `key` is left as it was.
  ResultCode rc = pelkodb::step_one(st);
  if (rc != RC_OK) return rc;
  *key = st.col_blob(0);
  return RC_OK;
}
