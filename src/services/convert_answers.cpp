/*
 * Parses the conversion commands' answer bodies and combines answers across servers: credit
 * answers into a credit and a bitmap, serial number answers into per-code kinds and lists, then a
 * vote per code and a consensus credit. Each reader clears its output and trims a trailing
 * terminator pair before reading, and its output keeps that cleared state on any error.
 */
#include "services/convert_answers.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "base/amount.h"
#include "base/byte_order.h"
#include "net/kovra_protocol.h"

namespace {
constexpr uint8_t kTypeRangeFree = 0;
constexpr uint8_t kTypeList = 1;
constexpr uint8_t kTypeNone = 2;
constexpr size_t kNoneBytes = 8;
constexpr size_t kBlockBytes = kSerialsPerBlock * 4;
}  // namespace

size_t convert_body_length(const uint8_t* body, size_t n) {
  // Both of the last two bytes must be terminators for them to be removed; a single trailing one
  // stays in the length.
  if (body && n >= 2 && body[n - 1] == kovra::kTerminator && body[n - 2] == kovra::kTerminator) return n - 2;
  return n;
}

ResultCode read_credit_answer(const uint8_t* body, size_t n, size_t count, CreditAnswer* out) {
  // A null body is accepted when n is 0; it then fails the length check as RC_ERROR.
  if (!out || (!body && n > 0)) return RC_INVALID_PARAM;
  *out = CreditAnswer();
  n = convert_body_length(body, n);
  const size_t bitmap = (count + 7) / 8;
  // The comparison is written as a subtraction after the head check, so a huge count cannot
  // overflow a sum. For example, 10 coins need 2 bitmap bytes, so 20 bytes in all.
  if (n < kCreditAnswerHead || n - kCreditAnswerHead < bitmap) return RC_ERROR;
  out->credit_units = get_be64(body + kCreditAnswerCreditAt);
  out->bitmap.assign(body + kCreditAnswerHead, body + kCreditAnswerHead + bitmap);
  return RC_OK;
}

ResultCode read_serial_answer(const uint8_t* body, size_t n, const uint8_t blocks[kConvertCodes], SerialAnswer* out) {
  if (!out || !blocks || (!body && n > 0)) return RC_INVALID_PARAM;
  *out = SerialAnswer();
  n = convert_body_length(body, n);
  // Bytes 0-6 hold the seven types, and byte 7 is not read.
  if (n < kSerialAnswerDataAt) return RC_ERROR;  // more than 7 bytes, and byte 7 comes before the data
  SerialAnswer read;
  size_t at = kSerialAnswerDataAt;
  for (int c = 0; c < kConvertCodes; ++c) {
    const uint8_t type = body[c];
    if (type == kTypeRangeFree) {
      read.kind[c] = SerialAnswerKind::kRangeFree;
    } else if (type == kTypeList) {
      // Each block is four 4-byte serial numbers; 255 blocks need 4,080 bytes and give 1,020
      // numbers.
      const size_t need = size_t(blocks[c]) * kBlockBytes;
      // at never exceeds n, because it starts at 8 and grows only by amounts just checked, so n -
      // at does not wrap.
      if (n - at < need) return RC_ERROR;
      read.kind[c] = SerialAnswerKind::kList;
      read.serials[c].reserve(size_t(blocks[c]) * kSerialsPerBlock);
      for (size_t k = 0; k < need; k += 4) read.serials[c].push_back(get_be32(body + at + k));
      at += need;
    } else if (type == kTypeNone) {
      if (n - at < kNoneBytes) return RC_ERROR;
      const bool zero = std::all_of(body + at, body + at + kNoneBytes, [](uint8_t b) { return b == 0; });
      read.kind[c] = zero ? SerialAnswerKind::kNoneAvailable : SerialAnswerKind::kOther;
      at += kNoneBytes;
    } else {
      // Codes after this one stay kUnread, and the call still returns RC_OK with the codes read so
      // far.
      break;  // an unknown type: where its data ends cannot be known
    }
  }
  *out = std::move(read);
  return RC_OK;
}

void serial_vote(const SerialAnswer* const answers[kServerCount], int code, uint8_t blocks, uint32_t hint,
                 SerialVote* out) {
  *out = SerialVote();
  if (code < 0 || code >= kConvertCodes) return;
  std::unordered_map<uint32_t, int> votes;
  // Serial 0 never gets a vote. Once kMaxSerialVotes distinct numbers are held, new numbers are
  // dropped while known ones still gain votes.
  auto vote = [&](uint32_t serial) {
    if (serial == 0) return;
    auto it = votes.find(serial);
    if (it != votes.end()) {
      ++it->second;
    } else if (votes.size() < kMaxSerialVotes) {
      votes.emplace(serial, 1);
    }
  };
  const uint64_t range = uint64_t(blocks) * kSerialsPerBlock;
  int none = 0, range_free = 0;
  for (int i = 0; i < kServerCount; ++i) {
    const SerialAnswer* a = answers[i];
    // Answers whose reading ended before this code do not count toward counted.
    if (!a || a->kind[code] == SerialAnswerKind::kUnread) continue;
    ++out->counted;
    switch (a->kind[code]) {
      case SerialAnswerKind::kRangeFree:
        ++range_free;
        if (hint != 0)
          for (uint64_t s = hint; s < uint64_t(hint) + range && s <= UINT32_MAX; ++s) vote(uint32_t(s));
        break;
      case SerialAnswerKind::kList:
        for (uint32_t s : a->serials[code]) vote(s);
        break;
      case SerialAnswerKind::kNoneAvailable:
        ++none;
        break;
      default:
        break;
    }
  }
  // Exhaustion is decided before any list is built.
  if (out->counted >= kQuorum && none >= kQuorum) {
    out->exhausted = true;
    return;
  }
  if (out->counted >= kQuorum && range_free == out->counted) {
    // With a unanimous range-free answer but no hint, the list stays empty.
    if (hint == 0) return;
    // Capped at kMaxSerialList; 255 blocks yield exactly 1,020 numbers.
    for (uint64_t s = hint; s < uint64_t(hint) + range && s <= UINT32_MAX && out->list.size() < kMaxSerialList; ++s)
      out->list.push_back(uint32_t(s));
    return;
  }
  std::vector<std::pair<int, uint32_t>> agreed;
  for (const auto& [serial, n] : votes)
    if (n >= kQuorum) agreed.push_back({n, serial});
  // Sorted by votes descending, then by serial number ascending, so equal votes give a repeatable
  // order.
  std::sort(agreed.begin(), agreed.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  for (size_t k = 0; k < agreed.size() && k < kMaxSerialList; ++k) out->list.push_back(agreed[k].second);
}

uint64_t consensus_credit_zorbit(const uint64_t* credits, size_t count) {
  std::vector<uint64_t> nonzero;
  for (size_t i = 0; credits && i < count; ++i)
    if (credits[i] != 0) nonzero.push_back(credits[i]);
  if (nonzero.size() < size_t(kQuorum)) return 0;
  // nth_element with greater puts the 13th largest credit at index kQuorum - 1, the largest amount
  // that at least 13 servers report or exceed.
  std::nth_element(nonzero.begin(), nonzero.begin() + (kQuorum - 1), nonzero.end(), std::greater<uint64_t>());
  return nonzero[kQuorum - 1] / kUnitsPerZorbit;
}
