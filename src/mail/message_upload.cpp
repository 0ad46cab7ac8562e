/*
 * Turns a send request into stored stripes and a persisted send receipt. message_upload_begin
 * writes an in-progress receipt. message_upload_run optionally compresses attachments and
 * re-encodes the document, splits it at its separator into meta and body files, chooses a stripe
 * plan that avoids servers in cooldown, loads the identity coin, and runs message_store. Every
 * exit of the run goes through one step that writes the final receipt. At startup,
 * send_receipts_reconcile finds receipts still in progress whose task was not resumed; it closes
 * them, cancels their transfers and removes both staging folders.
 */
#include "mail/message_upload.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/amount.h"
#include "base/crypto.h"
#include "base/test_seams.h"
#include "mail/attachment_codec.h"
#include "mail/identity.h"
#include "mail/message_stripes.h"
#include "mail/object_transfer_manager.h"
#include "mail/pelko_servers.h"
#include "mail/send_receipt.h"
#include "net/server_directory.h"
#include "runtime/config.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/send_log.h"
#include "runtime/task_registry.h"
#include "runtime/timing_policy.h"

namespace {

// Holds what the receipt reports. `files` and `sizes` run in parallel: meta at index 0, body at 1,
// attachments from 2. `stored` is filled by message_store.
struct UploadState {
  std::string status = "in_progress";
  std::string error;
  int64_t started_at = 0, finished_at = 0;
  std::vector<MessageFile> files;
  std::vector<uint64_t> sizes;
  std::vector<std::string> sources;  // each attachment's own path (its stored form may be compressed)
  MessageStoreResult stored;
};

// Maps file types to receipt roles; types 2 to 9 are "other".
const char* role_name(uint8_t type) {
  return type == 0 ? "meta" : type == 1 ? "body" : type >= 10 ? "attachment" : "other";
}

SendReceipt receipt_of(const MessageUploadRequest& q, const UploadState& u, int64_t created_at) {
  SendReceipt r;
  r.file_guid = hex_lower(q.file_guid.data(), 16);
  r.request_id = q.request_id;
  r.parent_task_id = q.task_id;
  r.created_at = created_at;
  r.wallet_path = q.wallet_path;
  r.sender_serial = q.sender_serial;
  r.sender_denomination = q.sender_denomination;
  r.sender_email = q.sender_address;
  r.upload_status = u.status;
  r.upload_error = u.error;
  r.upload_started_at = u.started_at;
  r.upload_finished_at = u.finished_at;
  r.subject = q.subject;
  r.body_preview = q.body_preview;
  const StripePlan& plan = u.stored.plan;
  for (size_t i = 0; i < u.files.size(); ++i) {
    ReceiptFile f;
    f.role = role_name(u.files[i].file_type);
    f.file_type = u.files[i].file_type;
    // Attachments start at file index 2, so file i uses attachment i - 2. Its source is the
    // original path; the stored path, possibly the compressed temp file, is the fallback.
    const size_t a = i >= 2 ? i - 2 : 0;
    f.source = u.files[i].file_type < 10 ? "" : a < u.sources.size() ? u.sources[a] : u.files[i].path;
    f.size_bytes = i < u.sizes.size() ? u.sizes[i] : 0;
    // Only common slots are listed, each marked "ok". A slot's operation id is left empty when no
    // upload was recorded for it.
    for (int slot : u.stored.common_slots) {
      ReceiptStripe s;
      if (i < u.stored.operations.size() && size_t(slot) < u.stored.operations[i].size() &&
          u.stored.operations[i][size_t(slot)] != ObjectId16{})
        s.operation_id = hex_lower(u.stored.operations[i][size_t(slot)].data(), 16);
      s.task_id = q.task_id;
      s.stripe_index = slot;
      s.server_id = plan.servers[size_t(slot)];
      s.stripe_size = stripe_size(f.size_bytes, plan.k);
      s.stripe_type = slot == plan.k ? "parity" : "data";
      s.status = "ok";
      f.stripes.push_back(s);
    }
    f.stripes_uploaded = int(f.stripes.size());
    // Example: 5 servers with 4 common slots gives 4 uploaded and 1 failed for every file.
    f.stripes_failed = int(plan.servers.size()) - f.stripes_uploaded;
    // Per-file status follows the overall upload status, not a per-file result.
    f.status = u.status == "success" ? "ok" : u.status == "failed" ? "failed" : "in_progress";
    r.files.push_back(f);
  }
  r.servers_total = int(plan.servers.size());
  r.servers_ok = int(u.stored.common.size());
  r.servers_fail = int(plan.servers.size() - u.stored.common.size());
  r.total_group_size = u.stored.total_bytes;
  r.manifest_entry_size = int(kManifestEntryBytes);
  for (const ManifestFile& m : u.stored.manifest)
    r.manifest.push_back({m.file_type, int(manifest_role(m.file_type)), m.size, m.crc32});
  for (const PelkoRecipient& p : q.recipients) {
    ReceiptRecipient rr;
    rr.address = p.display;
    // Any type other than to or cc is written as "bcc".
    rr.kind = p.type == RECIPIENT_TO ? "to" : p.type == RECIPIENT_CC ? "cc" : "bcc";
    rr.serial_number = p.serial_number;
    rr.denomination = p.denomination;
    rr.beacon_kovra = p.beacon;
    r.recipients.push_back(rr);
  }
  send_receipt_recount(&r, 0);
  r.tell_status = "not_started";
  return r;
}

ResultCode save_receipt(const MessageUploadRequest& q, const UploadState& u, int64_t created_at) {
  SendReceipt r = receipt_of(q, u, created_at);
  return send_receipt_save(q.mail_wallet, &r);
}

}  // namespace

// The receipt of a send is located by its object id in lowercase hex.
std::string send_receipt_path(const std::string& mail_wallet, const ObjectId16& guid) {
  return send_receipt_file(mail_wallet, hex_lower(guid.data(), 16));
}

// The begin receipt has the "in_progress" status and no files. If the process exits before the run
// finishes, reconciliation finds this receipt.
ResultCode message_upload_begin(const MessageUploadRequest& q) {
  UploadState u;
  u.started_at = int64_t(std::time(nullptr));
  return save_receipt(q, u, u.started_at);
}

ResultCode message_upload_run(const MessageUploadRequest& q, const std::atomic<bool>* stop, std::string* error,
                              const MessageUploadProgress& progress) {
  const int64_t created = int64_t(std::time(nullptr));
  UploadState u;
  u.started_at = created;
  // Every exit writes the final receipt. A failed save turns a success into RC_FILE, because a
  // success that is not recorded cannot be used. A failed save after a failure is ignored, and the
  // original code is returned.
  auto end = [&](ResultCode rc, const std::string& why) {
    u.status = rc == RC_OK ? "success" : "failed";
    // An orderly stop cuts the send as a restart would; its transfers are cancelled at the next start.
    u.error = rc == RC_CANCELLED ? "Interrupted by restart: the previous instance exited before this upload finished" : why;
    u.finished_at = int64_t(std::time(nullptr));
    if (save_receipt(q, u, created) != RC_OK && rc == RC_OK) {
      if (error) *error = "Upload reached the servers, but its success receipt could not be persisted";
      return RC_FILE;
    }
    if (error) *error = why;
    return rc;
  };
  // The "-src" folder holds the meta and body files and the compressed attachments. Reconciliation
  // removes the same path for an interrupted send.
  const std::string folder = path_join(path_join(data_root(), "ObjectTransfers"), hex_lower(q.file_guid.data(), 16) + "-src");
  make_dirs(folder);
  std::vector<std::string> compressed;  // temporary files, removed with the folder
  auto drop_folder = [&]() {
    std::vector<std::string> left;
    list_dir(folder, LIST_FILES, &left);
    for (const std::string& f : left) remove_file(path_join(folder, f));
    ::rmdir(folder.c_str());
  };
  std::vector<uint8_t> document = q.document;
  std::vector<std::string> attachment_files = q.attachments;
  u.sources = q.attachments;
  if (q.encode_document) {
    // Each attachment goes compressed where that pays; its descriptor says which form is stored.
    CbdfMessage message = q.message;
    message.compression.clear();
    // The check runs before each attachment, so a stop lands between compressions and never inside
    // one.
    for (size_t i = 0; i < q.attachments.size(); ++i) {
      if (stop && stop->load()) {
        drop_folder();
        return end(RC_CANCELLED, "Upload cancelled");
      }
      char name[32];
      std::snprintf(name, sizeof name, "att-%03zu.z", i);
      const std::string temp = path_join(folder, name);
      CompressResult c;
      if (attachment_compress(q.attachments[i], temp, CompressMode(q.compression), cbdf_attachment_name(q.attachments[i]),
                              &c) != RC_OK) {
        drop_folder();
        return end(RC_FILE, "Attachment not found or not readable: " + q.attachments[i]);
      }
      CbdfCompression d;
      // One descriptor is added per attachment, in order, even when it is stored uncompressed. The
      // upload path switches to the temp file only when it was compressed.
      d.algorithm = c.compressed ? CBDF_ZLIB : CBDF_STORED;
      d.uncompressed_size = c.uncompressed_size;
      d.stored_size = c.stored_size;
      message.compression.push_back(d);
      if (c.compressed) attachment_files[i] = temp;
    }
    // The document is re-encoded so its descriptors match the forms that will be uploaded.
    document.clear();
    if (cbdf_encode(message, &document) != RC_OK) {
      drop_folder();
      return end(RC_ERROR, "CBDF encoding failed");
    }
  }
  // Files 0 and 1: the document before its separator, then the separator and the body.
  static const uint8_t kSep[3] = {0x1C, 0x1C, 0x02};
  size_t cut = std::string::npos;
  // Finds the first occurrence of the three-byte separator. Its absence means the document cannot
  // be split into meta and body.
  for (size_t i = 0; i + 3 <= document.size(); ++i)
    if (std::memcmp(document.data() + i, kSep, 3) == 0) {
      cut = i;
      break;
    }
  if (cut == std::string::npos) {
    drop_folder();
    return end(RC_INVALID_PARAM, "Email data is not a split-ready CBDF document");
  }
  std::string meta = path_join(folder, "meta.bin"), body = path_join(folder, "body.bin");
  // The separator stays at the start of the body. Example: a 100-byte document with the separator
  // at offset 40 gives a 40-byte meta file and a 60-byte body file.
  if (durable_write(meta, document.data(), cut) != RC_OK ||
      durable_write(body, document.data() + cut, document.size() - cut) != RC_OK) {
    drop_folder();
    return end(RC_FILE, "File error");
  }
  u.files.push_back({0, meta});
  u.files.push_back({1, body});
  // Attachment i gets file type 10 + i, matching the roles the receipt and plan rely on.
  for (size_t i = 0; i < attachment_files.size(); ++i) u.files.push_back({uint8_t(10 + i), attachment_files[i]});
  // Sizes are measured after compression, so the plan and the fee use the stored sizes.
  for (const MessageFile& f : u.files) {
    uint64_t n = 0;
    if (!file_size(f.path, &n)) {
      drop_folder();
      return end(RC_FILE, "Attachment not found or not readable: " + f.path);
    }
    u.sizes.push_back(n);
  }
  log_info(CAT_CMD, "Pelko Upload: %zu file(s) validated", u.files.size());
  if (progress) progress(1, "Validated", "");
  test_crash_point("object_upload:begun");

  std::vector<uint8_t> types;
  for (const MessageFile& f : u.files) types.push_back(f.file_type);
  StripePlan plan;
  std::string why;
  const uint32_t cooldown_ms = timing_policy_snapshot().kovra_unavailable_cooldown_ms;
  // Servers in their unavailable cooldown are reported to the planner along with how long ago they
  // failed.
  auto recent = [cooldown_ms](int server, uint64_t* age) { return in_cooldown(server, cooldown_ms, age); };
  if (stripe_plan_choose(u.sizes, types, pelko_healthy_servers(), &plan, &why, recent) != RC_OK) {
    drop_folder();
    return end(RC_INVALID_PARAM, why);
  }
  u.stored.plan = plan;
  Coin key;
  if (identity_load_coin(&key) != RC_OK) {
    drop_folder();
    return end(RC_NOT_FOUND, "No mailbox identity coin available in Mail wallet");
  }
  if (progress) progress(3, "Identity resolved", "");
  // The storage fee per server is computed and logged; while locker funding is paused (always, for
  // now) it counts as 0 and no locker is acquired.
  uint64_t stripe_bytes = 0;
  // Stripe bytes are summed over all files for one server; every server's stripes have the same
  // size, so each logs the same fee.
  for (uint64_t s : u.sizes) stripe_bytes += stripe_size(s, plan.k);
  const ConfigSettings settings = config_snapshot();
  const uint64_t fee = storage_fee_units(stripe_bytes, settings.upload_welfare_bytes, settings.upload_fee_per_mb_units);
  for (int server : plan.servers)
    log_info(CAT_CMD, "Pelko Upload: server[%d] stripe_bytes=%llu fee=%s ZB", server, (unsigned long long)stripe_bytes,
             format_units(fee).c_str());
  MessageStoreContext context;
  context.parent_task_id = q.task_id;
  context.send_id = new_send_id();
  context.progress = progress;
  // Retention is converted from days to seconds; 30 days gives 2592000. Stripes are staged under
  // the object id in a folder separate from the "-src" sources.
  ResultCode rc = message_store(u.files, q.file_guid, key, uint64_t(q.storage_days) * 86400, plan,
                                path_join(data_root(), "ObjectTransfers"), stop, &u.stored, context);
  if (rc == RC_OK && progress) {
    char done[96];
    std::snprintf(done, sizeof done, "Upload complete: %zu/%zu servers ready for Tell", u.stored.common.size(),
                  plan.servers.size());
    progress(90, done, "");
  }
  // The sources are needed only while stripes are staged, so they are removed whatever the result.
  drop_folder();
  return end(rc, rc == RC_OK ? "" : u.stored.error);
}

int send_receipts_reconcile(const std::string& mail_wallet, const std::vector<std::string>& resumed) {
  const std::string folder = path_join(mail_wallet, "Receipts");
  std::vector<std::string> names;
  ResultCode rc = list_dir(folder, LIST_FILES, &names);
  if (rc == RC_NOT_FOUND) return 0;
  if (rc != RC_OK) {
    log_warn(CAT_GEN, "Receipt reconciliation: could not scan the Receipts directory");
    return -1;
  }
  int closed = 0;
  for (const std::string& name : names) {
    // Only names of 32 lowercase hex characters followed by ".json" count as receipts; other files
    // in the folder are skipped.
    if (name.size() != 37 || name.compare(32, 5, ".json") != 0 ||
        name.find_first_not_of("0123456789abcdef") < 32)
      continue;
    const std::string guid = name.substr(0, 32);
    SendReceipt receipt;
    if (send_receipt_load(mail_wallet, guid, &receipt) != RC_OK) continue;  // a damaged one stays as it is
    // Only receipts still in progress with a known parent task are handled, and tasks resumed by
    // this instance are skipped.
    if (receipt.upload_status != "in_progress" || receipt.parent_task_id.empty()) continue;
    const std::string task = receipt.parent_task_id;
    bool kept = false;
    for (const std::string& t : resumed) kept = kept || t == task;
    if (kept) continue;
    TaskRecord rec;
    bool missing = task_read(task, &rec) != RC_OK;
    // A task with any other status is left alone. A missing task counts as interrupted.
    if (!missing && rec.status != "running" && rec.status != "success" && rec.status != "failed") continue;
    // A task that reported success gets "unknown", since the upload may have completed. Every
    // other case gets "failed".
    receipt.upload_status = !missing && rec.status == "success" ? "unknown" : "failed";
    receipt.upload_error = !missing && rec.status == "success"
                               ? "Receipt finalization was interrupted after the parent task reported success; "
                                 "upload outcome requires verification"
                           : !missing && rec.status == "failed"
                               ? "Receipt finalization was interrupted; the parent task had already failed"
                               : "Interrupted by restart: the previous instance exited before this upload finished";
    receipt.upload_finished_at = int64_t(std::time(nullptr));
    // Transfers are cancelled and staged files removed only once the closed receipt is saved. A
    // failed save leaves everything for the next run.
    if (send_receipt_save(mail_wallet, &receipt) != RC_OK) continue;
    // Its transfers never resume: a begun upload's server session is aborted.
    const int cancelled = object_transfers_cancel_parent(task);
    if (cancelled > 0) log_info(CAT_GEN, "Pelko receipt reconciliation: cancelled %d transfer(s) of %s", cancelled, guid.c_str());
    if (!missing && rec.status == "running")
      task_fail(task, "Interrupted by restart: the previous instance exited before this task finished");
    // What the cut send had staged goes too.
    for (const std::string& sub : {guid, guid + "-src"}) {
      const std::string staged = path_join(path_join(data_root(), "ObjectTransfers"), sub);
      std::vector<std::string> files;
      if (list_dir(staged, LIST_FILES, &files) == RC_OK) {
        for (const std::string& f : files) remove_file(path_join(staged, f));
        ::rmdir(staged.c_str());
      }
    }
    log_info(CAT_GEN, "Pelko receipt reconciliation: terminalized interrupted receipt %s (task %s, prior status %s)",
             guid.c_str(), task.c_str(), missing ? "missing" : rec.status.c_str());
    ++closed;
  }
  if (closed > 0) log_info(CAT_GEN, "Receipt reconciliation: failed %d interrupted upload(s) from the previous instance", closed);
  // Returns how many receipts were closed, 0 when no Receipts folder exists, and -1 when it could
  // not be scanned.
  return closed;
}
