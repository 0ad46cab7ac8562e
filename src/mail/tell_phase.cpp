/*
 * Runs the Tell phase of a send. It loads the message's receipt, groups the recipients not yet
 * told by beacon, and works out one inbox fee and a fee locker for all of them. It then builds a
 * shared context whose header is fixed once, and sends one Tell per beacon group, falling back to
 * the secondary beacon when tell_try_fallback allows. Each group's outcome then settles or queues
 * pending-tell entries and updates the receipt rows. When any group was accepted or queued, the
 * sent copy is archived. Also here: closing receipt rows left "sending" by an interrupted run, and
 * the JSON summary of a result.
 */
#include "mail/tell_phase.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/amount.h"
#include "base/test_seams.h"
#include "coins/coin.h"
#include "mail/cbdf.h"
#include "mail/identity.h"
#include "mail/locker_funding.h"
#include "mail/locker_pool.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_tell_claims.h"
#include "mail/pelko_tells.h"
#include "mail/send_receipt.h"
#include "mail/sent_archive.h"
#include "mail/striping.h"
#include "mail/tell_send.h"
#include "net/server_directory.h"
#include "runtime/config.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {

// The cap on any one inbox fee, in units. Both a contact's fee and the configured default are
// clamped to it.
constexpr uint64_t kMaxInboxFee = 100000000000000ull;

bool guid_from_hex(const std::string& hex, std::array<uint8_t, 16>* out) {
  // Needs exactly 32 hex characters, read two at a time into 16 bytes. Any pair sscanf cannot read
  // fails the whole parse.
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    (*out)[i] = uint8_t(v);
  }
  return true;
}

// "cc" maps to 1 and "bcc" to 2. Every other kind, including an empty one, is treated as To (0).
uint8_t type_of_kind(const std::string& kind) { return kind == "cc" ? 1 : kind == "bcc" ? 2 : 0; }

// The context's message part from the receipt: stripes of the common set, manifest, size.
void fill_from_receipt(const SendReceipt& r, TellContext* ctx) {
  // The receipt's size is clamped to 32 bits, so anything from 4 GiB - 1 upward is stored as
  // 0xFFFFFFFF.
  ctx->total_size = uint32_t(std::min<uint64_t>(r.total_group_size, 0xFFFFFFFFull));
  ctx->sender_denomination = uint8_t(r.sender_denomination);
  ctx->sender_serial = uint32_t(r.sender_serial);
  if (!r.files.empty()) {
    // Only the first file's stripes are listed, and only those with status "ok", so a server whose
    // upload failed does not appear in the tell.
    for (const ReceiptStripe& s : r.files[0].stripes) {
      if (s.status != "ok") continue;
      TellStripe t;
      t.index = uint8_t(s.stripe_index);
      t.type = s.stripe_type == "parity" ? 1 : 0;
      t.server = uint8_t(s.server_id);
      ServerEntry e;
      std::string host;
      uint16_t port = 0;
      // When the server is not in the directory, host and port stay empty and zero, and the entry
      // carries a zero address.
      if (server_entry(s.server_id, &e) == RC_OK) {
        host = e.host;
        port = e.port;
      }
      stripe_entry_bytes(s.stripe_index, t.type == 1, s.server_id, host, port, t.entry.data());
      ctx->stripes.push_back(t);
    }
  }
  std::vector<ManifestFile> files;
  for (const ReceiptManifestEntry& m : r.manifest) files.push_back({uint8_t(m.file_type), m.size_bytes, uint32_t(m.crc32)});
  ctx->manifest = manifest_bytes(files);
  ctx->manifest_version = 1;
  // The count is clamped to 255 while the manifest keeps every entry. tell_validate accepts only 1
  // to 246 entries with a length of exactly count × 16.
  ctx->manifest_count = uint8_t(std::min<size_t>(files.size(), 255));
  ctx->manifest_entry_size = uint8_t(kManifestEntryBytes);
  ctx->manifest_flags = uint8_t(r.manifest_flags);
}

// The storage locker of stripe slot 0 (none while funding is paused).
TellCode16 slot0_locker(const SendReceipt& r) {
  if (r.files.empty()) return {};
  for (const ReceiptStripe& s : r.files[0].stripes)
    if (s.stripe_index == 0) return tell_code_of_key(s.locker_code);
  return {};
}

void update_rows(const std::string& mail, const std::string& guid, const std::vector<TellRecipient>& group,
                 const std::string& status, const std::string& error) {
  std::vector<uint64_t> serials;
  for (const TellRecipient& t : group) serials.push_back(t.serial_number);
  const ResultCode rc =
      send_receipt_update_recipients(mail, guid, serials, 11, status, error.empty() ? nullptr : error.c_str());
  // RC_NOT_FOUND is passed over silently. Any other failure is only logged, and the tell's outcome
  // stands.
  if (rc != RC_OK && rc != RC_NOT_FOUND)
    log_warn(CAT_CMD, "Pelko Tell: receipt update failed (%s) for %zu recipient(s)", short_name(rc), group.size());
}

}  // namespace

// The fee is the highest over all the given recipients, each being its contact's fee when that is
// above zero, else the configured default. Contacts at 5 and 0 with a default of 3 give max(5, 3)
// = 5. It is 0 while funding is paused. A lookup error other than not-found returns that error
// with units left at 0.
ResultCode tell_required_inbox_fee(const std::vector<TellRecipient>& recipients, uint64_t* units, std::string* error) {
  *units = 0;
  if (!locker_funding_effective()) return RC_OK;
  const uint64_t fallback = std::min(config_snapshot().default_inbox_fee_units, kMaxInboxFee);
  uint64_t most = 0;
  for (const TellRecipient& r : recipients) {
    PelkoContact c;
    ResultCode rc = contact_get(r.serial_number, &c);
    if (rc != RC_OK && rc != RC_NOT_FOUND) {
      if (error) {
        char t[128];
        std::snprintf(t, sizeof t, "Inbox fee lookup failed for recipient SN %u: %s", r.serial_number, short_name(rc));
        *error = t;
      }
      return rc;
    }
    const uint64_t fee = rc == RC_OK && c.inbox_fee_units > 0 ? std::min(c.inbox_fee_units, kMaxInboxFee) : fallback;
    most = std::max(most, fee);
  }
  *units = most;
  return RC_OK;
}

std::string tell_document_path(const std::string& guid_hex) {
  return path_join(path_join(data_root(), "ObjectTransfers"), guid_hex + ".cbdf");
}

namespace {

// The locker that pays the recipients' inbox fee, taken from the pool or funded from the sending
// wallet (no lock held here: funding takes its own). Its key goes into the receipt before any tell
// leaves, so a later tell of the same message pays with the same locker and never funds another.
// Nothing to take (funding paused, no coins): the tell goes without one.
void take_inbox_locker(const std::string& mail_wallet, const PelkoGuid& guid, uint64_t fee, SendReceipt* receipt) {
  if (!locker_funding_effective()) return;
  // Pays from the receipt's own wallet when it names one, else from the configured payment wallet.
  const std::string wallet =
      receipt->wallet_path.empty() ? path_join(wallets_dir(), config_snapshot().payment_wallet) : receipt->wallet_path;
  std::string key;
  if (locker_pool_take_exact(wallet, PELKO_POOL_INBOX_FEE, fee, &key) != RC_OK || key.empty()) {
    log_warn(CAT_CMD, "Pelko Tell: no inbox-fee locker for %s ZB", format_units(fee).c_str());
    return;
  }
  locker_pool_stamp_guid(key, guid);
  receipt->inbox_fee_locker = key;
  // The receipt is saved before the locker is consumed, so a failed save can still hand the key to
  // limbo.
  if (send_receipt_save(mail_wallet, receipt) != RC_OK) {
    // Without the receipt naming it the key would only live in the tell: limbo keeps it findable.
    locker_pool_to_limbo(key);
    locker_pool_recovery_line(key, "receipt_save_failed");
    receipt->inbox_fee_locker.clear();
    return;
  }
  locker_pool_consume(key);
}

}  // namespace

ResultCode tell_phase_run(const TellPhaseInput& in, TellPhaseResult* out) {
  *out = TellPhaseResult{};
  const char* prefix = in.after_upload ? "Upload + Tell complete: " : "Tell complete: ";
  SendReceipt receipt;
  ResultCode rc = send_receipt_load(in.mail_wallet, in.guid_hex, &receipt);
  if (rc != RC_OK) {
    out->message = std::string("Pelko Tell: receipt load failed (") + short_name(rc) + ")";
    return rc;
  }
  // Upload counts are set before any later check, so even an early failure reports them.
  out->upload_successes = receipt.servers_ok;
  out->upload_failures = receipt.servers_fail;
  TellContext base;
  if (!guid_from_hex(in.guid_hex, &base.file_guid)) {
    out->message = "Invalid file_guid";
    return RC_INVALID_PARAM;
  }
  // Recipients still to tell, grouped by their primary beacon (always 11 today).
  std::map<int, std::vector<TellRecipient>> groups;
  std::vector<SentArchiveInput::Recipient> everyone;
  for (const ReceiptRecipient& r : receipt.recipients) {
    everyone.push_back({uint32_t(r.serial_number), uint8_t(r.denomination), type_of_kind(r.kind), r.address});
    // Recipients already marked "sent" are left out of the groups but stay in `everyone`, so the
    // archived copy still lists every recipient.
    if (r.status == "sent") continue;
    // A recipient whose beacon is 14 goes to 14. Any other value, including 0, goes to 11.
    groups[r.beacon_kovra == 14 ? 14 : 11].push_back(
        {uint32_t(r.serial_number), uint8_t(r.denomination), type_of_kind(r.kind)});
  }
  size_t count = 0;
  for (const auto& g : groups) count += g.second.size();
  // The limit of 50 applies to all groups together, even though each group is sent separately.
  if (count == 0 || count > kTellMaxRecipients) {
    out->message = "Pelko Tell: no recipients resolved";
    return RC_INVALID_PARAM;
  }
  std::vector<TellRecipient> all;
  for (const auto& g : groups) all.insert(all.end(), g.second.begin(), g.second.end());
  std::string why;
  uint64_t fee = 0;
  // The fee is computed once over every pending recipient, so each group pays the highest fee
  // among all of them.
  if (tell_required_inbox_fee(all, &fee, &why) != RC_OK) {
    out->message = "Unable to determine recipient inbox fee: " + why;
    return RC_ERROR;
  }
  base.required_fee_units = fee;
  base.fee_decided = true;
  base.time = uint32_t(std::time(nullptr));
  fill_from_receipt(receipt, &base);
  const TellCode16 slot0 = slot0_locker(receipt);
  // A locker already named in the receipt is reused, so a rerun of the same message funds no
  // second locker.
  if (fee > 0 && receipt.inbox_fee_locker.empty()) take_inbox_locker(in.mail_wallet, base.file_guid, fee, &receipt);
  // With no fee, the recipients' locker is the slot-0 storage locker. With a fee and a locker, the
  // recipient and beacon lockers are the same code. With a fee but no locker, both stay zero.
  if (fee == 0) base.recipient_locker = slot0;
  else if (!receipt.inbox_fee_locker.empty())
    base.recipient_locker = base.beacon_locker = tell_code_of_key(receipt.inbox_fee_locker);
  // The header is built once from base. Each group's copy shares it, since the header does not
  // carry the recipients.
  tell_build_header(&base, slot0);
  Coin identity;
  // Without an identity coin, tell_send receives a null identity.
  const bool have_key = identity_load_coin(&identity) == RC_OK;
  log_info(CAT_CMD, "Pelko Tell: %zu unique beacon(s), email_id=%s", groups.size(), in.guid_hex.c_str());

  for (const auto& g : groups) {
    const int beacon = g.first;
    const std::vector<TellRecipient>& group = g.second;
    TellContext ctx = base;
    ctx.recipients = group;
    ++out->beacons;
    std::vector<int64_t> claimed;
    // Pending entries for this GUID and beacon are claimed before the send. Every claimed id is
    // then settled as sent, failed or pending according to the outcome.
    pending_tell_claim_guid(base.file_guid, beacon, &claimed);
    TellAttempt a = tell_send(ctx, have_key ? &identity : nullptr, beacon);
    log_info(CAT_CMD, "Pelko Tell: beacon %d %s (status=0x%02X)", beacon, tell_outcome_name(a), unsigned(a.status));
    std::string detail = a.error;
    // Only a failed send to the primary identity beacon can fall back, and only when
    // tell_try_fallback agrees for this status and group size.
    if (!a.accepted && beacon == kIdentityBeacon && tell_try_fallback(a, group.size(), false)) {
      log_info(CAT_CMD, "TELL fallback to beacon KOVRA %2d: %s (status=0x%02X, transport=%s, %zu recipients; primary=%d)",
               kIdentitySecondaryBeacon, tell_outcome_name(a), unsigned(a.status),
               a.responded ? "ok" : a.error.c_str(), group.size(), beacon);
      TellAttempt b = tell_send(ctx, have_key ? &identity : nullptr, kIdentitySecondaryBeacon);
      if (b.accepted) {
        log_info(CAT_CMD, "TELL primary KOVRA %2d failed; fallback KOVRA %2d accepted", beacon, kIdentitySecondaryBeacon);
      } else {
        char t[160];
        if (b.responded)
          std::snprintf(t, sizeof t, "primary %d failed; fallback %d rejected: status 0x%02X", beacon,
                        kIdentitySecondaryBeacon, unsigned(b.status));
        else
          std::snprintf(t, sizeof t, "primary %d failed; fallback %d transport: %s", beacon, kIdentitySecondaryBeacon,
                        b.error.c_str());
        detail = t;
      }
      a = b;  // the secondary's answer decides
    }
    if (a.accepted) {
      test_crash_point("pelko_tell:accepted");
      ++out->successes;
      // After the claimed ids are settled, the GUID-wide update also marks any remaining pending
      // entries for this beacon as sent, because the message has now reached it.
      for (int64_t id : claimed) pending_tell_settle(id, "sent", "", false, nullptr);
      int stale = 0;
      pending_tell_update_by_guid(base.file_guid, "sent", "", nullptr, beacon, &stale);
      if (stale > 0) log_info(CAT_CMD, "Marked %d stale pending tell(s) sent for beacon %d", stale, beacon);
      update_rows(in.mail_wallet, in.guid_hex, group, "sent", "");
      continue;
    }
    ++out->failures;
    // A local validation failure, or a status that tell_refusal_definitive treats as final, ends
    // the group. A transport failure with no response is always retried.
    const bool definitive = a.local_invalid || (a.responded && tell_refusal_definitive(a.status, group.size(), false));
    if (definitive) {
      for (int64_t id : claimed) pending_tell_settle(id, "failed", detail, false, nullptr);
      update_rows(in.mail_wallet, in.guid_hex, group, "failed", detail);
      continue;
    }
    // The blob holds this group's context with its recipients, so a retry resends exactly this
    // group.
    const std::string blob = tell_blob_write(ctx);
    if (!claimed.empty()) {
      for (int64_t id : claimed) pending_tell_settle(id, "pending", detail, false, &blob);
      log_info(CAT_CMD, "Refreshed %zu pending tell(s) for beacon %d", claimed.size(), beacon);
    } else {
      int refreshed = 0;
      // With nothing claimed, existing entries for the GUID and beacon are refreshed first. A new
      // entry, keyed by the group's first recipient, is inserted only when none exists.
      pending_tell_update_by_guid(base.file_guid, "pending", detail, &blob, beacon, &refreshed);
      if (refreshed > 0) {
        log_info(CAT_CMD, "Refreshed %d pending tell(s) for beacon %d", refreshed, beacon);
      } else {
        int64_t id = 0;
        ResultCode q = pending_tell_insert(base.file_guid, group[0].serial_number, group[0].denomination, blob, detail, &id);
        // If queuing fails, the rows are marked failed and the group counts as a failure but not
        // as queued.
        if (q != RC_OK) {
          log_warn(CAT_CMD, "Failed to queue pending tell for beacon %d: %s", beacon, short_name(q));
          update_rows(in.mail_wallet, in.guid_hex, group, "failed", detail);
          continue;
        }
        log_info(CAT_CMD, "Queued pending tell for beacon %d (%zu recipient%s)", beacon, group.size(),
                 group.size() == 1 ? "" : "s");
      }
    }
    ++out->queued;
    update_rows(in.mail_wallet, in.guid_hex, group, "retry_queued", detail);
  }

  // The sent copy is archived only if at least one group was accepted or queued. When every group
  // failed for good, the kept document is left in place.
  if (out->successes + out->queued > 0) {
    SentArchiveInput s;
    s.file_guid = base.file_guid;
    s.subject = receipt.subject;
    const std::string kept = tell_document_path(in.guid_hex);
    std::string doc(in.document.begin(), in.document.end());
    // The document passed in wins. Otherwise the copy kept on disk is read, and a failed read
    // leaves it empty.
    if (doc.empty() && read_regular_file(kept, &doc) != RC_OK) doc.clear();
    s.document.assign(doc.begin(), doc.end());
    CbdfParsed parsed;
    // The body comes from the parsed document when parsing works, else from the receipt's preview.
    if (!doc.empty() && cbdf_parse(s.document.data(), s.document.size(), uint32_t(receipt.sender_serial), &parsed) == RC_OK)
      s.body = parsed.body;
    else
      s.body = receipt.body_preview;
    // Attachments are the files of type 10 and above that have a source path.
    for (const ReceiptFile& f : receipt.files)
      if (f.file_type >= 10 && !f.source.empty()) s.attachments.push_back({uint8_t(f.file_type), f.source});
    s.recipients = everyone;
    s.sender_serial = uint32_t(receipt.sender_serial);
    s.sender_denomination = uint8_t(receipt.sender_denomination);
    // The kept copy is the only one until the archive holds it: a failed archive write keeps it.
    bool archived = false;
    sent_archive_record(s, &archived);
    if (archived) remove_file(kept);
    else if (!doc.empty()) log_warn(CAT_CMD, "Pelko Tell: sent copy not archived; keeping %s", kept.c_str());
  }

  out->all_accepted = out->failures == 0;
  if (out->all_accepted) out->message = std::string(prefix) + "all beacons accepted";
  else if (out->successes == 0 && out->queued == 0) {
    out->message = "Tell failed: 0/" + std::to_string(out->beacons) + " beacons accepted";
    return RC_ERROR;
  } else if (out->queued == out->failures) out->message = std::string(prefix) + "some beacons failed (queued for retry)";
  else if (out->queued == 0) out->message = in.after_upload ? "Upload + Tell failed and was not queued for retry"
                                                            : "Tell failed and was not queued for retry";
  else out->message = std::string(prefix) + "some failures queued for retry; others are permanent";
  return RC_OK;
}

// Turns every row still "sending" into "failed" with `why` and the current time. It returns how
// many rows it changed, or 0 when the load or save fails.
int tell_receipt_close_sending(const std::string& mail_wallet, const std::string& guid_hex, const std::string& why) {
  SendReceipt r;
  if (send_receipt_load(mail_wallet, guid_hex, &r) != RC_OK) return 0;
  int closed = 0;
  const int64_t now = int64_t(std::time(nullptr));
  for (ReceiptRecipient& x : r.recipients) {
    if (x.status != "sending") continue;
    x.status = "failed";
    x.last_error = why;
    x.finished_at = now;
    ++closed;
  }
  // A receipt with no row to close is saved only when its tell status is still "in_progress",
  // which then becomes "failed".
  if (closed == 0 && r.tell_status != "in_progress") return 0;
  send_receipt_recount(&r, now);
  if (r.tell_status == "in_progress") r.tell_status = "failed";
  if (send_receipt_save(mail_wallet, &r) != RC_OK) return 0;
  return closed;
}

int tell_receipts_reconcile(const std::string& mail_wallet) {
  std::vector<std::string> names;
  if (list_dir(path_join(mail_wallet, "Receipts"), LIST_FILES, &names) != RC_OK) return 0;
  int closed = 0;
  for (const std::string& name : names) {
    // Only names of 32 characters followed by ".json" (37 in all) are treated as receipts.
    if (name.size() != 37 || name.compare(32, 5, ".json") != 0) continue;
    const int n = tell_receipt_close_sending(mail_wallet, name.substr(0, 32),
                                             "Interrupted by restart: the tell did not finish");
    if (n > 0) {
      log_info(CAT_GEN, "Pelko receipt reconciliation: %d recipient row(s) of %s left sending are failed", n,
               name.substr(0, 32).c_str());
      // A receipt counts only when it had at least one row closed. A receipt whose only change was
      // its tell status does not count.
      ++closed;
    }
  }
  return closed;
}

std::string tell_phase_result_json(const std::string& guid_hex, const TellPhaseResult& r, bool with_upload) {
  std::string j = "{\"file_guid\":\"" + guid_hex + "\"";
  // Upload counts are included only when `with_upload` is set. Every other field is always
  // present, with all_accepted written as a bare true or false.
  if (with_upload)
    j += ",\"upload_successes\":" + std::to_string(r.upload_successes) +
         ",\"upload_failures\":" + std::to_string(r.upload_failures);
  j += ",\"beacons\":" + std::to_string(r.beacons) + ",\"tell_successes\":" + std::to_string(r.successes) +
       ",\"tell_failures\":" + std::to_string(r.failures) + ",\"tell_retries_queued\":" + std::to_string(r.queued) +
       ",\"all_accepted\":" + (r.all_accepted ? "true" : "false") + "}";
  return j;
}
