/*
 * Helpers shared by the coin command handlers. They read a coin id from a record, compare numbers
 * in constant time, check that a request's encryption type and payload length fit whole records,
 * and fold per-coin results into a status and bit field. mail_sender checks a mail body's sender
 * block against the coin table.
 */
#include "coin_records.h"

#include <openssl/crypto.h>

#include "net/kovra_protocol.h"
#include "sim_cipher.h"

// The denomination byte is read as signed; bytes 1 to 4 give the serial, big-endian.
SimCoinId coin_at(const uint8_t* record) { return {static_cast<int8_t>(record[0]), be32(record + 1)}; }

bool same_number(const Secret& own, const uint8_t* presented) {
  return CRYPTO_memcmp(own.data(), presented, kNumberBytes) == 0;
}

bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

bool keyed(const CommandContext& ctx) {
  return ctx.request->enc_type == kEncCoinKey || ctx.request->enc_type == kEncDualKey;
}

bool whole_records(const CommandContext& ctx, size_t record, size_t trailer, size_t* count) {
  // Example with record 21 and trailer 2: length 22 fails here, 23 gives count 1, and 24 fails the
  // remainder test.
  if (ctx.payload_length < trailer + record) return false;
  size_t coins = ctx.payload_length - trailer;
  if (coins % record != 0) return false;
  *count = coins / record;
  return true;
}

void answer_verdict(const std::vector<bool>& pass, CommandReply* reply) {
  size_t passed = 0;
  for (bool p : pass) passed += p ? 1 : 0;
  if (passed == pass.size()) {
    reply->status = kovra::status::kAllPass;
  } else if (passed == 0) {
    reply->status = kovra::status::kAllFail;
  } else {
    reply->status = kovra::status::kMixed;
    // Example: 10 results need 2 bytes, and coin 9 goes into bit 1 of byte 1.
    reply->body.assign((pass.size() + 7) / 8, 0);
    for (size_t k = 0; k < pass.size(); ++k)
      if (pass[k]) reply->body[k / 8] |= uint8_t(1u << (k % 8));
  }
}

bool accept_records(const CommandContext& ctx, bool want_keyed, size_t record, size_t trailer, size_t* count,
                    CommandReply* reply) {
  if (keyed(ctx) != want_keyed) {
    reply->status = kStInvalidEncType;
    return false;
  }
  if (!whole_records(ctx, record, trailer, count)) {
    reply->status = kStInvalidParameter;
    return false;
  }
  return true;
}

uint8_t mail_sender(const CommandContext& ctx, SimCoinId* coin) {
  constexpr uint8_t kStInvalidAn = 200;
  const uint8_t* p = ctx.payload;
  // Bytes 0 to 8 must be zero and byte 9 must be 6; the coin sits at bytes 10 to 14 and its number
  // at 16 to 31.
  if (!all_zero(p, 9) || p[9] != 6) return kStInvalidParameter;
  *coin = coin_at(p + 10);
  Secret number;
  // An unknown coin and a wrong number give the same status 200.
  if (!ctx.table->lookup(ctx.server, *coin, &number) || !same_number(number, p + 16)) return kStInvalidAn;
  return 0;
}
