/*
 * Splits each file of a message into k data stripes plus one parity stripe and uploads one stripe
 * per server through the object-transfer manager. stripe_plan_choose fixes k and the ordered
 * server slots. message_store then takes the files one at a time: stage_file_stripes writes the
 * stripe files and the CRC, one upload starts per slot, and the manager's records are polled every
 * 100 ms, with failed slots retried for up to three attempts. The results of all files are folded
 * into the set of slots that committed every file. A shared finish step cancels or keeps
 * operations and removes staged files that no live operation still reads.
 */
#include "mail/message_stripes.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/server_array.h"
#include "base/test_seams.h"
#include "mail/object_transfer.h"
#include "mail/object_transfer_manager.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

ResultCode stripe_plan_choose(const std::vector<uint64_t>& sizes, const std::vector<uint8_t>& types,
                              const std::vector<int>& all, StripePlan* out, std::string* error,
                              const RecentlyUnavailable& recent) {
  // Builds one flag per file, in file order, for minimum_data_stripes. A file is flagged when it
  // has no type entry, its type is below 10 (meta or body), or its size is at most
  // kSmallAttachmentBytes.
  std::vector<bool> counts;
  for (size_t i = 0; i < sizes.size(); ++i)
    counts.push_back(i >= types.size() || types[i] < 10 || sizes[i] <= kSmallAttachmentBytes);
  int need = minimum_data_stripes(sizes, counts);
  // A zero minimum is taken as "no plan possible", so the caller gets an error instead of a plan
  // with k = 0.
  if (need == 0) {
    if (error) *error = "Could not choose a Pelko object-transfer stripe plan";
    return RC_INVALID_PARAM;
  }
  // Only the first kServerCount servers of the given order are considered; later ones are ignored
  // even if they are healthy.
  std::vector<int> candidates(all.begin(), all.begin() + std::min<size_t>(all.size(), kServerCount));
  if (recent) {
    std::vector<int> kept, probed;
    int remaining = int(candidates.size());
    for (int server : candidates) {
      uint64_t age = 0;
      // Servers that were not recently unavailable keep their relative order at the front of the
      // list.
      if (!recent(server, &age)) {
        kept.push_back(server);
      } else if (remaining - 1 >= need + 1) {
        --remaining;
        log_info(CAT_CMD, "Pelko Upload: skipping KOVRA %u because it was unavailable %llums ago; %d server(s) remain, "
                 "need %d", unsigned(server), (unsigned long long)age, remaining, need + 1);
      } else {
        log_info(CAT_CMD, "Pelko Upload: probing KOVRA %u despite recent unavailable status; need at least %d "
                 "server(s)", unsigned(server), need + 1);
        probed.push_back(server);
      }
    }
    // Probed servers go after all the others, so they take the highest slots. The last of them
    // becomes the parity slot.
    kept.insert(kept.end(), probed.begin(), probed.end());
    candidates = kept;
  }
  int n = int(candidates.size());
  // A plan needs need data stripes plus one parity stripe, so n must be at least need + 1.
  if (n < need + 1) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Largest upload file requires at least %d data stripes (%d Pelko servers); only %d servers are "
                  "configured/available",
                  need, need + 1, n);
    if (error) *error = text;
    return RC_INVALID_PARAM;
  }
  // Every remaining candidate is used. With n servers there are n - 1 data stripes and one parity,
  // so k can exceed the minimum.
  out->k = n - 1;
  out->servers.assign(candidates.begin(), candidates.begin() + n);
  return RC_OK;
}

ResultCode stage_file_stripes(const std::string& source, int file_index, int k, const std::string& folder,
                              uint64_t* size, uint32_t* crc, std::vector<std::string>* paths,
                              const std::function<void(uint64_t staged)>& on_block) {
  // The source size is read before the file is opened. At the end, the bytes actually read must
  // match it, so a file that grows or shrinks while it is read is rejected.
  paths->clear();
  uint64_t announced = 0;
  if (!file_size(source, &announced)) return RC_FILE;
  if (make_dirs(folder) != RC_OK) return RC_FILE;
  std::ifstream in(source, std::ios::binary);
  if (!in) return RC_FILE;
  std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> outs;
  // Opens k + 1 stripe files, one per slot; index k is the parity. If an open fails the loop stops
  // early, and the size check below then sends the call to the failure path.
  for (int s = 0; s <= k; ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d-s%02d.bin", file_index, s);
    paths->push_back(path_join(folder, name));
    outs.emplace_back(std::fopen(paths->back().c_str(), "wb"), &std::fclose);
    if (!outs.back()) break;
  }
  // Closes every open stripe file before deleting all the paths recorded so far. On any failure
  // the caller gets an empty `paths` and no files are left on disk.
  auto fail = [&]() {
    outs.clear();
    for (const std::string& p : *paths) remove_file(p);
    paths->clear();
    return RC_FILE;
  };
  if (outs.size() != size_t(k + 1)) return fail();
  // Each read takes k blocks of kStripeBlockBytes. stripe_block spreads a read across the k + 1
  // stripe buffers, and each buffer is then appended to its stripe file.
  const size_t block = size_t(k) * size_t(kStripeBlockBytes);
  std::vector<uint8_t> buf(block);
  std::vector<std::vector<uint8_t>> stripes(k + 1, std::vector<uint8_t>(kStripeBlockBytes));
  std::vector<uint8_t*> ptrs;
  for (auto& s : stripes) ptrs.push_back(s.data());
  // The CRC-32 starts from zlib's initial value and is chained over every block read.
  uLong c = crc32(0L, Z_NULL, 0);
  uint64_t read_total = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(block));
    size_t got = size_t(in.gcount());
    // The last read may be short. A zero count means end of file and stops the loop without
    // writing anything.
    if (got == 0) break;
    // The manifest's CRC comes from exactly the bytes striped.
    c = crc32(c, buf.data(), uInt(got));
    read_total += got;
    if (stripe_block(buf.data(), got, k, ptrs.data()) != RC_OK) return fail();
    // Each stripe gets stripe_size(got, k) bytes for this block, so a short final block yields
    // shorter final chunks in every stripe file.
    size_t n = size_t(stripe_size(got, k));
    for (int s = 0; s <= k; ++s)
      if (std::fwrite(stripes[s].data(), 1, n, outs[s].get()) != n) {
        log_warn(CAT_CMD, "Pelko stage_stripes: fwrite failed path=%s stripe=%d wanted=%zu", (*paths)[s].c_str(), s, n);
        return fail();
      }
    // `read_total` is cumulative, so the callback sees total bytes staged so far, not the size of
    // this block.
    if (on_block) on_block(read_total);
  }
  if (in.bad() || read_total != announced) return fail();  // a source that changed size while read
  // Buffered data is flushed and checked here. The files themselves are closed when `outs` is
  // destroyed on return.
  for (auto& f : outs)
    if (std::fflush(f.get()) != 0) return fail();
  *size = read_total;
  *crc = uint32_t(c);
  return RC_OK;
}

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the monotonic clock, so changes to the wall clock do not affect the
// grace periods and deadlines.
uint64_t ms_since(Clock::time_point t) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// One server slot's upload of the current file.
struct SlotUpload {
  // `started` is true only if the manager accepted the upload, and only then are `op` and `row`
  // meaningful. `done` marks the end of this attempt for the slot. `ok` marks a commit.
  // `background` marks an upload still running that was left to finish.
  bool started = false;
  ObjectId16 op{};
  ObjectTransferRecord row;
  bool ok = false, done = false, background = false;
};

// Sleeps up to `ms`, waking early on a stop.
bool nap(const std::atomic<bool>* stop, uint32_t ms) {
  // Sleeps in 20 ms steps, so a stop is noticed within about 20 ms; a 100 ms nap is five steps.
  // With no stop flag it always returns true after the full sleep.
  for (uint32_t waited = 0; waited < ms; waited += 20) {
    if (stop && stop->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !(stop && stop->load());
}

// Builds the members of the uploading progress document, without braces, as the context's progress
// callback expects.
std::string slots_document(const std::vector<SlotUpload>& slots, const StripePlan& plan, size_t fi, size_t nfiles,
                           int done_slots) {
  uint64_t all = 0, got = 0;
  std::string servers;
  for (size_t s = 0; s < slots.size(); ++s) {
    const ObjectTransferRecord& r = slots[s].row;
    // A committed slot counts as fully transferred even if its last record shows fewer completed
    // bytes.
    const uint64_t total = r.total, completed = slots[s].ok ? r.total : r.completed;
    all += total;
    got += completed;
    char one[256];
    std::snprintf(one, sizeof one,
                  "%s{\"kovra_id\": %u, \"percent\": %d, \"completed_bytes\": \"%llu\", \"total_bytes\": \"%llu\", "
                  "\"retries\": %d, \"state\": \"%s\", \"ok\": %s}",
                  s ? ", " : "", unsigned(plan.servers[s]), total ? int(completed * 100 / total) : (slots[s].ok ? 100 : 0),
                  (unsigned long long)completed, (unsigned long long)total, int(r.retries),
                  slots[s].started ? object_transfer_state_name(r.state) : "pending", slots[s].ok ? "true" : "false");
    servers += one;
  }
  char head[256];
  std::snprintf(head, sizeof head,
                "\"phase\": \"uploading\", \"upload_percent\": %d, \"servers_completed\": %d, \"server_count\": %d, "
                "\"file_index\": %d, \"file_count\": %d, \"servers\": [",
                all ? int(got * 100 / all) : 0, done_slots, int(slots.size()), int(fi), int(nfiles));
  return head + servers + "]";
}

}  // namespace

ResultCode message_store(const std::vector<MessageFile>& files, const ObjectId16& guid, const Coin& key,
                         uint64_t retention_s, const StripePlan& plan, const std::string& staging_root,
                         const std::atomic<bool>* stop, MessageStoreResult* out, const MessageStoreContext& context) {
  out->plan = plan;
  const int k = plan.k;
  const int slots = int(plan.servers.size());
  const std::string guid_hex = hex_lower(guid.data(), 16);
  const std::string folder = path_join(staging_root, guid_hex);
  // Every operation of this send carries the same parent id. That lets finish cancel or list them
  // all together.
  const std::string parent = context.parent_task_id.empty() ? "send-" + guid_hex : context.parent_task_id;
  // The timing policy is read once, so chunk size, timeouts, grace and deadline stay the same for
  // the whole send.
  const TimingPolicy policy = timing_policy_snapshot();
  // These are per-slot results across all files. `holds_all` is cleared when a slot neither
  // committed nor went to the background for some file. `in_background` remembers any file left
  // finishing on that slot.
  std::vector<bool> holds_all(size_t(slots), true), in_background(size_t(slots), false);
  std::vector<std::pair<int, ObjectId16>> background_ops;  // slot, operation
  std::vector<std::string> background_sources;             // their staged stripes, still being read
  auto report = [&](int percent, const char* message, const std::string& members) {
    if (context.progress) context.progress(percent, message, members);
  };
  // Staged files of operations still running stay for them; the manager removes each when its
  // operation ends.
  auto finish = [&](ResultCode rc, const std::string& error) {
    out->error = error;
    if (rc != RC_OK) log_warn(CAT_CMD, "Pelko Upload: %s", error.c_str());
    if (rc != RC_OK && rc != RC_CANCELLED) object_transfers_cancel_parent(parent);
    std::vector<std::string> keep = background_sources;
    for (const ObjectId16& id : object_transfers_of_parent(parent)) {
      ObjectTransferRecord r;
      if (object_transfers_get(id, &r) == RC_OK) keep.push_back(r.source_path);
    }
    // Retried slots were staged again in "r2" and "r3".
    for (const std::string& dir : {path_join(folder, "r2"), path_join(folder, "r3"), folder}) {
      std::vector<std::string> left;
      list_dir(dir, LIST_FILES, &left);
      for (const std::string& f : left) {
        const std::string path = path_join(dir, f);
        if (std::find(keep.begin(), keep.end(), path) == keep.end()) remove_file(path);
      }
      ::rmdir(dir.c_str());
    }
    return rc;
  };
  for (size_t fi = 0; fi < files.size(); ++fi) {
    if (stop && stop->load()) return finish(RC_CANCELLED, "Upload cancelled");
    // The percent is spread over 5..90 by file index. Example: 3 files report 5, 33 and 61.
    const int file_percent = 5 + int(85 * fi / files.size());
    uint64_t source_bytes = 0;
    file_size(files[fi].path, &source_bytes);
    uint64_t free_bytes = 0;
    // Staging needs about twice the source size free. The check is skipped when the free space
    // cannot be read, and staging then fails on its own if the disk fills.
    if (make_dirs(folder) == RC_OK && free_space(folder, &free_bytes) && free_bytes / 2 < source_bytes) {
      log_warn(CAT_CMD, "Pelko stage_stripes: not enough free space under %s (have %llu bytes, need %llu for a %zu-byte payload)",
               folder.c_str(), (unsigned long long)free_bytes, (unsigned long long)(source_bytes * 2), size_t(source_bytes));
      return finish(RC_FILE, "File error");
    }
    auto staging = [&](uint64_t staged) {
      char doc[320];
      std::snprintf(doc, sizeof doc,
                    "\"phase\": \"staging\", \"stage_percent\": %d, \"staged_bytes\": \"%llu\", \"source_bytes\": \"%llu\", "
                    "\"file_index\": %d, \"file_count\": %d, \"upload_percent\": 0, \"servers\": []",
                    source_bytes ? int(staged * 100 / source_bytes) : 100, (unsigned long long)staged,
                    (unsigned long long)source_bytes, int(fi), int(files.size()));
      report(file_percent, "Staging attachment stripes", doc);
    };
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<std::string> stripe_paths;
    // Stripe files go into the shared folder under names keyed by file index, so files of the same
    // message do not collide.
    if (stage_file_stripes(files[fi].path, int(fi), k, folder, &size, &crc, &stripe_paths, staging) != RC_OK)
      return finish(RC_FILE, "File error");
    // Manifest size and CRC come from the bytes that were striped, not from the size measured
    // above.
    out->manifest.push_back({files[fi].file_type, size, crc});
    out->total_bytes += size;
    char uploading[96];
    std::snprintf(uploading, sizeof uploading, "Uploading file %zu/%zu with Object Transfer v1", fi + 1, files.size());
    report(file_percent, uploading, "");
    std::vector<SlotUpload> slot(plan.servers.size());
    uint8_t last_status = 0;
    // The deadline clock starts once per file and is not reset between attempts.
    const Clock::time_point file_start = Clock::now();
    bool deadline_hit = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      int committed_before = 0;
      // Slots committed in earlier attempts are counted, so the log can show what this attempt
      // added.
      for (const SlotUpload& u : slot) committed_before += u.ok ? 1 : 0;
      for (int s = 0; s < slots; ++s) {
        // Committed slots keep their state. Every other slot is reset before a new upload is
        // created for it, so stale rows from a failed attempt are discarded.
        if (slot[size_t(s)].ok) continue;
        SlotUpload& u = slot[size_t(s)];
        u = SlotUpload{};
        ObjectTransferRequest q;
        q.direction = TransferDirection::kUpload;
        q.server = plan.servers[size_t(s)];
        q.file_type = files[fi].file_type;
        q.has_object_id = true;
        q.object_id = guid;
        q.source_path = stripe_paths[size_t(s)];
        q.retention_s = retention_s;
        q.preferred_chunk = policy.pelko_upload_chunk_bytes;
        q.parent_task_id = parent;
        q.send_id = context.send_id;
        q.attempt_timeout_ms = policy.attempt_timeout_ms[ATTEMPT_PELKO_UPLOAD];
        q.staged_source = true;
        q.key = &key;
        std::string why;
        // A slot the manager refuses is marked done without being started. It counts as neither
        // running nor committed, and it is retried in the next attempt.
        if (object_transfers_create(q, &u.row, &why) != RC_OK) {
          log_warn(CAT_CMD, "Pelko object upload KOVRA %d: %s", q.server, why.c_str());
          u.done = true;
          continue;
        }
        u.started = true;
        u.op = u.row.operation_id;
      }
      // Supervision: every 100 ms until every slot ends, the early finish, the deadline or a stop.
      Clock::time_point k_reached{};
      bool k_seen = false;
      for (;;) {
        // A stop pauses the send's operations before it reaches the send: none is given up then.
        if (!nap(stop, 100) || object_transfers_stopping()) return finish(RC_CANCELLED, "Upload cancelled");
        int ok = 0, running = 0;
        for (int s = 0; s < slots; ++s) {
          SlotUpload& u = slot[size_t(s)];
          // Only live slots are refreshed. A slot is done once its record reaches a terminal
          // state, or a paused state while the manager is not stopping.
          if (u.started && !u.done && object_transfers_get(u.op, &u.row) == RC_OK) {
            if (u.row.state == OTS_COMPLETED) {
              u.ok = u.done = true;
            } else if (u.row.state == OTS_FAILED || u.row.state == OTS_CANCELLED) {
              u.done = true;
            } else if (u.row.state == OTS_PAUSED) {
              if (object_transfers_stopping()) return finish(RC_CANCELLED, "Upload cancelled");
              // The manager gave up its retries: this attempt of the slot is over.
              object_transfers_cancel(u.op);
              u.done = true;
            }
            if (u.done && !u.ok) {
              // The most recent non-zero server status is kept for the failure message; a zero
              // status leaves the earlier one.
              last_status = u.row.last_status ? uint8_t(u.row.last_status) : last_status;
              log_warn(CAT_CMD, "Pelko object upload KOVRA %d: %s", plan.servers[size_t(s)], u.row.error.c_str());
            }
          }
          ok += u.ok ? 1 : 0;
          running += u.started && !u.done ? 1 : 0;
        }
        report(file_percent, "Uploading object-transfer stripes", slots_document(slot, plan, fi, files.size(), ok));
        // Every slot has ended, whether committed, failed or refused, so this attempt is over.
        if (running == 0) break;
        // The 3000 ms grace period starts the first time k slots have committed and is not
        // restarted.
        if (ok >= k && !k_seen) {
          k_seen = true;
          k_reached = Clock::now();
        }
        if (k_seen && ms_since(k_reached) >= 3000) {
          // Within the background budget, slots still running are picked in slot order. The rest
          // are cancelled, and all of them are marked done so the attempt ends.
          uint32_t left = policy.pelko_upload_background_stripes;
          for (int s = 0; s < slots; ++s) {
            SlotUpload& u = slot[size_t(s)];
            if (!u.started || u.done) continue;
            if (left > 0) {
              --left;
              u.background = true;
              log_info(CAT_CMD, "Pelko object upload KOVRA %u: send is complete; leaving redundant stripe to finish in "
                       "the background", unsigned(plan.servers[size_t(s)]));
            } else {
              object_transfers_cancel(u.op);
            }
            u.done = true;
          }
          break;
        }
        // Example: with a deadline of 600000 ms, a file whose attempts began ten minutes ago is
        // cut here even in its second attempt.
        if (ms_since(file_start) >= policy.pelko_send_object_deadline_ms) {
          log_warn(CAT_CMD, "PELKO-SEND: object upload deadline (%u ms) expired with %d/%d stripes committed "
                   "(file_type=0x%02X) — cancelling outstanding operations",
                   policy.pelko_send_object_deadline_ms, ok, slots, unsigned(files[fi].file_type));
          for (SlotUpload& u : slot)
            if (u.started && !u.done) {
              object_transfers_cancel(u.op);
              u.done = true;
            }
          deadline_hit = true;
          break;
        }
      }
      int total_ok = 0;
      for (const SlotUpload& u : slot) total_ok += u.ok ? 1 : 0;
      const int now_ok = total_ok - committed_before;
      log_info(CAT_CMD,
               "Pelko Upload: file %zu/%zu type=0x%02X attempt %d/3 committed %d/%d this attempt, %d/%d total (need %d)",
               fi + 1, files.size(), files[fi].file_type, attempt, now_ok, slots, total_ok, slots, k);
      // Another attempt runs only when fewer than k slots committed, the deadline was not hit, and
      // attempts remain. Background slots are not counted as committed.
      if (total_ok >= k || deadline_hit || attempt == 3) break;
      int failed = 0;
      for (const SlotUpload& u : slot) failed += u.ok ? 0 : 1;
      log_info(CAT_CMD, "Retrying file %zu/%zu on %d failed server(s)", fi + 1, files.size(), failed);
      // The failed slots' stripe files went with their operations; stage them again.
      bool missing = false;
      // The stripes are staged again only if some failed slot's stripe file is gone. Otherwise the
      // retry reuses the existing paths.
      for (int s = 0; s < slots; ++s) missing = missing || (!slot[size_t(s)].ok && !is_file(stripe_paths[size_t(s)]));
      if (missing) {
        uint64_t again = 0;
        uint32_t crc_again = 0;
        std::vector<std::string> restaged;
        // Attempt 2 stages into "r2" and attempt 3 into "r3". This keeps new files apart from any
        // file an earlier operation may still hold.
        const std::string retry_folder = path_join(folder, "r" + std::to_string(attempt + 1));
        // The second read must reproduce the same size and CRC, or the new stripes would not match
        // the manifest entry already recorded.
        if (stage_file_stripes(files[fi].path, int(fi), k, retry_folder, &again, &crc_again, &restaged) != RC_OK ||
            again != size || crc_again != crc)
          return finish(RC_FILE, "File error");
        // Committed slots need no new stripe, so their copies are deleted at once. After the swap,
        // each path in stripe_paths belongs to a slot that will actually upload it.
        for (int s = 0; s < slots; ++s)
          if (slot[size_t(s)].ok) remove_file(restaged[size_t(s)]);
        stripe_paths = restaged;
      }
    }
    out->operations.emplace_back();
    // The operation id recorded is from the slot's last attempt. A slot that never started gets
    // the zero id.
    for (const SlotUpload& u : slot) out->operations.back().push_back(u.started ? u.op : ObjectId16{});
    int ok = 0;
    for (int s = 0; s < slots; ++s) {
      const SlotUpload& u = slot[size_t(s)];
      if (u.ok) {
        ++ok;
      } else if (u.background) {
        in_background[size_t(s)] = true;
        background_ops.push_back({s, u.op});
        background_sources.push_back(u.row.source_path);
      } else {
        holds_all[size_t(s)] = false;
      }
    }
    // This marks the point where a file has reached k commits, for the crash seam's use.
    if (ok >= k) test_crash_point("pelko_send:file_committed");
    // Fewer than k committed slots means the file cannot be recovered, so the whole message fails
    // here.
    if (ok < k) {
      char text[128];
      if (last_status)
        std::snprintf(text, sizeof text, "Object Transfer upload failed for file %zu: %d/%d servers committed (status %u)",
                      fi, ok, slots, unsigned(last_status));
      else
        std::snprintf(text, sizeof text, "Object Transfer upload failed for file %zu: %d/%d servers committed", fi, ok,
                      slots);
      return finish(RC_ERROR, text);
    }
  }
  // The common set lists every slot that held or was still finishing each file. Only slots that
  // fully committed every file count toward the k needed for recovery.
  int committed_all = 0;
  for (int s = 0; s < slots; ++s)
    if (holds_all[size_t(s)]) {
      out->common.push_back(plan.servers[size_t(s)]);
      out->common_slots.push_back(s);
      if (in_background[size_t(s)])
        out->background_slots.push_back(s);
      else
        ++committed_all;
    }
  log_info(CAT_CMD, "Pelko Upload: common committed server set is %d/%d (need %d for recovery)", committed_all, slots, k);
  if (committed_all < k) {
    char text[128];
    std::snprintf(text, sizeof text, "Insufficient common-server set: %d servers succeeded on all files, need %d for recovery",
                  committed_all, k);
    return finish(RC_ERROR, text);
  }
  // The stripes left finishing outlive the send: they resume after a restart like any transfer. A
  // slot that lost another file is out of the stripe entries and needs none of them.
  for (const auto& b : background_ops) {
    if (holds_all[size_t(b.first)])
      object_transfers_detach(b.second);
    else
      object_transfers_cancel(b.second);
  }
  return finish(RC_OK, "");
}
