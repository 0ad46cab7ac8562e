// The start-up sweep of the locker pool: reserved lockers whose sends did not finish go to limbo,
// except the keys a send that will still run names. One transaction; any thread (the database
// lock). RC_INVALID_PARAM when the database is closed.
#pragma once
#include <set>
#include <string>

#include "base/result_code.h"

ResultCode locker_pool_reserved_to_limbo_except(const std::set<std::string>& spared, int* moved);
