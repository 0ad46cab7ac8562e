/*
 * Turns the HTTP object-transfer routes into calls on the object-transfer manager. Each handler
 * checks the method first (405 otherwise), then reads and range-checks its parameters through
 * number, required_id and server_param. These helpers write the 400 reply themselves and return
 * false, so the handler just returns. Valid upload, download and delete requests fill an
 * ObjectTransferRequest and pass through create, which replies 202 with the new record. Status,
 * resume and cancel look a record up by operation_id and render it through operation_json, and
 * nothing here keeps state between calls.
 */
#include "api/object_transfer_endpoints.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/api_params.h"
#include "base/json_writer.h"
#include "base/server_array.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/identity.h"
#include "mail/object_transfer_manager.h"
#include "runtime/fs.h"

namespace {

// Writes the first n bytes of id as two lowercase hex digits each, high nibble first, so the
// default n=16 gives 32 characters; a byte 0x3A becomes "3a".
std::string hex16(const ObjectId16& id, size_t n = 16) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[id[i] >> 4];
    s += d[id[i] & 15];
  }
  return s;
}

// Same encoding over every byte of the hash, giving two characters per byte.
std::string hex32(const ObjectSha256& h) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// On a mismatch the 405 reply and its reason are already written, so every caller returns at once
// without touching resp again.
bool method_is(const HttpRequest& req, HttpResponse& resp, const char* method) {
  if (req.method == method) return true;
  reply_error(resp, 405, "Method not allowed");
  resp.reason = "Method Not Allowed";
  return false;
}

void bad(HttpResponse& resp, const std::string& text) { reply_error(resp, 400, text.c_str()); }

// An optional unsigned decimal parameter within `max`; false (after the reply) when malformed.
bool number(const HttpRequest& req, HttpResponse& resp, const char* name, uint64_t max, uint64_t* out) {
  // An absent or empty parameter returns true and leaves *out as the caller initialised it, so
  // each caller's zero is the default value.
  const std::string* v = param_get(req, name);
  if (!v || v->empty()) return true;
  // Only plain decimal digits, at most 20 (the length of UINT64_MAX), are let through; this
  // refuses signs, spaces and hex before strtoull, which would otherwise accept a leading '-' and
  // wrap the value.
  if (v->size() > 20 || v->find_first_not_of("0123456789") != std::string::npos) {
    bad(resp, std::string("Invalid ") + name);
    return false;
  }
  // errno is cleared so that ERANGE can come only from this call: the 20-digit
  // 18446744073709551616 passes the length check but overflows, and strtoull reports ERANGE.
  errno = 0;
  unsigned long long n = std::strtoull(v->c_str(), nullptr, 10);
  // The limit is checked after parsing, so file_type=256 against a max of 255 is refused with
  // "file_type is out of range".
  if (errno == ERANGE || n > max) {
    bad(resp, std::string(name) + " is out of range");
    return false;
  }
  *out = n;
  return true;
}

bool id16(const std::string& text, ObjectId16* out) {
  // Needs exactly 32 hex digits in either case. Each pair becomes one byte, so a text starting
  // "0a1B" gives 0x0a then 0x1b; a refused text leaves *out untouched.
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  for (size_t i = 0; i < 16; ++i) (*out)[i] = uint8_t(std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

// A required hexadecimal id; false after the reply.
bool required_id(const HttpRequest& req, HttpResponse& resp, const char* name, ObjectId16* out) {
  // Unlike number, an absent or empty value is an error here.
  const std::string* v = param_get(req, name);
  if (!v || v->empty()) {
    bad(resp, std::string(name) + " is required");
    return false;
  }
  if (!id16(*v, out)) {
    bad(resp, std::string("Invalid ") + name);
    return false;
  }
  return true;
}

// Adds the record as the "operation" member; the caller has already opened the enclosing object
// and closes it afterwards.
void operation_json(JsonBuilder& j, const ObjectTransferRecord& r) {
  j.key("operation");
  j.begin_object();
  j.member_string("operation_id", hex16(r.operation_id));
  j.member_string("task_id", r.task_id);
  // Any direction other than upload or download is reported as "delete".
  j.member_string("direction", r.direction == TransferDirection::kUpload     ? "upload"
                               : r.direction == TransferDirection::kDownload ? "download"
                                                                             : "delete");
  j.member_string("state", object_transfer_state_name(r.state));
  j.member_int("kovra_id", r.server);
  j.member_string("transfer_id", hex16(r.transfer_id));
  j.member_string("object_id", hex16(r.object_id));
  j.member_int("file_type", r.file_type);
  j.member_int("requested_storage_class", r.requested_class);
  j.member_int("storage_class", r.storage_class);
  // An upload reports the generation it expects to replace, other directions the generation the
  // record holds. 64-bit counts go out as decimal strings, so readers that hold JSON numbers as
  // doubles keep every digit above 2^53.
  j.member_string("generation", std::to_string(r.direction == TransferDirection::kUpload ? r.expected_generation
                                                                                         : r.generation));
  j.member_string("target_generation", std::to_string(r.target_generation));
  j.member_string("total_bytes", std::to_string(r.total));
  j.member_string("completed_bytes", std::to_string(r.completed));
  // Percent from the byte counts, so 50 of 200 gives 25. With a total of 0 there is nothing to
  // divide: a completed record shows 100 and any other shows 0.
  j.member_int("progress", r.total ? int(r.completed * 100 / r.total) : (r.state == OTS_COMPLETED ? 100 : 0));
  j.member_uint64("chunk_bytes", r.chunk);
  j.member_int("max_parallel", r.max_parallel);
  j.member_uint64("expires_at", r.expires_at);
  j.member_string("object_hash", hex32(r.sha256));
  j.member_bool("cancel_requested", r.cancel_requested);
  j.member_int("last_result", r.last_result);
  j.member_int("last_status", r.last_status);
  if (!r.error.empty()) j.member_string("error", r.error);
  // Only the paths of the record's own direction are written; a deletion gets none.
  if (r.direction == TransferDirection::kDownload) {
    j.member_string("destination_path", r.destination_path);
    j.member_string("temporary_path", r.temporary_path);
  } else if (r.direction == TransferDirection::kUpload) {
    j.member_string("source_path", r.source_path);
  }
  j.member_int64("created_at", r.created_at);
  j.member_int64("updated_at", r.updated_at);
  j.end_object();
}

// Wraps operation_json in the message object. Only status 202 changes the status and reason; any
// other value leaves them as reply_json left them.
void reply_operation(HttpResponse& resp, int status, const char* message, const ObjectTransferRecord& r) {
  JsonBuilder j;
  begin_message(j, message);
  operation_json(j, r);
  j.end_object();
  reply_json(resp, j);
  if (status == 202) {
    resp.status = 202;
    resp.reason = "Accepted";
  }
}

// kovra_id is optional and defaults to server 0. Accepted values run from 0 to kServerCount-1, so
// the int cast keeps the value.
bool server_param(const HttpRequest& req, HttpResponse& resp, int* server) {
  uint64_t v = 0;
  if (!number(req, resp, "kovra_id", kServerCount - 1, &v)) return false;
  *server = int(v);
  return true;
}

// Hands the request to the manager. RC_INVALID_PARAM becomes 400 and any other failure 500, with
// the manager's reason as detail; success replies 202 with the created record.
void create(HttpResponse& resp, const ObjectTransferRequest& q, const char* accepted,
            const char* could_not) {
  ObjectTransferRecord r;
  std::string why;
  ResultCode rc = object_transfers_create(q, &r, &why);
  if (rc != RC_OK) {
    reply_error_detail(resp, rc == RC_INVALID_PARAM ? 400 : 500, could_not, why.c_str());
    return;
  }
  reply_operation(resp, 202, accepted, r);
}

}  // namespace

void pelko_objects_capabilities_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!method_is(req, resp, "GET")) return;
  int server = 0;
  if (!server_param(req, resp, &server)) return;
  Coin key;
  // The query needs the mailbox identity coin; without it the reply is 409 and the query is never
  // made.
  if (identity_load_coin(&key) != RC_OK) {
    reply_error(resp, 409, "No mailbox identity coin available in Mail wallet");
    return;
  }
  ObjectCapabilities c;
  std::string why;
  // A failed query replies 502 and carries its reason as detail.
  if (object_capabilities_query(server, key, &c, &why) != RC_OK) {
    reply_error_detail(resp, 502, "Capability query failed", why.c_str());
    return;
  }
  JsonBuilder j;
  begin_message(j, "Object Transfer capabilities");
  j.member_int("kovra_id", server);
  j.member_int("capability_schema", c.capability_schema);
  j.member_int("protocol_min", c.protocol_min);
  j.member_int("protocol_max", c.protocol_max);
  j.member_int("transport_flags", c.transport_flags);
  j.member_uint64("server_flags", c.server_flags);
  j.member_uint64("preferred_chunk_bytes", c.preferred_chunk_bytes);
  j.member_uint64("max_chunk_bytes", c.max_chunk_bytes);
  j.member_uint64("max_download_range_bytes", c.max_download_range_bytes);
  j.member_uint64("max_active_transfers", c.max_active_transfers);
  j.member_int("max_parallel", c.max_parallel);
  j.member_uint64("max_object_bytes", c.max_object_bytes);
  j.member_uint64("generated_at", c.generated_at);
  j.member_uint64("expires_at", c.expires_at);
  j.member_int("payment_mode", c.payment_mode);
  j.key("storage_classes");
  j.begin_array();
  // One object per storage class, in the order the query returned them.
  for (const ObjectStorageClass& s : c.classes) {
    j.begin_object();
    j.member_int("class_id", s.class_id);
    j.member_int("media_type", s.media_type);
    j.member_int("class_flags", s.class_flags);
    j.member_uint64("max_object_bytes", s.max_object_bytes);
    j.member_uint64("capacity_bytes", s.capacity_bytes);
    j.member_uint64("available_bytes", s.available_bytes);
    j.member_uint64("max_retention_seconds", s.max_retention_seconds);
    j.member_uint64("price_schedule_id", s.price_schedule_id);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  reply_json(resp, j);
}

void pelko_objects_upload_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!method_is(req, resp, "POST")) return;
  ObjectTransferRequest q;
  q.direction = TransferDirection::kUpload;
  const std::string* src = param_get(req, "source_path");
  // source_path is checked before any number, so a missing path is reported ahead of other
  // parameter errors.
  if (!src || src->empty()) return bad(resp, "source_path is required");
  q.source_path = *src;
  // A source inside a wallet is refused before any parameter is parsed or anything is created.
  if (path_in_wallets(q.source_path)) return bad(resp, "source_path may not lie inside a wallet");
  uint64_t type = 0, cls = 0, chunk = 0, op = 0, retention = 0, expected = 0, target = 0;
  // Checked in this order, and the first bad parameter writes the 400 reply. Each limit matches
  // the narrowing cast below, so no cast loses bits; operation is only 0 (create) or 1 (replace).
  if (!server_param(req, resp, &q.server) || !number(req, resp, "file_type", 255, &type) ||
      !number(req, resp, "storage_class", 65535, &cls) ||
      !number(req, resp, "preferred_chunk_bytes", 0xFFFFFFFFull, &chunk) || !number(req, resp, "operation", 1, &op) ||
      !number(req, resp, "retention_seconds", UINT64_MAX, &retention) ||
      !number(req, resp, "expected_generation", UINT64_MAX, &expected) ||
      !number(req, resp, "target_generation", UINT64_MAX, &target))
    return;
  const std::string* oid = param_get(req, "object_id");
  if (oid && !oid->empty()) {
    if (!id16(*oid, &q.object_id)) return bad(resp, "Invalid object_id");
    q.has_object_id = true;
  }
  // locker_key is optional and stays empty when absent.
  q.locker_key = param_get_or(req, "locker_key", "");
  // A create must start from generation 0, so expected_generation=2 with operation 0 is refused.
  if (op == 0 && expected != 0) return bad(resp, "Create requires expected_generation=0");
  if (op == 1 && (!q.has_object_id || q.locker_key.empty()))
    return bad(resp, "Replacement requires object_id and the original locker_key");
  // A target of 0 means it was not given. Otherwise it must exceed expected, so expected 3 with
  // target 3 is refused and target 4 passes.
  if (target != 0 && target <= expected) return bad(resp, "Invalid target_generation");
  q.file_type = uint8_t(type);
  q.storage_class = uint16_t(cls);
  q.preferred_chunk = uint32_t(chunk);
  q.operation = uint8_t(op);
  // retention_seconds is bounded only by the 64-bit range.
  q.retention_s = retention;
  q.expected_generation = expected;
  q.target_generation = target;
  create(resp, q, "Object upload accepted", "Could not create upload");
}

void pelko_objects_download_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!method_is(req, resp, "POST")) return;
  ObjectTransferRequest q;
  q.direction = TransferDirection::kDownload;
  const std::string* dest = param_get(req, "destination_path");
  if (!dest || dest->empty()) return bad(resp, "destination_path is required");
  // Unlike upload, download always needs object_id; a missing destination_path is reported before
  // it.
  if (!required_id(req, resp, "object_id", &q.object_id)) return;
  q.has_object_id = true;
  q.destination_path = *dest;
  if (path_in_wallets(q.destination_path)) return bad(resp, "destination_path may not lie inside a wallet");
  uint64_t type = 0, range = 0, generation = 0;
  if (!server_param(req, resp, &q.server) || !number(req, resp, "file_type", 255, &type) ||
      !number(req, resp, "preferred_range_bytes", 0xFFFFFFFFull, &range) ||
      !number(req, resp, "generation", UINT64_MAX, &generation))
    return;
  // An existing destination is refused with 409 only after every parameter passes, so nothing
  // already on disk is overwritten.
  if (exists(*dest)) {
    reply_error(resp, 409, "destination_path already exists");
    return;
  }
  q.file_type = uint8_t(type);
  // An absent preferred_range_bytes passes 0 to the manager.
  q.preferred_range = uint32_t(range);
  q.generation = generation;
  create(resp, q, "Object download accepted", "Could not create download");
}

void pelko_objects_delete_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!method_is(req, resp, "POST")) return;
  ObjectTransferRequest q;
  q.direction = TransferDirection::kDelete;
  if (!required_id(req, resp, "object_id", &q.object_id)) return;
  q.has_object_id = true;
  uint64_t type = 0, expected = 0, target = 0;
  if (!server_param(req, resp, &q.server) || !number(req, resp, "file_type", 255, &type) ||
      !number(req, resp, "expected_generation", UINT64_MAX, &expected) ||
      !number(req, resp, "target_generation", UINT64_MAX, &target))
    return;
  // Without target_generation the next generation is assumed, so expected 7 gives 8. At UINT64_MAX
  // there is no next value: the 0 fails the check below and the reply is 400.
  if (target == 0) target = expected == UINT64_MAX ? 0 : expected + 1;
  if (target <= expected) return bad(resp, "target_generation must be greater than expected_generation");
  q.file_type = uint8_t(type);
  q.expected_generation = expected;
  q.target_generation = target;
  create(resp, q, "Object deletion accepted", "Could not create object deletion");
}

void pelko_object_transfers_status_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!method_is(req, resp, "GET")) return;
  ObjectId16 id;
  if (!required_id(req, resp, "operation_id", &id)) return;
  ObjectTransferRecord r;
  ResultCode rc = object_transfers_get(id, &r);
  // A missing operation is 404; any other read failure is 500 and carries its result code.
  if (rc == RC_NOT_FOUND) return reply_error(resp, 404, "Transfer not found");
  if (rc != RC_OK) return reply_error_code(resp, 500, "Could not read transfer status", rc);
  // No message is passed, and status 200 leaves the response status as reply_json set it.
  reply_operation(resp, 200, nullptr, r);
}

namespace {
// Serves both the resume and cancel routes. The action runs first, then the record is read back so
// the reply shows its state after the call.
void resume_or_cancel(const HttpRequest& req, HttpResponse& resp, bool resume) {
  if (!method_is(req, resp, "POST")) return;
  ObjectId16 id;
  if (!required_id(req, resp, "operation_id", &id)) return;
  ResultCode rc = resume ? object_transfers_resume(id) : object_transfers_cancel(id);
  if (rc != RC_OK) {
    // A missing operation is 404, and any other refusal by the manager is 409.
    reply_error(resp, rc == RC_NOT_FOUND ? 404 : 409,
                resume ? "Transfer could not be resumed" : "Transfer could not be cancelled");
    return;
  }
  ObjectTransferRecord r;
  // The action has already taken effect here, so a 500 from this read does not mean the resume or
  // cancel failed.
  if (object_transfers_get(id, &r) != RC_OK) {
    reply_error(resp, 500, resume ? "Transfer resumed, but its status could not be read"
                                  : "Cancellation requested, but transfer status could not be read");
    return;
  }
  reply_operation(resp, 200, resume ? "Transfer resumed" : "Cancellation requested", r);
}
}  // namespace

void pelko_object_transfers_resume_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  resume_or_cancel(req, resp, true);
}

void pelko_object_transfers_cancel_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  resume_or_cancel(req, resp, false);
}
