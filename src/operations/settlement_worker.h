// The background settlement of every wallet's journals, started when what kept them waiting
// becomes available: a password load that reached CONFIRMED can open journals sealed under it.
// It runs whether or not the boot recovery worker runs (the server role has none). One worker runs
// at a time on the task runner, without a task file; it goes over the registered wallets whose
// Suspect or Held folder holds a file and calls settle_all_journals for each, which takes the
// deposit and wallet locks itself, so it waits for any operation on those wallets and never
// races one. In the desktop role it then finishes the conversion credit journals of every wallet
// (operations/convert_recovery.h) under the same locks, so a journal sealed under the password
// finishes without a restart. A start while it runs makes it go over the wallets once more when
// it ends.
// Any thread may call settlement_worker_start (the HTTP thread does: it never waits).
#pragma once
#include "base/result_code.h"

// Starts (or re-arms) the worker; `reason` names the cause in its log lines. RC_OK when started or
// re-armed; the task runner's error otherwise (RC_CANCELLED after shutdown began).
ResultCode settlement_worker_start(const char* reason);
