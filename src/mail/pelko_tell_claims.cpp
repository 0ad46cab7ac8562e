/*
 * Implements the claim protocol for queued tells in pelko_pending_tells. A row goes from 'pending'
 * to 'sending' by an update that only matches a 'pending' row, so of two concurrent claimers at
 * most one sees a changed row, and only a 'sending' row can be settled. The batch functions run
 * the single-row ones inside one transaction so that a failure abandons the whole batch. The
 * start-up functions reset leftover claims of both sent and received tells.
 */
#include "mail/pelko_tell_claims.h"

#include "mail/pelko_db_internal.h"

using pelkodb::Stmt;

ResultCode pending_tell_claim(int64_t id, bool* won) {
  if (!won) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  int changes = 0;
  ResultCode rc = pelkodb::run(
      "UPDATE pelko_pending_tells SET status = 'sending', last_attempt = ?1 WHERE id = ?2 AND status = 'pending'",
      "pending_tell_claim",
      [&](Stmt& st) {
        st.bind_int(1, pelkodb::now_seconds());
        st.bind_int(2, id);
      },
      &changes);
  *won = rc == RC_OK && changes == 1;
  return rc;
}

ResultCode pending_tell_claim_guid(const PelkoGuid& guid, int beacon, std::vector<int64_t>* ids) {
  if (!ids) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  ids->clear();
  // Any beacon other than 14 is treated as 11 on both sides of the comparison, so a row with
  // beacon_kovra 7 matches a request for 11.
  const int normalised = beacon == 14 ? 14 : 11;
  std::vector<int64_t> candidates;
  {
    Stmt st(pelkodb::handle(),
            "SELECT id FROM pelko_pending_tells WHERE file_guid = ?1 AND status = 'pending' AND "
            "(CASE WHEN beacon_kovra = 14 THEN 14 ELSE 11 END) = ?2 ORDER BY id",
            "pending_tell_claim_guid");
    if (!st.ok()) return RC_ERROR;
    st.bind_guid(1, guid);
    st.bind_int(2, normalised);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) candidates.push_back(st.col_int(0));
    if (rc != SQLITE_DONE) return RC_ERROR;
  }
  // One transaction for the lot: one sync, and a failure leaves none of them claimed.
  return pending_tell_claim_many(candidates, ids);
}

ResultCode pending_tell_settle(int64_t id, const std::string& status, const std::string& error, bool count_retry,
                               const std::string* context) {
  PELKO_DB_GUARD();
  // ?5 selects whether ?6 replaces the context blob; when `context` is null, ?6 stays unbound and
  // the CASE keeps the old blob. retry_count grows by 1 only when count_retry is set.
  return pelkodb::change_one(
      "UPDATE pelko_pending_tells SET status = ?1, last_error = ?2, last_attempt = ?3, "
      "retry_count = retry_count + ?4, "
      "tell_context_blob = CASE WHEN ?5 THEN ?6 ELSE tell_context_blob END WHERE id = ?7 AND status = 'sending'",
      "pending_tell_settle", [&](Stmt& st) {
        st.bind_text(1, status);
        st.bind_text(2, error);
        st.bind_int(3, pelkodb::now_seconds());
        st.bind_int(4, count_retry ? 1 : 0);
        st.bind_int(5, context ? 1 : 0);
        if (context) st.bind_blob(6, context->data(), context->size());
        st.bind_int(7, id);
      });
}

ResultCode pending_tell_release_claims(int* released) {
  PELKO_DB_GUARD();
  int changes = 0;
  // Runs at start-up, before any claimer of this run exists, so every 'sending' row is a claim
  // left by a stopped run.
  ResultCode rc = pelkodb::run("UPDATE pelko_pending_tells SET status = 'pending' WHERE status = 'sending'",
                               "pending_tell_release_claims", [](Stmt&) {}, &changes);
  if (rc == RC_OK && released) *released = changes;
  return rc;
}

ResultCode tell_release_receive_claims(int* released) {
  PELKO_DB_GUARD();
  int changes = 0;
  // Only claims still in progress (state 1) on rows not yet downloaded are reset; the token and
  // lease times are cleared with them.
  ResultCode rc = pelkodb::run(
      "UPDATE pelko_received_tells SET download_state = 0, download_claim_token = NULL, download_claimed_at = 0, "
      "download_claim_expires_at = 0 WHERE download_state = 1 AND downloaded = 0",
      "tell_release_receive_claims", [](Stmt&) {}, &changes);
  if (rc == RC_OK && released) *released = changes;
  return rc;
}

ResultCode pending_tell_pending_ids(std::vector<int64_t>* ids) {
  if (!ids) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  ids->clear();
  Stmt st(pelkodb::handle(), "SELECT id FROM pelko_pending_tells WHERE status = 'pending' ORDER BY id",
          "pending_tell_pending_ids");
  if (!st.ok()) return RC_ERROR;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) ids->push_back(st.col_int(0));
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

ResultCode pending_tell_get(int64_t id, PelkoPendingTell* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(),
          "SELECT id, file_guid, recipient_sn, recipient_denomination, beacon_kovra, tell_context_blob, status, "
          "retry_count, last_error, created_at, last_attempt FROM pelko_pending_tells WHERE id = ?1",
          "pending_tell_get");
  if (!st.ok()) return RC_ERROR;
  st.bind_int(1, id);
  ResultCode rc = pelkodb::step_one(st);
  if (rc != RC_OK) return rc;
  PelkoPendingTell t;
  t.id = st.col_int(0);
  st.col_guid(1, &t.file_guid);
  t.recipient_sn = uint32_t(st.col_int(2));
  t.recipient_denomination = int(st.col_int(3));
  t.beacon_kovra = int(st.col_int(4));
  // A NULL blob or NULL error reads back as an empty string.
  t.context = st.col_null(5) ? std::string() : st.col_blob(5);
  t.status = st.col_text(6);
  t.retry_count = int(st.col_int(7));
  t.last_error = st.col_null(8) ? std::string() : st.col_text(8);
  t.created_at = st.col_int(9);
  t.last_attempt = st.col_int(10);
  *out = std::move(t);
  return RC_OK;
}

ResultCode pending_tell_claim_many(const std::vector<int64_t>& ids, std::vector<int64_t>* won) {
  if (!won) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  won->clear();
  pelkodb::Tx tx(pelkodb::handle(), "pending_tell_claim_many");
  if (!tx.ok()) return pelkodb::code_of(tx.begin_rc(), true);
  for (int64_t id : ids) {
    bool got = false;
    ResultCode rc = pending_tell_claim(id, &got);
    // On the first failing claim, the list is emptied and the function returns before the commit,
    // so earlier claims of the batch do not persist.
    if (rc != RC_OK) {
      won->clear();
      return rc;
    }
    if (got) won->push_back(id);
  }
  ResultCode rc = tx.commit();
  // A failed commit also empties `won`, since none of the claims took effect.
  if (rc != RC_OK) won->clear();
  return rc;
}

ResultCode pending_tell_settle_many(const std::vector<PendingTellSettlement>& rows) {
  PELKO_DB_GUARD();
  pelkodb::Tx tx(pelkodb::handle(), "pending_tell_settle_many");
  if (!tx.ok()) return pelkodb::code_of(tx.begin_rc(), true);
  for (const PendingTellSettlement& x : rows) {
    ResultCode rc = pending_tell_settle(x.id, x.status, x.error, x.count_retry, x.has_context ? &x.context : nullptr);
    // RC_NOT_FOUND, meaning the row is no longer 'sending', is skipped so the rest of the batch
    // still settles; any other failure abandons the batch before the commit.
    if (rc != RC_OK && rc != RC_NOT_FOUND) return rc;
  }
  return tx.commit();
}
