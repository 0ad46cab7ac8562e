// The simulated servers' reading of the wire: request headers (version 1, 32 bytes, or 64 bytes for
// the dual-key type) and the response header and body they send back. Written from the packet
// layout tables on its own, never from the client's builder or parser, so that the two sides
// check each other. The offsets are spelled out here for the same reason. Pure functions: safe
// from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Request header offsets (version 1).
constexpr size_t kReqCloudId = 0;
constexpr size_t kReqSplitId = 1;
constexpr size_t kReqServerId = 2;
constexpr size_t kReqShardId = 3;
constexpr size_t kReqGroup = 4;
constexpr size_t kReqCommand = 5;
constexpr size_t kReqCoinId = 6;         // 2 bytes, always 6
constexpr size_t kReqEncType = 16;
constexpr size_t kReqKeyADenom = 17;
constexpr size_t kReqKeyASerial = 18;    // 4 bytes
constexpr size_t kReqBodyLength = 22;    // 2 bytes: challenge + payload + terminator
constexpr size_t kReqMailBodyLength = 10;  // mail content: 4 bytes, the 2-byte length is 0xFFFF
constexpr size_t kReqLockerPrefix = 17;  // type 2: the locker number's first 5 bytes
constexpr size_t kLockerPrefixBytes = 5;
constexpr size_t kReqNonce = 24;         // 8 bytes for types 0, 1 and 2
constexpr size_t kReqKeyBDenom = 24;     // type 8
constexpr size_t kReqKeyBSerial = 25;    // type 8, 4 bytes
constexpr size_t kReqNonce12 = 29;       // type 8, 12 bytes
constexpr size_t kReqAadLength = 48;     // type 8: header bytes 0-47 are authenticated (both versions)
constexpr size_t kReqTag = 48;           // type 8, 16 bytes
// Request header version 2 (64 bytes; the directory's dual-key commands): a 32-bit body length
// and the key ids and nonce at other places than in version 1.
constexpr size_t kReq2SubVersion = 8;
constexpr size_t kReq2BodyLength = 10;   // 4 bytes
constexpr size_t kReq2KeyBDenom = 22;
constexpr size_t kReq2KeyBSerial = 23;   // 4 bytes
constexpr size_t kReq2Nonce12 = 27;      // 12 bytes
constexpr uint8_t kHeaderVersion2 = 2;   // byte 0 of a version 2 header, where version 1 has the cloud id
constexpr size_t kShortHeader = 32;
constexpr size_t kLongHeader = 64;
constexpr size_t kChallengeBytes = 16;
constexpr uint16_t kCoinId = 6;

// Response header offsets.
constexpr size_t kRespServerId = 0;
constexpr size_t kRespSplitEcho = 1;
constexpr size_t kRespStatus = 2;
constexpr size_t kRespShardEcho = 3;
constexpr size_t kRespBodyLength = 9;    // 3 bytes; 4 bytes with the mail-content framing
constexpr size_t kRespMailFraming = 8;   // mail content: the framing version, 1
constexpr size_t kRespEcho = 16;         // 16 bytes: challenge echo or GCM tag
constexpr size_t kRespAadLength = 16;    // type 8: response header bytes 0-15 are authenticated

// Encryption types served today.
constexpr uint8_t kEncNone = 0;
constexpr uint8_t kEncCoinKey = 1;
constexpr uint8_t kEncLockerKey = 2;     // AES-128-CTR under a locker's number
constexpr uint8_t kEncDualKey = 8;

// Status values the servers send (the client's table gives their texts).
constexpr uint8_t kStNoError = 0;
constexpr uint8_t kStInvalidCloud = 1;
constexpr uint8_t kStInvalidCoinId = 7;
constexpr uint8_t kStInvalidLength = 16;
constexpr uint8_t kStWrongServer = 18;
constexpr uint8_t kStKeyCoinNotFound = 25;
constexpr uint8_t kStInvalidEncType = 27;
constexpr uint8_t kStUnsupportedHeader = 28;
constexpr uint8_t kStMissingTerminator = 33;
constexpr uint8_t kStKeyNotValidated = 34;
constexpr uint8_t kStInvalidCrc = 37;
constexpr uint8_t kStInvalidCommand = 6;    // a command no longer served (the old fix, 2/80)
constexpr uint8_t kStNotImplemented = 89;
constexpr uint8_t kStInvalidParameter = 198;  // a coin command's payload is not whole records
constexpr uint8_t kStInternalError = 252;
constexpr uint8_t kStSuccess = 250;
constexpr uint8_t kStTcpRequired = 218;

// A request as it arrived: header fields and the body still as sent (encrypted for types 1 and
// 8), without its terminator.
struct SimRequest {
  uint8_t header[kLongHeader] = {};
  size_t header_length = 0;
  uint8_t cloud_id = 0, split_id = 0, server_id = 0, shard_id = 0, group = 0, command = 0;
  uint16_t coin_id = 0;
  uint8_t enc_type = 0;
  int8_t key_a_denomination = 0;
  uint32_t key_a_serial = 0;
  int8_t key_b_denomination = 0;
  uint32_t key_b_serial = 0;
  uint32_t body_length = 0;
  uint8_t header_version = 1;
  size_t nonce12_offset = kReqNonce12;  // where a dual-key request's 12-byte nonce sits
  bool mail_content = false;  // group 6, commands 76-84 in the 32-bit length framing
  std::vector<uint8_t> body;  // challenge + payload
};

// How many header bytes a request needs, judged from its first 32 bytes: 64 for the dual-key
// type and for header version 2, else 32. The stream reader uses it before the rest arrives.
size_t sim_request_header_length(const uint8_t* first32);
// True for the mail-content commands (group 6, commands 76-84), which frame their length apart.
bool sim_is_mail_content(const uint8_t* header);
// The whole request length announced by a complete header (header + body length).
size_t sim_request_total_length(const uint8_t* header, size_t header_length);

// Splits a request into its fields. Returns 0 on success, otherwise the status to refuse it with
// (16 short or inconsistent length, 28 unknown header version or a version 2 request outside the
// directory group or with another content sub-version than 2, or mail content whose bytes 8-9 are
// not 00 01, 1 bad cloud id, 7 bad coin id, 27 encryption type not served (0, 1, 2 and 8 are; mail
// content only 1), 33 missing terminator). The fields that could be read are set either way, so
// the refusal can echo them.
uint8_t sim_parse_request(const uint8_t* bytes, size_t n, SimRequest* out);

// True when the 16 challenge bytes end in the CRC-32 of their first 12, big-endian.
bool sim_challenge_crc_ok(const uint8_t* challenge16);

// A 32-byte response header: server id, echoed split and shard ids, the status, the 24-bit body
// length (mail content: framing version 1 and a 32-bit length) and the 16 echo bytes (zero when
// `echo16` is null).
void sim_fill_response_header(uint8_t* header32, const SimRequest& req, uint8_t server_id, uint8_t status,
                              uint32_t body_length, const uint8_t* echo16);
