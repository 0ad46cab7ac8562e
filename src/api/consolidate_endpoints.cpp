/*
 * Turns two HTTP requests into wallet operations: starting a background consolidation task and
 * writing a backup archive while the request waits. Each handler first resolves the wallet, then
 * checks its own parameters in a fixed order, calls one operation, and maps its result code or
 * outcome to an HTTP status before building a JSON success body. The consolidation handler returns
 * only the task identifier and echoes the parameters as it read them, so callers must poll for the
 * result. The backup handler waits for backup_wallet and reports the counts it filled in.
 */
#include "api/consolidate_endpoints.h"

#include <strings.h>

#include <cstdio>
#include <string>

#include "api/api_params.h"
#include "base/json_writer.h"
#include "coins/wallet_lock.h"
#include "http/params.h"
#include "http/reply.h"
#include "operations/backup.h"
#include "operations/consolidate.h"
#include "runtime/fs.h"

namespace {

// Default and upper bound handed to param_get_int_clamped for max_rounds; the lower bound of 1 is
// passed inline.
constexpr int kDefaultRounds = 1000;
constexpr int kMostRounds = 10000;

}  // namespace

void wallet_consolidate_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  ConsolidateRequest q;
  // The wallet's existence is checked only later, after every parameter: a missing wallet with a
  // bad mode answers 400, not 404.
  if (resolve_wallet(req, q.wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  const std::string* mode = param_get(req, "mode");
  // An absent, empty or "tidy" mode, in any letter case, selects tidy. "complete" and "full" are
  // the same mode, and the reply echoes "complete" for both.
  if (!mode || mode->empty() || strcasecmp(mode->c_str(), "tidy") == 0) {
    q.complete = false;
  } else if (strcasecmp(mode->c_str(), "complete") == 0 || strcasecmp(mode->c_str(), "full") == 0) {
    q.complete = true;
  } else {
    return reply_error(resp, 400, "Invalid mode (must be 'tidy', 'complete', or 'full')");
  }
  // When given, the denomination must be a whole number from -8 to 5. For example, "6" or "2.5"
  // gives 400. has_filter records that it was given, so the reply echoes it only then.
  if (const std::string* d = param_get(req, "denomination")) {
    if (!whole_number(*d, &q.filter) || q.filter < -8 || q.filter > 5)
      return reply_error(resp, 400,
                         "Invalid denomination (must be -8 to 5; the join target must stay within "
                         "human-circulation denominations)");
    q.has_filter = true;
  }
  q.max_rounds = param_get_int_clamped(req, "max_rounds", kDefaultRounds, 1, kMostRounds);
  if (!is_dir(q.wallet)) return reply_error(resp, 404, "Wallet not found");
  std::string task_id;
  // RC_ERROR and RC_MEMORY get fixed messages. Any other failing code goes through
  // reply_error_code, which also receives the code.
  const ResultCode rc = consolidate_start(q, &task_id);
  if (rc == RC_ERROR) return reply_error(resp, 500, "Failed to start consolidate thread");
  if (rc == RC_MEMORY) return reply_error(resp, 500, "Memory allocation failed");
  if (rc != RC_OK) return reply_error_code(resp, 500, "Failed to start consolidate thread", rc);
  JsonBuilder b;
  begin_success(b, "consolidate");
  add_task_started(b, task_id);
  b.member_string("wallet_path", q.wallet);
  b.member_string("mode", q.complete ? "complete" : "tidy");
  if (q.has_filter) b.member_int("denomination", q.filter);
  b.member_int("max_rounds", q.max_rounds);
  b.member_string("message", "Consolidate started - poll /api/system/tasks for status");
  b.end_object();
  reply_json(resp, b);
}

void wallet_backup_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  // This resolve_wallet call can answer RC_NOT_FOUND, which maps to 404. Every other failure maps
  // to 400.
  const ResultCode wrc = resolve_wallet(req, wallet, true);
  if (wrc == RC_NOT_FOUND) return reply_error(resp, 404, "Wallet not found");
  if (wrc != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  const std::string* destination = param_get(req, "destination");
  // A destination given as an empty string counts as missing.
  if (!destination || destination->empty())
    return reply_error(resp, 400, "Missing required parameter: destination");
  BackupResult r;
  const BackupOutcome outcome = backup_wallet(wallet, *destination, &r);
  // Every failing outcome returns here with its own status. Only kDone and kPartial reach the
  // success body below.
  switch (outcome) {
    case BackupOutcome::kWalletMissing:
      return reply_error(resp, 404, "Wallet not found");
    case BackupOutcome::kDestinationInvalid:
      return reply_error(resp, 400, "Invalid destination (control characters are not allowed)");
    case BackupOutcome::kDestinationMissing:
      return reply_error(resp, 400, "Destination directory does not exist");
    case BackupOutcome::kDestinationUnresolved:
      return reply_error(resp, 400, "Destination path could not be resolved");
    case BackupOutcome::kInsideDataRoot:
      return reply_error(resp, 400,
                         "Backup destination cannot be inside Client_Data \xE2\x80\x94 choose a folder outside the "
                         "program's data directory");
    case BackupOutcome::kBusy:
      reply_error(resp, 409, kWalletBusyMessage);
      // The reason is set after reply_error, so the reply ends as 409 Conflict.
      resp.reason = "Conflict";
      return;
    case BackupOutcome::kCreateFailed:
      return reply_error(resp, 500, "Failed to create ZIP file");
    case BackupOutcome::kNothingAdded:
      return reply_error(resp, 500, "No coin file could be added to the backup; the previous archive is unchanged");
    case BackupOutcome::kDone:
    case BackupOutcome::kPartial:
      break;
  }
  // snprintf bounds the text to the buffer. The partial message holds at most one int, which fits
  // well within 128 bytes.
  char message[128];
  if (outcome == BackupOutcome::kPartial) {
    std::snprintf(message, sizeof message, "Wallet backup created, but %d file(s) could not be added",
                  r.files_skipped);
  } else {
    std::snprintf(message, sizeof message, "Wallet backup created successfully");
  }
  JsonBuilder b;
  begin_success(b, "wallet-backup");
  b.member_string("wallet_path", wallet);
  b.member_string("wallet_name", r.wallet_name);
  b.member_string("zip_path", r.zip_path);
  b.member_string("destination", r.destination);
  b.member_int("files_added", r.files_added);
  b.member_int("files_skipped", r.files_skipped);
  b.member_int("files_reencrypted_for_backup", 0);
  b.member_int("files_added_plaintext", r.files_added_plaintext);
  b.member_int("files_added_multi_warned", r.files_added_multi_warned);
  b.member_string("message", message);
  b.end_object();
  reply_json(resp, b);
}
