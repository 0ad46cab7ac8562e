/*
 * Takes every coin out of a locker into a wallet under per-server seeded numbers, keeping the
 * seeds in a journal file in the wallet's Suspect folder until each coin is filed or known gone.
 * locker_download_coins first finishes any earlier journal of the same key (finish_journal), then
 * peeks, journals the listed tokens with fresh seeds, sends the 8/8 download, files each seeded
 * coin into Grade with per-server codes, grades them and calls the ledger hook before removing the
 * journal. The journal must be on disk before the request is sent, and the hook must succeed
 * before the journal goes, so a kill at any point leaves a journal that the next run or
 * locker_download_recover can finish. download_journal_write and download_journal_read are the
 * only code that knows the journal layout.
 */
#include "services/locker_download.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "net/kovra_protocol.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/detect.h"
#include "services/locker_internal.h"
#include "services/pown_write_back.h"

using namespace locker_detail;

namespace {

// Layout after these 5 bytes: key length (2 bytes, big-endian), key, tag length (1 byte), tag,
// kSeedBytes of seeds, token count (2 bytes, big-endian), then count tokens of kLockerTokenSize
// each.
constexpr char kJournalMagic[4] = {'Z', 'L', 'D', 'J'};
constexpr uint8_t kJournalVersion = 1;
// One contiguous block with 16 seed bytes per server; seed(i) returns the slice at offset i*16.
constexpr size_t kSeedBytes = size_t(kServerCount) * 16;
// locker_download_is_journal_name expects exactly 16 hex characters between this prefix and the
// suffix, which are the 8 digest bytes that journal_name writes.
constexpr char kJournalPrefix[] = "ldl-";
constexpr char kJournalSuffix[] = ".journal";

// What a download journal holds: everything needed to finish the download without the request.
struct DownloadJournal {
  std::string key;  // secret
  std::string tag;
  // Sized here and never resized: download_journal_read copies kSeedBytes straight into it.
  Secret seeds{kSeedBytes};
  std::vector<LockerToken> tokens;
  const uint8_t* seed(int server) const { return seeds.data() + size_t(server) * 16; }
  // Only the key is wiped on destruction; the seeds live in a Secret.
  ~DownloadJournal() { OPENSSL_cleanse(key.data(), key.size()); }
};

// One journal per key and wallet: its name comes from the locker numbers, never from the key text.
std::string journal_name(const LockerNumbers& numbers) {
  uint8_t digest[32];
  // On a hash failure the name is empty.
  if (sha256(numbers.n, sizeof numbers.n, digest) != RC_OK) return "";
  // Only the first 8 digest bytes are used, giving 16 lowercase hex characters, so the same key in
  // the same wallet always maps to the same journal file.
  return kJournalPrefix + hex_lower(digest, 8) + kJournalSuffix;
}

// The journal pair: the only reader and writer of download journals (so encryption at rest can be
// added here alone).
ResultCode download_journal_write(const std::string& path, const DownloadJournal& j) {
  // The limits match the widths of the length fields (2, 1 and 2 bytes); a larger value could not
  // be written into them.
  if (j.key.size() > 0xFFFF || j.tag.size() > 0xFF || j.tokens.size() > 0xFFFF) return RC_INVALID_PARAM;
  std::string b(kJournalMagic, 4);
  b.push_back(char(kJournalVersion));
  // Big-endian length, read back as p[at] << 8 | p[at + 1]; for example a 300-byte key is stored
  // as 0x01, 0x2C.
  b.push_back(char(uint8_t(j.key.size() >> 8)));
  b.push_back(char(uint8_t(j.key.size())));
  b += j.key;
  b.push_back(char(uint8_t(j.tag.size())));
  b += j.tag;
  b.append(reinterpret_cast<const char*>(j.seeds.data()), kSeedBytes);
  b.push_back(char(uint8_t(j.tokens.size() >> 8)));
  b.push_back(char(uint8_t(j.tokens.size())));
  for (const LockerToken& t : j.tokens) {
    uint8_t w[kLockerTokenSize];
    locker_token_put(t, w);
    b.append(reinterpret_cast<const char*>(w), kLockerTokenSize);
  }
  // Sealed like the coin files once the wallet is encrypted: the seeds are as good as coins.
  return journal_seal_write(path, &b);
}

ResultCode download_journal_read(const std::string& path, DownloadJournal* j) {
  Secret sealed;
  size_t end = 0;
  // journal_open checks the magic and version and sets `end` to the end of the payload inside
  // `sealed`.
  const ResultCode read = journal_open(path, kJournalMagic, kJournalVersion, &sealed, &end);
  if (read == RC_CORRUPT_FILE) return RC_CORRUPT_FILE;
  // Corruption is passed through as it is; every other read failure becomes RC_FILE.
  if (read != RC_OK) return RC_FILE;
  const char* b = reinterpret_cast<const char*>(sealed.data());
  const uint8_t* p = sealed.data();
  // Offset 5 skips the magic and the version byte.
  size_t at = 5;
  auto need = [&](size_t n) { return at + n <= end; };
  if (!need(2)) return RC_CORRUPT_FILE;
  const size_t key_len = size_t(p[at]) << 8 | p[at + 1];
  at += 2;
  // The +1 also covers the tag-length byte that is read next.
  if (!need(key_len + 1)) return RC_CORRUPT_FILE;
  j->key.assign(b + at, key_len);
  at += key_len;
  const size_t tag_len = p[at++];
  // A single check covers the tag, all seeds and the 2-byte token count.
  if (!need(tag_len + kSeedBytes + 2)) return RC_CORRUPT_FILE;
  j->tag.assign(b + at, tag_len);
  at += tag_len;
  std::memcpy(j->seeds.data(), p + at, kSeedBytes);
  at += kSeedBytes;
  const size_t count = size_t(p[at]) << 8 | p[at + 1];
  at += 2;
  // The tokens must end exactly at `end`; trailing or missing bytes mean corruption. For example,
  // count 3 requires at + 3*kLockerTokenSize == end.
  if (at + count * kLockerTokenSize != end) return RC_CORRUPT_FILE;
  j->tokens = locker_parse_tokens(p + at, count * kLockerTokenSize);
  // Fewer parsed tokens than the stored count means a token did not parse.
  if (j->tokens.size() != count) return RC_CORRUPT_FILE;
  return RC_OK;
}

void journal_remove(const std::string& path) {
  // The folder is synced so the removal survives a crash. A file that is already gone is not an
  // error; one that stays is logged and will be finished again later.
  if (remove_file(path) == RC_OK) {
    sync_folder_of(path);
  } else if (exists(path)) {
    log_error(CAT_CMD, "Download locker: could not remove a settled download journal");
  }
}

// Sends 8/8 with the journal's seeds; fills `servers` and returns the servers answering 241 or 250.
int send_download(const LockerNumbers& numbers, const DownloadJournal& j, const KeyCoin* provided,
                  LockerServer servers[kServerCount], LockerCipher* cipher, ResultCode* rc_out) {
  ExecutorOptions eo;
  *rc_out = prepare(&eo, "Download locker");
  // On a setup failure *rc_out is non-OK and 0 is returned, so callers read the failure from rc,
  // not from the count.
  if (*rc_out != RC_OK) return 0;
  *rc_out = choose_cipher("Download locker", provided, nullptr, &numbers, {}, &eo, cipher);
  if (*rc_out != RC_OK) return 0;
  // The builder owns its own copy of the numbers but reads the seeds through `jr`, which must
  // outlive executor_run; it does, because executor_run returns before this function does.
  auto nums = std::make_shared<LockerNumbers>(numbers);
  const DownloadJournal& jr = j;
  BodyBuilder builder = [nums, &jr](int server, Secret* payload) {
    // The 32-byte payload holds this server's locker number at offset 0 and the server's 16-byte
    // seed at offset 16.
    payload->resize(32);
    std::memcpy(payload->data(), nums->n[server], kLockerNumberSize);
    std::memcpy(payload->data() + 16, jr.seed(server), 16);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  *rc_out = executor_run(kovra::group::kLocker, kovra::cmd::kLockerDownload, builder, &eo, res.get());
  if (*rc_out != RC_OK) {
    log_error(CAT_CMD, "Download locker: Execution failed: %s", short_name(*rc_out));
    return 0;
  }
  int success = 0;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = res->servers[i];
    LockerServer& o = servers[i];
    // read_server fills responded, timed_out and error, which later pick each coin's per-server
    // code.
    read_server(s, i, &o);
    if (!o.responded) {
      log_info(CAT_CMD, "Download locker: KOVRA %2d %s", i, o.error.c_str());
      continue;
    }
    // Both the all-pass and the success status count as success; the listed tokens are parsed from
    // the body up to the length that locker_body_length reports.
    if (s.status == kovra::status::kAllPass || s.status == kovra::status::kSuccess) {
      o.reply = LockerReply::kSuccess;
      o.tokens = locker_parse_tokens(s.response.body.data(),
                                     locker_body_length(s.response.body.data(), s.response.body.size()));
      ++success;
      log_info(CAT_CMD, "Download locker: KOVRA %2d status=%d, %d tokens", i, int(s.status), int(o.tokens.size()));
    } else {
      o.reply = LockerReply::kRefused;
      o.error = "Status " + std::to_string(int(s.status));
      log_info(CAT_CMD, "Download locker: KOVRA %2d %s", i, o.error.c_str());
    }
  }
  // Bodies are freed only after the tokens have been copied out of them.
  executor_results_free_bodies(res.get());
  return success;
}

// Adds to `into` the tokens of `from` it does not hold yet (up to the most a journal keeps). True
// when it grew.
bool add_tokens(std::vector<LockerToken>* into, const std::vector<LockerToken>& from) {
  bool grew = false;
  for (const LockerToken& t : from) {
    // The cap keeps a journal bounded; tokens past it are left out without a log line.
    if (into->size() >= kLockerMaxTokens) break;
    // A linear search keeps the order of first appearance and drops duplicates.
    if (std::find(into->begin(), into->end(), t) != into->end()) continue;
    into->push_back(t);
    grew = true;
  }
  return grew;
}

// Every coin a successful server listed: each of them moves all it lists under the seeds, so a
// coin that only some servers list is moved there all the same and must be journaled and filed.
std::vector<LockerToken> listed_tokens(const LockerServer (&servers)[kServerCount], std::vector<LockerToken> first) {
  // Starts from `first` (the peek's tokens, or empty) and adds each successful server's list in
  // server order.
  for (const LockerServer& s : servers)
    if (s.reply == LockerReply::kSuccess) add_tokens(&first, s.tokens);
  return first;
}

Coin seeded_coin(const LockerToken& t, const DownloadJournal& j) {
  Coin c;
  c.denomination = t.denomination;
  c.serial_number = t.serial_number;
  // Each server's number is the one that server installed if it applied the download under this
  // journal's seed.
  for (int i = 0; i < kServerCount; ++i) locker_seeded_number(t.denomination, t.serial_number, j.seed(i), c.an[i]);
  return c;
}

// Writes the coin into Grade tagged `tag`. True when its file is on disk.
bool file_coin(const std::string& wallet, const std::string& tag, Coin& c) {
  std::string grade, name;
  // Grade is created when missing.
  if (wallet_folder_path(wallet, WF_GRADE, &grade) != RC_OK || make_dirs(grade) != RC_OK) return false;
  if (coin_single_file_name(c, tag, &name) != RC_OK) return false;
  // The atomic write leaves either no file or a complete one if the process is killed.
  if (coin_file_write_atomic(path_join(grade, name), c) != RC_OK) {
    log_error(CAT_CMD, "Download locker: failed to write coin DN%d.%u into Grade", c.denomination, c.serial_number);
    return false;
  }
  return true;
}

// True when the wallet already holds the coin (an earlier run filed it before its journal went):
// filing it again would give the wallet two files of one coin.
bool already_held(const std::string& wallet, const LockerToken& t) {
  // Grade and Limbo are searched as well, because an earlier run may have filed the coin without
  // grading it, or grading may have moved it there; entries flagged multi are skipped.
  for (int f : {WF_BANK, WF_FRACKED, WF_GRADE, WF_LIMBO}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) != RC_OK) continue;
    for (const FolderScanEntry& e : scan.entries)
      if (!e.multi && e.serial_number == t.serial_number && e.denomination == t.denomination) return true;
  }
  return false;
}

// The value of the journal's coins now in Bank or Fracked.
uint64_t units_held(const std::string& wallet, const std::vector<LockerToken>& tokens) {
  // Only Bank and Fracked count, the same folders as value_saved. The break counts each file once
  // even if a token repeats.
  uint64_t units = 0;
  for (int f : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) != RC_OK) continue;
    for (const FolderScanEntry& e : scan.entries) {
      if (e.multi) continue;
      for (const LockerToken& t : tokens)
        if (e.serial_number == t.serial_number && e.denomination == t.denomination) {
          units += e.value_units;
          break;
        }
    }
  }
  return units;
}

// Grades the coin files tagged `tag` and hands the value of the journal's coins now in Bank or
// Fracked to the hook (the ledger row), all before the caller may remove the journal: a kill in
// between leaves the journal, whose next finishing files nothing twice and writes only the row
// still owed. False when the hook could not write the row (the journal must stay).
bool grade_step(const std::string& wallet, const std::string& tag, int filed, const std::string& row_tag,
                const std::vector<LockerToken>& tokens, const LockerFiledHook& hook, LockerDownload* out) {
  // Computed only when there is a hook, and before grading; it is used only when nothing was filed
  // in this step.
  const uint64_t held = hook ? units_held(wallet, tokens) : 0;
  // Nothing new was filed, but coins an earlier run filed may still owe their row, so a positive
  // held value is still handed over. For example, held 0 means no row is due and the step
  // succeeds.
  if (filed <= 0) return !hook || held == 0 || hook(row_tag, held);
  GradeOptions go;
  go.wallet = wallet;
  go.tag = tag;
  go.lock_mode = WALLET_LOCK_WAIT;  // recursive: the caller's lock is ours
  GradeSummary gs;
  grade_folder(go, &gs);
  out->graded += gs;
  // Only this grading's Bank and Fracked value; out is shared by the earlier journal and the new
  // download, so value_saved adds up across both.
  const uint64_t units = gs.bank_units + gs.fracked_units;
  out->value_saved += units;
  // The hook gets a fresh total over all the journal's coins, not just this grade's, so it can
  // write only what the rows do not yet carry.
  return !hook || hook(row_tag, units_held(wallet, tokens));
}

// Finishes an earlier journal: re-sends its seeds (servers that still list the coins move them
// now), asks every server by detect-hash which seeded numbers it holds, and files each coin 13
// servers hold. Settled when every coin is filed or, with 13 servers answering the re-send, known
// gone. Coins filed are appended to out->coins.
bool finish_journal(const std::string& path, const DownloadJournal& j, const KeyCoin* provided,
                    const std::string& wallet, const std::string& tag, const LockerFiledHook& hook,
                    LockerDownload* out) {
  LockerNumbers numbers;
  if (locker_numbers(j.key, &numbers) != RC_OK) return false;
  log_info(CAT_CMD, "Download locker: finishing an interrupted download of '%s' (%d coins)",
           locker_key_short(j.key).c_str(), int(j.tokens.size()));
  ResultCode rc = RC_OK;
  LockerServer servers[kServerCount];
  LockerCipher cipher = LockerCipher::kLockerDerived;
  // The re-send uses the journaled seeds, so servers that still list the coins move them to the
  // same seeded numbers as any earlier move.
  const int answered = send_download(numbers, j, provided, servers, &cipher, &rc);
  if (rc != RC_OK) return false;
  out->success_count = answered;
  // With no tokens there is nothing to file; the journal is settled only when a quorum answered
  // the re-send.
  if (j.tokens.empty()) {
    if (answered >= kQuorum) journal_remove(path);
    return answered >= kQuorum;
  }
  std::vector<Coin> coins;
  for (const LockerToken& t : j.tokens) coins.push_back(seeded_coin(t, j));
  DetectSummary summary;
  auto detail = std::make_unique<DetectDetail[]>(coins.size());
  // Asks every server which of the seeded numbers it holds; a failure keeps the journal.
  if (detect_hash(coins.data(), coins.size(), &summary, detail.get(), nullptr) != RC_OK) {
    log_error(CAT_CMD, "Download locker: detect of the journaled coins failed; journal kept");
    return false;
  }
  bool settled = true;
  const int saved_before = out->coins_saved;
  for (size_t k = 0; k < coins.size(); ++k) {
    const DetectDetail& d = detail[k];
    // A coin held by a quorum that is already in the wallet is neither filed nor counted, and it
    // does not block settling.
    if (d.passes >= kQuorum && already_held(wallet, j.tokens[k])) {
      log_info(CAT_CMD, "Download locker: coin DN%d.%u is already in the wallet", coins[k].denomination,
               coins[k].serial_number);
    } else if (d.passes >= kQuorum) {
      // The coin's codes come from the detect answers, not from any listing.
      std::memcpy(coins[k].pown_status, d.codes, kServerCount);
      LockerDownloadedCoin dc;
      dc.denomination = coins[k].denomination;
      dc.serial_number = coins[k].serial_number;
      std::memcpy(dc.pown, d.codes, kServerCount);
      dc.recovered = true;
      dc.filed = file_coin(wallet, tag, coins[k]);
      if (!dc.filed) settled = false;
      if (dc.filed) {
        ++out->coins_saved;
        ++out->recovered;
      }
      ++out->coins_found;
      out->coins.push_back(dc);
    } else if (answered >= kQuorum && d.fails >= kQuorum) {
      log_warn(CAT_CMD, "Download locker: journaled coin DN%d.%u is held by no quorum; dropped",
               coins[k].denomination, coins[k].serial_number);
    } else {
      settled = false;
    }
  }
  // Passes only the count filed by this call, since out may already hold earlier counts.
  if (!grade_step(wallet, tag, out->coins_saved - saved_before, j.tag, j.tokens, hook, out)) settled = false;
  if (settled) journal_remove(path);
  return settled;
}

}  // namespace

ReceiptInput locker_download_receipt_input(const std::string& wallet, const std::string& task_id,
                                           const std::string& key, const LockerDownload& d) {
  // Counts and values come from the grading summary; total_deposited is the Bank and Fracked value
  // graded.
  ReceiptInput in;
  in.kind = RECEIPT_LOCKER_DOWNLOAD;
  in.wallet_path = wallet;
  in.task_id = task_id;
  in.locker_key = key;
  in.kovra_consensus = d.success_count;
  in.bank_count = d.graded.bank;
  in.fracked_count = d.graded.fracked;
  in.counterfeit_count = d.graded.counterfeit;
  in.limbo_count = d.graded.limbo;
  in.value_bank = d.graded.bank_units;
  in.value_fracked = d.graded.fracked_units;
  in.value_limbo = d.graded.limbo_units;
  in.value_counterfeit = d.graded.counterfeit_units;
  in.total_deposited = d.value_saved;
  in.detail_mode = RECEIPT_DETAILS_SCAN;
  return in;
}

ReceiptInput locker_download_receipt_of_filed(const std::string& wallet, const std::string& task_id,
                                              const std::string& key, const std::vector<LockerToken>& tokens,
                                              int consensus) {
  ReceiptInput in;
  in.kind = RECEIPT_LOCKER_DOWNLOAD;
  in.wallet_path = wallet;
  in.task_id = task_id;
  in.locker_key = key;
  in.kovra_consensus = consensus;
  struct Place {
    int folder;
    int* count;
    uint64_t* units;
  };
  // Each entry ties a folder to the receipt fields it increments.
  const Place places[] = {{WF_BANK, &in.bank_count, &in.value_bank},
                          {WF_FRACKED, &in.fracked_count, &in.value_fracked},
                          {WF_LIMBO, &in.limbo_count, &in.value_limbo},
                          {WF_COUNTERFEIT, &in.counterfeit_count, &in.value_counterfeit}};
  for (const Place& place : places) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, place.folder, &scan) != RC_OK) continue;
    for (const FolderScanEntry& e : scan.entries) {
      if (e.multi) continue;
      for (const LockerToken& t : tokens)
        if (e.serial_number == t.serial_number && e.denomination == t.denomination) {
          ++*place.count;
          *place.units += e.value_units;
          break;
        }
    }
  }
  // Only Bank and Fracked count as deposited; Limbo and Counterfeit are counted but not added.
  in.total_deposited = in.value_bank + in.value_fracked;
  in.detail_mode = RECEIPT_DETAILS_SCAN;
  return in;
}

bool locker_download_is_journal_name(const std::string& file_name) {
  // sizeof includes the terminating NUL, hence the -1. A valid name is 4 + 16 + 8 = 28 characters.
  const size_t p = sizeof kJournalPrefix - 1, s = sizeof kJournalSuffix - 1;
  if (file_name.size() != p + 16 + s) return false;
  if (file_name.compare(0, p, kJournalPrefix) != 0 || file_name.compare(p + 16, s, kJournalSuffix) != 0) return false;
  for (size_t i = p; i < p + 16; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(file_name[i]))) return false;
  return true;
}

ResultCode locker_seeded_number(int8_t denomination, uint32_t serial, const uint8_t seed[16], uint8_t out[16]) {
  // 21 bytes: the denomination (1), the serial (4, big-endian) and the seed (16). For example,
  // serial 0x01020304 gives b[1..4] = 01 02 03 04.
  uint8_t b[21];
  b[0] = uint8_t(denomination);
  b[1] = uint8_t(serial >> 24);
  b[2] = uint8_t(serial >> 16);
  b[3] = uint8_t(serial >> 8);
  b[4] = uint8_t(serial);
  std::memcpy(b + 5, seed, 16);
  const ResultCode rc = md5(b, sizeof b, out);
  // The buffer holds the seed, so it is wiped.
  OPENSSL_cleanse(b, sizeof b);
  return rc;
}

ResultCode locker_download_coins(const WalletLockSet& held, const std::string& key, const KeyCoin* provided,
                                 const std::string& wallet, const std::string& tag, LockerDownload* out,
                                 const LockerFiledHook& hook) {
  if (key.empty() || wallet.empty() || tag.empty() || !out) return RC_INVALID_PARAM;
  *out = LockerDownload{};
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "Download locker: the wallet lock is not held; nothing sent");
    return RC_INVALID_PARAM;
  }
  log_info(CAT_CMD, "Download locker: starting for locker key '%s'", locker_key_short(key).c_str());
  LockerNumbers numbers;
  ResultCode rc = locker_numbers(key, &numbers);
  if (rc != RC_OK) return rc;
  const std::string suspect = suspect_of(wallet);
  if (make_dirs(suspect) != RC_OK) return RC_FILE;
  const std::string path = path_join(suspect, journal_name(numbers));



  // The same key gives the same journal name, so this is an earlier download of this locker into
  // this wallet; if it is unreadable or unsettled, nothing new is sent.
  if (exists(path)) {
    auto earlier = std::make_unique<DownloadJournal>();
    if (download_journal_read(path, earlier.get()) != RC_OK) {
      log_error(CAT_CMD, "Download locker: an earlier download journal of this locker is unreadable; kept");
      out->journal_kept = true;
      return RC_ERROR;
    }
    const bool settled = finish_journal(path, *earlier, provided, wallet, tag, hook, out);
    if (settled) {
      // The earlier journal's tag and tokens are returned so the caller can write that download's
      // receipt under its own identifier.
      out->earlier_tag = earlier->tag;
      out->earlier_tokens = earlier->tokens;
    }
    if (!settled) {
      out->journal_kept = true;
      log_error(CAT_CMD, "Download locker: an earlier download of this locker is not settled yet; nothing new sent");
      return RC_ERROR;
    }
  }

  LockerContents peek;
  rc = core_peek_locker(key, provided, &peek);
  if (rc != RC_OK) return rc;
  // Below quorum, the peek's servers are reported in out->servers instead of the download's.
  if (peek.success_count < kQuorum) {
    out->peek_failed = true;
    out->success_count = peek.success_count;
    for (int i = 0; i < kServerCount; ++i) out->servers[i] = peek.servers[i];
    return RC_ERROR;
  }
  const std::vector<LockerToken> listed = listed_tokens(peek.servers, peek.tokens);
  if (listed.empty()) {
    // Nothing listed: sending seeds for coins nobody journaled could only lose them.
    out->success_count = peek.success_count;
    for (int i = 0; i < kServerCount; ++i) out->servers[i] = peek.servers[i];
    log_info(CAT_CMD, "Download locker: locker is empty");
    return RC_OK;
  }

  auto j = std::make_unique<DownloadJournal>();
  j->key = key;
  j->tag = tag;
  j->tokens = listed;
  // Fresh seeds for every new download; a random failure aborts before anything is written or
  // sent.
  if (random_fill_strict(j->seeds.data(), kSeedBytes) != RC_OK) {
    log_error(CAT_CMD, "Download locker: random source failed; nothing sent");
    return RC_ENCRYPTION;
  }
  // The seeds are on disk before any server can move a coin under them.
  if (download_journal_write(path, *j) != RC_OK) {
    log_error(CAT_CMD, "Download locker: could not write the download journal; nothing sent");
    return RC_FILE;
  }
  // A test seam that may end the process here, after the journal exists and before the request.
  test_crash_point("locker_download:journaled");
  out->success_count = send_download(numbers, *j, provided, out->servers, &out->cipher, &rc);
  if (rc != RC_OK) {
    out->journal_kept = true;  // whatever left may have landed
    return rc;
  }
  test_crash_point("locker_download:answered");

  // The coins: every journaled coin, plus any a successful server listed in its answer.
  const bool grew = add_tokens(&j->tokens, listed_tokens(out->servers, {}));
  if (grew && download_journal_write(path, *j) != RC_OK)
    log_error(CAT_CMD, "Download locker: could not add newly listed coins to the journal");
  // Below quorum no coin is filed; the journal lets the next try finish by detect-hash.
  if (out->success_count < kQuorum) {
    log_error(CAT_CMD, "Download locker: only %d/%d KOVRA succeeded; journal kept for the next download",
              out->success_count, kServerCount);
    out->journal_kept = true;
    return RC_ERROR;
  }

  bool all_filed = true;
  const int saved_before = out->coins_saved;
  for (const LockerToken& t : j->tokens) {
    Coin c = seeded_coin(t, *j);
    for (int i = 0; i < kServerCount; ++i) {
      const LockerServer& s = out->servers[i];
      // Code per server: listed by a successful server means auth success; not listed means fail;
      // refused means server error; no answer without timing out means network error; otherwise
      // the timeout code stays.
      uint8_t code = POWN_TIMEOUT;
      if (s.reply == LockerReply::kSuccess) {
        bool listed = false;
        for (const LockerToken& x : s.tokens) listed = listed || x == t;
        code = listed ? POWN_AUTH_SUCCESS : POWN_FAIL_SUCCESS;
      } else if (s.responded) {
        code = POWN_SERVER_ERROR;
      } else if (!s.timed_out) {
        code = POWN_NET_ERROR;
      }
      c.pown_status[i] = code;
    }
    LockerDownloadedCoin dc;
    dc.denomination = c.denomination;
    dc.serial_number = c.serial_number;
    std::memcpy(dc.pown, c.pown_status, kServerCount);
    dc.filed = file_coin(wallet, tag, c);
    ++out->coins_found;
    if (dc.filed) {
      ++out->coins_saved;
    } else {
      all_filed = false;
    }
    out->coins.push_back(dc);
  }
  // A row the ledger refused (a full disk) keeps the journal like a coin file that could not be written.
  if (!grade_step(wallet, tag, out->coins_saved - saved_before, j->tag, j->tokens, hook, out)) all_filed = false;
  // The journal goes only after every coin file was written and the hook succeeded.
  if (all_filed) {
    test_crash_point("locker_download:filed");
    journal_remove(path);
    test_crash_point("locker_download:settled");
  } else {
    out->journal_kept = true;  // a coin file could not be written: the next download files it
  }
  log_info(CAT_CMD, "Download locker: %d coins found, %d saved, %d/%d KOVRA successful", out->coins_found,
           out->coins_saved, out->success_count, kServerCount);
  // RC_OK even when the journal is kept; callers read journal_kept.
  return RC_OK;
}

std::vector<std::string> locker_download_pending(const std::string& wallet) {
  std::vector<std::string> tags, names;
  const std::string suspect = suspect_of(wallet);
  // If Suspect cannot be listed, the result is empty.
  if (list_dir(suspect, LIST_FILES, &names) != RC_OK) return tags;
  for (const std::string& n : names) {
    if (!locker_download_is_journal_name(n)) continue;
    auto j = std::make_unique<DownloadJournal>();
    // An unreadable journal still adds "", so each journal found gives exactly one entry.
    tags.push_back(download_journal_read(path_join(suspect, n), j.get()) == RC_OK ? j->tag : "");
  }
  return tags;
}

ResultCode locker_download_recover(const WalletLockSet& held, const std::string& wallet,
                                   const LockerRecoveredHook& hook, std::vector<LockerRecovered>* out) {
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "Locker download recovery: the wallet lock is not held");
    return RC_INVALID_PARAM;
  }
  std::vector<std::string> names;
  const std::string suspect = suspect_of(wallet);
  ResultCode rc = list_dir(suspect, LIST_FILES, &names);
  // A missing Suspect folder means there is nothing to recover.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return RC_FILE;
  for (const std::string& n : names) {
    if (!locker_download_is_journal_name(n)) continue;
    const std::string path = path_join(suspect, n);
    auto j = std::make_unique<DownloadJournal>();
    // An empty tag is treated like an unreadable journal, since finish_journal files coins under
    // that tag.
    if (download_journal_read(path, j.get()) != RC_OK || j->tag.empty()) {
      log_error(CAT_CMD, "Locker download recovery: journal %s unreadable; kept", n.c_str());
      continue;
    }
    LockerRecovered r;
    r.key = j->key;
    r.tag = j->tag;
    r.tokens = j->tokens;
    // The wrapper adds the journal's key to each hook call; r is moved into out only after
    // finish_journal returns, so the captured r.key is read while r is still in place.
    LockerFiledHook each = hook ? [&](const std::string& row_tag, uint64_t units) { return hook(r.key, row_tag, units); }
                                : LockerFiledHook();
    // No key coin is passed, so the cipher is chosen without one; the journal's own tag serves
    // both as the file tag and as the row tag.
    r.settled = finish_journal(path, *j, nullptr, wallet, j->tag, each, &r.result);
    log_info(CAT_CMD, "Locker download recovery: %d coins filed, %s", r.result.coins_saved,
             r.settled ? "settled" : "journal kept");
    out->push_back(std::move(r));
  }
  return RC_OK;
}
