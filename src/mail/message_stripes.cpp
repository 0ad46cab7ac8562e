#include "mail/message_stripes.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "base/test_seams.h"
#include "mail/object_transfer.h"
#include "runtime/fs.h"
#include "runtime/log.h"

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

}  // namespace

ResultCode stripe_plan_choose(const std::vector<uint64_t>& sizes, const std::vector<uint8_t>& types,
                              const std::vector<int>& all, StripePlan* out, std::string* error,
                              const RecentlyUnavailable& recent) {
  std::vector<bool> counts;
  for (size_t i = 0; i < sizes.size(); ++i)
    counts.push_back(i >= types.size() || types[i] < 10 || sizes[i] <= kSmallAttachmentBytes);
  int need = minimum_data_stripes(sizes, counts);
  if (need == 0) {
    if (error) *error = "Could not choose a Pelko object-transfer stripe plan";
    return RC_INVALID_PARAM;
  }
  std::vector<int> candidates(all.begin(), all.begin() + std::min<size_t>(all.size(), 25));
  if (recent) {
    std::vector<int> kept, probed;
    int remaining = int(candidates.size());
    for (int server : candidates) {
      uint64_t age = 0;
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
    kept.insert(kept.end(), probed.begin(), probed.end());
    candidates = kept;
  }
  int n = int(candidates.size());
  if (n < need + 1) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Largest upload file requires at least %d data stripes (%d Pelko servers); only %d servers are "
                  "configured/available",
                  need, need + 1, n);
    if (error) *error = text;
    return RC_INVALID_PARAM;
  }
  out->k = n - 1;
  out->servers.assign(candidates.begin(), candidates.begin() + n);
  return RC_OK;
}

ResultCode stage_file_stripes(const std::string& source, int file_index, int k, const std::string& folder,
                              uint64_t* size, uint32_t* crc, std::vector<std::string>* paths) {
  paths->clear();
  uint64_t announced = 0;
  if (!file_size(source, &announced)) return RC_FILE;
  if (make_dirs(folder) != RC_OK) return RC_FILE;
  std::ifstream in(source, std::ios::binary);
  if (!in) return RC_FILE;
  std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> outs;
  for (int s = 0; s <= k; ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d-s%02d.bin", file_index, s);
    paths->push_back(path_join(folder, name));
    outs.emplace_back(std::fopen(paths->back().c_str(), "wb"), &std::fclose);
    if (!outs.back()) break;
  }
  auto fail = [&]() {
    outs.clear();
    for (const std::string& p : *paths) remove_file(p);
    paths->clear();
    return RC_FILE;
  };
  if (outs.size() != size_t(k + 1)) return fail();
  const size_t block = size_t(k) * size_t(kStripeBlockBytes);
  std::vector<uint8_t> buf(block);
  std::vector<std::vector<uint8_t>> stripes(k + 1, std::vector<uint8_t>(kStripeBlockBytes));
  std::vector<uint8_t*> ptrs;
  for (auto& s : stripes) ptrs.push_back(s.data());
  uLong c = crc32(0L, Z_NULL, 0);
  uint64_t read_total = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(block));
    size_t got = size_t(in.gcount());
    if (got == 0) break;
    // The manifest's CRC comes from exactly the bytes striped.
    c = crc32(c, buf.data(), uInt(got));
    read_total += got;
    if (stripe_block(buf.data(), got, k, ptrs.data()) != RC_OK) return fail();
    size_t n = size_t(stripe_size(got, k));
    for (int s = 0; s <= k; ++s)
      if (std::fwrite(stripes[s].data(), 1, n, outs[s].get()) != n) {
        log_warn(CAT_CMD, "Pelko stage_stripes: fwrite failed path=%s stripe=%d wanted=%zu", (*paths)[s].c_str(), s, n);
        return fail();
      }
  }
  if (in.bad() || read_total != announced) return fail();  // a source that changed size while read
  for (auto& f : outs)
    if (std::fflush(f.get()) != 0) return fail();
  *size = read_total;
  *crc = uint32_t(c);
  return RC_OK;
}

ResultCode message_store(const std::vector<MessageFile>& files, const ObjectId16& guid, const Coin& key,
                         uint64_t retention_s, const StripePlan& plan, const std::string& staging_root,
                         const std::atomic<bool>* stop, MessageStoreResult* out) {
  out->plan = plan;
  const int k = plan.k;
  const int slots = int(plan.servers.size());
  const std::string folder = path_join(staging_root, hex_of(guid.data(), 16));
  std::vector<bool> holds_all(size_t(slots), true);
  auto finish = [&](ResultCode rc, const std::string& error) {
    out->error = error;
    if (rc != RC_OK) log_warn(CAT_CMD, "Pelko Upload: %s", error.c_str());
    std::vector<std::string> left;
    list_dir(folder, LIST_FILES, &left);
    for (const std::string& f : left) remove_file(path_join(folder, f));
    ::rmdir(folder.c_str());
    return rc;
  };
  for (size_t fi = 0; fi < files.size(); ++fi) {
    if (stop && stop->load()) return finish(RC_CANCELLED, "Upload cancelled");
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<std::string> stripe_paths;
    if (stage_file_stripes(files[fi].path, int(fi), k, folder, &size, &crc, &stripe_paths) != RC_OK)
      return finish(RC_FILE, "File error");
    out->manifest.push_back({files[fi].file_type, size, crc});
    out->total_bytes += size;
    std::vector<bool> committed(size_t(slots), false);
    uint8_t last_status = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      std::vector<std::unique_ptr<ObjectTransferJob>> jobs;
      std::vector<std::thread> threads;
      std::vector<TransferOutcome> outcomes(size_t(slots), TransferOutcome::kFailed);
      for (int s = 0; s < slots; ++s) {
        if (committed[size_t(s)]) continue;
        auto job = std::make_unique<ObjectTransferJob>();
        job->direction = TransferDirection::kUpload;
        job->server = plan.servers[size_t(s)];
        job->key = key;
        job->object_id = guid;
        job->file_type = files[fi].file_type;
        job->source_path = stripe_paths[size_t(s)];
        job->retention_s = retention_s;
        job->pause = stop;
        ObjectTransferJob* raw = job.get();
        jobs.push_back(std::move(job));
        threads.emplace_back([raw, s, &outcomes]() {
          TransferOutcome o = object_transfer_run(raw);
          // A transient failure gets one more run at once; a server that stays away is a failed slot.
          if (o == TransferOutcome::kPaused) o = object_transfer_run(raw);
          outcomes[size_t(s)] = o;
        });
      }
      for (std::thread& t : threads) t.join();
      size_t j = 0;
      int now_ok = 0, total_ok = 0;
      for (int s = 0; s < slots; ++s) {
        if (committed[size_t(s)]) {
          ++total_ok;
          continue;
        }
        const ObjectTransferJob& job = *jobs[j++];
        if (outcomes[size_t(s)] == TransferOutcome::kCompleted) {
          committed[size_t(s)] = true;
          ++now_ok;
          ++total_ok;
        } else {
          last_status = job.last_status ? job.last_status : last_status;
          log_warn(CAT_CMD, "Pelko object upload KOVRA %d: %s", job.server, job.error.c_str());
        }
      }
      log_info(CAT_CMD,
               "Pelko Upload: file %zu/%zu type=0x%02X attempt %d/3 committed %d/%d this attempt, %d/%d total (need %d)",
               fi + 1, files.size(), files[fi].file_type, attempt, now_ok, slots, total_ok, slots, k);
      if (total_ok == slots || (total_ok >= k && attempt == 3)) break;
      if (stop && stop->load()) break;
      if (total_ok >= k) break;
    }
    int ok = 0;
    for (int s = 0; s < slots; ++s) {
      if (committed[size_t(s)])
        ++ok;
      else
        holds_all[size_t(s)] = false;
    }
    for (const std::string& p : stripe_paths) remove_file(p);
    if (ok >= k) test_crash_point("pelko_send:file_committed");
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
  for (int s = 0; s < slots; ++s)
    if (holds_all[size_t(s)]) {
      out->common.push_back(plan.servers[size_t(s)]);
      out->common_slots.push_back(s);
    }
  log_info(CAT_CMD, "Pelko Upload: common committed server set is %zu/%d (need %d for recovery)", out->common.size(),
           slots, k);
  if (int(out->common.size()) < k) {
    char text[128];
    std::snprintf(text, sizeof text, "Insufficient common-server set: %zu servers succeeded on all files, need %d for recovery",
                  out->common.size(), k);
    return finish(RC_ERROR, text);
  }
  return finish(RC_OK, "");
}
