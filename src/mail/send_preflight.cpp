/*
 * Decides before an upload-and-tell starts whether the paying wallet covers it. The document is
 * cut into meta and body sizes, and each attachment's size is read from disk. A stripe plan is
 * then chosen over the healthy servers. The storage fee on the summed stripe sizes is charged once
 * per planned server and added to the recipients' inbox fee. Each figure that cannot be computed
 * goes through the same path, which logs the reason and returns RC_ERROR.
 */
#include "mail/send_preflight.h"

#include <cstring>

#include "base/amount.h"
#include "coins/wallet_scan.h"
#include "mail/locker_pool.h"
#include "mail/message_stripes.h"
#include "mail/pelko_servers.h"
#include "mail/tell_phase.h"
#include "runtime/config.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

constexpr char kUnknownFees[] = "Unable to determine send fees; try again";

// The sizes of the files the upload stores: meta (before the separator), body, attachments.
bool file_sizes(const SendPreflightInput& in, std::vector<uint64_t>* sizes, std::vector<uint8_t>* types,
                uint64_t* attachment_bytes) {
  static const uint8_t kSep[3] = {0x1C, 0x1C, 0x02};
  // With no separator, the whole document counts as meta and the body is 0 bytes; the separator's
  // own bytes count toward the body.
  size_t cut = in.document.size();
  for (size_t i = 0; i + 3 <= in.document.size(); ++i)
    if (std::memcmp(in.document.data() + i, kSep, 3) == 0) {
      cut = i;
      break;
    }
  *sizes = {cut, in.document.size() - cut};
  *types = {0, 1};
  for (size_t i = 0; i < in.attachments.size(); ++i) {
    uint64_t n = 0;
    if (!file_size(in.attachments[i], &n)) return false;
    sizes->push_back(n);
    // Attachment i gets file type 10 + i, after meta 0 and body 1.
    types->push_back(uint8_t(10 + i));
    *attachment_bytes += n;
  }
  return true;
}

}  // namespace

ResultCode send_preflight(const SendPreflightInput& in, SendPreflight* out) {
  *out = SendPreflight{};
  out->attachment_count = int(in.attachments.size());
  out->funding_enabled = locker_funding_effective();
  auto unknown = [&](const char* why) {
    log_warn(CAT_CMD, "Send preflight: fees unknown (%s)", why);
    out->message = kUnknownFees;
    return RC_ERROR;
  };
  std::vector<uint64_t> sizes;
  std::vector<uint8_t> types;
  if (!file_sizes(in, &sizes, &types, &out->attachment_bytes)) return unknown("attachment size unreadable");
  WalletBalance b;
  if (wallet_balance(in.wallet, &b) != RC_OK) return unknown("wallet unreadable");
  out->wallet_units = b.disk_units;
  // A paused run still reports the wallet total but leaves required_units at 0 and skips the plan.
  if (!out->funding_enabled) {
    out->pass = true;
    out->verdict = "PASS_FUNDING_PAUSED";
    return RC_OK;
  }
  StripePlan plan;
  std::string why;
  if (stripe_plan_choose(sizes, types, pelko_healthy_servers(), &plan, &why) != RC_OK) return unknown(why.c_str());
  uint64_t stripe_bytes = 0;
  // The fee is charged on each file's stripe size for the chosen k, not on the raw file sizes.
  for (uint64_t s : sizes) stripe_bytes += stripe_size(s, plan.k);
  const ConfigSettings settings = config_snapshot();
  const uint64_t fee = storage_fee_units(stripe_bytes, settings.upload_welfare_bytes, settings.upload_fee_per_mb_units);
  uint64_t inbox = 0;
  if (fee == UINT64_MAX || tell_required_inbox_fee(in.recipients, &inbox, &why) != RC_OK)
    return unknown(fee == UINT64_MAX ? "storage fee overflow" : why.c_str());
  const uint64_t servers = plan.servers.size();
  // Checks that fee × servers + inbox fits in 64 bits before computing it; with no servers the
  // divisor is 1 and only the inbox fee is charged. Example: fee 10, 5 servers and inbox 3 give
  // 53.
  if (fee > (UINT64_MAX - inbox) / (servers ? servers : 1)) return unknown("fee overflow");
  out->required_units = fee * servers + inbox;
  // An equal balance passes.
  out->pass = out->wallet_units >= out->required_units;
  out->verdict = out->pass ? "PASS" : "INSUFFICIENT_FUNDS";
  if (!out->pass)
    out->message = "You do not have enough Zorbits to send this mail. It needs " + format_units(out->required_units) +
                   " ZB but your wallet total is " + format_units(out->wallet_units) + " ZB. Add funds, then try again.";
  return RC_OK;
}
