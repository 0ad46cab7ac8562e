/*
 * Downloads one file of a message from its stripe servers and reassembles it. receive_file works
 * out the data stripe count, recreates a per-file work folder and picks usable slots, one per
 * stripe and per server. It first tries the object-transfer path in parallel threads, and if at
 * least k stripes arrive it rebuilds straight away. Otherwise it falls back to paged DOWNLOAD
 * requests to every slot and then rebuilds. rebuild reads the complete stripe files, restores one
 * missing data stripe from parity, streams the result to the sink and checks the CRC.
 */
#include "mail/receive_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/crypto.h"
#include "base/secret.h"
#include "mail/object_transfer.h"
#include "mail/object_wire.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

namespace {

std::string fmt_type(const char* pattern, uint8_t type) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, unsigned(type));
  return text;
}

// A null stop pointer means the download is never stopped.
bool stopping(const std::atomic<bool>* stop) { return stop && stop->load(); }

// One listed stripe slot and where its stripe file lands.
struct Slot {
  int stripe = 0;
  int server = 0;
  std::string path;
  // complete: the stripe file holds the whole stripe. not_found: a server said it has no such
  // data. answered: a server replied at all, which later decides whether a failure counts as an
  // attempt.
  bool complete = false;
  bool not_found = false;
  bool answered = false;
};

// The usable slots: server ids below 25, one per stripe index and per server.
std::vector<Slot> usable_slots(const PelkoTell& tell, int k, const std::string& folder) {
  std::vector<Slot> out;
  // Index k is the parity stripe, hence k+1 flags. Server ids run from 0 to 24, matching the range
  // check below.
  std::vector<bool> stripe_seen(size_t(k) + 1, false), server_seen(25, false);
  int position = 0;
  for (const PelkoStripe& s : tell.stripes) {
    ++position;
    if (s.server < 0 || s.server >= 25) {
      log_warn(CAT_CMD, "Pelko download: invalid server_id %d at position %d, skipping", s.server, position - 1);
      continue;
    }
    // The first listing wins: later entries for the same stripe or the same server are dropped,
    // and stripe numbers above k are ignored.
    if (s.stripe > k || stripe_seen[size_t(s.stripe)] || server_seen[size_t(s.server)]) continue;
    stripe_seen[size_t(s.stripe)] = server_seen[size_t(s.server)] = true;
    Slot slot;
    slot.stripe = s.stripe;
    slot.server = s.server;
    char name[32];
    // Stripe 3 lands in <folder>/s03.bin.
    std::snprintf(name, sizeof name, "/s%02d.bin", s.stripe);
    slot.path = folder + name;
    out.push_back(slot);
  }
  return out;
}

// The object path: one object download per slot, in parallel. Each stripe must be exactly
// `expected` bytes (a differing INFO size fails that slot before anything is fetched).
void object_fetch(const Coin& key, const PelkoTell& tell, uint8_t type, uint64_t expected, std::vector<Slot>* slots,
                  const std::atomic<bool>* stop) {
  std::vector<std::thread> threads;
  for (Slot& slot : *slots) {
    // Each thread writes only its own slot through this pointer. The vector is not resized while
    // the threads run.
    Slot* s = &slot;
    threads.emplace_back([&key, &tell, type, expected, s, stop] {
      ObjectTransferJob job;
      job.direction = TransferDirection::kDownload;
      job.server = s->server;
      job.key = key;
      std::memcpy(job.object_id.data(), tell.file_guid.data(), 16);
      job.file_type = type;
      job.destination_path = s->path;
      job.temporary_path = s->path + ".part";
      job.expected_total = expected;
      job.attempt_timeout_ms = attempt_timeout(ATTEMPT_PELKO_DOWNLOAD);
      job.pause = stop;
      TransferOutcome outcome = object_transfer_run(&job);
      // The .part file is removed whatever the outcome. A failed slot also loses its destination
      // file, so rebuild never opens a partial stripe.
      remove_file(job.temporary_path);
      // A nonzero last_status means a server reply arrived, even when the transfer failed.
      s->answered = job.last_status != 0 || outcome == TransferOutcome::kCompleted;
      if (outcome == TransferOutcome::kCompleted) {
        s->complete = true;
      } else {
        s->not_found = job.last_result == RC_NOT_FOUND;
        remove_file(s->path);
      }
    });
  }
  // Joining every thread before returning keeps the captured references to key, tell and the slots
  // valid.
  for (std::thread& t : threads) t.join();
}

// The striped path: DOWNLOAD page by page to every slot still active, in parallel.
ResultCode striped_fetch(const Coin& key, const PelkoTell& tell, uint8_t type, uint64_t expected,
                         std::vector<Slot>* slots, const std::atomic<bool>* stop, std::string* error) {
  std::vector<StripePages> pages(slots->size());
  std::vector<int> fds(slots->size(), -1);
  std::map<int, size_t> by_server;
  for (size_t i = 0; i < slots->size(); ++i) {
    Slot& s = (*slots)[i];
    // Object-path results are discarded, and every slot is fetched again from page 0 into a
    // truncated file. answered is kept.
    s.complete = s.not_found = false;
    remove_file(s.path);
    fds[i] = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fds[i] < 0) {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
      *error = "Cannot create a stripe file";
      return RC_FILE;
    }
    pages[i].expected = expected;
    // Maps a server id back to its slot index. usable_slots allows only one slot per server.
    by_server[s.server] = i;
  }
  ResultCode rc = RC_OK;
  // Each round asks every unfinished slot for the same page number. A slot leaves the round once
  // its pages are done or a request for it fails.
  for (uint32_t page = 0; rc == RC_OK; ++page) {
    std::vector<int> active;
    for (size_t i = 0; i < slots->size(); ++i)
      if (!pages[i].done) active.push_back((*slots)[i].server);
    if (active.empty()) break;
    // Caps the rounds at kMaxStripePages, so a server that never signals the end cannot keep the
    // loop running.
    if (page >= kMaxStripePages) {
      char text[120];
      std::snprintf(text, sizeof text, "Download exceeded Pelko page limit (%u pages of %u bytes)", kMaxStripePages,
                    unsigned(kStripePageBytes));
      *error = text;
      rc = RC_ERROR;
      break;
    }
    if (stopping(stop)) {
      *error = "Download cancelled";
      rc = RC_CANCELLED;
      break;
    }
    ExecutorOptions o;
    executor_options_init(&o);
    o.transport = TRANSPORT_TCP;
    o.early_finish_count = 0;
    o.attempt_timeout_ms = attempt_timeout(ATTEMPT_PELKO_DOWNLOAD);
    o.response_limit = kStripePageBytes + 4096;
    o.server_subset = active;
    executor_set_encryption(&o, kovra::enc::kAes128Coin, nullptr, [&key](int server, KeyMaterial* km) {
      km->type = kovra::enc::kAes128Coin;
      km->key_a_denomination = key.denomination;
      km->key_a_serial = key.serial_number;
      km->key_a_secret = Secret(key.an[server], 16);
      return RC_OK;
    });
    const uint16_t page_no = uint16_t(page);
    ExecutorResults results;
    executor_run(
        kovra::group::kMail, kovra::cmd::kMailDownload,
        [&](int server, Secret* payload) {
          *payload = Secret(69);
          uint8_t* b = payload->data();
          std::memset(b, 0, 69);
          object_sender_block(key, server, 1, b);
          std::memcpy(b + 32, tell.file_guid.data(), 16);
          if (tell.locker_code.size() == 16) std::memcpy(b + 48, tell.locker_code.data(), 16);
          b[64] = type;
          b[67] = uint8_t(page_no >> 8);
          b[68] = uint8_t(page_no);
          return RC_OK;
        },
        &o, &results);
    int ok = 0, timeouts = 0, errors = 0;
    for (int server : active) {
      const size_t i = by_server[server];
      Slot& s = (*slots)[i];
      const ServerResult& r = results.servers[server];
      if (r.responded) s.answered = true;
      if (!r.responded || !r.success) {
        // Status 202 from a responding server marks the slot not_found, which later feeds the gone
        // flag.
        if (r.responded && r.status == 202) s.not_found = true;
        r.timed_out ? ++timeouts : ++errors;
        log_info(CAT_CMD, "Pelko download stripe %d type=0x%02X from KOVRA %2d failed on page %u: status=0x%02X",
                 s.stripe, unsigned(type), server, page, unsigned(r.status));
        // A failed page drops the slot for the rest of the download. Its pages stay incomplete, so
        // its file is deleted at the end.
        pages[i].done = true;
        pages[i].have = 0;
        continue;
      }
      ++ok;
      const size_t length = r.response.body.size();
      // stripe_pages_accept decides how many bytes of this page to keep against the expected size.
      // Zero writes nothing.
      const size_t keep = stripe_pages_accept(&pages[i], length);
      // A write failure sets rc. That ends the loop after this round and marks every slot
      // incomplete.
      if (keep && !write_all_fd(fds[i], r.response.body.data(), keep)) {
        *error = "Cannot write a stripe file";
        rc = RC_FILE;
      }
    }
    log_info(CAT_CMD, "DOWNLOAD-parallel: %d success, %d timeout, %d error, %d skipped (%ums)", ok, timeouts, errors,
             results.skipped, results.elapsed_ms);
    executor_results_free_bodies(&results);
  }
  for (size_t i = 0; i < slots->size(); ++i) {
    ::close(fds[i]);
    (*slots)[i].complete = rc == RC_OK && pages[i].complete();
    if (!(*slots)[i].complete) remove_file((*slots)[i].path);
  }
  return rc;
}

// Rebuilds from the complete slots into the sink and checks size and CRC.
ResultCode rebuild(const std::vector<Slot>& slots, int k, const ReceiveEntry& entry, const RebuildSink& sink,
                   ReceiveFileStats* stats, std::string* error) {
  const uint8_t type = entry.file.file_type;
  std::vector<bool> present(size_t(k) + 1, false);
  std::vector<int> fds(size_t(k) + 1, -1);
  int have = 0;
  for (const Slot& s : slots)
    if (s.complete) {
      present[size_t(s.stripe)] = true;
      ++have;
    }
  int missing_data = 0, first_missing = -1;
  for (int s = 0; s < k; ++s)
    if (!present[size_t(s)]) {
      ++missing_data;
      if (first_missing < 0) first_missing = s;
    }
  // Fewer than k complete stripes cannot be rebuilt. When two or more data stripes are missing,
  // the error states that count instead.
  if (have < k) {
    char text[120];
    std::snprintf(text, sizeof text, "Insufficient stripes for file_type 0x%02X: %d/%d downloaded", unsigned(type),
                  have, k);
    *error = missing_data > 1 ? [&] {
      char t2[120];
      std::snprintf(t2, sizeof t2, "Missing %d data stripes for file_type 0x%02X", missing_data, unsigned(type));
      return std::string(t2);
    }()
                              : std::string(text);
    return RC_NOT_FOUND;
  }
  if (missing_data == 1 && !present[size_t(k)]) {
    char text[120];
    std::snprintf(text, sizeof text, "Missing data stripe %d and no parity for file_type 0x%02X", first_missing,
                  unsigned(type));
    *error = text;
    return RC_NOT_FOUND;
  }
  // k complete stripes suffice; a surplus parity is not read.
  if (missing_data == 0) present[size_t(k)] = false;
  for (const Slot& s : slots)
    if (present[size_t(s.stripe)]) fds[size_t(s.stripe)] = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t crc = 0;
  ResultCode rc = stripes_rebuild(
      k, entry.file.size, present,
      [&](int s, uint64_t offset, size_t length, uint8_t* out) {
        // A stripe that did not open, or a short read, makes the reader fail, and the rebuild then
        // fails.
        return fds[size_t(s)] >= 0 && pread(fds[size_t(s)], out, length, off_t(offset)) == ssize_t(length);
      },
      sink, &crc);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  stats->stripes_downloaded = have;
  if (rc != RC_OK) {
    *error = fmt_type("Stripe reassembly failed for file_type 0x%02X", type);
    // File errors stay RC_FILE. Any other rebuild failure is reported as corrupt data.
    return rc == RC_FILE ? RC_FILE : RC_CORRUPT_FILE;
  }
  if (missing_data == 1) {
    stats->stripes_recovered = 1;
    log_info(CAT_CMD, "Pelko: recovered missing stripe %d for file_type=0x%02X", first_missing, unsigned(type));
  }
  // The single-file entry built by receive_manifest_entries sets has_crc false, so it skips this
  // check.
  if (entry.has_crc && crc != entry.file.crc32) {
    *error = fmt_type("CRC mismatch for file_type 0x%02X", type);
    return RC_CORRUPT_FILE;
  }
  return RC_OK;
}

}  // namespace

ResultCode receive_manifest_entries(const PelkoTell& tell, std::vector<ReceiveEntry>* out) {
  out->clear();
  // Without a version-1 manifest, the whole message is one type-1 file of total_file_size with no
  // CRC.
  if (tell.manifest_version != 1 || tell.manifest_blob.empty()) {
    ReceiveEntry e;
    e.file.file_type = 1;
    e.file.size = tell.total_file_size;
    e.has_crc = false;
    out->push_back(e);
    return RC_OK;
  }
  // The blob must consist of whole entries of exactly kManifestEntryBytes each.
  if (tell.manifest_entry_size != int(kManifestEntryBytes) || tell.manifest_blob.size() % kManifestEntryBytes)
    return RC_INVALID_PARAM;
  const auto* p = reinterpret_cast<const uint8_t*>(tell.manifest_blob.data());
  for (size_t at = 0; at < tell.manifest_blob.size(); at += kManifestEntryBytes) {
    ReceiveEntry e;
    // Each entry holds the type at byte 0, a big-endian 64-bit size at 4 and a big-endian CRC-32
    // at 12.
    e.file.file_type = p[at];
    e.file.size = get_be64(p + at + 4);
    e.file.crc32 = get_be32(p + at + 12);
    out->push_back(e);
  }
  return RC_OK;
}

ResultCode receive_manifest_entry(const PelkoTell& tell, uint8_t file_type, ReceiveEntry* out) {
  std::vector<ReceiveEntry> all;
  if (ResultCode rc = receive_manifest_entries(tell, &all); rc != RC_OK) return rc;
  // The first entry of the requested type wins.
  for (const ReceiveEntry& e : all)
    if (e.file.file_type == file_type) {
      *out = e;
      return RC_OK;
    }
  return RC_NOT_FOUND;
}

ResultCode receive_file(const Coin& key, const PelkoTell& tell, const ReceiveEntry& entry, const RebuildSink& sink,
                        const std::atomic<bool>* stop, ReceiveFileStats* stats, std::string* error) {
  *stats = {};
  const uint8_t type = entry.file.file_type;
  if (tell.stripes.empty()) {
    *error = "No servers in tell notification";
    return RC_NOT_FOUND;
  }
  const int k = receive_data_stripes(tell.stripes);
  if (k == 0) {
    *error = "Invalid data stripe count";
    return RC_INVALID_PARAM;
  }
  // The folder is named by GUID and type, so the meta and body files of one message work in
  // separate folders. Anything left from an earlier run is removed first.
  const std::string folder = data_root() + "/ObjectTransfers/rx-" + hex_lower(tell.file_guid.data(), 16) +
                             fmt_type("-%02x", type);
  remove_tree(folder);
  if (make_dirs(folder) != RC_OK) {
    *error = "Cannot create the download work folder";
    return RC_FILE;
  }
  std::vector<Slot> slots = usable_slots(tell, k, folder);
  if (slots.empty()) {
    remove_tree(folder);
    *error = "No valid servers to download from";
    return RC_NOT_FOUND;
  }
  // Every stripe has the same expected length, derived from the file size and k.
  const uint64_t expected = stripe_file_size(entry.file.size, k);
  auto finish = [&](ResultCode rc) {
    remove_tree(folder);
    // servers_answered becomes true if any slot got any reply on either path.
    for (const Slot& s : slots) stats->servers_answered = stats->servers_answered || s.answered;
    return rc;
  };

  object_fetch(key, tell, type, expected, &slots, stop);
  if (stopping(stop)) {
    *error = "Download cancelled";
    return finish(RC_CANCELLED);
  }
  int complete = 0;
  for (const Slot& s : slots) complete += s.complete ? 1 : 0;
  // Any k complete stripes, data or parity, are enough to rebuild, so the striped path is skipped.
  if (complete >= k) {
    ResultCode rc = rebuild(slots, k, entry, sink, stats, error);
    // A corrupt result is final: its message is replaced and no striped fallback is tried.
    if (rc == RC_CORRUPT_FILE) {
      *error = fmt_type("Object file_type 0x%02X failed manifest CRC32 verification", type);
      log_warn(CAT_CMD, "Pelko RECEIVE: object file_type 0x%02X failed with a post-download error (%d); not falling "
               "back to legacy striped download", unsigned(type), int(rc));
    }
    return finish(rc);
  }
  log_info(CAT_CMD, "Pelko RECEIVE: object store miss for file_type 0x%02X — falling back to striped download",
           unsigned(type));
  ResultCode rc = striped_fetch(key, tell, type, expected, &slots, stop, error);
  // A cancel, a file error or the page cap returns without attempting a rebuild.
  if (rc != RC_OK) return finish(rc);
  bool all_gone = true;
  for (const Slot& s : slots) all_gone = all_gone && s.not_found;
  rc = rebuild(slots, k, entry, sink, stats, error);
  // gone is reported only when every slot got a not-found answer and the rebuild found too few
  // stripes.
  if (rc == RC_NOT_FOUND) stats->gone = all_gone;
  return finish(rc);
}
