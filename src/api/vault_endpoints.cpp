/*
 * Handles encryption at rest over HTTP: it loads the password into the session, reports a census
 * of encrypted and plaintext coin files, starts bulk encryption or decryption of a registered
 * wallet, and runs a copy tool inline. The password session is the shared state. Its state gates
 * which handlers proceed, so load-password must succeed before the others can. The bulk handlers
 * take a SessionAuthority from the session, pass it to bulk_encryption_start, clear their local
 * copy, and reply with the task id. A wallet must match a registry entry, compared without regard
 * to letter case.
 */
#include "api/vault_endpoints.h"

#include <cctype>
#include <string>

#include <openssl/crypto.h>

#include "base/json_writer.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "http/params.h"
#include "http/reply.h"
#include "operations/settlement_worker.h"
#include "runtime/log.h"
#include "vault/bulk_encryption.h"
#include "vault/password_session.h"

namespace {

std::string param(const HttpRequest& req, const char* name) {
  const std::string* v = param_get(req, name);
  return v ? *v : std::string();
}

// The error reply extended with members the caller writes after the standard three.
void reply_error_with(HttpResponse& resp, int status, const char* reason, const char* message,
                      const std::function<void(JsonBuilder&)>& extra) {
  // Writes the same error, message and code members as the standard error reply, so extra members
  // land in the same object.
  JsonBuilder json;
  json.begin_object();
  json.member_bool("error", true);
  json.member_string("message", message);
  json.member_int("code", status);
  // `extra` may be empty. add_key_members fits it directly because it takes only the builder.
  if (extra) extra(json);
  json.end_object();
  reply_json(resp, json);
  // Status and reason are assigned after reply_json, so they are what the response carries
  // whatever reply_json set.
  resp.status = status;
  resp.reason = reason;
}

void add_key_members(JsonBuilder& json) {
  // Reads the session twice; the two members come from separate calls.
  json.member_string("key_state", password_session_key_state());
  json.member_bool("key_set", password_session_key_set());
}

// The three counts are written as a nested object under "kovra", exactly as the outcome holds
// them.
void add_kovra(JsonBuilder& json, const PasswordLoadOutcome& o) {
  json.key("kovra");
  json.begin_object();
  json.member_int("pass", o.pass);
  json.member_int("fail", o.fail);
  json.member_int("usable", o.usable);
  json.end_object();
}

// Lengths must match first, so "Bank" equals "bank" but not "Bank/". Each byte is cast to unsigned
// char before tolower, which keeps bytes above 127 defined.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The registered path matching `wallet` ignoring case, or empty.
std::string registered(const std::string& wallet) {
  // Linear scan where the first entry equal ignoring case wins. The registered spelling, not the
  // request's, is returned and used from then on.
  for (const WalletEntry& w : wallet_registry().entries())
    if (iequal(w.path, wallet)) return w.path;
  return {};
}

// The registered wallet the request names, or empty after the 400 reply. `log_tag`, when given,
// prefixes the warning about a path that is not registered.
std::string registered_from_request(const HttpRequest& req, HttpResponse& resp, const char* log_tag) {
  std::string wallet;
  // Every failure writes its 400 reply here and returns empty, so callers only test for empty and
  // return.
  if (wallet_resolve_address(param(req, "wallet_path"), param(req, "wallet"), &wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet_path");
    return {};
  }
  std::string reg = registered(wallet);
  if (reg.empty()) {
    if (log_tag) log_warn(CAT_CMD, "%s: wallet_path not in registry: %s", log_tag, wallet.c_str());
    reply_error(resp, 400, "wallet_path is not a registered wallet");
  }
  return reg;
}

// The failure reply of a bulk run that did not start; `failure` is the message for anything but
// a failed allocation.
void reply_bulk_not_started(HttpResponse& resp, ResultCode rc, const char* failure) {
  // Only RC_MEMORY gets its own text; every other code gets the caller's message.
  if (rc == RC_MEMORY) reply_error(resp, 500, "Memory allocation failed");
  else reply_error(resp, 500, failure);
}

// The reply of a bulk run that started as task `task_id` over wallet `reg`.
void reply_bulk_started(HttpResponse& resp, const char* command, const std::string& task_id, const std::string& reg,
                        const char* message) {
  JsonBuilder json;
  begin_success(json, command);
  add_task_started(json, task_id);
  json.member_string("wallet_path", reg);
  add_key_members(json);
  json.member_string("message", message);
  json.end_object();
  reply_json(resp, json);
}

}  // namespace

void system_load_password_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  // Any other method is refused before the password parameter is even looked at.
  if (req.method != "POST") {
    reply_error(resp, 405, "Use POST: a password in a GET URL would be written to server and proxy logs");
    return;
  }
  // A missing password and an empty one are refused alike.
  const std::string* pw = param_get(req, "password");
  if (!pw || pw->empty()) {
    reply_error(resp, 400, "Missing required parameter: password");
    return;
  }
  PasswordLoadOutcome o;
  // The bytes go as pointer and length, so the full string size is used rather than stopping at a
  // NUL.
  const ResultCode rc = password_session_load(reinterpret_cast<const uint8_t*>(pw->data()), pw->size(), &o);
  JsonBuilder json;
  // Only RC_OK produces a success reply; inside it the branch keys on the session state the load
  // reached.
  switch (rc) {
    case RC_OK:
      begin_success(json, "load-password");
      json.member_bool("key_set", password_session_key_set());
      if (o.state == SESSION_CONFIRMED) {
        log_info(CAT_CMD, "LOAD-PASSWORD: confirmed kovra pass=%d fail=%d usable=%d", o.pass, o.fail, o.usable);
        json.member_string("key_state", "confirmed");
        // Journals sealed under this password can be read now: settle them without waiting for
        // the next operation on their wallets.
        settlement_worker_start("password loaded");
      } else if (o.state == SESSION_CANDIDATE) {
        log_info(CAT_CMD, "LOAD-PASSWORD: candidate (inconclusive) kovra pass=%d fail=%d usable=%d", o.pass, o.fail,
                 o.usable);
        json.member_string("key_state", "candidate");
        json.member_string("message", "Wallet is read-only until KOVRA confirmation succeeds");
      } else if (o.state == SESSION_ESTABLISHING) {
        json.member_string("key_state", "establishing");
        // The outcome is reset to one holding only the state, with other members at their
        // defaults, so no counts from the load reach the reply.
        o = PasswordLoadOutcome{o.state};
      } else {
        log_info(CAT_CMD, "LOAD-PASSWORD: establishing_ready (password held; no Type 10 to verify against)");
        json.member_string("key_state", "establishing_ready");
        json.member_string("message", "Password held for first encryption; nothing to verify against");
        o = PasswordLoadOutcome{o.state};
      }
      add_kovra(json, o);
      json.end_object();
      reply_json(resp, json);
      return;
    case RC_INVALID_PARAM:
      log_warn(CAT_CMD, "LOAD-PASSWORD: invalid password parameter");
      reply_error(resp, 400, "Invalid password parameter");
      return;
    case RC_CORRUPT_FILE:
      log_warn(CAT_CMD, "LOAD-PASSWORD: corrupt Type 10 present \xE2\x80\x94 refusing");
      reply_error(resp, 503, "Corrupt Type 10 coin file present; repair or remove before loading password");
      return;
    // A refused password gets 401 with key_state none, key_set false and the counts, so the client
    // sees how the servers voted.
    case RC_KEY_UNCONFIRMED:
      log_warn(CAT_CMD, "LOAD-PASSWORD: bad password (or coins counterfeit) kovra pass=%d fail=%d usable=%d", o.pass,
               o.fail, o.usable);
      reply_error_with(resp, 401, "Unauthorized", "bad password", [&](JsonBuilder& j) {
        j.member_string("detail", "(or coins are counterfeit)");
        j.member_string("key_state", "none");
        j.member_bool("key_set", false);
        add_kovra(j, o);
      });
      return;
    default:
      log_warn(CAT_CMD, "LOAD-PASSWORD: t10_session_load_password failed: %s", short_name(rc));
      reply_error(resp, 503, "Unable to scan wallet for encrypted files; try again");
  }
}

void system_encryption_status_handler(const HttpRequest&, HttpResponse& resp, void*) {
  CensusCounts c;
  // A census that failed or is incomplete gives 503, and no state is reported from partial counts.
  if (password_session_update_from_census(&c) != RC_OK || !c.complete) {
    log_warn(CAT_CMD, "ENCRYPTION-STATUS: PD-7 scan failed/incomplete");
    reply_error(resp, 503, "Unable to scan wallet for encrypted files");
    return;
  }
  const std::string key_state = password_session_key_state();
  JsonBuilder json;
  begin_success(json, "encryption-status");
  json.member_string("key_state", key_state);
  // No valid Type 10 gives decrypted; some Type 10 and no plaintext gives encrypted; both gives
  // mixed. For example, 0 and 5 is decrypted, 3 and 0 is encrypted, and 3 and 2 is mixed. Corrupt
  // and legacy counts do not affect it.
  const char* state = c.valid_type10 == 0 ? "decrypted" : (c.plaintext == 0 ? "encrypted" : "mixed");
  json.member_string("state", state);
  json.member_int("encrypted_count", c.valid_type10);
  json.member_int("plaintext_count", c.plaintext);
  json.member_int("legacy_unsupported_files", c.legacy);
  json.member_int("corrupt_type10", c.corrupt_type10);
  json.member_int("salt_domains", c.salt_domains);
  json.member_bool("encrypted_files_exist", c.valid_type10 > 0);
  // Login is required only when encrypted files exist and the key is not confirmed; a wallet with
  // no Type 10 files never needs it.
  json.member_bool("login_required", c.valid_type10 > 0 && key_state != "confirmed");
  json.member_bool("key_set", password_session_key_set());
  json.end_object();
  reply_json(resp, json);
}

void system_encrypt_existing_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (req.method != "POST") {
    reply_error(resp, 405, "Use POST for encrypt_existing_files");
    return;
  }
  // The wallet is checked before the census, so an unregistered wallet costs no scan.
  const std::string reg = registered_from_request(req, resp, "ENCRYPT-EXISTING");
  if (reg.empty()) return;
  CensusCounts c;
  if (password_session_update_from_census(&c) != RC_OK || !c.complete) {
    reply_error(resp, 503, "Unable to scan wallet for encrypted files");
    return;
  }
  // Any corrupt Type 10 file blocks encryption outright, whatever the session state.
  if (c.corrupt_type10 > 0) {
    reply_error(resp, 400, "Corrupt Type 10 coin file present; repair before encrypting");
    return;
  }
  bool establishing = false;
  // With Type 10 files present, the session must already be confirmed. With none, a password must
  // be held as establishing_ready, and begin_establish then opens the establishment.
  if (c.valid_type10 > 0) {
    if (password_session_state() != SESSION_CONFIRMED) {
      reply_error_with(resp, 400, "Bad Request", "Type 10 files present; confirmed key required", add_key_members);
      return;
    }
  } else {
    if (password_session_state() != SESSION_NO_KEY ||
        std::string(password_session_key_state()) != "establishing_ready") {
      reply_error(resp, 400, "No password held \xE2\x80\x94 call /api/system/load-password first");
      return;
    }
    const ResultCode rc = begin_establish();
    if (rc != RC_OK) {
      log_error(CAT_CMD, "ENCRYPT-EXISTING: begin_establish failed: %s", short_name(rc));
      reply_error(resp, 500, "Failed to begin establishment transaction");
      return;
    }
    establishing = true;
  }
  SessionAuthority a;
  // logout() runs only when begin_establish ran in this call; the confirmed path began nothing to
  // undo.
  if (session_authority_take(&a) != RC_OK || !a.valid || !session_authority_valid(a)) {
    if (establishing) logout();
    reply_error(resp, 400, "No persistable encryption authority");
    return;
  }
  std::string task_id;
  const ResultCode rc = bulk_encryption_start(true, reg, a, establishing, &task_id);
  // The local authority is cleared right after the start call, on success and failure alike.
  a.clear();
  if (rc != RC_OK) {
    reply_bulk_not_started(resp, rc, "Failed to start encrypt-existing thread");
    return;
  }
  log_info(CAT_CMD, "ENCRYPT-EXISTING: thread spawned task_id=%s wallet=%s establishing=%d", task_id.c_str(),
           reg.c_str(), establishing ? 1 : 0);
  reply_bulk_started(resp, "encrypt-existing-files", task_id, reg,
                     "Encryption started \xE2\x80\x94 poll task url for status");
}

void system_decrypt_existing_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (req.method != "POST") {
    reply_error(resp, 405, "Use POST for decrypt_existing_files");
    return;
  }
  const std::string reg = registered_from_request(req, resp, nullptr);
  if (reg.empty()) return;
  // Decryption skips the census; it needs only a registered wallet and a confirmed session.
  if (password_session_state() != SESSION_CONFIRMED) {
    reply_error_with(resp, 400, "Bad Request", "Confirmed key required for decrypt_existing_files", add_key_members);
    return;
  }
  SessionAuthority a;
  if (session_authority_take(&a) != RC_OK || !a.valid) {
    reply_error(resp, 400, "No persistable encryption authority");
    return;
  }
  std::string task_id;
  const ResultCode rc = bulk_encryption_start(false, reg, a, false, &task_id);
  a.clear();
  if (rc != RC_OK) {
    reply_bulk_not_started(resp, rc, "Failed to start decrypt-existing thread");
    return;
  }
  log_info(CAT_CMD, "DECRYPT-EXISTING: thread spawned task_id=%s wallet=%s", task_id.c_str(), reg.c_str());
  reply_bulk_started(resp, "decrypt-existing-files", task_id, reg,
                     "Decryption started \xE2\x80\x94 poll task url for status");
}

void system_copy_undecryptable_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (req.method != "POST") {
    reply_error(resp, 405, "Use POST for copy_undecryptable");
    return;
  }
  const std::string dry = param(req, "dry_run");
  // A missing or empty dry_run is false; otherwise is_true decides.
  const bool dry_run = !dry.empty() && is_true(dry);
  // The session is checked before the wallet, so an unconfirmed session gets 409 even for an
  // unregistered wallet.
  if (password_session_state() != SESSION_CONFIRMED) {
    reply_error(resp, 409, "Requires a confirmed password (load-password first)");
    return;
  }
  const std::string reg = registered_from_request(req, resp, "COPY-UNDECRYPTABLE");
  if (reg.empty()) return;
  CopyReport r;
  // Runs on this thread; the reply waits for the whole walk.
  if (copy_undecryptable_files(reg, dry_run, &r) != RC_OK) {
    reply_error(resp, 500, "Failed to walk wallet folders");
    return;
  }
  // An aborted run replies 409 and returns none of the counts gathered so far.
  if (r.aborted) {
    reply_error(resp, 409, "Session is no longer confirmed \xE2\x80\x94 copies aborted");
    return;
  }
  JsonBuilder json;
  begin_success(json, "copy-undecryptable");
  json.member_bool("dry_run", dry_run);
  // truncated and the two *_truncated flags tell the client that a report or path list was cut
  // short.
  json.member_bool("truncated", r.truncated);
  json.key("counts");
  json.begin_object();
  json.member_int("scanned", r.scanned);
  json.member_int("decryptable", r.decryptable);
  json.member_int("cross_salt", r.cross_salt);
  json.member_int("corrupt", r.corrupt);
  json.member_int("multi", r.multi);
  json.member_int("not_type10", r.not_type10);
  json.member_int("copied", r.copied);
  json.member_int("already_present", r.already_present);
  json.member_int("copy_errors", r.copy_errors);
  json.member_int("scan_errors", r.scan_errors);
  json.end_object();
  json.key("needs_decryption");
  json.begin_array();
  for (const std::string& p : r.needs_decryption) json.element_string(p);
  json.end_array();
  json.member_bool("needs_decryption_truncated", r.needs_decryption_truncated);
  json.key("encryption_failed");
  json.begin_array();
  for (const std::string& p : r.encryption_failed) json.element_string(p);
  json.end_array();
  json.member_bool("encryption_failed_truncated", r.encryption_failed_truncated);
  json.end_object();
  reply_json(resp, json);
}
