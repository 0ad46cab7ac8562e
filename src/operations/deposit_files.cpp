/*
 * Moves a deposit's files into the wallet's Import folder and unpacks them into Suspect. The move
 * functions rename each accepted file into Import without replacing anything already there, adding
 * " (k)" to the name until it is free. deposit_unpack sorts every Import entry by extension, first
 * byte and header: readable plaintext format 9 files are read a slice at a time after a first pass
 * checks every coin. Each coin is then judged by a HeldCoinIndex built from Bank, Fracked, Limbo,
 * Grade and Suspect. New coins go to Suspect through a CoinBatchWriter, duplicates to Duplicates,
 * and a source file is moved to Imported only from a callback that runs after the flush that wrote
 * its last coins.
 */
#include "operations/deposit_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "coins/coin.h"
#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// Coins read and written per slice of a multi-coin file.
constexpr size_t kUnpackSlice = 1024;
// The most suffixed names tried before a move gives up.
constexpr int kMaxSuffix = 10000;

// Returns the extension with its dot, lowercased, so "A.BIN" gives ".bin"; a name without a dot
// gives "".
std::string lower_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// lstat does not follow links, so a symbolic link to a coin file counts as not regular.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True only when both paths stat and share device and inode, so two names of one file count as the
// same.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string folder_of(const std::string& wallet, int index) {
  std::string p;
  wallet_folder_path(wallet, index, &p);
  return p;
}

// Moves an Import entry into one of the wallet's folders (made when missing), logging failures.
bool file_away(const std::string& from, const std::string& folder, const std::string& name) {
  // The folder is made first because move_into_folder does not create it.
  if (make_dirs(folder) != RC_OK) {
    log_error(CAT_CMD, "UNPACK: cannot make folder %s", folder.c_str());
    return false;
  }
  std::string placed;
  // The name the file actually landed under, which may carry a " (k)" suffix, is not passed back
  // to the caller.
  if (move_into_folder(from, folder, name, &placed) != RC_OK) {
    log_error(CAT_CMD, "UNPACK: failed to move %s to %s", name.c_str(), folder.c_str());
    return false;
  }
  return true;
}

// Reads a format 9 file a slice of coins at a time; never holds more than one slice.
class MultiCoinReader {
 public:
  ~MultiCoinReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // RC_OK when the file is a plaintext format 9 file of the size its header promises.
  ResultCode open(const std::string& path) {
    // Any early return leaves fd_ open; the destructor closes it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return RC_FILE;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return RC_FILE;
    if (!read_exact(header_, kCoinFileHeaderSize)) return RC_CORRUPT_FILE;
    CoinFileHeader h;
    ResultCode rc = coin_header_parse(header_, kCoinFileHeaderSize, &h);
    // An encrypted, non-9 or empty file is reported as corrupt, the same result a short header
    // read gets.
    if (rc != RC_OK || h.format != kFormat9 || h.encryption_type != 0 || h.token_count == 0) return RC_CORRUPT_FILE;
    // A size other than the one the header's token count implies is rejected, so next() can rely
    // on every record being present unless the file changes later.
    if (static_cast<uint64_t>(st.st_size) != coin_file_v9_size(h.token_count)) {
      log_warn(CAT_GEN, "coin_file_read_multi: size mismatch on %s (expected %ld, got %ld; token_count=%u)", path.c_str(),
               static_cast<long>(coin_file_v9_size(h.token_count)), static_cast<long>(st.st_size),
               static_cast<unsigned>(h.token_count));
      return RC_CORRUPT_FILE;
    }
    count_ = h.token_count;
    single_ = h.single_coin;
    // A single-coin file carries one packed POWN result in its header; it is unpacked once here
    // and copied onto every coin in next().
    if (single_) pown_unpack(h.pown_packed, pown_);
    return RC_OK;
  }
  size_t count() const { return count_; }
  // The next slice (empty at the end). RC_OK or RC_CORRUPT_FILE on a short read.
  ResultCode next(std::vector<Coin>* coins) {
    coins->clear();
    // For 2500 coins the slices are 1024, 1024 and 452, then an empty one that marks the end.
    size_t n = std::min(kUnpackSlice, count_ - done_);
    if (n == 0) return RC_OK;
    Secret buf(kCoinFileHeaderSize + n * kCoinRecordSize);
    // The header is copied in front of the records because coin_image_v9_record parses a whole
    // file image, taking record i relative to that header.
    std::memcpy(buf.data(), header_, kCoinFileHeaderSize);
    if (!read_exact(buf.data() + kCoinFileHeaderSize, n * kCoinRecordSize)) return RC_CORRUPT_FILE;
    coins->resize(n);
    for (size_t i = 0; i < n; ++i) {
      ResultCode rc = coin_image_v9_record(buf.data(), buf.size(), i, &(*coins)[i]);
      if (rc != RC_OK) return rc;
      if (single_) std::memcpy((*coins)[i].pown_status, pown_, kServerCount);
    }
    done_ += n;
    return RC_OK;
  }
  // Back to the first coin.
  bool rewind() {
    done_ = 0;
    // Seeks just past the header, where the first record starts; false when the seek does not land
    // there.
    return ::lseek(fd_, static_cast<off_t>(kCoinFileHeaderSize), SEEK_SET) == static_cast<off_t>(kCoinFileHeaderSize);
  }

 private:
  bool read_exact(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, p + got, n - got);
      // A read interrupted by a signal is retried; end of file (0) or any other error ends it as a
      // short read.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  uint8_t header_[kCoinFileHeaderSize] = {};
  size_t count_ = 0, done_ = 0;
  bool single_ = false;
  uint8_t pown_[kServerCount] = {};
};

// The coins of one slice of a readable Import file: every coin goes to Suspect or Duplicates.
ResultCode unpack_slice(const std::string& wallet, const std::string& tag, std::vector<Coin>& slice,
                        HeldCoinIndex& index, CoinBatchWriter& writer, UnpackOutcome* out) {
  const std::string suspect = folder_of(wallet, WF_SUSPECT);
  const std::string duplicates = folder_of(wallet, WF_DUPLICATES);
  for (Coin& c : slice) {
    switch (index.take(c.denomination, c.serial_number)) {
      // Coin file already in Suspect under this deposit's tag from an earlier run: counted, not
      // written again.
      case HeldCoinIndex::ALREADY_UNPACKED:
        ++out->coins;
        break;
      case HeldCoinIndex::DUPLICATE:
        // Duplicates get an untagged name made unique by suffix; any failure here stops the whole
        // unpack with RC_FILE.
        if (make_dirs(duplicates) != RC_OK || write_coin_unique(duplicates, c) != RC_OK) {
          log_error(CAT_CMD, "UNPACK: failed to write duplicate coin SN %u", c.serial_number);
          return RC_FILE;
        }
        ++out->duplicates;
        break;
      case HeldCoinIndex::NEW_COIN: {
        std::string name;
        // The Suspect name carries the deposit's tag, which is how build() later recognises this
        // deposit's own coins.
        ResultCode rc = coin_file_name(coin_units(c), 1, c.serial_number, tag, &name);
        // add() may flush the batch, so a write error from earlier coins can surface on this call.
        if (rc == RC_OK) rc = writer.add(path_join(suspect, name), c);
        if (rc != RC_OK) {
          log_error(CAT_CMD, "UNPACK: failed to write coins to Suspect (%d)", static_cast<int>(rc));
          return rc;
        }
        ++out->coins;
        break;
      }
    }
  }
  return RC_OK;
}

// Every coin of the file must be one the wallet could hold; checked before any is unpacked.
bool all_coins_valid(MultiCoinReader& reader) {
  std::vector<Coin> slice;
  for (;;) {
    if (reader.next(&slice) != RC_OK) return false;
    // At the end the reader is rewound so the caller reads the same coins again from the first
    // record.
    if (slice.empty()) return reader.rewind();
    for (const Coin& c : slice) {
      // One invalid coin rejects the whole file before any of its coins is handed on.
      if (!coin_valid_for_writing(c)) return false;
    }
  }
}

}  // namespace

ResultCode deposit_read_coin_file(const std::string& path,
                                  const std::function<ResultCode(std::vector<Coin>& slice)>& take) {
  MultiCoinReader reader;
  ResultCode rc = reader.open(path);
  if (rc != RC_OK) return rc;
  // The validation pass reads the whole file once, so nothing reaches take() from a file with a
  // bad coin.
  if (!all_coins_valid(reader)) return RC_CORRUPT_FILE;
  std::vector<Coin> slice;
  for (;;) {
    rc = reader.next(&slice);
    // A failure here comes after validation succeeded, so the file changed between the two passes.
    if (rc != RC_OK) return rc;
    if (slice.empty()) return RC_OK;
    rc = take(slice);
    if (rc != RC_OK) return rc;
  }
}

ResultCode CoinBatchWriter::add(std::string path, const Coin& coin) {
  paths_.push_back(std::move(path));
  coins_.push_back(coin);
  // The pending coins are written once kBatch of them have gathered; the flush's result is
  // returned.
  return coins_.size() >= kBatch ? flush() : RC_OK;
}

void CoinBatchWriter::after_written(std::function<void()> then) {
  // With nothing pending, every coin added so far is already on disk, so the callback runs at
  // once.
  if (coins_.empty()) {
    then();
  } else {
    waiting_.push_back(std::move(then));
  }
}

ResultCode CoinBatchWriter::flush() {
  ResultCode rc = coin_file_write_batch(paths_, coins_);
  // On failure the pending coins and waiting callbacks stay as they were and nothing runs.
  if (rc != RC_OK) return rc;
  written_ += coins_.size();
  paths_.clear();
  coins_.clear();
  std::vector<std::function<void()>> ready;
  // The callbacks are swapped out before running, so none of them changes waiting_ while it is
  // iterated.
  ready.swap(waiting_);
  for (auto& f : ready) f();
  return RC_OK;
}

ResultCode write_coin_unique(const std::string& folder, const Coin& coin) {
  std::string name;
  ResultCode rc = coin_file_name(coin_units(coin), 1, coin.serial_number, "", &name);
  if (rc != RC_OK) return rc;
  // k = 1 is the plain name; later tries use " (2)" up to " (10000)", and RC_FILE comes when all
  // are taken.
  for (int k = 1; k <= kMaxSuffix; ++k) {
    std::string path = path_join(folder, name_with_suffix(name, k));
    if (exists(path)) continue;
    return coin_file_write_atomic(path, coin);
  }
  return RC_FILE;
}

bool deposit_accepted_extension(std::string_view name) {
  std::string ext = lower_extension(name);
  return ext == ".bin" || ext == ".stack";
}

std::string name_with_suffix(const std::string& name, int k) {
  if (k <= 1) return name;
  size_t dot = name.rfind('.');
  // A name without a dot, or with a leading dot only, gets the suffix at its end: ".hidden" with k
  // = 3 gives ".hidden (3)", "coin.bin" gives "coin (3).bin".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(k) + ")" + name.substr(dot);
}

ResultCode move_into_folder(const std::string& from, const std::string& folder, const std::string& name,
                            std::string* final_name) {
  // A name with path parts is refused, so the file can only land directly inside the folder.
  if (from.empty() || folder.empty() || !is_plain_name(name)) return RC_INVALID_PARAM;
  if (!is_regular_file(from)) return RC_NOT_FOUND;
  for (int k = 1; k <= kMaxSuffix; ++k) {
    const std::string candidate = name_with_suffix(name, k);
    // Suffixes only lengthen the name, so once a candidate is too long every later one would be
    // too.
    if (candidate.size() > kMaxCoinFileName) return RC_FILE;
    bool existed = false;
    ResultCode rc = move_file_noreplace(from, path_join(folder, candidate), &existed);
    // Only a failure caused by an existing target moves on to the next suffix; any other failure
    // is returned at once.
    if (rc != RC_OK && existed) continue;
    if (rc == RC_OK && final_name) *final_name = candidate;
    return rc;
  }
  return RC_FILE;
}

void deposit_move_files(const std::string& wallet, const std::vector<std::string>& files, MoveOutcome* out) {
  const std::string import = folder_of(wallet, WF_IMPORT);
  // The counts add to what the caller passed in, so the sync below runs only if this call moved
  // something.
  const int moved_before = out->moved;
  for (const std::string& f : files) {
    const std::string name = base_name(f);
    if (!deposit_accepted_extension(name)) {
      log_info(CAT_CMD, "Skipping non-coin file: %s", name.c_str());
      continue;
    }
    const std::string target = path_join(import, name);
    // A file already at its Import path counts as moved without being touched.
    if (is_regular_file(f) && same_file(f, target)) {
      ++out->moved;  // already where it belongs
      continue;
    }
    if (!is_plain_name(name) || move_into_folder(f, import, name) != RC_OK) {
      log_warn(CAT_CMD, "Failed to move: %s", f.c_str());
      ++out->failed;
      continue;
    }
    ++out->moved;
  }
  // One folder sync for the whole phase: a move lost to a power cut leaves the file at its source.
  if (out->moved > moved_before) sync_folder_of(path_join(import, "x"));
}

ResultCode deposit_move_folder(const std::string& wallet, const std::string& folder, MoveOutcome* out) {
  // A listing failure is returned before anything is moved.
  if (folder.empty() || !out) return RC_INVALID_PARAM;
  std::vector<std::string> names;
  ResultCode rc = list_dir(folder, LIST_FILES, &names);
  if (rc != RC_OK) return rc;
  std::vector<std::string> paths;
  for (const std::string& n : names) {
    // Only .bin and .stack entries are passed on, so other files in the folder are not counted as
    // failed.
    if (deposit_accepted_extension(n)) paths.push_back(path_join(folder, n));
  }
  deposit_move_files(wallet, paths, out);
  return RC_OK;
}

namespace {

constexpr uint64_t kEmptySlot = 0;
constexpr uint64_t kErasedSlot = UINT64_MAX;

// Never 0 nor all ones: bit 40 is always set and bits 41 to 63 never are.
uint64_t coin_key(int8_t denomination, uint32_t serial_number) {
  return (uint64_t{1} << 40) | (uint64_t{static_cast<uint8_t>(denomination)} << 32) | serial_number;
}

uint64_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  return k ^ (k >> 33);
}

}  // namespace

// Linear probing from the hashed slot: returns the key's slot, or else the first tombstone passed,
// or else the empty slot that ended the probe. The table must be non-empty, and insert keeps it at
// most half used, so an empty slot always ends the loop.
size_t HeldCoinIndex::KeySet::find_slot(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t free_slot = SIZE_MAX;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == key) return i;
    if (s == kErasedSlot && free_slot == SIZE_MAX) free_slot = i;
    if (s == kEmptySlot) return free_slot != SIZE_MAX ? free_slot : i;
  }
}

void HeldCoinIndex::KeySet::grow() {
  // Rehashed into a table at most a third full: room to grow, and the tombstones are gone.
  size_t capacity = 64;
  while ((size_ + 1) * 3 > capacity) capacity *= 2;
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(capacity, kEmptySlot);
  size_ = used_ = 0;
  for (uint64_t k : old)
    if (k != kEmptySlot && k != kErasedSlot) insert(k);
}

bool HeldCoinIndex::KeySet::insert(uint64_t key) {
  // used_ counts live keys plus tombstones, so tombstones also trigger the rebuild that clears
  // them; an empty table grows to 64 slots on its first insert.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const size_t i = find_slot(key);
  if (slots_[i] == key) return false;
  // Reusing a tombstone does not raise used_, since that slot was already counted.
  if (slots_[i] == kEmptySlot) ++used_;
  slots_[i] = key;
  ++size_;
  return true;
}

bool HeldCoinIndex::KeySet::contains(uint64_t key) const { return !slots_.empty() && slots_[find_slot(key)] == key; }

bool HeldCoinIndex::KeySet::erase(uint64_t key) {
  if (slots_.empty()) return false;
  const size_t i = find_slot(key);
  if (slots_[i] != key) return false;
  // A tombstone, not an empty slot, keeps the probe chains of keys stored past this slot
  // reachable.
  slots_[i] = kErasedSlot;
  --size_;
  return true;
}

void HeldCoinIndex::KeySet::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  size_ = used_ = 0;
}

ResultCode HeldCoinIndex::build(const std::string& wallet, std::string_view own_tag) {
  held_.clear();
  own_unpacked_.clear();
  // Suspect comes last, so a coin also found in any other folder is already in held_ when its
  // Suspect file is seen.
  const int folders[] = {WF_BANK, WF_FRACKED, WF_LIMBO, WF_GRADE, WF_SUSPECT};
  for (int idx : folders) {
    const std::string folder = folder_of(wallet, idx);
    std::vector<std::string> names;
    ResultCode rc = list_coin_files(folder, &names);
    // A missing folder holds no coins; any other listing failure ends the build.
    if (rc == RC_NOT_FOUND) continue;
    if (rc != RC_OK) return rc;
    for (const std::string& n : names) {
      const std::string path = path_join(folder, n);
      CoinFileHeader h;
      uint32_t sn = 0;
      int8_t dn = 0;
      if (coin_file_read_header(path, &h, &sn, &dn) == RC_OK && sn != 0) {
        // Every coin of a multi-coin file goes into held_, even a tagged one in Suspect; only when
        // reading fails part way does the header's coin get the single-coin handling below.
        if (h.format == kFormat9 && h.token_count > 1) {
          // A slice at a time: a held file may carry tens of thousands of coins.
          MultiCoinReader reader;
          std::vector<Coin> slice;
          ResultCode read = reader.open(path);
          while (read == RC_OK && (read = reader.next(&slice)) == RC_OK && !slice.empty()) {
            for (const Coin& c : slice) held_.insert(coin_key(c.denomination, c.serial_number));
          }
          if (read == RC_OK) continue;
        }
      } else {
        // An unreadable file still names its coin; the name is all there is to go by.
        CoinFileNameInfo info;
        if (parse_coin_file_name(n, &info) != RC_OK || info.serial_number == 0) {
          log_warn(CAT_CMD, "Cannot read SN from %s (content or filename)", path.c_str());
          continue;
        }
        sn = info.serial_number;
        dn = info.denomination;
      }
      const uint64_t key = coin_key(dn, sn);
      // A tagged Suspect file counts as this deposit's own only while no other file holds the
      // coin; a later untagged copy moves it back to held_.
      if (idx == WF_SUSPECT && !own_tag.empty() && coin_file_name_has_tag(n, own_tag) && !held_.contains(key)) {
        own_unpacked_.insert(key);
      } else {
        held_.insert(key);
        own_unpacked_.erase(key);
      }
    }
  }
  log_info(CAT_CMD, "Duplicate index built: %zu existing coins", held_.size() + own_unpacked_.size());
  return RC_OK;
}

HeldCoinIndex::Verdict HeldCoinIndex::take(int8_t denomination, uint32_t serial_number) {
  const uint64_t key = coin_key(denomination, serial_number);
  // The first time a coin of this deposit is seen again it is ALREADY_UNPACKED and joins held_, so
  // a second copy in the same run is a DUPLICATE.
  if (own_unpacked_.erase(key)) {
    held_.insert(key);
    return ALREADY_UNPACKED;
  }
  // A coin held nowhere is NEW_COIN once; any further copy of it is DUPLICATE.
  return held_.insert(key) ? NEW_COIN : DUPLICATE;
}

ResultCode deposit_unpack(const std::string& wallet, const std::string& tag, UnpackOutcome* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = UnpackOutcome{};
  log_info(CAT_CMD, "UNPACK: scanning Import folder for wallet %s", wallet.c_str());
  const std::string import = folder_of(wallet, WF_IMPORT);
  for (int idx : {WF_IMPORT_ZBV1, WF_IMPORT_ZBV2, WF_TRASH, WF_SUSPECT, WF_IMPORTED}) {
    if (make_dirs(folder_of(wallet, idx)) != RC_OK) return RC_FILE;
  }
  HeldCoinIndex index;
  ResultCode rc = index.build(wallet, tag);
  if (rc != RC_OK) return rc;
  CoinBatchWriter writer;

  std::vector<std::string> names;
  rc = list_dir(import, LIST_FILES, &names);
  // With no Import folder there is nothing to unpack, and the result is RC_OK with zero counts.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  for (const std::string& name : names) {
    const std::string path = path_join(import, name);
    ++out->files;
    const std::string ext = lower_extension(name);
    if (ext == ".zip" || ext == ".png") {
      log_warn(CAT_CMD, ext == ".zip" ? "ZIP extraction not implemented" : "PNG extraction not implemented");
      if (file_away(path, folder_of(wallet, WF_CORRUPTED), name)) ++out->corrupted;
      continue;
    }
    if (ext == ".stack") {
      if (file_away(path, folder_of(wallet, WF_IMPORT_ZBV1), name)) ++out->zbv1;
      continue;
    }
    if (ext == ".bin") {
      uint64_t size = 0;
      // Starting at 0xFF keeps an unreadable or short file from matching the zero first byte that
      // marks a ZBv2 file.
      uint8_t first = 0xFF;
      if (file_size(path, &size) && size >= 4) {
        FILE* f = fopen(path.c_str(), "rb");
        if (f) {
          if (fread(&first, 1, 1, f) != 1) first = 0xFF;
          fclose(f);
        }
      }
      if (size >= 4 && first == 0) {
        if (file_away(path, folder_of(wallet, WF_IMPORT_ZBV2), name)) ++out->zbv2;
        continue;
      }
      CoinFileHeader h;
      if (coin_file_read_header(path, &h, nullptr, nullptr) == RC_OK) {
        // Format 10 or any encryption goes to the wallet's Encrypted folder, unread.
        if (h.format == kFormat10 || h.encryption_type != 0) {
          if (file_away(path, path_join(wallet, "Encrypted"), name)) {
            log_info(CAT_CMD, "Encrypted import file moved to Encrypted folder: %s", name.c_str());
            ++out->encrypted;
          }
          continue;
        }
        bool started = false;
        rc = deposit_read_coin_file(path, [&](std::vector<Coin>& slice) {
          started = true;
          return unpack_slice(wallet, tag, slice, index, writer, out);
        });
        // A file rejected before any slice was taken (bad size, bad header or an invalid coin)
        // goes to Corrupted, with nothing of it written.
        if (rc == RC_CORRUPT_FILE && !started) {
          log_warn(CAT_CMD, "UNPACK: cannot read coins of %s", name.c_str());
          if (file_away(path, folder_of(wallet, WF_CORRUPTED), name)) ++out->corrupted;
          continue;
        }
        if (rc == RC_CORRUPT_FILE) {
          // Only a file that changed under us reads short now; its coins written so far stay in
          // Suspect and the file is kept for the next run.
          log_error(CAT_CMD, "UNPACK: %s changed while it was read; left in Import", name.c_str());
          continue;
        }
        // Any other failure, such as RC_FILE from opening the file or a failed write, ends the
        // whole phase with that result.
        if (rc != RC_OK) return rc;
        // The file is filed in Imported only once all its coins are on disk in Suspect.
        writer.after_written([path, name, imported = folder_of(wallet, WF_IMPORTED)]() {
          file_away(path, imported, name);
        });
        continue;
      }
    }
    // Files with no known extension, and .bin files whose header cannot be read, end up here and
    // are counted as corrupted.
    if (file_away(path, folder_of(wallet, WF_TRASH), name)) {
      log_warn(CAT_CMD, "Unrecognized file moved to Trash: %s", name.c_str());
      ++out->corrupted;
    }
  }
  // The final flush writes the last batch and runs the Imported moves still waiting on it.
  rc = writer.flush();
  if (rc != RC_OK) return rc;
  // The filed Import files are synced once per folder; one whose move was lost to a power cut is
  // back in Import and unpacked again, its coins then found already held.
  for (int idx : {WF_IMPORTED, WF_CORRUPTED, WF_TRASH, WF_IMPORT_ZBV1, WF_IMPORT_ZBV2, WF_IMPORT}) {
    // The condition covers the whole run, so all six folders are synced whenever any Import entry
    // was seen.
    if (out->files > 0) sync_folder_of(path_join(folder_of(wallet, idx), "x"));
  }
  log_info(CAT_CMD, "Unpacked %d coins from %d files (%d duplicates, %d corrupted, %d ZBv1, %d ZBv2 parked)",
           out->coins, out->files, out->duplicates, out->corrupted, out->zbv1, out->zbv2);
  return RC_OK;
}
