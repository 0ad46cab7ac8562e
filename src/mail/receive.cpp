/*
 * Turns one stored notification into an inbox message. receive_message stores the notification,
 * then takes a durable claim identified by a random token with a lease, and a LeaseHeartbeat
 * thread renews that lease while the download runs. The meta and body files are fetched into one
 * buffer by fetch_document_file, then the document is parsed and checked, the email row is
 * inserted and attachments are registered as pending downloads. Every exit after the claim returns
 * through the release lambda, which stops the heartbeat before finishing the claim as succeeded or
 * failed.
 */
#include "mail/receive.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "mail/cbdf.h"
#include "mail/identity.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_db.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_tell_claims.h"
#include "mail/receive_file.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

namespace {

int64_t now_s() { return int64_t(std::time(nullptr)); }

std::string guid_hex(const PelkoGuid& g) { return hex_lower(g.data(), g.size()); }

// Renews the claim's lease until stopped; lives only as long as the receive.
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(const PelkoGuid& guid, const std::string& token, int64_t lease) {
    // Renews about three times per lease but never more often than every 10 s: a 90 s lease renews
    // every 30 s, and a 12 s lease every 10 s.
    const int64_t every = std::max<int64_t>(10, lease / 3);
    try {
      thread_ = std::thread([this, guid, token, lease, every] {
        std::unique_lock<std::mutex> lock(mu_);
        // wait_for returns true only once stop_ is set, which ends the loop. A timeout returns
        // false and triggers one renewal.
        while (!cv_.wait_for(lock, std::chrono::seconds(every), [this] { return stop_; })) {
          // The lock is dropped around the database call so stop() can set stop_ without waiting
          // for a renewal to finish.
          lock.unlock();
          ResultCode rc = tell_renew_claim(guid, token, now_s(), lease);
          lock.lock();
          // Busy is simply retried at the next interval. Any other error ends renewals, leaving
          // the last granted lease to run out.
          if (rc == RC_BUSY) {
            log_info(CAT_GEN, "Pelko RECEIVE: lease renewal deferred by a busy database");
          } else if (rc != RC_OK) {
            log_warn(CAT_GEN, "Pelko RECEIVE: durable receive lease renewal failed (%s)", short_name(rc));
            return;
          }
        }
      });
    } catch (const std::system_error&) {
      // If the thread cannot start, thread_ stays unjoinable and stop() only sets the flag.
      log_warn(CAT_GEN, "Pelko RECEIVE: lease heartbeat could not start; using initial lease");
    }
  }
  ~LeaseHeartbeat() { stop(); }
  // Called explicitly by the release lambda and again by the destructor. The second call finds the
  // thread no longer joinable and only sets the flag.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;  // guards stop_; stands alone in the lock order
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// r is taken by value so that fields set before the failure (ids, stripe counts, attempt flags)
// survive. The text is cut to 255 characters.
PelkoReceiveResult fail(PelkoReceiveResult r, ResultCode code, const std::string& text) {
  r.ok = false;
  r.code = code;
  r.error = text.substr(0, 255);
  return r;
}

// Fetches one file of at most `limit` bytes into `out`, adding its stripe counts to `r`.
ResultCode fetch_document_file(const Coin& key, const PelkoTell& tell, const ReceiveEntry& entry, uint64_t limit,
                               const std::atomic<bool>* stop, std::vector<uint8_t>* out, PelkoReceiveResult* r,
                               bool* answered, bool* gone) {
  // Checked before any download, so an oversized manifest entry fetches nothing.
  if (entry.file.size > limit) {
    char text[160];
    std::snprintf(text, sizeof text, "Email file_type 0x%02X is %llu bytes; the maximum is %llu",
                  unsigned(entry.file.file_type), (unsigned long long)entry.file.size, (unsigned long long)limit);
    r->error = text;
    return RC_INVALID_PARAM;
  }
  ReceiveFileStats stats;
  std::string error;
  ResultCode rc = receive_file(
      key, tell, entry,
      [out](const uint8_t* data, size_t length) {
        // Appends rather than replaces, so the body file follows the meta file in the same buffer.
        out->insert(out->end(), data, data + length);
        return true;
      },
      stop, &stats, &error);
  // Counted per message: the stripe servers a file came from, and those it was rebuilt without.
  r->stripes_downloaded = std::max(r->stripes_downloaded, stats.stripes_downloaded);
  r->stripes_recovered = std::max(r->stripes_recovered, stats.stripes_recovered);
  *answered = *answered || stats.servers_answered;
  *gone = stats.gone;
  if (rc != RC_OK) r->error = error;
  return rc;
}

// Registers the message's attachments as pending downloads. False when one could not be stored.
bool register_attachments(const PelkoGuid& guid, const std::vector<ReceiveEntry>& entries, const CbdfParsed& parsed) {
  int number = 0;
  for (const ReceiveEntry& e : entries) {
    // Types 0 and 1 are the document files and the other types below 10 are manifest files. Only
    // types 10 and up become attachments.
    if (e.file.file_type < 10) {
      if (e.file.file_type > 1)
        log_info(CAT_GEN, "Pelko RECEIVE: skipping manifest file_type 0x%02X", unsigned(e.file.file_type));
      continue;
    }
    // Names and compression records are matched by order among the type ≥ 10 entries: the third
    // such entry uses attachment_names[2] and is numbered 3.
    const size_t index = size_t(number++);
    PelkoAttachment a;
    a.email_id = guid;
    a.file_type = e.file.file_type;
    receive_attachment_name(index < parsed.attachment_names.size() ? parsed.attachment_names[index] : std::string(),
                            number, &a.name, &a.extension);
    a.storage_mode = PELKO_STORAGE_PENDING;
    a.size_bytes = e.file.size;
    if (index < parsed.compression.size()) {
      a.comp_algo = parsed.compression[index].algorithm;
      a.comp_original_size = parsed.compression[index].uncompressed_size;
    }
    int64_t id = 0;
    if (attachment_insert(a, &id) != RC_OK) return false;
    PelkoAttachment stored;
    // A placeholder never replaces an attachment already downloaded; only a pending one is queued.
    if (attachment_get(id, &stored) == RC_OK && stored.storage_mode != PELKO_STORAGE_PENDING) continue;
    ResultCode rc = pending_download_register(id, guid, e.file.file_type);
    // RC_NO_CHANGE means the download is already registered, so repeating a receive does not fail
    // here.
    if (rc != RC_OK && rc != RC_NO_CHANGE) return false;
    log_info(CAT_GEN,
             "Pelko RECEIVE: registered PENDING attachment %d file_type=0x%02X size=%zu name='%.48s' (download on "
             "demand)",
             number, unsigned(e.file.file_type), size_t(e.file.size), a.name.c_str());
  }
  return true;
}

}  // namespace

void receive_attachment_name(const std::string& given, int number, std::string* name, std::string* extension) {
  std::string n = given;
  while (!n.empty() && (n.back() == ' ' || n.back() == '.')) n.pop_back();
  if (n.empty()) {
    *name = "Attachment " + std::to_string(number);
    *extension = "bin";
    return;
  }
  *name = n.substr(0, 255);
  // Searched in the full, untruncated name. A name without a dot gets an empty extension.
  const size_t dot = n.find_last_of('.');
  *extension = dot == std::string::npos ? std::string() : n.substr(dot + 1, 31);
}

void receive_release_claims_at_start() {
  int released = 0;
  // Only a positive count is logged.
  if (tell_release_receive_claims(&released) == RC_OK && released > 0)
    log_info(CAT_GEN, "Pelko RECEIVE: released %d receive claim(s) left by the previous run", released);
}

PelkoReceiveResult receive_message(const PelkoTell& tell, const std::atomic<bool>* stop) {
  PelkoReceiveResult r;
  r.email_id = tell.file_guid;
  r.sender_sn = tell.sender_sn;
  r.sender_denomination = tell.sender_denomination;
  if (!pelko_db_is_open()) return fail(r, RC_INVALID_PARAM, "The Pelko database is not open");
  PelkoStoreOutcome stored = PELKO_STORE_NEW;
  // A notification stored before returns RC_NO_CHANGE and is accepted. The conflict test comes
  // first because it is read from stored, whatever rc is.
  ResultCode rc = tell_insert(tell, &stored);
  if (stored == PELKO_STORE_CONFLICT)
    return fail(r, RC_NO_CHANGE, "The file GUID of this notification belongs to another sender's message");
  if (rc != RC_OK && rc != RC_NO_CHANGE) return fail(r, rc, "The mail notification could not be stored");

  // 16 random bytes name this receive. They are passed with the GUID to every renewal and to the
  // finish call.
  std::string token(16, '\0');
  if (random_fill_strict(token.data(), token.size()) != RC_OK)
    return fail(r, RC_ENCRYPTION, "A receive claim token could not be generated");
  // Rounds the millisecond lease up to whole seconds: 45001 ms gives 46 s.
  const int64_t lease = (int64_t(timing_policy_snapshot().pelko_receive_lease_ms) + 999) / 1000;
  PelkoClaimOutcome claim = PELKO_CLAIM_HELD;
  rc = tell_try_claim(tell.file_guid, token, now_s(), lease, &claim);
  if (rc != RC_OK) return fail(r, rc, "The receive claim could not be acquired");
  // Already downloaded: succeeds with the stored subject and sender without finishing or renewing
  // any claim.
  if (claim == PELKO_CLAIM_DOWNLOADED) {
    PelkoEmail e;
    if (email_get(tell.file_guid, &e) == RC_OK) {
      r.subject = e.subject;
      r.sender_sn = e.sender_sn;
      r.sender_denomination = e.sender_denomination;
    }
    r.ok = true;
    r.code = RC_OK;
    return r;
  }
  if (claim == PELKO_CLAIM_HELD) return fail(r, RC_BUSY, "This message is already being downloaded");
  if (claim == PELKO_CLAIM_FAILED) return fail(r, RC_NOT_FOUND, "This message was marked permanently unavailable");
  test_crash_point("receive:claimed");

  LeaseHeartbeat heartbeat(tell.file_guid, token, lease);
  // Every path after a successful claim returns through this lambda. A finish error changes the
  // result only on success, because a failure result already carries its own error.
  auto release = [&](PelkoReceiveResult out, bool success) {
    heartbeat.stop();
    ResultCode fin = tell_finish_claim(tell.file_guid, token, success);
    if (success && fin != RC_OK) {
      log_warn(CAT_GEN, "Pelko RECEIVE: could not finalize durable receive claim (%s)", short_name(fin));
      return fail(out, fin, "The receive result could not be finalized");
    }
    return out;
  };

  log_info(CAT_GEN, "Pelko RECEIVE: starting download of email %s (Sender SN: %u)", guid_hex(tell.file_guid).c_str(),
           tell.sender_sn);
  Coin key;
  if (identity_load_coin(&key) != RC_OK)
    return release(fail(r, RC_NOT_FOUND, "No Mail identity key available for download"), false);
  log_info(CAT_GEN, "Pelko RECEIVE: using encryption key DN%d.%u for download", int(key.denomination),
           key.serial_number);

  std::vector<ReceiveEntry> entries;
  if (receive_manifest_entries(tell, &entries) != RC_OK)
    return release(fail(r, RC_INVALID_PARAM, "The notification's manifest form is not supported"), false);
  // The document is the meta file then the body file; older senders send one file, type 1.
  const bool split = std::any_of(entries.begin(), entries.end(), [](const ReceiveEntry& e) { return e.file.file_type == 0; });
  std::vector<uint8_t> document;
  bool answered = false;
  for (uint8_t type : {uint8_t(0), uint8_t(1)}) {
    if (type == 0 && !split) continue;
    ReceiveEntry entry;
    if (receive_manifest_entry(tell, type, &entry) != RC_OK)
      return release(fail(r, RC_INVALID_PARAM, "The notification's manifest lists no email body"), false);
    bool file_gone = false;
    // A single-file document gets twice the per-file limit that applies to each part in the split
    // layout.
    const uint64_t limit = split ? kCbdfMaxDocument : 2 * kCbdfMaxDocument;
    rc = fetch_document_file(key, tell, entry, limit, stop, &document, &r, &answered, &file_gone);
    if (rc != RC_OK) {
      // A cancel, or a failure where no server answered, is not counted as an attempt.
      r.counts_as_attempt = answered && rc != RC_CANCELLED;
      r.gone_for_good = file_gone;
      log_warn(CAT_GEN, "Pelko RECEIVE: download of email %s failed: %s", guid_hex(tell.file_guid).c_str(),
               r.error.c_str());
      return release(fail(r, rc, r.error), false);
    }
  }

  CbdfParsed parsed;
  if (cbdf_parse(document.data(), document.size(), tell.sender_sn, &parsed) != RC_OK) {
    // Servers delivered the data, so a parse failure counts as an attempt.
    r.counts_as_attempt = true;
    return release(fail(r, RC_CORRUPT_FILE, "The downloaded email could not be stored"), false);
  }
  int available = 0;
  // Counts the attachment entries (type ≥ 10) so that cbdf_manifest_complete can check the
  // document against them.
  for (const ReceiveEntry& e : entries) available += e.file.file_type >= 10 ? 1 : 0;
  std::string incomplete;
  if (!cbdf_manifest_complete(parsed, available, &incomplete)) {
    r.counts_as_attempt = true;
    return release(fail(r, RC_CORRUPT_FILE, incomplete), false);
  }

  PelkoEmail e;
  e.email_id = tell.file_guid;
  e.subject = parsed.subject.substr(0, 255);
  e.body = parsed.body;
  e.received_timestamp = now_s();
  e.sent_timestamp = tell.timestamp;
  e.folder = PELKO_FOLDER_INBOX;
  e.sender_sn = tell.sender_sn;
  e.sender_denomination = parsed.sender_from_document ? parsed.sender_denomination : tell.sender_denomination;
  for (const CbdfRecipient& p : parsed.recipients) {
    PelkoParty party;
    party.serial_number = p.serial_number;
    party.denomination = p.denomination;
    // Recipient type 1 becomes CC; any other value is stored as To.
    party.user_type = p.type == 1 ? PELKO_PARTY_CC : PELKO_PARTY_TO;
    e.parties.push_back(party);
  }
  e.attachment_count = available;
  PelkoStoreOutcome outcome = PELKO_STORE_NEW;
  rc = email_insert(e, &outcome);
  if (outcome == PELKO_STORE_CONFLICT) {
    // The identifier is taken by another row: our own sent copy when we wrote to ourselves (the
    // message is here already), else another sender's message, which this notification must not
    // touch.
    if (tell.sender_sn == key.serial_number) {
      log_info(CAT_GEN, "Pelko RECEIVE: email %s is our own sent message; counted as downloaded",
               guid_hex(tell.file_guid).c_str());
      r.ok = true;
      r.code = RC_OK;
      r.subject = e.subject;
      return release(r, true);
    }
    // The claim is released as failed first, then one failed attempt is recorded. The gave_up flag
    // it returns is not used.
    PelkoReceiveResult out = release(
        fail(r, RC_NO_CHANGE, "The message identifier is already used by another sender's message"), false);
    bool gave_up = false;
    tell_record_failed_attempt(tell.file_guid, 1, 0, now_s(), &gave_up);
    return out;
  }
  if (rc != RC_OK) return release(fail(r, rc, "The downloaded email could not be stored"), false);
  log_info(CAT_GEN, "Pelko RECEIVE: email stored in INBOX. Subject: '%.32s...'", e.subject.c_str());
  // Runs after the email row exists. A failure here releases the claim as failed, while the
  // inserted email row stays.
  if (!register_attachments(tell.file_guid, entries, parsed))
    return release(fail(r, RC_ERROR, "One or more attachment records could not be stored"), false);
  test_crash_point("receive:stored");
  r.ok = true;
  r.code = RC_OK;
  r.subject = e.subject;
  r.sender_denomination = e.sender_denomination;
  // Finishing the claim can still turn this result into a failure if the finish call does not
  // succeed.
  return release(r, true);
}
