#include "mail/message_upload.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "base/json_writer.h"
#include "base/test_seams.h"
#include "mail/identity.h"
#include "mail/message_stripes.h"
#include "mail/pelko_servers.h"
#include "net/server_directory.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "runtime/timing_policy.h"

namespace {

std::string hex_of(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct UploadState {
  std::string status = "in_progress";
  std::string error;
  int64_t started_at = 0, finished_at = 0;
  std::vector<MessageFile> files;
  std::vector<uint64_t> sizes;
  MessageStoreResult stored;
};

const char* role_name(uint8_t type) {
  return type == 0 ? "meta" : type == 1 ? "body" : type >= 10 ? "attachment" : "other";
}

std::string receipt_json(const MessageUploadRequest& q, const UploadState& u, int64_t created_at) {
  JsonBuilder j;
  j.begin_object();
  j.member_int("version", 1);
  j.member_string("file_guid", hex_of(q.file_guid.data(), 16));
  j.member_string("request_id", q.request_id);
  j.member_string("parent_task_id", q.task_id);
  j.member_int64("created_at", created_at);
  j.member_int64("updated_at", int64_t(std::time(nullptr)));
  j.member_string("wallet_path", q.wallet_path);
  j.key("sender");
  j.begin_object();
  j.member_uint64("serial_number", q.sender_serial);
  j.member_int("denomination", q.sender_denomination);
  j.member_string("email", q.sender_address);
  j.end_object();
  j.key("upload");
  j.begin_object();
  j.member_string("status", u.status);
  j.member_string("error", u.error);
  j.member_int64("started_at", u.started_at);
  j.member_int64("finished_at", u.finished_at);
  j.member_string("subject", q.subject);
  j.member_string("body_preview", q.body_preview);
  j.key("files");
  j.begin_array();
  const StripePlan& plan = u.stored.plan;
  for (size_t i = 0; i < u.files.size(); ++i) {
    j.begin_object();
    j.member_string("role", role_name(u.files[i].file_type));
    j.member_int("file_type", u.files[i].file_type);
    j.member_string("source", u.files[i].file_type >= 10 ? u.files[i].path : "");
    j.member_uint64("size_bytes", i < u.sizes.size() ? u.sizes[i] : 0);
    j.key("stripes");
    j.begin_array();
    int ok = 0;
    for (int slot : u.stored.common_slots) {
      j.begin_object();
      j.member_int("stripe_index", slot);
      j.member_int("server_id", plan.servers[size_t(slot)]);
      j.member_uint64("stripe_size", stripe_size(i < u.sizes.size() ? u.sizes[i] : 0, plan.k));
      j.member_string("stripe_type", slot == plan.k ? "parity" : "data");
      j.member_string("status", "ok");
      j.end_object();
      ++ok;
    }
    j.end_array();
    j.member_int("stripes_uploaded", ok);
    j.member_int("stripes_failed", int(plan.servers.size()) - ok);
    j.member_string("status", u.status == "success" ? "ok" : u.status == "failed" ? "failed" : "in_progress");
    j.end_object();
  }
  j.end_array();
  j.key("servers");
  j.begin_object();
  j.member_int("total", int(plan.servers.size()));
  j.member_int("ok", int(u.stored.common.size()));
  j.member_int("fail", int(plan.servers.size() - u.stored.common.size()));
  j.end_object();
  j.member_uint64("total_group_size", u.stored.total_bytes);
  j.key("manifest");
  j.begin_object();
  j.member_int("version", 1);
  j.member_int("file_count", int(u.stored.manifest.size()));
  j.member_int("entry_size", int(kManifestEntryBytes));
  j.member_int("manifest_len", int(u.stored.manifest.size() * kManifestEntryBytes));
  j.member_int("flags", 3);
  j.key("files");
  j.begin_array();
  for (const ManifestFile& m : u.stored.manifest) {
    j.begin_object();
    j.member_int("file_type", m.file_type);
    j.member_int("flags", manifest_role(m.file_type));
    j.member_uint64("size_bytes", m.size);
    j.member_uint64("crc32", m.crc32);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  j.member_bool("inbox_fee_acquired", false);
  j.member_int("required_inbox_fee_cc", 0);
  j.member_uint64("required_inbox_fee_units", 0);
  j.member_bool("required_inbox_fee_known", true);
  j.member_string("inbox_fee_locker", "");
  j.end_object();
  j.key("tell");
  j.begin_object();
  j.member_string("status", "not_started");
  j.member_int64("started_at", 0);
  j.member_int64("finished_at", 0);
  j.key("recipients");
  j.begin_array();
  for (const PelkoRecipient& r : q.recipients) {
    j.begin_object();
    j.member_string("address", r.display);
    j.member_string("kind", r.type == RECIPIENT_TO ? "to" : r.type == RECIPIENT_CC ? "cc" : "bcc");
    j.member_uint64("serial_number", r.serial_number);
    j.member_int("denomination", r.denomination);
    j.member_int("beacon_kovra", r.beacon);
    j.member_string("status", "queued");
    j.member_int("attempts", 0);
    j.member_string("last_error", "");
    j.member_int("tell_command_code", 0);
    j.member_int64("started_at", 0);
    j.member_int64("finished_at", 0);
    j.end_object();
  }
  j.end_array();
  j.key("summary");
  j.begin_object();
  j.member_int("total", int(q.recipients.size()));
  j.member_int("queued", int(q.recipients.size()));
  j.member_int("sending", 0);
  j.member_int("sent", 0);
  j.member_int("failed", 0);
  j.member_int("retry_queued", 0);
  j.end_object();
  j.end_object();
  j.end_object();
  return j.text();
}

ResultCode save_receipt(const MessageUploadRequest& q, const UploadState& u, int64_t created_at) {
  std::string path = send_receipt_path(q.mail_wallet, q.file_guid);
  make_dirs(path.substr(0, path.find_last_of('/')));
  // One durable rename over the old receipt: a reader sees the old or the new one, never none.
  ResultCode rc = durable_write(path, receipt_json(q, u, created_at));
  if (rc != RC_OK) log_warn(CAT_CMD, "pelko_receipt_save: rename %s.tmp -> %s failed", path.c_str(), path.c_str());
  return rc;
}

}  // namespace

std::string send_receipt_path(const std::string& mail_wallet, const ObjectId16& guid) {
  return path_join(path_join(mail_wallet, "Receipts"), hex_of(guid.data(), 16) + ".json");
}

ResultCode message_upload_begin(const MessageUploadRequest& q) {
  UploadState u;
  u.started_at = int64_t(std::time(nullptr));
  return save_receipt(q, u, u.started_at);
}

ResultCode message_upload_run(const MessageUploadRequest& q, const std::atomic<bool>* stop, std::string* error) {
  const int64_t created = int64_t(std::time(nullptr));
  UploadState u;
  u.started_at = created;
  auto end = [&](ResultCode rc, const std::string& why) {
    u.status = rc == RC_OK ? "success" : "failed";
    u.error = why;
    u.finished_at = int64_t(std::time(nullptr));
    if (save_receipt(q, u, created) != RC_OK && rc == RC_OK) {
      if (error) *error = "Upload reached the servers, but its success receipt could not be persisted";
      return RC_FILE;
    }
    if (error) *error = why;
    return rc;
  };
  // Files 0 and 1: the document before its separator, then the separator and the body.
  static const uint8_t kSep[3] = {0x1C, 0x1C, 0x02};
  size_t cut = std::string::npos;
  for (size_t i = 0; i + 3 <= q.document.size(); ++i)
    if (std::memcmp(q.document.data() + i, kSep, 3) == 0) {
      cut = i;
      break;
    }
  if (cut == std::string::npos) return end(RC_INVALID_PARAM, "Email data is not a split-ready CBDF document");
  const std::string folder = path_join(path_join(data_root(), "ObjectTransfers"), hex_of(q.file_guid.data(), 16) + "-src");
  make_dirs(folder);
  std::string meta = path_join(folder, "meta.bin"), body = path_join(folder, "body.bin");
  if (durable_write(meta, q.document.data(), cut) != RC_OK ||
      durable_write(body, q.document.data() + cut, q.document.size() - cut) != RC_OK)
    return end(RC_FILE, "File error");
  u.files.push_back({0, meta});
  u.files.push_back({1, body});
  for (size_t i = 0; i < q.attachments.size(); ++i) u.files.push_back({uint8_t(10 + i), q.attachments[i]});
  for (const MessageFile& f : u.files) {
    uint64_t n = 0;
    if (!file_size(f.path, &n)) return end(RC_FILE, "Attachment not found or not readable: " + f.path);
    u.sizes.push_back(n);
  }
  log_info(CAT_CMD, "Pelko Upload: %zu file(s) validated", u.files.size());
  test_crash_point("object_upload:begun");

  std::vector<uint8_t> types;
  for (const MessageFile& f : u.files) types.push_back(f.file_type);
  StripePlan plan;
  std::string why;
  const uint32_t cooldown_ms = timing_policy_snapshot().kovra_unavailable_cooldown_ms;
  auto recent = [cooldown_ms](int server, uint64_t* age) { return in_cooldown(server, cooldown_ms, age); };
  if (stripe_plan_choose(u.sizes, types, pelko_healthy_servers(), &plan, &why, recent) != RC_OK) {
    remove_file(meta);
    remove_file(body);
    ::rmdir(folder.c_str());
    return end(RC_INVALID_PARAM, why);
  }
  u.stored.plan = plan;
  Coin key;
  if (identity_load_coin(&key) != RC_OK) return end(RC_NOT_FOUND, "No mailbox identity coin available in Mail wallet");
  // The storage fee per server is computed and logged; locker funding stays paused (no locker).
  uint64_t stripe_bytes = 0;
  for (uint64_t s : u.sizes) stripe_bytes += stripe_size(s, plan.k);
  for (int server : plan.servers)
    log_info(CAT_CMD, "Pelko Upload: server[%d] stripe_bytes=%llu fee=0 ZB", server, (unsigned long long)stripe_bytes);
  ResultCode rc = message_store(u.files, q.file_guid, key, uint64_t(q.storage_days) * 86400, plan,
                                path_join(data_root(), "ObjectTransfers"), stop, &u.stored);
  remove_file(meta);
  remove_file(body);
  ::rmdir(folder.c_str());
  return end(rc, rc == RC_OK ? "" : u.stored.error);
}

namespace {
// The text value of the first member `name` (our own writer's output: no escapes to undo).
std::string text_member(const std::string& json, const std::string& name) {
  size_t p = json.find("\"" + name + "\":\"");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  size_t e = json.find('"', p);
  return e == std::string::npos ? "" : json.substr(p, e - p);
}

bool replace_first(std::string* text, const std::string& from, const std::string& to) {
  size_t p = text->find(from);
  if (p == std::string::npos) return false;
  text->replace(p, from.size(), to);
  return true;
}
}  // namespace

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
    if (name.size() != 37 || name.compare(32, 5, ".json") != 0 ||
        name.find_first_not_of("0123456789abcdef") < 32)
      continue;
    const std::string path = path_join(folder, name);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string open = "\"upload\":{\"status\":\"in_progress\"";
    if (text.find(open) == std::string::npos) continue;
    const std::string task = text_member(text, "parent_task_id");
    if (task.empty()) continue;
    bool kept = false;
    for (const std::string& t : resumed) kept = kept || t == task;
    if (kept) continue;
    TaskRecord rec;
    bool missing = task_read(task, &rec) != RC_OK;
    if (!missing && rec.status != "running" && rec.status != "success" && rec.status != "failed") continue;
    const char* status = !missing && rec.status == "success" ? "unknown" : "failed";
    const char* why = !missing && rec.status == "success"
                          ? "Receipt finalization was interrupted after the parent task reported success; upload "
                            "outcome requires verification"
                      : !missing && rec.status == "failed"
                          ? "Receipt finalization was interrupted; the parent task had already failed"
                          : "Interrupted by restart: the previous instance exited before this upload finished";
    replace_first(&text, open + ",\"error\":\"\"",
                  std::string("\"upload\":{\"status\":\"") + status + "\",\"error\":\"" + why + "\"");
    replace_first(&text, "\"finished_at\":0", "\"finished_at\":" + std::to_string(int64_t(std::time(nullptr))));
    if (durable_write(path, text) != RC_OK) continue;
    if (!missing && rec.status == "running")
      task_fail(task, "Interrupted by restart: the previous instance exited before this task finished");
    // What the cut send had staged goes too.
    const std::string guid = name.substr(0, 32);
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
  return closed;
}
