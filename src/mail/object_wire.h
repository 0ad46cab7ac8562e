// The object-transfer commands of the mail servers (group 6, 76-84) as bytes: the sender block
// every request starts with, the fixed part of each request, and the readers of each answer's
// fixed part. A reader checks the shared prefix (version 1, the command's fixed length, zero
// bytes 4-7, our request id) and every length before it reads; it never trusts a count the server
// sent. Matching an answer to its request beyond the request id (echoed transfer id, offsets,
// generations) is the caller's. Pure functions: any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coins/coin.h"
#include "net/kovra_protocol.h"

using ObjectId16 = std::array<uint8_t, 16>;
using ObjectSha256 = std::array<uint8_t, 32>;

namespace objwire {
// Fixed-part lengths: request, answer.
constexpr size_t kBeginRequest = 144, kBeginAnswer = 80;
constexpr size_t kPutRangeRequest = 80, kPutRangeAnswer = 64;
constexpr size_t kStatusRequest = 48, kStatusAnswer = 72, kStatusEntry = 16, kStatusMaxEntries = 256;
constexpr size_t kCommitRequest = 80, kCommitAnswer = 96;
constexpr size_t kAbortRequest = 32, kAbortAnswer = 48;
constexpr size_t kInfoRequest = 48, kInfoAnswer = 112;
constexpr size_t kGetRangeRequest = 64, kGetRangeAnswer = 104;
constexpr size_t kCapabilitiesRequest = 16, kCapabilitiesAnswer = 80, kStorageClassBytes = 64, kMaxStorageClasses = 64;
constexpr size_t kDeleteRequest = 56, kDeleteAnswer = 64;
constexpr size_t kSenderBlock = 32;
// The largest answer the executor is told to accept for any of them.
constexpr uint64_t kMaxResponse = 67108863;
// Session states in a TRANSFER_STATUS answer.
constexpr uint8_t kSessionCommitted = kovra::object::kSessionCommitted;
constexpr uint8_t kSessionAborted = kovra::object::kSessionAborted;
constexpr uint8_t kSessionFailed = kovra::object::kSessionFailed;
}  // namespace objwire

// The 32-byte sender block: zeros, 00 06, the identity coin's denomination and serial number, the
// device id, and its authenticity number for `server`.
void object_sender_block(const Coin& identity, int server, uint8_t device_id, uint8_t out[objwire::kSenderBlock]);

struct ObjectBeginFields {
  ObjectId16 object_id{};
  std::string locker_key;  // at most 16 characters, zero-padded
  uint8_t file_type = 0;
  uint64_t retention_s = 0;
  uint8_t operation = 0;  // 0 create, 1 replace
  uint16_t storage_class = 0;
  uint32_t chunk = 0;
  uint64_t total = 0;
  uint64_t expected_generation = 0, target_generation = 0;
  ObjectSha256 sha256{};
};

// Request fixed parts. `request_id` is 8 bytes, `id` the transfer or object id.
std::vector<uint8_t> object_begin_request(const uint8_t* request_id, const ObjectId16& transfer_id,
                                          const ObjectBeginFields& f);
std::vector<uint8_t> object_put_range_request(const uint8_t* request_id, const ObjectId16& transfer_id,
                                              uint64_t offset, uint32_t length, const ObjectSha256& range_sha);
std::vector<uint8_t> object_status_request(const uint8_t* request_id, const ObjectId16& transfer_id, uint64_t cursor,
                                           uint16_t max_entries);
std::vector<uint8_t> object_commit_request(const uint8_t* request_id, const ObjectId16& transfer_id, uint64_t total,
                                           bool async, const ObjectSha256& sha);
std::vector<uint8_t> object_abort_request(const uint8_t* request_id, const ObjectId16& transfer_id);
std::vector<uint8_t> object_info_request(const uint8_t* request_id, const ObjectId16& object_id, uint8_t file_type,
                                         uint64_t generation);
std::vector<uint8_t> object_get_range_request(const uint8_t* request_id, const ObjectId16& object_id,
                                              uint8_t file_type, uint64_t generation, uint64_t offset,
                                              uint32_t length);
std::vector<uint8_t> object_capabilities_request(const uint8_t* request_id);
std::vector<uint8_t> object_delete_request(const uint8_t* request_id, const ObjectId16& object_id, uint8_t file_type,
                                           uint64_t expected_generation, uint64_t target_generation);

enum class ObjectParse { kOk, kInvalid, kRequestIdMismatch };

// Every answer: its prefix's id (transfer or object id; zero for capabilities).
struct ObjectBeginAnswer {
  ObjectId16 id{};
  uint32_t chunk = 0;
  uint16_t max_parallel = 1;  // 0 read as 1
  uint16_t storage_class = 0;
  uint8_t hash_algorithm = 0;
  uint8_t operation = 0;
  uint64_t session_expires = 0;
  uint64_t expected_generation = 0, target_generation = 0;
  uint64_t retention_s = 0;
};
struct ObjectPutRangeAnswer {
  ObjectId16 id{};
  uint64_t offset = 0;
  uint32_t length = 0;
  bool complete = false;    // the server holds every byte
  uint64_t received = 0;    // bytes the session holds
};
struct ObjectStatusAnswer {
  ObjectId16 id{};
  bool complete = false;
  uint8_t state = 0;
  bool more = false;
  uint64_t next_cursor = 0, target_generation = 0, total = 0, received = 0;
  std::vector<std::pair<uint64_t, uint64_t>> missing;  // offset, length
};
struct ObjectCommitAnswer {
  ObjectId16 id{};
  uint8_t file_type = 0;
  uint16_t storage_class = 0;
  uint64_t generation = 0, total = 0;
  uint8_t hash_algorithm = 0;
  ObjectSha256 sha256{};
  uint64_t committed_at = 0;
};
struct ObjectInfoAnswer {
  ObjectId16 id{};
  uint8_t file_type = 0;
  uint16_t storage_class = 0;
  uint8_t hash_algorithm = 0;
  uint64_t generation = 0, total = 0;
  uint32_t range_bytes = 0;
  uint64_t stored_bytes = 0, expires_at = 0;
  ObjectSha256 sha256{};
};
struct ObjectGetRangeAnswer {
  ObjectId16 id{};
  uint8_t file_type = 0;
  uint64_t generation = 0, offset = 0;
  uint32_t length = 0;
  uint64_t total = 0;
  ObjectSha256 sha256{};
  size_t data_offset = 0;  // where the range bytes start in the body
};
struct ObjectStorageClass {
  uint16_t class_id = 0;
  uint8_t media_type = 0, class_flags = 0;
  uint64_t max_object_bytes = 0, capacity_bytes = 0, available_bytes = 0, max_retention_seconds = 0;
  uint32_t price_schedule_id = 0;
};
struct ObjectCapabilities {
  uint16_t capability_schema = 0, protocol_min = 0, protocol_max = 0, transport_flags = 0;
  uint32_t server_flags = 0, preferred_chunk_bytes = 0, max_chunk_bytes = 0, max_download_range_bytes = 0,
           max_active_transfers = 0;
  uint16_t max_parallel = 0;
  uint64_t max_object_bytes = 0, generated_at = 0, expires_at = 0;
  uint16_t payment_mode = 0;
  std::vector<ObjectStorageClass> classes;
};
struct ObjectDeleteAnswer {
  ObjectId16 id{};
  uint8_t file_type = 0;
  uint8_t state = 0;
  uint64_t generation = 0;
  uint64_t freed = 0;
};

ObjectParse object_parse_begin(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectBeginAnswer* out);
ObjectParse object_parse_put_range(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectPutRangeAnswer* out);
ObjectParse object_parse_status(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectStatusAnswer* out);
ObjectParse object_parse_commit(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectCommitAnswer* out);
ObjectParse object_parse_abort(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectId16* id);
ObjectParse object_parse_info(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectInfoAnswer* out);
// The range bytes must be exactly `expected_length` long.
ObjectParse object_parse_get_range(const uint8_t* body, size_t n, const uint8_t* request_id, uint32_t expected_length,
                                   ObjectGetRangeAnswer* out);
ObjectParse object_parse_capabilities(const uint8_t* body, size_t n, const uint8_t* request_id,
                                      ObjectCapabilities* out);
ObjectParse object_parse_delete(const uint8_t* body, size_t n, const uint8_t* request_id, ObjectDeleteAnswer* out);
