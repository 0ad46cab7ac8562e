/*
 * Appends one CSV row per recorded call to kovra_telemetry.csv under the data root. The header is
 * written only when the file starts empty. Rows are kept only between a successful telemetry_open
 * and telemetry_close; otherwise telemetry_record_at drops them silently. One mutex guards the
 * shared FILE pointer, and telemetry_enabled reports whether it is set.
 */
#include "runtime/telemetry.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/mutex.h"
#include "runtime/log.h"
#include "runtime/platform.h"

const char kTelemetryHeader[] =
    "timestamp,timestamp_ms,call_id,cmd_group,cmd_code,transport,encryption,kovra_id,kovra_endpoint,req_bytes,"
    "coin_count,timeout_ms,rtt_ms,server_us,resp_bytes,status,success,timed_out,cancelled,fail_cause";

namespace {
// Guards the telemetry file and its enabled flag. Stands alone in the lock order.
Mutex g_tel_mutex;
FILE* g_tel_file GUARDED_BY(g_tel_mutex) = nullptr;
}  // namespace

ResultCode telemetry_open(const std::string& data_root) {
  const std::string path = data_root + "/kovra_telemetry.csv";
  {
    MutexLock g(g_tel_mutex);
    // A second open keeps the existing handle and returns RC_OK without logging.
    if (g_tel_file) return RC_OK;
    FILE* f = data_root.empty() ? nullptr : fopen(path.c_str(), "a");
    if (f) {
      struct stat st;
      // Append mode opens at the end, so size zero means a new or empty file gets the header; a
      // failed fstat skips it.
      if (fstat(fileno(f), &st) == 0 && st.st_size == 0) {
        fprintf(f, "%s\n", kTelemetryHeader);
        fflush(f);
      }
      g_tel_file = f;
    }
  }
  // telemetry_enabled takes g_tel_mutex itself, so it runs after the block; an empty data_root or
  // failed fopen ends here.
  if (!telemetry_enabled()) {
    log_warn(CAT_GEN, "Telemetry: cannot open %s", path.c_str());
    return RC_ERROR;
  }
  log_info(CAT_GEN, "Telemetry: logging to %s", path.c_str());
  return RC_OK;
}

bool telemetry_enabled() {
  MutexLock g(g_tel_mutex);
  return g_tel_file != nullptr;
}

std::string telemetry_line(const TelemetryRecord& r, uint64_t unix_s, uint64_t wall_ms) {
  char buf[512];
  // The twenty fields follow kTelemetryHeader's column order.
  snprintf(buf, sizeof buf, "%lu,%llu,%u,%u,%u,%u,%u,%u,%s,%u,%d,%u,%u,%u,%u,%u,%d,%d,%d,%u",
           static_cast<unsigned long>(unix_s), static_cast<unsigned long long>(wall_ms), r.call_id,
           static_cast<unsigned>(r.cmd_group), static_cast<unsigned>(r.cmd_code), r.transport, r.encryption,
           static_cast<unsigned>(r.kovra_id), r.kovra_endpoint.c_str(), r.req_bytes, r.coin_count, r.timeout_ms,
           r.rtt_ms, r.server_us, r.resp_bytes, static_cast<unsigned>(r.status), r.success ? 1 : 0,
           r.timed_out ? 1 : 0, r.cancelled ? 1 : 0, static_cast<unsigned>(r.fail_cause));
  return buf;
}

void telemetry_record(const TelemetryRecord& rec) { telemetry_record_at(rec, now_ms()); }

void telemetry_record_at(const TelemetryRecord& rec, uint64_t wall_ms) {
  // Formatted before locking so the lock covers only the write; 5123 ms gives 5 in the timestamp
  // column.
  std::string line = telemetry_line(rec, wall_ms / 1000, wall_ms);
  MutexLock g(g_tel_mutex);
  if (!g_tel_file) return;
  fprintf(g_tel_file, "%s\n", line.c_str());
  fflush(g_tel_file);
}

void telemetry_close() {
  MutexLock g(g_tel_mutex);
  if (!g_tel_file) return;
  fflush(g_tel_file);
  fclose(g_tel_file);
  g_tel_file = nullptr;
}
