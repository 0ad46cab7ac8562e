/*
 * Starts a legacy upgrade task, or finishes an interrupted conversion from its journal, for the
 * HTTP layer. Both upgrade entry points share upgrade_handler. It resolves and checks the wallet
 * and refuses while an encrypted wallet lacks a confirmed password session. It then packs files or
 * a source folder and a memo into an UpgradeRequest for upgrade_start and replies with the task id
 * without waiting. complete_conversion_handler resolves the wallet and journal, checks transport
 * and the password session, then either finishes a switch journal inline through complete_switch
 * or starts a background credit task.
 */
#include "api/upgrade_endpoints.h"

#include <cctype>
#include <string>
#include <vector>

#include "api/api_params.h"
#include "base/json_writer.h"
#include "coins/wallet_lock.h"
#include "coins/wallet.h"
#include "http/params.h"
#include "http/reply.h"
#include "operations/convert_recovery.h"
#include "operations/legacy_convert.h"
#include "operations/switch_complete.h"
#include "services/convert_requests.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "vault/password_session.h"

namespace {

// Upper bound handed to param_get_all, so at most this many `file` parameters are read from one
// request.
constexpr size_t kUpgradeMaxFiles = 256;
// utf8_safe_copy receives this plus one as its size argument when the memo is copied below.
constexpr size_t kUpgradeMemoMax = 255;

// An absent parameter and an empty one both come back as an empty string, so callers test only for
// empty.
std::string param(const HttpRequest& req, const char* name) {
  const std::string* v = param_get(req, name);
  return v ? *v : std::string();
}

// `mode` is passed straight to upgrade_start and `command` names the reply. The checks run in
// order (address, folder, password session), and the request is built only after all pass, so a
// refused call starts no task.
void upgrade_handler(const HttpRequest& req, HttpResponse& resp, int mode, const char* command) {
  std::string wallet;
  // Either wallet_path or wallet may name the wallet. A resolve failure gives 400; a resolved path
  // that is not a directory gives 404.
  if (wallet_resolve_address(param(req, "wallet_path"), param(req, "wallet"), &wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet path");
    return;
  }
  if (!is_dir(wallet)) {
    reply_error(resp, 404, "Wallet not found");
    return;
  }
  // Notes and journals of an encrypted wallet may only be written under a confirmed password.
  if (wallet_is_encrypted() && password_session_state() != SESSION_CONFIRMED) {
    reply_error(resp, 409, "Wallet holds encrypted coin files; load the password first (/api/system/load-password)");
    resp.reason = "Conflict";
    return;
  }
  UpgradeRequest q;
  q.wallet_path = wallet;
  q.mode = mode;
  // Explicit files take priority: when any `file` parameter is given, source_folder and source are
  // never read.
  q.files = param_get_all(req, "file", kUpgradeMaxFiles);
  if (q.files.empty()) {
    q.source_folder = param(req, "source_folder");
    // `source` is an alternate spelling, consulted only when source_folder is empty.
    if (q.source_folder.empty()) q.source_folder = param(req, "source");
  }
  q.memo = utf8_safe_copy(param(req, "memo"), kUpgradeMemoMax + 1);
  // A readable description of the input, passed to upgrade_start and logged. For example, three
  // `file` parameters give "3 file(s)", and no files and no folder give the Import-folders
  // wording.
  std::string source_text;
  if (!q.files.empty())
    source_text = std::to_string(q.files.size()) + " file(s)";
  else if (!q.source_folder.empty())
    source_text = q.source_folder;
  else
    source_text = "wallet Import folders";

  std::string task_id;
  // RC_ERROR and RC_MEMORY get fixed messages; any other failing code is passed on to
  // reply_error_code with generic text.
  const ResultCode rc = upgrade_start(q, command, source_text, &task_id);
  if (rc != RC_OK) {
    if (rc == RC_ERROR)
      reply_error(resp, 500, "Failed to start upgrade thread");
    else if (rc == RC_MEMORY)
      reply_error(resp, 500, "Memory allocation failed");
    else
      reply_error_code(resp, 500, "Failed to create upgrade task", rc);
    return;
  }
  log_info(CAT_CMD, "Upgrade thread spawned: task_id=%s mode=%d source=%s", task_id.c_str(), mode,
           source_text.c_str());
  JsonBuilder json;
  begin_success(json, command);
  add_task_started(json, task_id);
  json.member_string("wallet_path", wallet);
  // Mirrors the choice made for source_text: file_count when files were given, source when a
  // folder was, and neither for the default Import folders.
  if (!q.files.empty())
    json.member_int("file_count", static_cast<int>(q.files.size()));
  else if (!q.source_folder.empty())
    json.member_string("source", q.source_folder);
  if (!q.memo.empty()) json.member_string("memo", q.memo);
  json.member_string("message", "Upgrade started - poll /api/system/tasks for status");
  json.end_object();
  reply_json(resp, json);
}

// Case-insensitive: "1", "true" and "TRUE" are on; "yes", "on", "0" and empty are off.
bool flag_on(const std::string& v) {
  std::string t = v;
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "true";
}

// A switch journal is finished while the caller waits, within the overall deadline.
void complete_switch(const HttpRequest& req, HttpResponse& resp, const std::string& wallet, const std::string& path) {
  // Sources are moved into this wallet's Imported: never take them out of a wallet, whose staged
  // batches belong to their own journals.
  const std::string source_dir = param(req, "source_dir");
  // An empty source_dir skips this check and is passed on unchanged to switch_complete_now.
  if (!source_dir.empty() && path_in_wallets(source_dir))
    return reply_error(resp, 400, "source_dir may not lie inside a wallet");
  SwitchCompletion c;
  // The completion runs on this thread, while the caller waits; only "1" or "true" in any case
  // makes it a dry run.
  const ResultCode rc = switch_complete_now(wallet, path, source_dir, flag_on(param(req, "dry_run")), &c);
  if (rc == RC_BUSY) {
    reply_error(resp, 409, kWalletBusyMessage);
    resp.reason = "Conflict";
    return;
  }
  // RC_RECOVERY_PENDING still produces a success reply, with the code exposed through result and
  // result_text; every other non-OK code is a 500.
  if (rc != RC_OK && rc != RC_RECOVERY_PENDING) return reply_error_code(resp, 500, "Conversion not completed", rc);
  JsonBuilder json;
  begin_success(json, "complete-conversion");
  json.member_string("journal", path);
  json.member_bool("dry_run", c.dry_run);
  json.member_bool("landed", c.landed);
  json.member_int("result", int(rc));
  json.member_string("result_text", short_name(rc));
  json.member_int("note_count", c.note_count);
  json.member_int("source_count", c.source_count);
  json.member_int("shard_id", c.shard);
  json.member_int("min_note_auth", c.min_note_auth);
  json.member_int("quorum", kQuorum);
  json.member_int("replayed_count", c.replayed_count);
  json.key("nodes");
  json.begin_array();
  // One entry for each server index from 0 to kServerCount-1, taken from c.nodes in order.
  for (int s = 0; s < kServerCount; ++s) {
    json.begin_object();
    json.member_int("kovra", s);
    json.member_bool("done_before", c.nodes[s].done_before);
    json.member_bool("replayed", c.nodes[s].replayed);
    json.member_int("status", c.nodes[s].status);
    json.end_object();
  }
  json.end_array();
  // landed is tested before dry_run, so a landed result always gets the completion text.
  json.member_string("message", c.landed ? "Switch completed and finalized: notes graded, sources moved to Imported, journal deleted"
                                : c.dry_run ? "Dry run: mapping only, nothing was changed anywhere"
                                            : "Not at quorum yet: journal and sources retained; safe to run again");
  json.end_object();
  reply_json(resp, json);
}

}  // namespace

// Thin wrapper; only the mode constant and command name differ from the zbv2 handler.
void upgrade_zbv1_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  upgrade_handler(req, resp, kUpgradeZbv1, "upgrade-zbv1");
}

void upgrade_zbv2_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  upgrade_handler(req, resp, kUpgradeZbv2, "upgrade-zbv2");
}

void complete_conversion_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  // RC_NOT_FOUND maps to 404 and any other failure to 400.
  const ResultCode wrc = resolve_wallet(req, wallet, true);
  if (wrc == RC_NOT_FOUND) return reply_error(resp, 404, "Wallet not found");
  if (wrc != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  const std::string name = param(req, "journal");
  if (name.empty())
    return reply_error(resp, 400, "Missing required parameter: journal (the task id of a Recovery/*.bin journal)");
  std::string path;
  bool is_switch = false;
  // Turns the bare journal name into a full path inside the wallet and reports whether it is a
  // switch journal. RC_INVALID_PARAM means the name looked like a path.
  const ResultCode jrc = convert_journal_resolve(wallet, name, &path, &is_switch);
  if (jrc == RC_INVALID_PARAM) return reply_error(resp, 400, "journal must be a bare task id or file name, not a path");
  if (jrc != RC_OK) return reply_error(resp, 404, "No such recovery journal in this wallet");
  // The transport and password checks come after the journal lookup, so an unknown journal gets
  // 404 even when the transport is down.
  if (!convert_has_transport()) return reply_error(resp, 500, "Transport not initialized");
  if (wallet_is_encrypted() && password_session_state() != SESSION_CONFIRMED) {
    reply_error(resp, 409, "Wallet holds encrypted coin files; load the password first (/api/system/load-password)");
    resp.reason = "Conflict";
    return;
  }
  // A switch journal is finished inline. Any other journal starts a background credit task, and
  // the reply carries only its id.
  if (is_switch) return complete_switch(req, resp, wallet, path);
  std::string task_id;
  const ResultCode rc = convert_complete_credit_start(wallet, path, &task_id);
  if (rc == RC_BUSY) {
    reply_error(resp, 409, kWalletBusyMessage);
    resp.reason = "Conflict";
    return;
  }
  if (rc != RC_OK) return reply_error_code(resp, 500, "Failed to start the completion task", rc);
  JsonBuilder json;
  begin_success(json, "complete-conversion");
  add_task_started(json, task_id);
  json.member_string("journal", path);
  json.member_string("kind", "credit");
  json.member_string("message", "Conversion completion started - poll /api/system/tasks for status");
  json.end_object();
  reply_json(resp, json);
}
