/*
 * Handles the mail identity routes. The read-only ones are the has-id check, the identity and
 * whoami reports, the provisioning status, the address of a serial number and the base32
 * converter. The ones that act are moving an identity coin from Default into Mail, healing the
 * identity wallet, and importing credentials from a locker. Each handler draws its own request
 * identifier and logs an entry line, except the base32 converter, which logs nothing. Replies open
 * with begin_message or begin_success, and errors go through reply_mail_error with that
 * identifier. A wallet that another operation holds is answered with 409 "Conflict". After a
 * successful provisioning or an import that did not fail, the handler calls beacon_start.
 */
#include "api/mail_identity_endpoints.h"

#include <cctype>
#include <cstdio>

#include "api/api_params.h"
#include "api/mail_call.h"
#include "api/mail_message_json.h"
#include "base/json_writer.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/address.h"
#include "mail/identity.h"
#include "mail/identity_contact.h"
#include "mail/identity_heal.h"
#include "mail/beacon.h"
#include "mail/identity_import.h"
#include "mail/identity_provision.h"
#include "runtime/log.h"
#include "net/transport.h"
#include "runtime/startup.h"

namespace {

// Fills the unregistered form of an identity reply: registered false, with the snapshot's reason
// given both as a name and as readable text.
void not_registered(JsonBuilder& json, const IdentitySnapshot& s) {
  json.member_bool("registered", false);
  json.member_string("reason", identity_reason_name(s.reason));
  json.member_string("message", identity_reason_text(s.reason));
}

// The reason is set after the error body is written, so a 409 from these handlers carries
// "Conflict".
void conflict(HttpResponse& resp, const char* message, const std::string& rid) {
  reply_mail_error(resp, 409, message, rid.c_str());
  resp.reason = "Conflict";
}

// The failures a look at the Default and Mail wallets can end in, shared by the status and the
// provisioning itself. False (nothing replied) for any other outcome.
bool reply_wallet_inspect_failure(ProvisionOutcome outcome, HttpResponse& resp, const std::string& rid) {
  switch (outcome) {
    case ProvisionOutcome::kNoDefaultWallet:
      reply_mail_error(resp, 404, "Default wallet is not registered", rid.c_str());
      return true;
    case ProvisionOutcome::kNoMailWallet:
      reply_mail_error(resp, 404, "Mail wallet is not registered", rid.c_str());
      return true;
    case ProvisionOutcome::kInspectFailed:
      reply_mail_error(resp, 500, "Could not inspect Default wallet coins", rid.c_str());
      return true;
    default:
      return false;
  }
}

// The address of a serial number with what is known of its owner.
void reply_address(HttpResponse& resp, uint32_t sn, const IdentityContact& c, bool from_directory) {
  JsonBuilder json;
  begin_message(json, nullptr);
  json.member_int64("serial_number", sn);
  json.member_string("email", c.address);
  json.member_string("first_name", c.first_name);
  json.member_string("last_name", c.last_name);
  json.member_string("description", c.description);
  json.member_string("class_name", c.class_name);
  json.member_string("class", c.class_name);
  json.member_units("denomination", denomination_units(c.denomination));
  json.member_bool("from_directory", from_directory);
  json.end_object();
  reply_json(resp, json);
}

}  // namespace

void pelko_identity_exists_handler(const HttpRequest&, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "IDENTITY rid=%s entry", rid.c_str());
  const IdentitySnapshot s = identity_reload();
  JsonBuilder json;
  begin_success(json, "has-id");
  // has_id comes from looking for an identity coin under the wallets folder, while registered
  // comes from the reloaded snapshot, so the two can differ. The serial number is left out while
  // it is 0.
  json.member_bool("has_id", identity_has_coin(wallets_dir()));
  json.member_bool("registered", s.registered);
  json.member_string("reason", identity_reason_name(s.reason));
  if (s.serial_number != 0) json.member_int64("serial_number", s.serial_number);
  json.end_object();
  reply_json(resp, json);
}

void pelko_identity_get_handler(const HttpRequest&, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "IDENTITY rid=%s entry", rid.c_str());
  // The identity is reloaded for each request, so the reply reflects the current wallet contents.
  const IdentitySnapshot s = identity_reload();
  JsonBuilder json;
  begin_message(json, nullptr);
  if (!s.registered) {
    not_registered(json, s);
  } else {
    json.member_bool("registered", true);
    json.member_string("email", s.address);
    json.member_string("address", s.address);
    json.member_int64("serial_number", s.serial_number);
    json.member_int64("sn", s.serial_number);
    json.member_units("denomination", denomination_units(s.denomination));
    json.member_string("display_name", mailbox_display_name(s.first_name, s.last_name, s.serial_number));
    json.member_string("first_name", s.first_name);
    json.member_string("last_name", s.last_name);
    json.member_string("description", s.description);
    json.member_string("class_name", s.class_name);
    json.member_string("class", s.class_name);
    json.member_int("beacon_kovra", s.beacon);
    json.member_int("secondary_beacon_kovra", s.secondary_beacon);
  }
  json.end_object();
  reply_json(resp, json);
}

void pelko_identity_whoami_handler(const HttpRequest&, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "WHOAMI rid=%s entry", rid.c_str());
  IdentitySnapshot s;
  // whoami fills its snapshot through identity_persist, unlike the other reports, which use
  // identity_reload.
  identity_persist(&s);
  JsonBuilder json;
  begin_message(json, nullptr);
  json.member_int("version", 0);
  if (!s.registered) {
    not_registered(json, s);
  } else {
    json.member_bool("registered", true);
    json.member_int64("serial_number", s.serial_number);
    char dotted[32];
    // Only the low 16 bits of the serial are shown: the high byte, a dot, then the low byte padded
    // to two digits. For example, serial 300 gives 1 and 44, so "1.44"; serial 5 gives "0.05".
    snprintf(dotted, sizeof dotted, "%u.%02u", (s.serial_number >> 8) & 0xFF, s.serial_number & 0xFF);
    json.member_string("sn_dotted", dotted);
    json.member_units("denomination", denomination_units(s.denomination));
    json.member_string("email", s.address);
    json.member_string("first_name", s.first_name);
    json.member_string("last_name", s.last_name);
    json.member_string("description", s.description);
    json.member_string("top_level_domain", s.class_name);
    json.member_int("beacon_kovra", s.beacon);
    json.member_int("secondary_beacon_kovra", s.secondary_beacon);
    json.member_string("coin_file", s.coin_file);
  }
  json.end_object();
  reply_json(resp, json);
}

void pelko_identity_provision_status_handler(const HttpRequest&, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "PROVISION_STATUS rid=%s entry", rid.c_str());
  const ProvisionStatus st = identity_provision_status();
  // A missing wallet or a failed inspection answers 404 or 500 before any status is reported.
  if (reply_wallet_inspect_failure(st.outcome, resp, rid)) return;
  JsonBuilder json;
  begin_message(json, nullptr);
  json.member_string("operation", "provision_identity_status");
  json.member_bool("identity_exists", st.identity_exists);
  // can_finish is true exactly when a suitable coin was found in Default; the coin's serial,
  // denomination and folder follow only in that case.
  json.member_bool("can_finish", st.choice.found);
  if (st.choice.found) {
    json.member_int64("serial_number", st.choice.serial_number);
    json.member_units("denomination", denomination_units(st.choice.denomination));
    json.member_string("folder", st.choice.folder);
  }
  json.end_object();
  reply_json(resp, json);
}

void pelko_identity_provision_handler(const HttpRequest&, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "PROVISION_ID rid=%s entry", rid.c_str());
  // The provisioning itself is done by identity_provision_from_default, which is given the request
  // identifier; this handler only maps its outcome to a reply.
  const ProvisionResult r = identity_provision_from_default(rid);
  if (reply_wallet_inspect_failure(r.outcome, resp, rid)) return;
  switch (r.outcome) {
    // For the three wallet-inspection outcomes, the helper above has already replied and returned,
    // so of these four cases only kOk reaches the success reply.
    case ProvisionOutcome::kOk:
    case ProvisionOutcome::kNoDefaultWallet:
    case ProvisionOutcome::kNoMailWallet:
    case ProvisionOutcome::kInspectFailed:
      break;
    case ProvisionOutcome::kMailHasIdentity:
      return conflict(resp, "Mail already contains an identity coin", rid);
    case ProvisionOutcome::kBusy:
      return conflict(resp, kWalletBusyMessage, rid);
    case ProvisionOutcome::kNoEligibleCoin:
      return reply_mail_error(resp, 422, "Default has no Pelko identity coin worth at least 1 ZB", rid.c_str());
    case ProvisionOutcome::kMoveFailed:
      return reply_mail_error(resp, 500, "Could not move the selected identity coin", rid.c_str());
    case ProvisionOutcome::kVerifyFailed:
      return reply_mail_error(resp, 500, "Identity verification failed; the coin was returned to Default",
                              rid.c_str());
    case ProvisionOutcome::kRollbackFailed:
      return reply_mail_error(resp, 500, "Identity verification failed and automatic rollback failed", rid.c_str());
  }
  // The mailbox exists now: start listening for its mail.
  beacon_start();
  JsonBuilder json;
  begin_message(json, nullptr);
  json.member_string("operation", "provision_identity_from_default");
  json.member_int64("serial_number", r.choice.serial_number);
  json.member_units("denomination", denomination_units(r.choice.denomination));
  json.member_string("folder", r.choice.folder);
  json.member_string("address", r.address);
  json.member_string("email", r.address);
  json.member_string("default_wallet_path", r.default_wallet);
  json.member_string("mail_wallet_path", r.mail_wallet);
  // The transaction identifier is included only when the move produced one.
  if (!r.transaction_id.empty()) json.member_string("transaction_id", r.transaction_id);
  json.member_bool("registered", true);
  json.end_object();
  reply_json(resp, json);
}

void pelko_address_from_sn_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "ADDRESS rid=%s entry", rid.c_str());
  const std::string* sn_text = param_get(req, "sn");
  // `sn` is required, but unlike the other readers an empty value is not singled out: it fails
  // decimal_u32 and gets the "Invalid" message.
  if (!sn_text) return reply_mail_error(resp, 400, "Missing required parameter: sn", rid.c_str());
  uint32_t sn = 0;
  if (!decimal_u32(*sn_text, &sn))
    return reply_mail_error(resp, 400, "Invalid sn (must be a positive integer)", rid.c_str());
  IdentityContact contact;
  // A directory entry wins; the denomination parameter is not used in that case.
  if (identity_contact_lookup(sn, &contact)) return reply_address(resp, sn, contact, true);
  // The denomination code is chosen in order: a readable `denomination` parameter, else the
  // registered identity's denomination, else the literal 2.
  int code = 2;
  int8_t given = 0;
  const std::string* dn_text = param_get(req, "denomination");
  if (dn_text && !dn_text->empty() && denomination_from_value_text(*dn_text, &given)) {
    code = given;
  } else {
    const IdentitySnapshot s = identity_snapshot();
    if (s.registered) code = s.denomination;
  }
  // Nothing is known of the owner: the address and class follow from the number alone.
  IdentityContact computed;
  if (mail_address_build(sn, code, &computed.address) != RC_OK)
    return reply_mail_error(resp, 500, "Failed to encode serial number to address", rid.c_str());
  computed.class_name = mail_class_name(code);
  computed.denomination = code;
  reply_address(resp, sn, computed, false);
}

void pelko_base32_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  std::string mode;
  if (const std::string* m = param_get(req, "mode")) {
    mode = *m;
  } else if (req.path.size() >= 7 && req.path.compare(req.path.size() - 7, 7, "-encode") == 0) {
    mode = "encode";
  } else if (req.path.size() >= 7 && req.path.compare(req.path.size() - 7, 7, "-decode") == 0) {
    mode = "decode";
  }
  if (mode.empty()) return reply_mail_error(resp, 400, "Missing required parameter: mode (encode or decode)", rid.c_str());
  if (mode != "encode" && mode != "decode")
    return reply_mail_error(resp, 400, "Invalid mode (must be 'encode' or 'decode')", rid.c_str());
  const std::string* value = param_get(req, "value");
  if (!value) return reply_mail_error(resp, 400, "Missing required parameter: value", rid.c_str());
  JsonBuilder json;
  if (mode == "encode") {
    uint32_t v = 0;
    // Zero is allowed here, unlike serial numbers.
    if (!decimal_u32(*value, &v, true))
      return reply_mail_error(resp, 400, "Invalid value for encode (must be a non-negative integer)", rid.c_str());
    std::string code;
    if (base32_encode(v, &code) != RC_OK) return reply_mail_error(resp, 500, "Encoding failed", rid.c_str());
    begin_message(json, nullptr);
    json.member_string("mode", "encode");
    json.member_int64("decimal", v);
    json.member_string("base32", code);
  } else {
    uint32_t v = 0;
    if (base32_decode(*value, &v) != RC_OK)
      return reply_mail_error(resp, 400, "Invalid base32 string (valid chars: ABCDEFGHJKLMNPQRSTUVWXYZ23456789)",
                              rid.c_str());
    // The echoed base32 text is the input cut to kBase32MaxDigits characters and uppercased, while
    // the decoded number comes from base32_decode on the full input.
    std::string upper = value->substr(0, kBase32MaxDigits);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    begin_message(json, nullptr);
    json.member_string("mode", "decode");
    json.member_string("base32", upper);
    json.member_int64("decimal", v);
  }
  json.end_object();
  reply_json(resp, json);
}

void pelko_identity_heal_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "IDENTITY_HEAL rid=%s entry", rid.c_str());
  // The identity check comes before the wallet check, so with no identity the request gets this
  // 400 even when wallet_path is bad.
  if (!identity_reload().registered)
    return reply_mail_error(resp, 400, "No identity coin found. Place an ID coin in the Mail wallet.", rid.c_str());
  std::string wallet;
  if (!require_wallet(req, resp, wallet, transport_initialized(), true)) return;
  // The heal works on the wallet named by the request, which require_wallet has validated, and
  // only the kFailed outcome logs its failure detail.
  const IdentityHealReport r = identity_heal_wallet(wallet);
  switch (r.outcome) {
    case IdentityHealOutcome::kDone:
      break;
    case IdentityHealOutcome::kBusy:
      return conflict(resp, kWalletBusyMessage, rid);
    case IdentityHealOutcome::kNoKey:
      return reply_mail_error(resp, 500, "No encryption keys available (no coins in wallet)", rid.c_str());
    case IdentityHealOutcome::kNoTransport:
      return reply_mail_error(resp, 500, "Transport not initialized", rid.c_str());
    case IdentityHealOutcome::kFailed:
      return reply_mail_error_logged(resp, 500, "Heal operation failed", rid.c_str(), true, r.failure);
  }
  // The grading counts say how many coins were moved to the bank and to the fracked folder.
  JsonBuilder json;
  begin_message(json, nullptr);
  json.member_string("identity_health", r.health);
  json.member_int("coins_processed", r.processed);
  json.member_int("coins_healed", r.healed);
  json.member_int("coins_still_fracked", r.still_fracked);
  json.member_int("coins_counterfeit", r.counterfeit);
  json.member_int("graded_to_bank", r.graded.bank);
  json.member_int("graded_to_fracked", r.graded.fracked);
  json.end_object();
  reply_json(resp, json);
}

void pelko_import_credentials_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string rid = mail_request_id();
  log_info(CAT_CMD, "IMPORT_CREDS rid=%s entry", rid.c_str());
  // The locker key is required but never written to the log; only the request identifier is.
  const std::string* key = param_get(req, "locker_key");
  if (!key || key->empty()) return reply_mail_error(resp, 400, "Missing required parameter: locker_key", rid.c_str());
  std::string wallet;
  if (!require_wallet(req, resp, wallet, transport_initialized())) return;
  // The import works on the registered Mail wallet, not on the given wallet_path. A mismatch
  // between the two is only logged, and the import goes ahead.
  const ImportReport r = identity_import_from_locker(*key, rid);
  if (r.outcome == ImportOutcome::kNoMailWallet)
    return reply_mail_error(resp, 404, "Mail wallet is not registered", rid.c_str());
  if (r.outcome == ImportOutcome::kBusy) return conflict(resp, kWalletBusyMessage, rid);
  if (wallet_normalize_path(wallet + "/Mail") != wallet_normalize_path(r.mail_wallet))
    log_info(CAT_CMD, "IMPORT_CREDS rid=%s using the registered Mail wallet %s", rid.c_str(), r.mail_wallet.c_str());
  JsonBuilder json;
  // The download failure has its own error body carrying the kovra success flag and, when
  // positive, its status code. The status and reason are set after the body is written.
  if (r.outcome == ImportOutcome::kDownloadFailed) {
    log_error(CAT_CMD, "PELKO error 500 rid=%s: Failed to download credentials from locker (%s)", rid.c_str(),
              short_name(r.failure));
    json.begin_object();
    json.member_bool("error", true);
    json.member_string("message", "Failed to download credentials from locker");
    json.member_int("code", 500);
    json.member_string("request_id", rid);
    json.member_int("kovra_success", r.kovra_success);
    if (r.kovra_status_code > 0) json.member_int("kovra_status_code", r.kovra_status_code);
    json.member_string("detail", short_name(r.failure));
    json.end_object();
    reply_json(resp, json);
    resp.status = 500;
    resp.reason = "Internal Server Error";
    return;
  }
  // An imported identity gives the mailbox its beacon (a running one re-keys when refused).
  beacon_start();
  begin_message(json, nullptr);
  json.member_int("coins_found", r.coins_found);
  json.member_int("coins_saved", r.coins_saved);
  json.member_int("graded_to_bank", r.graded.bank);
  json.member_int("graded_to_fracked", r.graded.fracked);
  json.member_int("graded_to_counterfeit", r.graded.counterfeit);
  json.member_int("kovra_success", r.kovra_success);
  json.end_object();
  reply_json(resp, json);
}
