// The local replica of the directory's user entries: `drd_local.db` in the data root, one SQLite
// connection for the process. The sync worker writes it page by page inside batches (one
// transaction per page) and keeps per-server, per-shard cursors in it; the local endpoints read it
// (search, counts, last sync). Every operation takes the store lock from its first to its last
// statement and checks that the store is open under it, so a caller that outlives the close
// (a sync worker left to the process exit) gets RC_INVALID_PARAM instead of a closed handle. The
// store lock is created once and never destroyed; it stands alone in the lock order (nothing else
// is taken while it is held). All functions may be called from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "directory/drd_commands.h"

inline constexpr char kDrdLocalFileName[] = "drd_local.db";

enum DrdSort { DRD_SORT_NAME = 0, DRD_SORT_CREATED = 1, DRD_SORT_UPDATED = 2, DRD_SORT_FEE = 3, DRD_SORT_CLASS = 4 };

// A local search. Every filter has an "unset" value (the defaults below).
inline constexpr int kDrdUnsetClass = -100;
inline constexpr int kDrdUnsetSymbol = -1;
inline constexpr uint64_t kDrdUnsetU64 = ~0ULL;
struct DrdSearchFilter {
  std::string first_name, last_name, name, description;  // prefixes (either name for `name`), substring
  int cls = kDrdUnsetClass, cls_min = kDrdUnsetClass, cls_max = kDrdUnsetClass;
  int symbol_a = kDrdUnsetSymbol, symbol_b = kDrdUnsetSymbol;  // each matches either symbol column
  int symbol1 = kDrdUnsetSymbol, symbol2 = kDrdUnsetSymbol;
  int class_rejection = kDrdUnsetClass, class_rejection_min = kDrdUnsetClass, class_rejection_max = kDrdUnsetClass;
  uint64_t fee_min = kDrdUnsetU64, fee_max = kDrdUnsetU64;
  uint64_t sn = kDrdUnsetU64, sn_min = kDrdUnsetU64, sn_max = kDrdUnsetU64;
  int64_t created_after = 0, created_before = 0, updated_after = 0, updated_before = 0;
  bool include_deleted = false;
  DrdSort sort = DRD_SORT_NAME;
  bool descending = false;
  int limit = 50;   // 50 when 0 or less, at most 500
  int offset = 0;   // negative reads as 0
};

// One search result.
struct DrdLocalRow {
  DrdUser user;
  bool deleted = false;
};

// One bound value of a search's WHERE text.
struct DrdBind {
  bool is_text = false;
  int64_t number = 0;
  std::string text;
};
// The WHERE text of `filter` (starting " WHERE 1=1") and its binds in order. RC_OK, or
// RC_INVALID_PARAM after logging "DRD-LOCAL search WHERE overflow" when a limit is passed.
ResultCode drd_search_where(const DrdSearchFilter& filter, std::string* where, std::vector<DrdBind>* binds);
// The ORDER BY text of a sort.
const char* drd_search_order(DrdSort sort, bool descending);
// `%`, `_` and `\` each get a `\` in front, so LIKE takes them literally.
std::string drd_like_escape(const std::string& text);

// Opens (creating when needed) `<root>/drd_local.db` and its schema. RC_OK (also when already
// open); RC_INVALID_PARAM (empty root or a path of 512 characters or more); RC_FILE when the file
// cannot be opened; RC_ERROR when the schema fails (the file is closed again).
ResultCode drd_store_open(const std::string& root);
bool drd_store_is_open();
// Under the store lock: rolls back an open transaction and closes the file. The lock stays.
void drd_store_close();

// Batches nest; only the outermost begin and commit reach SQLite ("BEGIN IMMEDIATE"/"COMMIT").
ResultCode drd_store_begin_batch();
// RC_INVALID_PARAM when no batch is open. A failing COMMIT is rolled back and its code returned.
ResultCode drd_store_commit_batch();
ResultCode drd_store_rollback_batch();

// A live user: inserted, or its row replaced (deleted cleared) unless the stored row is newer.
// Either way its synced_at is refreshed, so a full cycle can tell it was delivered.
ResultCode drd_store_upsert_live(const DrdUser& user);
// A tombstone: the row marked deleted at `deleted_at` unless the stored row is newer (a user never
// seen gets a row of defaults); synced_at refreshed as for a live user.
ResultCode drd_store_put_tombstone(int8_t denomination, uint32_t serial_number, int64_t deleted_at);

ResultCode drd_store_save_cursor(uint32_t kovra_id, uint32_t shard_count, uint32_t shard_index,
                                 const DrdCursor& cursor, int64_t last_sync_at);
// RC_NOT_FOUND when there is no row for the three keys.
ResultCode drd_store_get_cursor(uint32_t kovra_id, uint32_t shard_count, uint32_t shard_index, DrdCursor* cursor,
                                int64_t* last_sync_at);
// The newest cursor time of (K, shard) over all servers; RC_NOT_FOUND when there is none.
ResultCode drd_store_max_cursor(uint32_t shard_count, uint32_t shard_index, int64_t* updated_at);
// The newest last_sync_at of any shard; RC_NOT_FOUND when there is none.
ResultCode drd_store_last_sync(int64_t* last_sync_at);
ResultCode drd_store_counts(int64_t* live, int64_t* tombstones);
ResultCode drd_store_clear_cursors();
// After a full cycle in which every shard was read whole: each live row whose synced_at is older
// than `cycle_start_ms` was delivered by no shard, so the servers no longer hold it; it is marked
// deleted. `*marked` (may be null) gets the number of rows.
ResultCode drd_store_mark_undelivered(int64_t cycle_start_ms, int64_t* marked);

// The filtered search: at most min(limit, capacity) rows from `offset` on, in the sort's order,
// and, when `total` is not null, the number of all matches. RC_OK; RC_INVALID_PARAM (store closed,
// capacity 0, WHERE overflow); RC_BUSY; RC_ERROR.
ResultCode drd_store_search(const DrdSearchFilter& filter, size_t capacity, std::vector<DrdLocalRow>* rows,
                            int64_t* total);

// The query plan SQLite chooses for the search of `filter` (EXPLAIN QUERY PLAN, one line per
// step), for checking that a search uses its index.
ResultCode drd_store_query_plan(const DrdSearchFilter& filter, std::string* plan);

// The clock synced_at is written with (milliseconds since the epoch).
int64_t drd_store_now_ms();
