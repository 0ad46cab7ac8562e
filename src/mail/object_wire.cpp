/*
 * Builds the fixed-size request frames of the object protocol and checks and reads its answer
 * frames. Every frame opens with a shared prefix: the 16-bit value 1, the frame's fixed length as
 * 16 bits, four zero bytes, the caller's 8-byte request id and, in frames of at least 32 bytes, a
 * 16-byte transfer or object id at offset 16. Builders start from a zero-filled vector of the
 * objwire size and write big-endian fields at fixed offsets. Parsers first run check on the prefix
 * and length, then reject out-of-range flag or count fields, then fill the answer struct.
 */
#include "mail/object_wire.h"

#include <algorithm>
#include <cstring>

namespace {

// Big-endian, most significant byte first: put_u16(p, 0x0102) writes 01 then 02; the readers below
// undo this the same way.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// p[0] is promoted to int before the shift, so the high byte is not lost before the cast back to
// 16 bits.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t u64(const uint8_t* p) { return uint64_t(u32(p)) << 32 | u32(p + 4); }

// Bytes 4..7 stay zero, which is what check demands of answers; any byte not written by a builder
// also stays zero.
std::vector<uint8_t> prefix(size_t length, const uint8_t* request_id, const uint8_t* id) {
  std::vector<uint8_t> out(length, 0);
  put_u16(out.data(), 1);
  put_u16(out.data() + 2, uint16_t(length));
  std::memcpy(out.data() + 8, request_id, 8);
  // The id is written only when the frame is long enough to hold bytes 16..31; a null id
  // (capabilities) leaves them zero.
  if (id && length >= 32) std::memcpy(out.data() + 16, id, 16);
  return out;
}

// The prefix every answer carries; `n` must be at least `fixed` (exactly, unless data may follow).
ObjectParse check(const uint8_t* b, size_t n, size_t fixed, bool data_follows, const uint8_t* request_id) {
  // Without trailing data the size must equal `fixed` exactly; with it, only the fixed part is
  // checked here and the caller checks the rest.
  if (!b || n < fixed || (!data_follows && n != fixed)) return ObjectParse::kInvalid;
  // The length field must name the fixed part, not the whole frame, even when data follows.
  if (u16(b) != 1 || u16(b + 2) != fixed || u32(b + 4) != 0) return ObjectParse::kInvalid;
  // A malformed frame is reported as kInvalid before the request id is compared, so
  // kRequestIdMismatch means the frame was otherwise well formed.
  if (std::memcmp(b + 8, request_id, 8) != 0) return ObjectParse::kRequestIdMismatch;
  return ObjectParse::kOk;
}

void copy_id(const uint8_t* b, ObjectId16* id) { std::memcpy(id->data(), b + 16, 16); }

}  // namespace

// Serial number goes big-endian at 11..14 and the device id at 15.
void object_sender_block(const Coin& identity, int server, uint8_t device_id, uint8_t out[objwire::kSenderBlock]) {
  std::memset(out, 0, objwire::kSenderBlock);
  out[9] = 6;
  out[10] = uint8_t(identity.denomination);
  put_u32(out + 11, identity.serial_number);
  out[15] = device_id;
  // The 16 bytes for the server are copied only when `server` is in [0, kServerCount); otherwise
  // bytes 16 and up stay zero.
  if (server >= 0 && server < kServerCount) std::memcpy(out + 16, identity.an[server], 16);
}

std::vector<uint8_t> object_begin_request(const uint8_t* rid, const ObjectId16& tid, const ObjectBeginFields& f) {
  std::vector<uint8_t> b = prefix(objwire::kBeginRequest, rid, tid.data());
  std::memcpy(&b[32], f.object_id.data(), 16);
  // A locker key shorter than 16 bytes leaves the rest of the field zero; a longer one is cut to
  // its first 16 bytes.
  std::memcpy(&b[48], f.locker_key.data(), std::min<size_t>(f.locker_key.size(), 16));
  b[64] = f.file_type;
  put_u64(&b[65], f.retention_s);
  b[73] = 1;
  b[74] = f.operation;
  put_u16(&b[75], f.storage_class);
  put_u32(&b[84], f.chunk);
  put_u64(&b[88], f.total);
  put_u64(&b[96], f.expected_generation);
  put_u64(&b[104], f.target_generation);
  std::memcpy(&b[112], f.sha256.data(), 32);
  return b;
}

// Returns only the fixed-size part of the frame: offset, length and the range's hash.
std::vector<uint8_t> object_put_range_request(const uint8_t* rid, const ObjectId16& tid, uint64_t offset,
                                              uint32_t length, const ObjectSha256& sha) {
  std::vector<uint8_t> b = prefix(objwire::kPutRangeRequest, rid, tid.data());
  put_u64(&b[32], offset);
  put_u32(&b[40], length);
  b[44] = 1;
  std::memcpy(&b[48], sha.data(), 32);
  return b;
}

std::vector<uint8_t> object_status_request(const uint8_t* rid, const ObjectId16& tid, uint64_t cursor,
                                           uint16_t max_entries) {
  std::vector<uint8_t> b = prefix(objwire::kStatusRequest, rid, tid.data());
  put_u64(&b[32], cursor);
  // Bytes 40..41 stay zero; the entry limit sits at 42.
  put_u16(&b[42], max_entries);
  return b;
}

std::vector<uint8_t> object_commit_request(const uint8_t* rid, const ObjectId16& tid, uint64_t total, bool async,
                                           const ObjectSha256& sha) {
  std::vector<uint8_t> b = prefix(objwire::kCommitRequest, rid, tid.data());
  put_u64(&b[32], total);
  b[40] = 1;
  // The async choice is a single byte, 1 or 0.
  b[41] = async ? 1 : 0;
  std::memcpy(&b[48], sha.data(), 32);
  return b;
}

std::vector<uint8_t> object_abort_request(const uint8_t* rid, const ObjectId16& tid) {
  return prefix(objwire::kAbortRequest, rid, tid.data());
}

std::vector<uint8_t> object_info_request(const uint8_t* rid, const ObjectId16& oid, uint8_t type, uint64_t gen) {
  std::vector<uint8_t> b = prefix(objwire::kInfoRequest, rid, oid.data());
  b[32] = type;
  put_u64(&b[40], gen);
  return b;
}

std::vector<uint8_t> object_get_range_request(const uint8_t* rid, const ObjectId16& oid, uint8_t type, uint64_t gen,
                                              uint64_t offset, uint32_t length) {
  std::vector<uint8_t> b = prefix(objwire::kGetRangeRequest, rid, oid.data());
  b[32] = type;
  put_u64(&b[40], gen);
  put_u64(&b[48], offset);
  put_u32(&b[56], length);
  return b;
}

std::vector<uint8_t> object_capabilities_request(const uint8_t* rid) {
  return prefix(objwire::kCapabilitiesRequest, rid, nullptr);
}

std::vector<uint8_t> object_delete_request(const uint8_t* rid, const ObjectId16& oid, uint8_t type, uint64_t expected,
                                           uint64_t target) {
  std::vector<uint8_t> b = prefix(objwire::kDeleteRequest, rid, oid.data());
  b[32] = type;
  put_u64(&b[40], expected);
  put_u64(&b[48], target);
  return b;
}

ObjectParse object_parse_begin(const uint8_t* b, size_t n, const uint8_t* rid, ObjectBeginAnswer* out) {
  ObjectParse p = check(b, n, objwire::kBeginAnswer, false, rid);
  if (p != ObjectParse::kOk) return p;
  copy_id(b, &out->id);
  out->chunk = u32(b + 32);
  // A zero max_parallel from the server is read as 1, so callers never see a parallelism of zero.
  out->max_parallel = u16(b + 36) ? u16(b + 36) : 1;
  out->storage_class = u16(b + 38);
  out->hash_algorithm = b[40];
  out->operation = b[41];
  out->session_expires = u64(b + 42);
  out->expected_generation = u64(b + 50);
  out->target_generation = u64(b + 58);
  out->retention_s = u64(b + 66);
  return ObjectParse::kOk;
}

ObjectParse object_parse_put_range(const uint8_t* b, size_t n, const uint8_t* rid, ObjectPutRangeAnswer* out) {
  ObjectParse p = check(b, n, objwire::kPutRangeAnswer, false, rid);
  if (p != ObjectParse::kOk) return p;
  // The completion flag is a full 32-bit field and only 0 or 1 is accepted; it is rejected before
  // any output field is written.
  uint32_t flag = u32(b + 44);
  if (flag > 1) return ObjectParse::kInvalid;
  copy_id(b, &out->id);
  out->offset = u64(b + 32);
  out->length = u32(b + 40);
  out->complete = flag == 1;
  out->received = u64(b + 48);
  return ObjectParse::kOk;
}

ObjectParse object_parse_status(const uint8_t* b, size_t n, const uint8_t* rid, ObjectStatusAnswer* out) {
  ObjectParse p = check(b, n, objwire::kStatusAnswer, true, rid);
  if (p != ObjectParse::kOk) return p;
  uint16_t more = u16(b + kovra::object::kStatusMore);
  size_t count = u16(b + kovra::object::kStatusCount);
  // The size must match the entry count exactly: a count of 3 needs n == kStatusAnswer + 3 *
  // kStatusEntry, so no entry can be read past the frame.
  if (more > 1 || count > objwire::kStatusMaxEntries || n != objwire::kStatusAnswer + count * objwire::kStatusEntry)
    return ObjectParse::kInvalid;
  copy_id(b, &out->id);
  out->complete = b[kovra::object::kStatusComplete] == 1;
  out->state = b[kovra::object::kStatusState];
  out->more = more == 1;
  out->next_cursor = u64(b + kovra::object::kStatusNextCursor);
  out->target_generation = u64(b + 44);
  out->total = u64(b + 52);
  out->received = u64(b + 60);
  // Cleared first so entries from an earlier answer read into the same struct do not remain.
  out->missing.clear();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = b + objwire::kStatusAnswer + i * objwire::kStatusEntry;
    // Each entry is two big-endian 64-bit values, at e and e + 8.
    out->missing.push_back({u64(e), u64(e + 8)});
  }
  return ObjectParse::kOk;
}

ObjectParse object_parse_commit(const uint8_t* b, size_t n, const uint8_t* rid, ObjectCommitAnswer* out) {
  ObjectParse p = check(b, n, objwire::kCommitAnswer, false, rid);
  if (p != ObjectParse::kOk) return p;
  // Byte 33 must be 1, checked before anything is copied out.
  if (b[33] != 1) return ObjectParse::kInvalid;
  copy_id(b, &out->id);
  out->file_type = b[32];
  out->storage_class = u16(b + 34);
  out->generation = u64(b + 36);
  out->total = u64(b + 44);
  out->hash_algorithm = b[52];
  std::memcpy(out->sha256.data(), b + 56, 32);
  out->committed_at = u64(b + 88);
  return ObjectParse::kOk;
}

ObjectParse object_parse_abort(const uint8_t* b, size_t n, const uint8_t* rid, ObjectId16* id) {
  ObjectParse p = check(b, n, objwire::kAbortAnswer, false, rid);
  if (p == ObjectParse::kOk) copy_id(b, id);
  return p;
}

ObjectParse object_parse_info(const uint8_t* b, size_t n, const uint8_t* rid, ObjectInfoAnswer* out) {
  ObjectParse p = check(b, n, objwire::kInfoAnswer, false, rid);
  if (p != ObjectParse::kOk) return p;
  // All checks run before any output field is written: byte 33 must be 1, the 16-bit field at 38
  // at most 1, the 32 bits at 60 zero, and the total non-zero.
  if (b[33] != 1 || u16(b + 38) > 1 || u32(b + 60) != 0 || u64(b + 48) == 0) return ObjectParse::kInvalid;
  copy_id(b, &out->id);
  out->file_type = b[32];
  out->storage_class = u16(b + 34);
  out->hash_algorithm = b[36];
  out->generation = u64(b + 40);
  out->total = u64(b + 48);
  out->range_bytes = u32(b + 56);
  out->stored_bytes = u64(b + 64);
  out->expires_at = u64(b + 72);
  std::memcpy(out->sha256.data(), b + 80, 32);
  return ObjectParse::kOk;
}

ObjectParse object_parse_get_range(const uint8_t* b, size_t n, const uint8_t* rid, uint32_t expected_length,
                                   ObjectGetRangeAnswer* out) {
  ObjectParse p = check(b, n, objwire::kGetRangeAnswer, true, rid);
  if (p != ObjectParse::kOk) return p;
  // The payload after the fixed part must be exactly the length the caller asked for; the length
  // field read below is not compared with it here.
  if (n - objwire::kGetRangeAnswer != expected_length) return ObjectParse::kInvalid;
  copy_id(b, &out->id);
  out->file_type = b[32];
  out->generation = u64(b + 40);
  out->offset = u64(b + 48);
  out->length = u32(b + 56);
  out->total = u64(b + 64);
  std::memcpy(out->sha256.data(), b + 72, 32);
  // Tells the caller where in `b` the range's bytes begin, since they follow the fixed part in the
  // same buffer.
  out->data_offset = objwire::kGetRangeAnswer;
  return ObjectParse::kOk;
}

ObjectParse object_parse_capabilities(const uint8_t* b, size_t n, const uint8_t* rid, ObjectCapabilities* out) {
  ObjectParse p = check(b, n, objwire::kCapabilitiesAnswer, true, rid);
  if (p != ObjectParse::kOk) return p;
  // The class count at 46 fixes the whole frame size, so the class records below never run past
  // `n`.
  size_t classes = u16(b + 46);
  if (classes > objwire::kMaxStorageClasses ||
      n != objwire::kCapabilitiesAnswer + classes * objwire::kStorageClassBytes)
    return ObjectParse::kInvalid;
  out->capability_schema = u16(b + 16);
  out->protocol_min = u16(b + 18);
  out->protocol_max = u16(b + 20);
  out->transport_flags = u16(b + 22);
  out->server_flags = u32(b + 24);
  out->preferred_chunk_bytes = u32(b + 28);
  out->max_chunk_bytes = u32(b + 32);
  out->max_download_range_bytes = u32(b + 36);
  out->max_active_transfers = u32(b + 40);
  out->max_parallel = u16(b + 44);
  out->max_object_bytes = u64(b + 48);
  out->generated_at = u64(b + 56);
  out->expires_at = u64(b + 64);
  out->payment_mode = u16(b + 72);
  // These flags are checked only after the scalar fields are written, so on this kInvalid `out` is
  // already partly filled.
  if (out->transport_flags > 1 || out->server_flags >= 32) return ObjectParse::kInvalid;
  // Cleared here, so a class rejected inside the loop leaves the classes read before it in `out`.
  out->classes.clear();
  for (size_t i = 0; i < classes; ++i) {
    const uint8_t* c = b + objwire::kCapabilitiesAnswer + i * objwire::kStorageClassBytes;
    ObjectStorageClass s;
    s.class_id = u16(c);
    s.media_type = c[2];
    s.class_flags = c[3];
    s.max_object_bytes = u64(c + 4);
    s.capacity_bytes = u64(c + 12);
    s.available_bytes = u64(c + 20);
    s.max_retention_seconds = u64(c + 28);
    s.price_schedule_id = u32(c + 36);
    if (s.class_flags > 1) return ObjectParse::kInvalid;
    out->classes.push_back(s);
  }
  return ObjectParse::kOk;
}

// Beyond the prefix and exact size, no field is range-checked; state and freed are passed on as
// sent.
ObjectParse object_parse_delete(const uint8_t* b, size_t n, const uint8_t* rid, ObjectDeleteAnswer* out) {
  ObjectParse p = check(b, n, objwire::kDeleteAnswer, false, rid);
  if (p != ObjectParse::kOk) return p;
  copy_id(b, &out->id);
  out->file_type = b[32];
  out->state = b[33];
  out->generation = u64(b + 40);
  out->freed = u64(b + 48);
  return ObjectParse::kOk;
}
