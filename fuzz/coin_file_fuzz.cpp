// Feeds arbitrary bytes to the coin file readers as a file a user drops into a wallet or an import
// folder: the header parser, every record of a format 9 image (single and multi-coin), the format
// 10 check and decryption, and the file readers themselves (one coin, header, every coin, salt),
// with a password session installed so format 10 files decrypt as in an encrypted wallet. A reader
// that accepts a file must hand on only what the file holds. The seed corpus holds single-coin,
// multi-coin and format 10 files as the writers make them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/coin_session.h"
#include "fuzz_scratch.h"

namespace {

// A confirmed session whose key is the fixture key for every salt.
class FixedKeySession : public CoinSession {
 public:
  bool wallet_is_encrypted() override { return false; }
  bool is_confirmed() override { return true; }
  bool key_held() override { return true; }
  ResultCode authority_take(SessionAuthority*) override { return RC_LOCKED; }
  bool authority_valid(const SessionAuthority&) override { return false; }
  ResultCode commit_fence_enter(const SessionAuthority&) override { return RC_CANCELLED; }
  void commit_fence_leave() override {}
  ResultCode key_for_salt(const uint8_t*, Secret* key) override {
    key->assign(fuzzfix::kCoinFileKey, kSessionKeySize);
    return RC_OK;
  }
};

void read_images(const uint8_t* data, size_t size) {
  CoinFileHeader header;
  if (coin_header_parse(data, size, &header) != RC_OK) return;
  if (header.format == kFormat9) {
    const size_t records = header.single_coin ? 1 : header.token_count;
    for (size_t i = 0; i < records && i < 64; ++i) {
      Coin coin;
      const ResultCode rc = coin_image_v9_record(data, size, i, &coin);
      if (rc == RC_OK && kCoinFileHeaderSize + kCoinRecordSize * (i + 1) > size) __builtin_trap();
    }
  } else if (header.format == kFormat10) {
    if (size != kType10FileSize || type10_check_image(data, size) != RC_OK) __builtin_trap();
    Coin coin;
    (void)type10_decode_image(data, fuzzfix::kCoinFileKey, &coin);
    (void)type10_reserved_of(data);
  }
}

void read_file(const std::string& path, size_t size) {
  Coin coin;
  (void)coin_file_read(path, &coin);
  CoinFileHeader header;
  uint32_t serial = 0;
  int8_t denomination = 0;
  (void)coin_file_read_header(path, &header, &serial, &denomination);
  std::vector<Coin> coins;
  if (coin_file_read_multi(path, &coins) == RC_OK && coin_file_v9_size(coins.size()) > size && !coins.empty())
    __builtin_trap();
  uint8_t salt[16];
  (void)coin_file_read_salt(path, salt);
  (void)coin_file_matches(path, coin, kFormat9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzzfix::scratch_root() + "/fuzz.bin";
  static FixedKeySession session;
  static const bool installed = [] {
    coin_session_install(&session);
    return true;
  }();
  (void)installed;
  read_images(data, size);
  fuzzfix::plant_file(path, data, size);
  read_file(path, size);
  return 0;
}
