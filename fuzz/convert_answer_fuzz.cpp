// Feeds arbitrary bytes to the client's readers of the conversion answers as one server's body.
// An even first byte reads a 176/177 credit answer for the count in the next two bytes (modulo
// 1412); an odd one reads a 178 answer to a request that asked the block counts in the next seven
// bytes (the last of them also names the code voted on, bit 1 of the first byte whether a hinted
// range was asked). A first byte of 0xFE reads the rest as a credit journal's clear bytes, 0xFF as
// a switch journal: counts are honoured only when the bytes hold them, and a 175 request built from
// an accepted switch journal is either refused or within 65,535 bytes. 0xFD reads a 175 answer for
// the source and note counts in the next four bytes. What a reader accepts must fit what was
// asked, it never reads past the body, and the vote of 13 servers giving an accepted answer keeps
// its caps. The seed corpus holds the simulator's honest answers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/log.h"
#include "services/convert_answers.h"
#include "services/credit_journal.h"
#include "services/switch_journal.h"
#include "services/switch_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log_set_min_level(LOG_ERROR + 1);
    return true;
  }();
  (void)quiet;
  if (size < 8) return 0;
  if (data[0] == 0xFE) {
    TransactionIds ids;
    std::vector<CreditTarget> targets;
    const ResultCode rc = credit_journal_parse(data + 1, size - 1, &ids, &targets);
    if (rc != RC_OK && !targets.empty()) __builtin_trap();
    if (rc == RC_OK && (targets.size() > kConvertBatchMax || 408 + targets.size() * 405 > size - 1)) __builtin_trap();
    return 0;
  }
  if (data[0] == 0xFF) {
    SwitchJournal j;
    const ResultCode rc = switch_journal_parse(data + 1, size - 1, &j);
    if (rc != RC_OK && !j.notes.empty()) __builtin_trap();
    const size_t used = kSwitchHeaderBytes + j.notes.size() * kSwitchNoteBytes +
                        (j.has_tail ? 9 + j.sources.size() * kSwitchSourceBytes : 0);
    if (rc == RC_OK && (used > size - 1 || j.notes.empty() || j.notes.size() > kSwitchMaxNotes)) __builtin_trap();
    if (j.sources.size() > kSwitchMaxSources || j.has_tail != !j.sources.empty()) __builtin_trap();
    if (rc == RC_OK && j.has_tail) {
      std::vector<uint8_t> body;
      const ResultCode brc = switch_request_body(1, j.shard, j.sources, j.sessions[data[1] % kServerCount], j.notes,
                                                 data[1] % kServerCount, &body);
      const size_t want = switch_request_size(j.sources.size(), j.notes.size());
      if (brc == RC_OK && (body.size() != want || want > kSwitchBodyMax)) __builtin_trap();
      if (brc != RC_OK && (!body.empty() || (want <= kSwitchBodyMax && j.notes.size() <= 0xFFFF))) __builtin_trap();
    }
    return 0;
  }
  if (data[0] == 0xFD) {
    const size_t sources = (size_t(data[1]) << 8 | data[2]) % 1412;
    const size_t notes = size_t(data[3]) << 8 | data[4];
    int minted = -1;
    const ResultCode rc = switch_answer_read(data + 5, size - 5, sources, notes, &minted);
    if (minted < 0 || size_t(minted) > notes) __builtin_trap();
    if (rc == RC_OK && size - 5 < 2 + (sources + 7) / 8) __builtin_trap();
    if (rc != RC_OK && minted != 0) __builtin_trap();
    return 0;
  }
  if (data[0] % 2 == 0) {
    const size_t count = (size_t(data[1]) << 8 | data[2]) % 1412;
    CreditAnswer a;
    const ResultCode rc = read_credit_answer(data + 3, size - 3, count, &a);
    if (rc == RC_OK && (a.bitmap.size() != (count + 7) / 8 || size - 3 < kCreditAnswerHead + a.bitmap.size()))
      __builtin_trap();
    if (rc != RC_OK && !a.bitmap.empty()) __builtin_trap();
    return 0;
  }
  const uint8_t* blocks = data + 1;
  SerialAnswer a;
  const ResultCode rc = read_serial_answer(data + 8, size - 8, blocks, &a);
  size_t listed = 0;
  for (int c = 0; c < kConvertCodes; ++c) {
    if (a.kind[c] == SerialAnswerKind::kList && a.serials[c].size() != size_t(blocks[c]) * kSerialsPerBlock)
      __builtin_trap();
    listed += a.serials[c].size() * 4;
  }
  if (rc != RC_OK && listed != 0) __builtin_trap();
  if (listed > size) __builtin_trap();  // every number listed was read from the body
  if (rc != RC_OK) return 0;
  // The vote of 13 servers giving this answer, on the code the eighth byte names.
  const SerialAnswer* answers[kServerCount] = {};
  for (int i = 0; i < kQuorum; ++i) answers[i] = &a;
  const int code = data[7] % kConvertCodes;
  SerialVote v;
  serial_vote(answers, code, blocks[code], data[0] & 2 ? 30001 : 0, &v);
  if (v.list.size() > kMaxSerialList || v.counted > kQuorum) __builtin_trap();
  for (uint32_t s : v.list)
    if (s == 0) __builtin_trap();
  return 0;
}
