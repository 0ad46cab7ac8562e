/*
 * Sends reserved lockers (status 1) to limbo (status 3) at start-up, sparing the keys in `spared`,
 * in one transaction. All reserved keys are read first, then each unspared one is updated, and any
 * failure returns before the commit so no row moves.
 */
#include "mail/pelko_locker_pool_sweep.h"

#include <vector>

#include "mail/pelko_db_internal.h"

using pelkodb::Stmt;

ResultCode locker_pool_reserved_to_limbo_except(const std::set<std::string>& spared, int* moved) {
  PELKO_DB_GUARD();
  sqlite3* db = pelkodb::handle();
  pelkodb::Tx tx(db, "locker_pool_reserved_to_limbo_except");
  if (!tx.ok()) return pelkodb::code_of(tx.begin_rc(), true);
  std::vector<std::string> keys;
  {
    Stmt st(db, "SELECT locker_key FROM pelko_locker_pool WHERE status = 1", "locker_pool_reserved_to_limbo_except");
    if (!st.ok()) return RC_ERROR;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) keys.push_back(st.col_text(0));
    if (rc != SQLITE_DONE) return RC_ERROR;
  }
  int n = 0;
  for (const std::string& k : keys) {
    if (spared.count(k)) continue;
    ResultCode rc = pelkodb::run("UPDATE pelko_locker_pool SET status = 3 WHERE locker_key = ?1 AND status = 1",
                                 "locker_pool_reserved_to_limbo_except", [&](Stmt& st) { st.bind_text(1, k); });
    if (rc != RC_OK) return rc;
    ++n;
  }
  ResultCode rc = tx.commit();
  // Set only once the commit succeeded: reserved A, B and C with spared {B} moves A and C, giving
  // 2.
  if (rc == RC_OK && moved) *moved = n;
  return rc;
}
