// The pool of pre-funded lockers in the mail database, used to pay mail fees: rows move from
// available (0) to reserved (1) by an acquisition, then to consumed (2) or back to available;
// limbo (3) holds rows reserved when the program stopped. Every function may be called from any
// thread (the database lock; an acquisition is one transaction); all return RC_INVALID_PARAM when
// the database is closed or an argument is missing and RC_ERROR when SQLite fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_db.h"

// Which pool a locker belongs to: storage fees of an upload, or a recipient's inbox fee.
enum PelkoPoolType : int { PELKO_POOL_UPLOAD = 0, PELKO_POOL_INBOX_FEE = 1 };
// "upload", "inbox_fee"; "unknown" for any other type.
const char* pelko_pool_type_name(int pool_type);

enum PelkoPoolStatus { PELKO_POOL_AVAILABLE = 0, PELKO_POOL_RESERVED = 1, PELKO_POOL_CONSUMED = 2, PELKO_POOL_LIMBO = 3 };
constexpr size_t kPelkoLockerKeyMax = 15;
constexpr int kPelkoExactAcquireMax = 25;

struct PelkoPoolLocker {
  int64_t id = 0;
  std::string locker_key;
  int pool_type = 0;
  uint64_t funded_units = 0;
  int status = 0;
  int64_t created_at = 0;
  int64_t consumed_at = 0;
};

// Adds a locker; `key` at most 15 characters.
ResultCode locker_pool_insert(const std::string& key, int pool_type, int64_t whole_amount, uint64_t units, int status,
                              int64_t* id = nullptr);
// Reserves up to `count` available lockers of `pool_type` holding at least `min_units`, oldest
// first. RC_BUSY (nothing read) when the database stays busy: not an empty pool.
ResultCode locker_pool_acquire(int pool_type, uint64_t min_units, int count, std::vector<std::string>* keys);
// Reserves exactly `count` (1..25) available lockers holding exactly `units`, or none:
// RC_NOT_FOUND with nothing reserved when fewer are available. RC_BUSY as above.
ResultCode locker_pool_acquire_exact(int pool_type, uint64_t units, int count, std::vector<std::string>* keys);
// Reserved to consumed (stamped now); RC_NOT_FOUND unless reserved.
ResultCode locker_pool_consume(const std::string& key);
// Reserved back to available; RC_NOT_FOUND unless reserved.
ResultCode locker_pool_return(const std::string& key);
ResultCode locker_pool_to_limbo(const std::string& key);
// Moves a locker from status `from` to `to`; RC_NOT_FOUND unless it is in `from`.
ResultCode locker_pool_set_status(const std::string& key, int from, int to);
// Deletes a limbo row whose locker is known to hold nothing; RC_NOT_FOUND unless in limbo.
ResultCode locker_pool_forget_limbo(const std::string& key);
// Every reserved locker to limbo (at start-up: their sends did not finish).
ResultCode locker_pool_reserved_to_limbo(int* moved);
ResultCode locker_pool_stamp_guid(const std::string& key, const PelkoGuid& guid);
// Deletes consumed lockers consumed at least `age_seconds` ago.
ResultCode locker_pool_purge_consumed(int64_t age_seconds, int* removed);
ResultCode locker_pool_count(int pool_type, int status, int64_t* out);
// The row id of `key`; RC_ERROR when there is none.
ResultCode locker_pool_row_of(const std::string& key, int64_t* id);
// Lockers of `pool_type` in `status` stamped with `guid`.
ResultCode locker_pool_count_for_file(const PelkoGuid& guid, int pool_type, int status, int64_t* out);
ResultCode locker_pool_count_min(int pool_type, int status, uint64_t min_units, int64_t* out);
ResultCode locker_pool_sum_units(int pool_type, int status, int64_t* out);
// The consumed lockers stamped with `guid`, in consumption order.
ResultCode locker_pool_consumed_for_file(const PelkoGuid& guid, std::vector<PelkoPoolLocker>* out);
