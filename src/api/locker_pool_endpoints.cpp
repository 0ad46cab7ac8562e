/*
 * Serves the locker-pool routes: the locker-funding switch, the pool's status with an optional
 * top-up, whether a send with given fees may go, and sending a payment to a mail address. Each
 * handler picks its wallet through wallet_of: the `wallet_path` parameter when given, otherwise
 * the configured payment wallet under the wallets folder. It then reads and range-checks its
 * parameters, makes one call into the mail layer, and maps that call's result code to an HTTP
 * status. Every error goes through MailCall::fail, so each reply and log line carries the call's
 * request identifier.
 */
#include "api/locker_pool_endpoints.h"

#include <string>

#include "api/api_params.h"
#include "api/mail_call.h"
#include "base/amount.h"
#include "base/json_writer.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/locker_funding.h"
#include "mail/locker_pool.h"
#include "mail/payment_send.h"
#include "mail/pelko_locker_pool.h"
#include "mail/recipients.h"
#include "net/transport.h"
#include "runtime/config.h"
#include "runtime/startup.h"

namespace {

// `wallet_path`, or the payment wallet under the wallets folder when absent.
bool wallet_of(const HttpRequest& req, HttpResponse& resp, MailCall& call, std::string* wallet) {
  // A given `wallet_path` is checked by require_wallet, which answers 400 itself on failure. The
  // default path is built without any check; a payment wallet that is missing surfaces later as an
  // error from the pool call.
  if (param_get(req, "wallet_path"))
    return require_wallet(req, resp, *wallet, transport_initialized(), true, 400, "Invalid wallet_path");
  *wallet = wallets_dir() + "/" + config_snapshot().payment_wallet;
  (void)call;
  return true;
}

// Reads an optional count of units; true with 0 when the parameter is absent or empty, false on
// anything but digits.
bool units_param(const HttpRequest& req, const char* name, uint64_t* out) {
  const std::string* v = param_get(req, name);
  *out = 0;
  if (!v || v->empty()) return true;
  // Capping the text at 19 digits keeps stoull in range: the largest such text,
  // 9999999999999999999, is below 2^64 (about 1.8e19). So the conversion below cannot throw on
  // overflow, and it cannot throw on a bad digit either, because every character was checked
  // first.
  if (v->size() > 19 || v->find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoull(*v);
  return true;
}

}  // namespace

void pelko_locker_funding_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("LOCKER-FUNDING");
  // `enabled` is optional: without it the handler only reports the current state. It accepts
  // exactly "true", "1", "false" or "0", so "yes" or "TRUE" get the 400.
  if (const std::string* e = param_get(req, "enabled"); e && !e->empty()) {
    bool on;
    if (*e == "true" || *e == "1") on = true;
    else if (*e == "false" || *e == "0") on = false;
    else return call.fail(resp, 400, "Invalid enabled (true or false)");
    if (config_modify_and_save([on](ConfigSettings& s) {
          // Returning false tells config_modify_and_save that nothing changed, so setting the
          // value it already has still succeeds.
          if (s.locker_funding_enabled == on) return false;
          s.locker_funding_enabled = on;
          return true;
        }) != RC_OK)
      return call.fail(resp, 500, "Could not save the configuration");
  }
  const ConfigSettings s = config_snapshot();
  // The configured flag and the effective state are reported apart, and the message follows the
  // effective one, so a request that turns funding on can still answer "PAUSED".
  const bool effective = locker_funding_effective();
  JsonBuilder j;
  j.begin_object();
  j.member_string("command", "locker-funding");
  j.member_bool("success", true);
  j.member_bool("configured_enabled", s.locker_funding_enabled);
  j.member_bool("effective_enabled", effective);
  j.member_uint64("max_attachment_bytes", s.max_attachment_bytes);
  j.member_string("message", effective ? "Locker funding is ENABLED" : "Locker funding is PAUSED");
  j.end_object();
  reply_json(resp, j);
}

void pelko_locker_pool_status_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("LOCKER-POOL");
  std::string wallet;
  if (!wallet_of(req, resp, call, &wallet)) return;
  // The replenish path tops the pool up first (up to `target` inbox-fee lockers, default 10).
  const bool replenish = req.path.size() >= 10 && req.path.compare(req.path.size() - 10, 10, "/replenish") == 0;
  LockerReplenishResult filled;
  if (replenish) {
    int target = 10;
    if (const std::string* t = param_get(req, "target"); t && !t->empty() && !decimal_int_in(*t, 0, 1000, &target))
      return call.fail(resp, 400, "Invalid target (0-1000)");
    // The top-up only tries the wallet lock. Only RC_INVALID_PARAM stops the request here; any
    // other result, including a busy wallet, goes on to the status read, and the counts in
    // `filled` are reported as they were left.
    if (locker_pool_replenish(wallet, target, &filled, WALLET_LOCK_TRY) == RC_INVALID_PARAM)
      return call.fail(resp, 400, "The Mail wallet has no locker pool");
  }
  PoolCounts c;
  ResultCode rc = locker_pool_status(wallet, &c);
  if (rc == RC_INVALID_PARAM) return call.fail(resp, 400, "The Mail wallet has no locker pool");
  if (rc == RC_BUSY) return call.fail(resp, 503, "Resource busy");
  if (rc != RC_OK) return call.fail(resp, 500, "Could not read the locker pool", short_name(rc));
  JsonBuilder j;
  call.begin(j);
  j.member_bool("funding_enabled", locker_funding_effective());
  if (replenish) {
    j.member_int("inbox_fee_funded", filled.inbox_funded);
    j.member_bool("low_balance", filled.low_balance);
  }
  // The output is two objects named by pelko_pool_type_name(0) and (1). Each has a count and a
  // "_units" total per state, for example "available" and "available_units", so every state yields
  // two members and each object has eight.
  static const char* kStatus[4] = {"available", "reserved", "consumed", "limbo"};
  for (int type = 0; type < 2; ++type) {
    j.key(pelko_pool_type_name(type));
    j.begin_object();
    for (int s = 0; s < 4; ++s) {
      j.member_int64(kStatus[s], c.count[type][s]);
      j.member_int64(std::string(kStatus[s]) + "_units", c.units[type][s]);
    }
    j.end_object();
  }
  j.end_object();
  reply_json(resp, j);
}

void pelko_can_send_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("CAN-SEND");
  std::string wallet;
  if (!wallet_of(req, resp, call, &wallet)) return;
  uint64_t lockers = 0, inbox = 0;
  if (!units_param(req, "upload_lockers", &lockers) || !units_param(req, "inbox_fee_units", &inbox))
    return call.fail(resp, 400, "upload_lockers and inbox_fee_units must be whole numbers of units");
  // Absent or empty fee parameters were read as 0 above, so a request with neither asks about a
  // send with no fees.
  CanSendVerdict v = locker_pool_can_send(wallet, lockers, inbox);
  JsonBuilder j;
  call.begin(j, v.message.c_str());
  j.member_bool("can_send", v.ok);
  // An empty verdict code is reported as "OK"; any other code is passed through as it is.
  j.member_string("code", v.code.empty() ? "OK" : v.code);
  j.member_bool("funding_enabled", locker_funding_effective());
  j.end_object();
  reply_json(resp, j);
}

void pelko_payments_send_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("PAYMENT-SEND");
  PaymentSendRequest q;
  if (!wallet_of(req, resp, call, &q.wallet)) return;
  const std::string* to = param_get(req, "to");
  if (!to || to->empty()) return call.fail(resp, 400, "Missing 'to' parameter");
  PelkoContact c;
  std::string why;
  if (recipient_resolve_token(*to, &c, &why) != RC_OK)
    return call.fail(resp, 400, ("Invalid recipient address \"" + *to + "\": " + (why.empty() ? "not found" : why)).c_str());
  q.recipient_serial = c.serial_number;
  q.recipient_denomination = uint8_t(c.denomination);
  const std::string* amount = param_get(req, "amount");
  int64_t units = 0;
  if (!amount || amount->empty()) return call.fail(resp, 400, "Missing 'amount' parameter");
  // parse_amount turns the decimal text into whole units, and zero or negative amounts are
  // refused.
  if (parse_amount(*amount, &units) != RC_OK || units <= 0) return call.fail(resp, 400, "Invalid amount");
  q.amount_units = uint64_t(units);
  if (const std::string* p = param_get(req, "purpose"); p && !p->empty()) {
    int v = 0;
    if (!decimal_int_in(*p, 0, 255, &v)) return call.fail(resp, 400, "Invalid purpose (0-255)");
    q.purpose = v;
  }
  // Only the recipient serial and the amount text are logged.
  call.entry("to=%u amount=%s", q.recipient_serial, amount->c_str());
  PaymentSendResult r;
  ResultCode rc = payment_send(q, &r, &why);
  // The send's result maps to HTTP as follows: a bad parameter is 400, RC_NOT_FOUND is 409, and
  // any other failure is 502. Each carries the reason the send wrote into `why`.
  if (rc == RC_INVALID_PARAM) return call.fail(resp, 400, why.c_str());
  if (rc == RC_NOT_FOUND) return call.fail(resp, 409, why.c_str());
  if (rc != RC_OK) return call.fail(resp, 502, why.c_str());
  JsonBuilder j;
  // A tell status other than "accepted" still counts as success; only the message changes, to say
  // the payment was queued.
  call.begin(j, r.tell_status == "accepted" ? "Payment sent" : "Payment queued for delivery");
  j.member_string("payment_guid", r.payment_guid);
  j.member_string("tell_status", r.tell_status);
  j.member_uint64("amount_units", q.amount_units);
  j.end_object();
  reply_json(resp, j);
}
