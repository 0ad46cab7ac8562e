// The object-transfer store's own connection to pelko.db and the tables it owns: the journal of
// resumable object transfers, their byte ranges and their parent tasks. The object-transfer
// manager opens it after the mail database and runs its statements through transfer_store_db()
// under transfer_store_lock(). Every function may be called from any thread.
#pragma once
#include <sqlite3.h>

#include <string>

#include "base/mutex.h"
#include "base/result_code.h"

// Opens the second connection to `<data_root>/pelko.db` and creates the transfer tables. A second
// open while open succeeds. RC_INVALID_PARAM for an empty root, RC_FILE when the file cannot be
// opened, RC_ERROR when the script fails (the connection is then closed).
ResultCode transfer_store_open(const std::string& data_root);
void transfer_store_close();
bool transfer_store_is_open();
// The store's lock: it guards the connection and every statement run on it. Stands alone (never
// held together with the mail database lock).
Mutex& transfer_store_lock();
// The connection, or null when closed. Call with transfer_store_lock() held.
sqlite3* transfer_store_db() REQUIRES(transfer_store_lock());
