/*
 * Runs the queued-tell retry: a background thread periodically takes the ids of pending rows,
 * claims them in chunks of 32, and for each claimed row decodes its tell context blob, settles a
 * missing fee, and sends the Tell to the primary beacon and, when allowed, the secondary. Each
 * row's verdict goes into a Batch, whose row settlements are written together before the send
 * receipt rows and payment records they change. One global Worker holds the thread and its stop
 * and done flags; tell_retry_start creates it once, and tell_retry_stop raises stop and then joins
 * or detaches the thread.
 */
#include "mail/tell_retry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "mail/identity.h"
#include "mail/locker_funding.h"
#include "mail/pelko_db.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_sent_payment_status.h"
#include "mail/pelko_tell_claims.h"
#include "mail/pelko_tells.h"
#include "mail/send_receipt.h"
#include "mail/tell_fee_refresh.h"
#include "mail/tell_phase.h"
#include "mail/tell_send.h"
#include "net/status_codes.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {

std::string hex_of(const PelkoGuid& g) { return hex_lower(g.data(), g.size()); }

// A queued payment's record follows its tell. One that ends failed leaves its locker in limbo with
// a recovery line: its coins come back with a locker download.
void payment_outcome(const TellContext& ctx, bool accepted) {
  // Stays empty unless the payment record yields a locker key; an empty key skips the limbo step.
  std::string key;
  // The locker is put away before the record shows the failure.
  if (!accepted && sent_payment_locker_key(ctx.file_guid, &key) == RC_OK && !key.empty()) {
    // When the key cannot be moved to limbo, it is inserted straight into the pool as a limbo
    // inbox-fee locker, so a recovery line always has a pool entry to point at.
    if (locker_pool_to_limbo(key) != RC_OK) locker_pool_insert(key, PELKO_POOL_INBOX_FEE, 0, 0, PELKO_POOL_LIMBO);
    locker_pool_recovery_line(key, "payment_tell_failed");
  }
  // The tell status is set whatever happened to the locker.
  sent_payment_set_tell_status(ctx.file_guid, accepted ? PELKO_SENT_TELL_ACCEPTED : PELKO_SENT_TELL_FAILED);
}

// A mail tell that failed for good leaves its inbox-fee locker unclaimed: unless some recipient
// of the message was told (and may take it), the locker goes to limbo with a recovery line, so its
// coins come back with a locker download rather than staying behind a consumed row.
void inbox_locker_unclaimed(const TellContext& ctx, const std::string& mail, const std::string& guid) {
  // With no fee or no locker there is nothing to put away; an unreadable receipt also leaves the
  // locker as it is.
  if (ctx.required_fee_units == 0 || tell_code_empty(ctx.recipient_locker)) return;
  SendReceipt r;
  if (send_receipt_load(mail, guid, &r) != RC_OK) return;
  for (const ReceiptRecipient& x : r.recipients) {
    bool this_tell = false;
    for (const TellRecipient& t : ctx.recipients) this_tell = this_tell || t.serial_number == x.serial_number;
    // Any recipient outside this tell that is sent, queued or still sending keeps the locker
    // claimable. Example: recipients A and B, this tell covers only A, and B is "sent": the
    // function returns and the locker stays.
    if (!this_tell && (x.status == "sent" || x.status == "retry_queued" || x.status == "sending")) return;
  }
  const std::string key = tell_key_of_code(ctx.recipient_locker);
  if (locker_pool_to_limbo(key) != RC_OK) return;  // not a locker of this pool
  locker_pool_recovery_line(key, "inbox_fee_tell_failed");
}

void receipt_rows(const TellContext& ctx, const std::string& status, const std::string& error) {
  if (ctx.tell_type == kTellTypePayment) {
    // For payments only the final outcomes matter; "retry_queued" changes nothing.
    if (status == "sent" || status == "failed") payment_outcome(ctx, status == "sent");
    return;  // payments have no send receipt
  }
  const std::string mail = identity_mail_wallet_path(wallets_dir());
  const std::string guid = hex_of(ctx.file_guid);
  std::vector<uint64_t> serials;
  for (const TellRecipient& r : ctx.recipients) serials.push_back(r.serial_number);
  // The locker is put away before the receipt shows the failure.
  if (status == "failed") inbox_locker_unclaimed(ctx, mail, guid);
  // An empty error is passed as null, not as an empty string.
  send_receipt_update_recipients(mail, guid, serials, 11, status, error.empty() ? nullptr : error.c_str());
}

// The settlements of a chunk of rows, written in one transaction (one sync for the chunk), then
// the receipt rows they change. Rows of a chunk cut by a stop stay claimed and are released at the
// next start.
struct Batch {
  std::vector<PendingTellSettlement> rows;
  struct Receipt {
    TellContext ctx;
    std::string status, error;
  };
  std::vector<Receipt> receipts;
  void settle(int64_t id, const std::string& status, const std::string& error, bool count_retry,
              const std::string* blob) {
    PendingTellSettlement x;
    x.id = id;
    x.status = status;
    x.error = error;
    x.count_retry = count_retry;
    x.has_context = blob != nullptr;
    if (blob) x.context = *blob;
    rows.push_back(std::move(x));
  }
  void receipt(const TellContext& ctx, const std::string& status, const std::string& error) {
    receipts.push_back({ctx, status, error});
  }
  void flush() {
    // One transaction for the whole chunk; if it fails, each row is settled on its own so none is
    // left claimed for that reason.
    if (!rows.empty() && pending_tell_settle_many(rows) != RC_OK)
      for (const PendingTellSettlement& x : rows)
        pending_tell_settle(x.id, x.status, x.error, x.count_retry, x.has_context ? &x.context : nullptr);
    // Receipt rows are written only after the queue rows are settled.
    for (const Receipt& r : receipts) receipt_rows(r.ctx, r.status, r.error);
    rows.clear();
    receipts.clear();
  }
};

enum class Verdict { kSent, kFailed, kDeferred, kRetried };

// Processes one claimed row; settles it before returning.
Verdict process(const PelkoPendingTell& row, Coin* identity, bool have_identity, Batch* batch) {
  // Terminal failure: no retry is counted, and the receipt rows change only when a context could
  // be read.
  auto fail = [&](const std::string& why, const TellContext* ctx) {
    batch->settle(row.id, "failed", why, false, nullptr);
    if (ctx) batch->receipt(*ctx, "failed", why);
    return Verdict::kFailed;
  };
  // Keeps the row pending without counting a try, so missing local prerequisites never use up the
  // five tries; the blob is written back so any upgrade or decided fee persists.
  auto defer = [&](const std::string& why, const std::string* blob) {
    batch->settle(row.id, "pending", why, false, blob);
    return Verdict::kDeferred;
  };
  // Checked before the blob is read, so a row at the limit fails even if its context is damaged.
  if (row.retry_count >= kTellRetryMax) {
    TellContext ctx;
    bool legacy = false;
    const bool readable = tell_blob_read(row.context, &ctx, &legacy, nullptr) == RC_OK;
    return fail("Max retries exceeded", readable ? &ctx : nullptr);
  }
  if (row.context.empty()) return fail("No tell context blob available for retry", nullptr);
  TellContext ctx;
  bool legacy = false;
  std::string why;
  if (tell_blob_read(row.context, &ctx, &legacy, &why) != RC_OK) {
    log_warn(CAT_CMD, "Tell retry: ID %lld %s", (long long)row.id, why.c_str());
    return fail("Tell context blob unreadable", nullptr);
  }
  // A legacy layout is rewritten at once; the new blob goes back with every outcome except a plain
  // success, where it is passed only when upgraded.
  std::string blob = legacy ? tell_blob_write(ctx) : row.context;
  if (legacy) log_info(CAT_CMD, "Tell retry: ID %lld upgraded tell context blob layout", (long long)row.id);
  // A fee is decided once and stored in the blob, so later passes skip the look-up.
  if (!ctx.fee_decided) {
    uint64_t fee = 0;
    if (tell_required_inbox_fee(ctx.recipients, &fee, &why) != RC_OK)
      return defer("deferred: recipient fee lookup failed: " + why, &blob);
    ctx.required_fee_units = fee;
    ctx.fee_decided = true;
    blob = tell_blob_write(ctx);
    log_info(CAT_CMD, "Tell retry: ID %lld resolved and persisted recipient inbox fee", (long long)row.id);
  }
  if (!have_identity) return defer("deferred: no encryption key available", &blob);
  // Only mail tells need a funded inbox-fee locker; payments skip this check.
  if (ctx.tell_type != kTellTypePayment && ctx.required_fee_units > 0 && tell_code_empty(ctx.recipient_locker))
    return defer("waiting for inbox-fee funds: no funded locker available", &blob);

  const bool payment = ctx.tell_type == kTellTypePayment;
  TellAttempt a = tell_send(ctx, identity, kIdentityBeacon);
  log_info(CAT_CMD, "Tell retry: ID %lld attempt via beacon %d: res=%d status=0x%02X accepted=%d", (long long)row.id,
           kIdentityBeacon, int(a.rc), unsigned(a.status), a.accepted ? 1 : 0);
  // The secondary beacon is tried only after a transport failure or a refusal that is not
  // definitive.
  if (tell_try_fallback(a, ctx.recipients.size(), payment)) {
    a = tell_send(ctx, identity, kIdentitySecondaryBeacon);
    log_info(CAT_CMD, "Tell retry: ID %lld attempt via beacon %d: res=%d status=0x%02X accepted=%d", (long long)row.id,
             kIdentitySecondaryBeacon, int(a.rc), unsigned(a.status), a.accepted ? 1 : 0);
  }
  if (a.accepted) {
    batch->settle(row.id, "sent", "", false, legacy ? &blob : nullptr);
    log_info(CAT_CMD, "Tell retry: ID %lld sent to beacon %d", (long long)row.id, a.server);
    batch->receipt(ctx, "sent", "");
    return Verdict::kSent;
  }
  char text[160];
  // Only used in the text: a row with retry_count 2 reports "Retry attempt 3".
  const int attempt = row.retry_count + 1;
  if (a.local_invalid) return fail("Retry local validation failed: " + a.error.substr(a.error.find(':') + 2), &ctx);
  if (a.responded && tell_refusal_definitive(a.status, ctx.recipients.size(), payment)) {
    std::snprintf(text, sizeof text, "Retry attempt %d via beacon %d: status 0x%02X (%s)", attempt, a.server,
                  unsigned(a.status), status_text(KovraStatus(a.status)));
    return fail(text, &ctx);
  }
  // A mail tell refused for payment reasons keeps its retry; the try counter rises either way.
  if (a.responded && !payment && tell_payment_status(a.status)) {
    // The beacon wants a (new) fee locker: at most one fresh one per tell. Either way this counts
    // as a try, so a lasting refusal ends 'failed' after five instead of being deferred forever.
    if (tell_refresh_inbox_locker(&ctx, wallets_dir() + "/" + config_snapshot().payment_wallet) == RC_OK) {
      blob = tell_blob_write(ctx);
      std::snprintf(text, sizeof text, "deferred: refreshed inbox-fee locker after payment rejection 0x%02X",
                    unsigned(a.status));
    } else {
      std::snprintf(text, sizeof text, "deferred: inbox-fee locker refused (payment rejection 0x%02X)",
                    unsigned(a.status));
    }
    batch->settle(row.id, "pending", text, true, &blob);
    batch->receipt(ctx, "retry_queued", text);
    return Verdict::kRetried;
  }
  if (a.responded)
    std::snprintf(text, sizeof text, "Retry attempt %d via beacon %d: status 0x%02X, res=%d", attempt, a.server,
                  unsigned(a.status), int(a.rc));
  else
    std::snprintf(text, sizeof text, "Retry attempt %d via beacon %d: %s", attempt, a.server, a.error.c_str());
  log_info(CAT_CMD, "Tell retry: ID %lld failed (%s)", (long long)row.id, text);
  // Any other failure stays pending with the try counted, so after kTellRetryMax tries the check
  // above ends it as failed.
  batch->settle(row.id, "pending", text, true, &blob);
  batch->receipt(ctx, "retry_queued", text);
  return Verdict::kRetried;
}

struct Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  // Set by the thread as its last step; tell_retry_stop joins only once this is true.
  std::atomic<bool> done{false};
};
std::unique_ptr<Worker> g_worker;

// Sleeps in steps of at most 200 ms, so a raised stop is seen within about 200 ms. Returns true
// only if the whole wait passed without a stop; e.g. 60000 ms takes 300 steps.
bool wait_stoppable(const std::atomic<bool>& stop, uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 200)));
  }
  return !stop.load();
}

}  // namespace

TellRetrySummary tell_retry_pass(const std::atomic<bool>* stop) {
  TellRetrySummary s;
  std::vector<int64_t> ids;
  // A failed id query and an empty queue both return an all-zero summary.
  if (pending_tell_pending_ids(&ids) != RC_OK || ids.empty()) return s;
  Coin identity;
  // The identity coin is loaded once per pass; without it, rows that get that far are deferred.
  const bool have_identity = identity_load_coin(&identity) == RC_OK;
  constexpr size_t kChunk = 32;
  // Example: 70 ids give chunks [0,32), [32,64) and [64,70). The stop flag is checked only between
  // chunks.
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    if (stop && stop->load()) break;
    std::vector<int64_t> chunk(ids.begin() + long(at), ids.begin() + long(std::min(ids.size(), at + kChunk)));
    std::vector<int64_t> won;
    // A claim error ends the whole pass; ids not won are simply not processed.
    if (pending_tell_claim_many(chunk, &won) != RC_OK) break;  // rows another sender holds are skipped
    Batch batch;
    for (int64_t id : won) {
      PelkoPendingTell row;
      if (pending_tell_get(id, &row) != RC_OK) continue;
      switch (process(row, &identity, have_identity, &batch)) {
        case Verdict::kSent: ++s.sent; break;
        case Verdict::kFailed: ++s.failed; break;
        case Verdict::kDeferred: ++s.deferred; break;
        case Verdict::kRetried: ++s.retried; break;
      }
    }
    // Each chunk's settlements and receipt updates are written before the next chunk is claimed.
    batch.flush();
  }
  // The logged "deferred" figure adds deferred and retried rows.
  log_info(CAT_CMD, "Tell retry worker: %d sent, %d permanently failed, %d deferred", s.sent, s.failed,
           s.deferred + s.retried);
  return s;
}

void tell_retry_start() {
  if (g_worker) return;
  g_worker = std::make_unique<Worker>();
  const uint32_t seam = test_seam_ms("TELL_RETRY_INTERVAL_MS", 0);
  // A nonzero seam value replaces both waits; with 0 the first pass comes after 60000 ms and later
  // ones every 300000 ms.
  const uint32_t first = seam ? seam : 60000, every = seam ? seam : 300000;
  log_info(CAT_GEN, "Tell retry worker started (interval=%ds, max_retries=%d)", int(every / 1000), kTellRetryMax);
  Worker* w = g_worker.get();
  w->thread = std::thread([w, first, every] {
    if (wait_stoppable(w->stop, first)) {
      do {
        // While the database is closed the pass is skipped, but the loop keeps waiting.
        if (pelko_db_is_open()) tell_retry_pass(&w->stop);
      } while (wait_stoppable(w->stop, every));
    }
    w->done = true;
  });
}

void tell_retry_stop(uint32_t wait_ms) {
  if (!g_worker) return;
  g_worker->stop = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!g_worker->done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (g_worker->done.load()) {
    g_worker->thread.join();
    // Resetting allows a later tell_retry_start to create a new worker.
    g_worker.reset();
  } else {
    g_worker->thread.detach();
    // The Worker is released instead of destroyed because the detached thread still reads its stop
    // flag and writes its done flag.
    g_worker.release();  // left to the process exit
  }
}
