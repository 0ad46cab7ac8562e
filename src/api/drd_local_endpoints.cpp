/*
 * Serves the local directory endpoints. Search reads and validates a query-string filter, runs it
 * against the local replica store, and lists the matching users with their deleted flag and mail
 * address. Status combines the store's live and tombstone counts, its stored last sync time and
 * the sync worker's shard table. Sync starts a sync cycle and returns its task id. Search and
 * status first check that the store is open and answer 503 otherwise, while sync goes straight to
 * the worker. Every validation failure is logged and answered with a 400 carrying that field's own
 * message.
 */
#include "api/drd_local_endpoints.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "api/drd_user_json.h"
#include "base/amount.h"
#include "base/json_writer.h"
#include "directory/drd_local_store.h"
#include "directory/drd_sync.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/address.h"
#include "runtime/log.h"

namespace {

constexpr char kNotInitialized[] = "Local DRD replica not initialized";

// A whole decimal number: an optional "-" and at least one digit, nothing else. Read strictly so
// that "x" or "3abc" is refused rather than taken as 0 or 3.
bool parse_whole(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  // Digits are capped at 18, so v * 10 + digit never overflows int64; the largest accepted
  // magnitude is 10^18 - 1. A lone "-", a "+" sign or an empty string is refused. Example: "-12"
  // sets neg to true and v to 12, then gives -12, which is kept only if it lies in [low, high].
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= text.size() || text.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (neg) v = -v;
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

// Reads the filter, answering the first bad value's 400. Empty values count as absent.
class FilterReader {
 public:
  FilterReader(const HttpRequest& req, HttpResponse& resp) : req_(req), resp_(resp) {}

  // A whole number in [low, high] into `*out` when present; false after the 400.
  template <typename T>
  bool whole(const char* name, int64_t low, int64_t high, const char* message, T* out) {
    // Absent and empty values both return true and leave *out at the caller's default, so an empty
    // field narrows nothing.
    const std::string* v = param_get(req_, name);
    if (v == nullptr || v->empty()) return true;
    int64_t n = 0;
    if (!parse_whole(*v, low, high, &n)) return fail(name, *v, message);
    *out = (T)n;
    return true;
  }
  bool fee(const char* name, uint64_t* out) {
    const std::string* v = param_get(req_, name);
    if (v == nullptr || v->empty()) return true;
    // parse_amount reads the amount into integer units. A negative amount is refused with the same
    // message as a malformed one.
    int64_t units = 0;
    if (parse_amount(*v, &units) != RC_OK || units < 0)
      return fail(name, *v, "Invalid fee (decimal ZB amount, >= 0, max 8 fractional digits)");
    *out = (uint64_t)units;
    return true;
  }
  bool serial(const char* name, uint64_t* out) {
    const std::string* v = param_get(req_, name);
    if (v == nullptr || v->empty()) return true;
    uint32_t sn = 0;
    if (parse_u32(*v, &sn) != RC_OK) return fail(name, *v, "Invalid serial number");
    *out = sn;
    return true;
  }
  // Logs the field name and its value, writes the 400 and returns false, so callers can return its
  // result directly.
  bool fail(const char* name, const std::string& value, const char* message) {
    log_warn(CAT_CMD, "DRD-LOCAL-API invalid %s=%s", name, value.c_str());
    reply_error(resp_, 400, message);
    return false;
  }

 private:
  const HttpRequest& req_;
  HttpResponse& resp_;
};

bool read_filter(const HttpRequest& req, HttpResponse& resp, DrdSearchFilter* f) {
  FilterReader r(req, resp);
  // Text filters are copied as given, and are empty when absent.
  f->first_name = param_get_or(req, "first_name", "");
  f->last_name = param_get_or(req, "last_name", "");
  f->name = param_get_or(req, "name", "");
  f->description = param_get_or(req, "description", "");
  if (!r.whole("class", -8, 6, "Invalid class (must be -8 to 6)", &f->cls) ||
      !r.whole("class_min", -8, 6, "Invalid class_min (must be -8 to 6)", &f->cls_min) ||
      !r.whole("class_max", -8, 6, "Invalid class_max (must be -8 to 6)", &f->cls_max))
    return false;
  // `symbol` may repeat; `symbol_b` fills the second symbol filter when fewer than two are set.
  int* slots[2] = {&f->symbol_a, &f->symbol_b};
  // The first two non-empty symbol values fill symbol_a and then symbol_b, and later ones are
  // ignored; symbol_b fills whatever slot is left. Example: symbol=3&symbol_b=9 gives a=3, b=9,
  // while symbol=3&symbol=4&symbol_b=9 gives a=3, b=4 and symbol_b is not read.
  int set = 0;
  for (const std::string& v : param_get_all(req, "symbol")) {
    if (set == 2) break;
    if (v.empty()) continue;
    int64_t n = 0;
    if (!parse_whole(v, 0, 255, &n)) return r.fail("symbol", v, "Invalid symbol (must be 0..255)");
    *slots[set++] = (int)n;
  }
  if (const std::string* v = param_get(req, "symbol_b"); v != nullptr && !v->empty() && set < 2) {
    int64_t n = 0;
    if (!parse_whole(*v, 0, 255, &n)) return r.fail("symbol_b", *v, "Invalid symbol_b (must be 0..255)");
    *slots[set++] = (int)n;
  }
  if (!r.whole("symbol1", 0, 255, "Invalid symbol1 (must be 0..255)", &f->symbol1) ||
      !r.whole("symbol2", 0, 255, "Invalid symbol2 (must be 0..255)", &f->symbol2) ||
      !r.whole("class_rejection", -8, 6, "Invalid class_rejection (must be -8 to 6)", &f->class_rejection) ||
      !r.whole("class_rejection_min", -8, 6, "Invalid class_rejection_min (must be -8 to 6)",
               &f->class_rejection_min) ||
      !r.whole("class_rejection_max", -8, 6, "Invalid class_rejection_max (must be -8 to 6)",
               &f->class_rejection_max) ||
      !r.fee("fee_min", &f->fee_min) || !r.fee("fee_max", &f->fee_max) || !r.serial("sn", &f->sn) ||
      !r.serial("sn_min", &f->sn_min) || !r.serial("sn_max", &f->sn_max))
    return false;
  // Time bounds are capped at INT64_MAX / 10, which is below what parse_whole's 18-digit limit
  // would otherwise admit.
  constexpr int64_t kMaxTime = INT64_MAX / 10;
  if (!r.whole("created_after", 0, kMaxTime, "Invalid created_after (unix seconds >= 0)", &f->created_after) ||
      !r.whole("created_before", 0, kMaxTime, "Invalid created_before (unix seconds >= 0)", &f->created_before) ||
      !r.whole("updated_after", 0, kMaxTime, "Invalid updated_after (unix seconds >= 0)", &f->updated_after) ||
      !r.whole("updated_before", 0, kMaxTime, "Invalid updated_before (unix seconds >= 0)", &f->updated_before))
    return false;
  if (const std::string* v = param_get(req, "include_deleted")) f->include_deleted = is_true(*v);
  // Unlike the numeric filters, a sort or order that is present but empty is refused, because it
  // matches no allowed value.
  if (const std::string* v = param_get(req, "sort")) {
    static const char* const kSorts[] = {"name", "created_at", "updated_at", "fee", "class"};
    int found = -1;
    for (int i = 0; i < 5; ++i)
      if (*v == kSorts[i]) found = i;
    if (found < 0) return r.fail("sort", *v, "Invalid sort (name|created_at|updated_at|fee|class)");
    // The index into kSorts becomes the DrdSort value, so the table order must follow the enum's
    // order.
    f->sort = (DrdSort)found;
  }
  if (const std::string* v = param_get(req, "order")) {
    if (*v != "asc" && *v != "desc") return r.fail("order", *v, "Invalid order (asc|desc)");
    f->descending = *v == "desc";
  }
  // Limit and offset are clamped into range rather than refused. Limit defaults to 50 and is also
  // the row cap passed to the store.
  f->limit = param_get_int_clamped(req, "limit", 50, 1, 500);
  f->offset = param_get_int_clamped(req, "offset", 0, 0, 2147483647);
  return true;
}

// The address is built only for denominations 0 to 5 and serials 1 to 16777215, the largest 24-bit
// value. Outside that range, or when building fails, "address" is null.
void write_user(JsonBuilder& j, const DrdUser& u, bool deleted) {
  j.begin_object();
  add_drd_user_members(j, u);
  j.member_bool("deleted", deleted);
  std::string address;
  if (u.denomination >= 0 && u.denomination <= 5 && u.serial_number >= 1 && u.serial_number <= 16777215 &&
      mail_address_build(u.serial_number, u.denomination, &address) == RC_OK)
    j.member_string("address", address);
  else
    j.member_null("address");
  j.end_object();
}

}  // namespace

void drd_local_search_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!drd_store_is_open()) {
    log_error(CAT_CMD, "DRD-LOCAL-API search: store not open");
    reply_error(resp, 503, kNotInitialized);
    return;
  }
  DrdSearchFilter f;
  // When read_filter returns false it has already written the 400.
  if (!read_filter(req, resp, &f)) return;
  log_debug(CAT_CMD,
            "DRD-LOCAL-API search name=%s first=%s last=%s class=%d limit=%d offset=%d include_deleted=%d sort=%d "
            "desc=%d",
            f.name.c_str(), f.first_name.c_str(), f.last_name.c_str(), f.cls, f.limit, f.offset,
            f.include_deleted ? 1 : 0, (int)f.sort, f.descending ? 1 : 0);
  std::vector<DrdLocalRow> rows;
  int64_t total = 0;
  // At most f.limit rows come back. total is the store's own figure and is reported beside count,
  // which is the number of rows actually returned.
  ResultCode rc = drd_store_search(f, (size_t)f.limit, &rows, &total);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "DRD-LOCAL-API search failed: %s", short_name(rc));
    reply_error_code(resp, 500, "Local DRD search failed", rc);
    return;
  }
  JsonBuilder j;
  begin_success(j, "drd-local-search");
  j.member_int("count", (int32_t)rows.size());
  j.member_int64("total", total);
  j.key("users");
  j.begin_array();
  for (const DrdLocalRow& r : rows) write_user(j, r.user, r.deleted);
  j.end_array();
  j.end_object();
  reply_json(resp, j);
}

void drd_local_status_handler(const HttpRequest&, HttpResponse& resp, void*) {
  if (!drd_store_is_open()) {
    log_error(CAT_CMD, "DRD-LOCAL-API status: store not open");
    reply_error(resp, 503, kNotInitialized);
    return;
  }
  int64_t live = 0, tomb = 0;
  ResultCode rc = drd_store_counts(&live, &tomb);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "DRD-LOCAL-API status counts failed: %s", short_name(rc));
    reply_error_code(resp, 500, "Failed to read local DRD counts", rc);
    return;
  }
  int64_t last = 0;
  rc = drd_store_last_sync(&last);
  // RC_NOT_FOUND means no sync time is stored yet, which is reported as 0 rather than as an error.
  if (rc == RC_NOT_FOUND) {
    last = 0;
  } else if (rc != RC_OK) {
    log_error(CAT_CMD, "DRD-LOCAL-API status last_sync failed: %s", short_name(rc));
    reply_error_code(resp, 500, "Failed to read local DRD last_sync_at", rc);
    return;
  }
  DrdSyncStatus s;
  drd_sync_status(&s);
  // The reply carries the later of the stored time and the sync worker's own last_sync_at.
  last = std::max(last, s.last_sync_at);
  log_debug(CAT_CMD, "DRD-LOCAL-API status live=%lld tombstones=%lld last_sync=%lld running=%d shards=%d",
            (long long)live, (long long)tomb, (long long)last, s.running ? 1 : 0, s.shard_count);
  JsonBuilder j;
  begin_success(j, "drd-local-status");
  j.member_int64("record_count", live);
  j.member_int64("tombstone_count", tomb);
  j.member_int64("last_sync_at", last);
  j.member_bool("sync_running", s.running);
  j.member_int("shard_count", s.shard_count);
  j.key("shards");
  j.begin_array();
  // The loop stops at kDrdShardTableSize even when shard_count is larger, so only the table's
  // entries are read; shard_count itself is reported unchanged.
  for (int i = 0; i < std::min(s.shard_count, kDrdShardTableSize); ++i) {
    const DrdShardStatus& e = s.shards[i];
    j.begin_object();
    j.member_uint64("kovra_id", e.kovra_id);
    j.member_uint64("shard_index", e.shard_index);
    j.member_int64("cursor_updated_at", e.cursor_updated_at);
    j.member_int64("last_sync_at", e.last_sync_at);
    j.member_bool("completed", e.completed);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  reply_json(resp, j);
}

void drd_local_sync_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  // full is true only when the parameter is present and is_true accepts it. This handler does not
  // check whether the store is open.
  const std::string* v = param_get(req, "full");
  const bool full = v != nullptr && is_true(*v);
  log_debug(CAT_CMD, "DRD-LOCAL-API sync full=%d", full ? 1 : 0);
  std::string id;
  // drd_sync_kick fills id, and the reply carries it through add_task_started.
  ResultCode rc = drd_sync_kick(full, &id);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "DRD-LOCAL-API sync kick failed: %s", short_name(rc));
    reply_error_code(resp, 500, "Failed to start DRD sync", rc);
    return;
  }
  JsonBuilder j;
  begin_success(j, "drd-local-sync");
  add_task_started(j, id);
  j.member_bool("full", full);
  j.end_object();
  reply_json(resp, j);
}
