/*
 * Reads and checks the simulated servers' request framing, and writes their response headers. A
 * stream reader first gets the header size from sim_request_header_length, using the first 32
 * bytes. Once the header is in, it gets the whole request length from sim_request_total_length.
 * sim_parse_request then copies the fields into a SimRequest and hands version 2 and mail-content
 * headers to their own parsers; all three check coin id, encryption type, length and the '>>'
 * terminator in that order. sim_fill_response_header builds the answer's 32-byte header from the
 * parsed request.
 */
#include "sim_wire.h"

#include <cstring>

#include "sim_cipher.h"

size_t sim_request_header_length(const uint8_t* first32) {
  // A byte 0 of 2 marks header version 2, which is 64 bytes whatever its encryption type.
  // Otherwise byte 16 decides: type 8 gives 64 and type 1 gives 32.
  if (first32[kReqCloudId] == 2) return kLongHeader;
  return first32[kReqEncType] == kEncDualKey || first32[kReqEncType] == 9 ? kLongHeader : kShortHeader;
}

bool sim_is_mail_content(const uint8_t* header) {
  // Both bounds are inclusive: commands 76 and 84 count, 75 and 85 do not.
  return header[kReqGroup] == 6 && header[kReqCommand] >= 76 && header[kReqCommand] <= 84;
}

size_t sim_request_total_length(const uint8_t* header, size_t header_length) {
  // Version 2 and mail content carry a 4-byte body length at bytes 10-13; every other header has a
  // 2-byte length at bytes 22-23. For example, a 32-byte header with 00 14 there gives 32 + 20 =
  // 52 bytes.
  if (header[kReqCloudId] == 2 || (header[kReqCloudId] == 0 && sim_is_mail_content(header)))
    return header_length + be32(header + 10);
  return header_length + be16(header + kReqBodyLength);
}

namespace {
// Version 2 is served for the directory group only, with the coin pair (type 8): the server
// records' commands travel that way. Mail content framing is not served yet.
uint8_t parse_version2(const uint8_t* p, size_t n, SimRequest* out) {
  // Fields are stored before any check so a refusal can still echo them. This body_length replaces
  // the 16-bit value sim_parse_request read at bytes 22-23.
  out->header_version = kHeaderVersion2;
  out->body_length = be32(p + kReq2BodyLength);
  if (out->group != 16 || p[kReq2SubVersion] != 2) return kStUnsupportedHeader;
  if (n < kLongHeader) return kStInvalidLength;
  out->header_length = kLongHeader;
  std::memcpy(out->header, p, kLongHeader);
  out->key_b_denomination = static_cast<int8_t>(p[kReq2KeyBDenom]);
  out->key_b_serial = be32(p + kReq2KeyBSerial);
  out->nonce12_offset = kReq2Nonce12;
  if (out->coin_id != kCoinId) return kStInvalidCoinId;
  if (out->enc_type != kEncDualKey) return kStInvalidEncType;
  // The body must fill exactly the rest of the buffer and hold at least the 16 challenge bytes
  // plus the 2-byte terminator. The subtraction cannot wrap because n was checked against 64 just
  // above.
  if (n - kLongHeader != out->body_length || out->body_length < kChallengeBytes + 2) return kStInvalidLength;
  if (p[n - 2] != '>' || p[n - 1] != '>') return kStMissingTerminator;
  // The stored body drops the terminator: with n = 82 it holds bytes 64-79, the 16 challenge bytes
  // only.
  out->body.assign(p + kLongHeader, p + n - 2);
  return kStNoError;
}

// Mail content in the 32-byte header: cloud id 0, bytes 8-9 00 01, a 32-bit body length in bytes
// 10-13 and 0xFFFF where the 16-bit length would be. Only the coin-key type carries it here.
uint8_t parse_mail_content(const uint8_t* p, size_t n, SimRequest* out) {
  out->mail_content = true;
  out->header_length = kShortHeader;
  std::memcpy(out->header, p, kShortHeader);
  out->body_length = be32(p + kReqMailBodyLength);
  // The mail framing is accepted only when bytes 8-9 are 00 01 and the 16-bit length field is
  // 0xFFFF. n - kShortHeader below cannot wrap, since the caller already refused anything under 32
  // bytes.
  if (p[8] != 0 || p[9] != 1 || be16(p + kReqBodyLength) != 0xFFFF) return kStUnsupportedHeader;
  if (out->coin_id != kCoinId) return kStInvalidCoinId;
  if (out->enc_type != kEncCoinKey) return kStInvalidEncType;
  if (n - kShortHeader != out->body_length || out->body_length < kChallengeBytes + 2) return kStInvalidLength;
  if (p[n - 2] != '>' || p[n - 1] != '>') return kStMissingTerminator;
  out->body.assign(p + kShortHeader, p + n - 2);
  return kStNoError;
}
}  // namespace

uint8_t sim_parse_request(const uint8_t* p, size_t n, SimRequest* out) {
  // Fewer bytes than a short header cannot be read at all, so this refusal sets no field.
  if (n < kShortHeader) return kStInvalidLength;
  out->cloud_id = p[kReqCloudId];
  out->split_id = p[kReqSplitId];
  out->server_id = p[kReqServerId];
  out->shard_id = p[kReqShardId];
  out->group = p[kReqGroup];
  out->command = p[kReqCommand];
  out->coin_id = be16(p + kReqCoinId);
  out->enc_type = p[kReqEncType];
  out->key_a_denomination = static_cast<int8_t>(p[kReqKeyADenom]);
  out->key_a_serial = be32(p + kReqKeyASerial);
  out->body_length = be16(p + kReqBodyLength);
  // Version 2 and mail content are decided before the cloud id check, since both reuse byte 0 (as
  // 2 and 0), which version 1 requires to be 1.
  if (out->cloud_id == kHeaderVersion2) return parse_version2(p, n, out);
  if (out->cloud_id == 0 && sim_is_mail_content(p)) return parse_mail_content(p, n, out);
  if (out->cloud_id != 1) return kStInvalidCloud;
  // The length is recomputed from the header itself, so a dual-key request cut off at 40 bytes is
  // refused with 16 here rather than read past its end.
  size_t header_length = sim_request_header_length(p);
  if (n < header_length) return kStInvalidLength;
  out->header_length = header_length;
  std::memcpy(out->header, p, header_length);
  // Key B exists only in the 64-byte layout; in a 32-byte header those offsets hold the nonce, so
  // the fields stay 0.
  if (header_length == kLongHeader) {
    out->key_b_denomination = static_cast<int8_t>(p[kReqKeyBDenom]);
    out->key_b_serial = be32(p + kReqKeyBSerial);
  }
  if (out->coin_id != kCoinId) return kStInvalidCoinId;
  if (out->enc_type != kEncNone && out->enc_type != kEncCoinKey && out->enc_type != kEncLockerKey &&
      out->enc_type != kEncDualKey)
    return kStInvalidEncType;
  if (n - header_length != out->body_length || out->body_length < kChallengeBytes + 2) return kStInvalidLength;
  if (p[n - 2] != '>' || p[n - 1] != '>') return kStMissingTerminator;
  out->body.assign(p + header_length, p + n - 2);
  return kStNoError;
}

// Bytes 12-15 must equal the big-endian CRC-32 of bytes 0-11.
bool sim_challenge_crc_ok(const uint8_t* c) { return sim_crc32(c, 12) == be32(c + 12); }

void sim_fill_response_header(uint8_t* h, const SimRequest& req, uint8_t server_id, uint8_t status,
                              uint32_t body_length, const uint8_t* echo16) {
  // Zeroing first leaves every byte not written below at 0, including the 16 echo bytes when
  // echo16 is null.
  std::memset(h, 0, kShortHeader);
  h[kRespServerId] = server_id;
  h[kRespSplitEcho] = req.split_id;
  h[kRespStatus] = status;
  h[kRespShardEcho] = req.shard_id;
  // The framing follows the request. A mail-content request gets byte 8 set to 1 and a 4-byte
  // length in bytes 9-12; any other request gets a 3-byte length in bytes 9-11.
  if (req.mail_content) {
    h[kRespMailFraming] = 1;
    put_be32(h + kRespBodyLength, body_length);
  } else {
    put_be24(h + kRespBodyLength, body_length);
  }
  if (echo16) std::memcpy(h + kRespEcho, echo16, 16);
}
