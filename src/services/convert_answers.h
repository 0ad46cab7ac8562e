// How the client reads the servers' answers to the conversion commands: the credit answers of
// 176 ConvertAuthenticate and 177 ConvertPickup (the transaction's credit and a bitmap of the coins
// credited or the targets minted), the serial number answers of 178 ConvertGetSNs, the vote over
// 25 such answers that picks the serial numbers 13 servers agree are free, and the consensus credit.
// Every reader checks the length an answer needs before it reads a byte of it: a short answer is
// that server's error, never a read past the buffer. Bodies are taken with the terminator the
// servers send; one trailing ">>" is removed first. Pure functions: safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"

inline constexpr int kConvertCodes = 7;              // the new notes' denomination codes 0..6
inline constexpr size_t kCreditAnswerHead = 18;      // bytes of a credit answer before its bitmap
inline constexpr size_t kCreditAnswerCreditAt = 10;  // the credit in units, 8 bytes big-endian
inline constexpr size_t kSerialAnswerDataAt = 8;     // where a 178 answer's serial numbers begin
inline constexpr size_t kSerialsPerBlock = 4;
inline constexpr uint8_t kSerialBlocksWanted = 255;  // blocks asked for a wanted code
inline constexpr size_t kMaxSerialList = 1020;       // serial numbers a code's list keeps
inline constexpr size_t kMaxSerialVotes = 25500;     // distinct serial numbers a vote counts

// The length of `body` without one trailing ">>".
size_t convert_body_length(const uint8_t* body, size_t n);

// A 176 or 177 answer: the transaction's credit on that server, in units, and bit k set (least
// significant bit first within each byte) when coin or target k was credited or minted.
struct CreditAnswer {
  uint64_t credit_units = 0;
  std::vector<uint8_t> bitmap;  // ceil(count / 8) bytes
  bool bit(size_t k) const { return k / 8 < bitmap.size() && ((bitmap[k / 8] >> (k % 8)) & 1) != 0; }
};
// Reads an answer about `count` coins or targets (0 for the credit query): it needs 18 +
// ceil(count / 8) bytes after the terminator; bytes past those are ignored. RC_OK; RC_ERROR for a
// shorter body (`out` left empty); RC_INVALID_PARAM without an output or a body.
ResultCode read_credit_answer(const uint8_t* body, size_t n, size_t count, CreditAnswer* out);

// What one 178 answer says about a code.
enum class SerialAnswerKind : uint8_t {
  kUnread,         // the reading ended before this code (an unknown type earlier in the answer)
  kRangeFree,      // type 0: the hinted range is free
  kList,           // type 1: serial numbers
  kNoneAvailable,  // type 2 with eight zero bytes
  kOther,          // type 2 with other bytes: no vote
};
struct SerialAnswer {
  SerialAnswerKind kind[kConvertCodes] = {};
  std::vector<uint32_t> serials[kConvertCodes];  // kList
};
// Reads a 178 answer to a request that asked `blocks[c]` blocks of code c: more than 7 bytes after
// the terminator, bytes 0-6 the type per code, data from byte 8 in code order (type 1: blocks x 16
// bytes, type 2: 8 bytes, type 0: none); another type ends the reading. RC_OK; RC_ERROR for 7 bytes
// or fewer, or data that would pass the end (`out` left empty); RC_INVALID_PARAM without output.
ResultCode read_serial_answer(const uint8_t* body, size_t n, const uint8_t blocks[kConvertCodes], SerialAnswer* out);

// The verdict of 25 answers on one code.
struct SerialVote {
  int counted = 0;           // answers that reached this code
  bool exhausted = false;    // 13 or more counted and 13 or more said none are available
  std::vector<uint32_t> list;  // the serial numbers to use, best first (never 0)
};
// Votes on code `code` asked with `blocks` blocks from start `hint`; `answers[i]` is null for a
// server without a successful answer. Type 1 gives each listed number a vote, type 0 every number
// of the hinted range (none when the hint is 0). Every counted answer of type 0, at least 13 of
// them: the hinted range. Otherwise the numbers with 13 or more votes, most votes first, then
// the lower number, at most 1020 (votes are kept for at most 25,500 distinct numbers).
void serial_vote(const SerialAnswer* const answers[kServerCount], int code, uint8_t blocks, uint32_t hint,
                 SerialVote* out);

// The credit 13 servers agree on, in whole Zorbit: the 13th largest of the non-zero credits (in
// units) of the servers that answered with a body, rounded down; 0 with fewer than 13 of them.
uint64_t consensus_credit_zorbit(const uint64_t* credits, size_t count);
