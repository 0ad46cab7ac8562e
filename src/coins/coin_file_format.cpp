/*
 * Builds and reads the byte images of coin files in two formats. Format 9 images are a fixed-size
 * header followed by one or more plain records, each holding a denomination, a serial number and
 * an AN block. Byte 16 of a format 9 header holds either the packed POWN status or a multi-coin
 * mark. Format 10 images hold one coin at a fixed size, with the AN block encrypted by AES-256 in
 * counter mode under a caller's key, a run of per-server slots and a trailing CRC32C.
 * coin_header_parse validates a format 10 image in full through type10_check_image before it
 * copies any field, and type10_build_image fills the slots and the CRC in the layout that check
 * reads.
 */
#include "coins/coin_file_format.h"

#include <cstring>

#include <openssl/crypto.h>

#include "base/byte_order.h"
#include "base/crypto.h"

namespace {

// A record starts with two zero bytes, then the denomination at byte 2, the serial number
// big-endian in bytes 3 to 6, and the AN block from byte 7. coin_image_v9_record reads the same
// offsets.
void put_record(const Coin& coin, uint8_t* rec) {
  rec[0] = 0;
  rec[1] = 0;
  rec[2] = static_cast<uint8_t>(coin.denomination);
  put_be32(rec + 3, coin.serial_number);
  std::memcpy(rec + 7, coin.an, kAnBlockSize);
}

// The whole header is zeroed first, so every byte not set here (4, 5 and 8 onward) is written as
// zero. The token count goes big-endian into bytes 6 and 7.
void put_v9_header(uint8_t* h, uint16_t count) {
  std::memset(h, 0, kCoinFileHeaderSize);
  h[0] = kFormat9;
  h[1] = 1;
  put_be16(h + 2, kCoinIdZorbit);
  put_be16(h + 6, count);
}

// First counter block: the 12 nonce bytes, then 00 00 00 01.
void type10_counter(const uint8_t nonce[12], uint8_t counter[16]) {
  std::memcpy(counter, nonce, 12);
  counter[12] = 0;
  counter[13] = 0;
  counter[14] = 0;
  counter[15] = 1;
}

}  // namespace

ResultCode coin_image_v9_single(const Coin& coin, Secret* image) {
  if (!image || !coin_valid_for_writing(coin)) return RC_INVALID_PARAM;
  // A single-coin image carries the packed POWN status at byte 16, which is where
  // coin_header_parse reads it back when the token count is one.
  Secret img(kSingleCoinFileSize);
  put_v9_header(img.data(), 1);
  pown_pack(coin.pown_status, img.data() + 16);
  put_record(coin, img.data() + kCoinFileHeaderSize);
  *image = std::move(img);
  return RC_OK;
}

ResultCode coin_image_v9_multi(const Coin* coins, size_t count, Secret* image) {
  // Every coin is checked before anything is built, so one invalid coin leaves *image untouched.
  if (!image || !coins || count == 0 || count > kMaxCoinsPerFile) return RC_INVALID_PARAM;
  for (size_t i = 0; i < count; ++i) {
    if (!coin_valid_for_writing(coins[i])) return RC_INVALID_PARAM;
  }
  Secret img(coin_file_v9_size(count));
  put_v9_header(img.data(), static_cast<uint16_t>(count));
  // A multi-coin image puts a fixed mark where a single-coin image keeps the POWN status. The
  // parser reads the status only when the count is one.
  std::memcpy(img.data() + 16, kMultiCoinMark, 16);
  for (size_t i = 0; i < count; ++i) put_record(coins[i], img.data() + kCoinFileHeaderSize + i * kCoinRecordSize);
  *image = std::move(img);
  return RC_OK;
}

ResultCode coin_header_parse(const uint8_t* data, size_t n, CoinFileHeader* header) {
  // A null pointer is allowed only with zero length. Zero length is then reported as a corrupt
  // file, which also keeps data[0] from being read on empty input.
  if (!header || (!data && n > 0)) return RC_INVALID_PARAM;
  if (n == 0) return RC_CORRUPT_FILE;
  CoinFileHeader h;
  // Format 10 is recognised by its first byte and validated in full before any field is copied.
  // Its token count is always one, and its 24-bit value is the aux field in bytes 6 to 8.
  if (data[0] == kFormat10) {
    ResultCode rc = type10_check_image(data, n);
    if (rc != RC_OK) return rc;
    h.format = kFormat10;
    h.byte1 = data[1];
    h.encryption_type = kKdfArgon2id;
    h.token_count = 1;
    std::memcpy(h.reserved8_15, data + 8, 8);
    std::memcpy(h.pown_packed, data + 16, 13);
    h.value24 = get_be24(data + 6);
    h.single_coin = true;
    *header = h;
    return RC_OK;
  }
  // Format 9 needs at least a full header. The coin id is checked only after all fields are read,
  // and a wrong id still returns without writing *header.
  if (n < kCoinFileHeaderSize || data[0] != kFormat9) return RC_CORRUPT_FILE;
  h.format = data[0];
  h.byte1 = data[1];
  h.coin_id = get_be16(data + 2);
  h.byte4 = data[4];
  h.encryption_type = data[5];
  h.token_count = get_be16(data + 6);
  std::memcpy(h.reserved8_15, data + 8, 8);
  h.single_coin = h.token_count == 1;
  // The POWN status and the 24-bit value at byte 29 are read only for a single-coin file, where
  // byte 16 holds the status rather than the multi-coin mark.
  if (h.single_coin) {
    std::memcpy(h.pown_packed, data + 16, 13);
    h.value24 = get_be24(data + 29);
  }
  if (h.coin_id != kCoinIdZorbit) return RC_CORRUPT_FILE;
  *header = h;
  return RC_OK;
}

ResultCode coin_image_v9_record(const uint8_t* data, size_t n, size_t index, Coin* coin) {
  if (!data || !coin) return RC_INVALID_PARAM;
  // index is bounded before coin_file_v9_size(index + 1) is computed, and n must reach the end of
  // record index. The two leading record bytes are not read.
  if (index >= kMaxCoinsPerFile || n < coin_file_v9_size(index + 1)) return RC_CORRUPT_FILE;
  const uint8_t* rec = data + kCoinFileHeaderSize + index * kCoinRecordSize;
  Coin c;
  c.denomination = static_cast<int8_t>(rec[2]);
  c.serial_number = get_be32(rec + 3);
  std::memcpy(c.an, rec + 7, kAnBlockSize);
  *coin = c;
  return RC_OK;
}

ResultCode type10_check_image(const uint8_t* data, size_t n) {
  // Checks run from the most basic up. First come size and format, then the CRC over every byte
  // before its offset, then the key-derivation id, then the denomination and the pack marker in
  // the low nibble of byte 28.
  if (!data || n != kType10FileSize || data[0] != kFormat10) return RC_CORRUPT_FILE;
  if (crc32c(data, kType10CrcOffset) != get_be32(data + kType10CrcOffset)) return RC_CRC;
  if (data[9] != kKdfArgon2id) return RC_UNSUPPORTED_FORMAT;
  if (!denomination_valid(static_cast<int8_t>(data[1])) || (data[28] & 0x0F) != kPownPackMarker) {
    return RC_CORRUPT_FILE;
  }
  // Each of the kServerCount slots is six bytes long, starting at byte 29: a big-endian 16-bit
  // high part and a 32-bit low part, joined into 48 bits. Each slot is compared with every earlier
  // one, and any two equal slots make the image corrupt.
  uint64_t slots[kServerCount];
  for (int i = 0; i < kServerCount; ++i) {
    const uint8_t* p = data + 29 + 6 * i;
    slots[i] = (uint64_t{get_be16(p)} << 32) | get_be32(p + 2);
    for (int j = 0; j < i; ++j) {
      if (slots[j] == slots[i]) return RC_CORRUPT_FILE;
    }
  }
  return RC_OK;
}

ResultCode type10_build_image(const Coin& coin, const uint8_t* key, const uint8_t salt[16], const uint8_t nonce[12],
                              const Type10Reserved& reserved, uint8_t out[kType10FileSize]) {
  // aux24 must fit the 24 bits written at bytes 6 to 8.
  if (!key || !salt || !nonce || !out || !coin_valid_for_writing(coin) || coin.aux24 > kAux24Max) {
    return RC_INVALID_PARAM;
  }
  // Zeroing first leaves every byte not written below, including gaps between fields, as zero
  // before the CRC is taken.
  std::memset(out, 0, kType10FileSize);
  out[0] = kFormat10;
  out[1] = static_cast<uint8_t>(coin.denomination);
  put_be32(out + 2, coin.serial_number);
  put_be24(out + 6, coin.aux24);
  out[9] = kKdfArgon2id;
  std::memcpy(out + 10, reserved.bytes10_15, 6);
  pown_pack(coin.pown_status, out + 16);
  // Slot i is written as the value i, so all slots differ, as type10_check_image requires.
  for (int i = 0; i < kServerCount; ++i) {
    uint8_t* p = out + 29 + 6 * i;
    put_be16(p, 0);
    put_be32(p + 2, static_cast<uint32_t>(i));
  }
  std::memcpy(out + kType10SaltOffset, salt, 16);
  std::memcpy(out + kType10NonceOffset, nonce, kType10NonceSize);
  out[207] = reserved.byte207;
  // The AN block is copied in plain and then encrypted in place. On an encryption failure the
  // whole output is wiped, so no plain AN block is left in it.
  std::memcpy(out + kType10AnOffset, coin.an, kAnBlockSize);
  uint8_t counter[16];
  type10_counter(nonce, counter);
  ResultCode rc = aes256_ctr_block16(key, counter, out + kType10AnOffset, kAnBlockSize);
  OPENSSL_cleanse(counter, sizeof counter);
  if (rc != RC_OK) {
    OPENSSL_cleanse(out, kType10FileSize);
    return RC_ENCRYPTION;
  }
  // The CRC is written last, over the finished bytes including the encrypted AN block.
  put_be32(out + kType10CrcOffset, crc32c(out, kType10CrcOffset));
  return RC_OK;
}

ResultCode type10_decode_image(const uint8_t image[kType10FileSize], const uint8_t* key, Coin* coin) {
  if (!image || !key || !coin) return RC_INVALID_PARAM;
  Coin c;
  c.denomination = static_cast<int8_t>(image[1]);
  c.serial_number = get_be32(image + 2);
  c.aux24 = get_be24(image + 6);
  pown_unpack(image + 16, c.pown_status);
  std::memcpy(c.an, image + kType10AnOffset, kAnBlockSize);
  uint8_t counter[16];
  type10_counter(image + kType10NonceOffset, counter);
  // Counter mode is its own inverse: the same key and the counter built from the stored nonce turn
  // the stored block back into the AN. The image itself is not checked here, and *coin is written
  // only on success.
  ResultCode rc = aes256_ctr_block16(key, counter, &c.an[0][0], kAnBlockSize);
  OPENSSL_cleanse(counter, sizeof counter);
  if (rc != RC_OK) return RC_ENCRYPTION;
  *coin = c;
  return RC_OK;
}

Type10Reserved type10_reserved_of(const uint8_t image[kType10FileSize]) {
  Type10Reserved r;
  // Returns the bytes that type10_build_image takes from Type10Reserved, so an image rebuilt from
  // them keeps its bytes 10 to 15 and 207.
  std::memcpy(r.bytes10_15, image + 10, 6);
  r.byte207 = image[207];
  return r;
}
