/*
 * Builds the binary request bodies of the directory command group, runs them across the servers
 * through the executor, and parses and merges the answers. Each command checks its arguments and
 * wraps a BodyBuilder that makes one body per server; owner-signed bodies carry only that server's
 * authenticity number. run_group sets the group's encryption and transport and sums each server's
 * outcome into a DrdSummary. Read commands then take the successful bodies with bodies_of and
 * merge them, keeping one record per key, preferring the newer updated_at. drd_changes alone talks
 * to a single server and pages through a change feed with a cursor.
 */
#include "directory/drd_commands.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "base/byte_order.h"
#include "net/kovra_protocol.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

namespace {

constexpr uint8_t kGroup = kovra::group::kDirectory;
// A server record's fixed part: role, denomination, 4-byte serial, three 8-byte times and a 2-byte
// TLV count, 32 bytes.
constexpr size_t kServerRecordFixed = 32;
// A tombstone entry of the change feed: flag byte, denomination, 4-byte serial and 8-byte time, 1
// + 1 + 4 + 8 bytes.
constexpr size_t kTombstoneSize = 14;
// Written in place of the TLV count in a withdrawal body, which carries only the withdrawn TLV.
constexpr uint16_t kWithdrawalCount = 0x8001;
constexpr uint8_t kTlvWithdrawn = 67;
constexpr uint8_t kTlvIsAKovra = 64;
constexpr uint8_t kTlvFinal = 127;
// The closing TLV carries this many zero bytes.
constexpr size_t kFinalTlvSize = 32;

// TLV types of a server record.
enum : uint8_t {
  TLV_KOVRA_ID = 1,
  TLV_JURISDICTION = 2,
  TLV_BENCHMARK_MS = 3,
  TLV_IP4 = 16,
  TLV_IP6 = 17,
  TLV_NETWORK_SPEED = 18,
  TLV_RAM = 32,
  TLV_PROCESSOR = 33,
  TLV_STORAGE = 34,
  TLV_MAX_OBJECT = 35,
  TLV_ACCEPTING_UPLOADS = 36,
  TLV_VERSION = 37,
  TLV_PORT = 38,
  TLV_ACCESS_POLICY = 39,
  TLV_UPLOAD_BPS = 40,
  TLV_DOWNLOAD_BPS = 41,
  TLV_WELFARE = 48,
  TLV_TIERS = 49,
  TLV_MIN_MAILBOX_CLASS = 50,
  TLV_SUBSCRIPTIONS = 51,
  TLV_SUBSCRIPTION_URL = 52,
  TLV_REGISTRATION_NEEDED = 53,
  TLV_ENCRYPTION_TYPES = 54,
};

// Server error texts are cut to kDrdErrorTextMax characters before they reach a summary line.
std::string clip_error(const std::string& text) { return text.size() > kDrdErrorTextMax ? text.substr(0, kDrdErrorTextMax) : text; }

bool parse_ip4(const std::string& text, uint8_t out[4]) {
  // 15 is the length of the longest dotted IPv4 text, so longer input is refused before inet_pton
  // sees it.
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), out) == 1;
}
bool parse_ip6(const std::string& text, uint8_t out[16]) {
  // 45 bounds IPv6 text the same way, including the mixed IPv4-suffix form.
  return text.size() <= 45 && inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Appends TLVs to a growing body.
class TlvWriter {
 public:
  explicit TlvWriter(std::vector<uint8_t>* out) : out_(out) {}
  // Each TLV is a 1-byte type, a 2-byte big-endian length and the value. For example, u16(38, 443)
  // appends 26 00 02 01 BB. count_ tracks how many TLVs were written, for the record's count
  // field.
  void bytes(uint8_t type, const uint8_t* value, size_t length) {
    uint8_t head[3] = {type, 0, 0};
    put_be16(head + 1, static_cast<uint16_t>(length));
    out_->insert(out_->end(), head, head + 3);
    if (length) out_->insert(out_->end(), value, value + length);
    ++count_;
  }
  void u8(uint8_t type, uint8_t v) { bytes(type, &v, 1); }
  void u16(uint8_t type, uint16_t v) {
    uint8_t b[2];
    put_be16(b, v);
    bytes(type, b, 2);
  }
  void u32(uint8_t type, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    bytes(type, b, 4);
  }
  void u64(uint8_t type, uint64_t v) {
    uint8_t b[8];
    put_be64(b, v);
    bytes(type, b, 8);
  }
  // Text is written without a terminator; the length field alone bounds it.
  void text(uint8_t type, const std::string& s) { bytes(type, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  uint16_t count() const { return count_; }

 private:
  std::vector<uint8_t>* out_;
  uint16_t count_ = 0;
};

void append_text(std::vector<uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}

// Copies the plain bytes into a Secret; the caller still owns and may wipe the vector.
void to_secret(const std::vector<uint8_t>& b, Secret* out) { out->assign(b.data(), b.size()); }

// The denomination codes the directory accepts, -8 to 6.
bool valid_denomination(int d) { return d >= -8 && d <= 6; }

// The process adapter with the directory's options: parallel, TCP, its own attempt time-out, the
// servers marked unavailable skipped, the executor's default early finish.
ResultCode group_options(const EncryptionKey& key, ExecutorOptions* o) {
  executor_options_init(o);
  // Without a default adapter there is no transport, so the run fails before any option is set.
  if (!o->adapter) return RC_ERROR;
  o->mode = EXEC_PARALLEL;
  o->transport = TRANSPORT_TCP;
  o->attempt_timeout_ms = attempt_timeout(ATTEMPT_DRD);
  o->skip_unavailable = true;
  ResultCode rc = executor_set_encryption(o, key.type, nullptr, encryption_key_provider(key));
  if (rc != RC_OK) return rc;
  // Type 8, the key pair, also needs content framing on top of the encryption.
  if (key.type == 8) return executor_set_content_framing(o);
  return RC_OK;
}

// Runs one group command over the 25 servers and summarises it; `results` keeps the bodies for
// the caller's merge.
ResultCode run_group(const char* name, uint8_t command, const EncryptionKey& key, const BodyBuilder& builder,
                     DrdSummary* summary, ExecutorResults* results) {
  ExecutorOptions o;
  ResultCode rc = group_options(key, &o);
  if (rc != RC_OK) return rc;
  rc = executor_run(kGroup, command, builder, &o, results);
  if (rc != RC_OK) {
    // On failure the bodies are freed here, so a failed run leaves nothing for the caller to
    // merge. On success they stay in results for the merge.
    executor_results_free_bodies(results);
    return rc;
  }
  drd_summarize(name, *results, summary);
  return RC_OK;
}

// A coin-keyed answer keeps the framing's closing ">>" (the type 8 parser already drops it); the
// layouts end before it.
size_t without_terminator(const uint8_t* data, size_t size) {
  // The last two bytes are dropped only when both are the terminator byte; any other body is
  // returned at full size.
  if (size >= kovra::kTerminatorSize && data[size - 1] == kovra::kTerminator && data[size - 2] == kovra::kTerminator)
    return size - kovra::kTerminatorSize;
  return size;
}

DrdBodies bodies_of(const ExecutorResults& results, bool coin_keyed) {
  DrdBodies bodies{};
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& r = results.servers[i];
    // Only servers that answered with a success status and a non-empty body get an entry, and the
    // others stay null, which every merge skips. The pointers point into results, so each command
    // merges before its RunResults goes out of scope.
    if (!r.responded || !r.success || r.response.body.empty()) continue;
    bodies[i].data = r.response.body.data();
    bodies[i].size = coin_keyed ? without_terminator(r.response.body.data(), r.response.body.size())
                                : r.response.body.size();
  }
  return bodies;
}

// A pair needs both coins present as well as the dual mark before it can key type-8 encryption.
bool pair_usable(const KeyCoinPair& pair) { return pair.dual && pair.a.present && pair.b.present; }

EncryptionKey pair_key(const KeyCoinPair& pair) {
  EncryptionKey k;
  k.type = 8;
  k.pair = pair;
  return k;
}

// Holds the results of one run on the heap (they are large) and frees their bodies at the end.
struct RunResults {
  // The results are kept on the heap because ExecutorResults is large.
  std::unique_ptr<ExecutorResults> r = std::make_unique<ExecutorResults>();
  // The destructor frees the bodies on every return path of the command that owns the run.
  ~RunResults() { executor_results_free_bodies(r.get()); }
};

ResultCode owner_run(const char* name, uint8_t command, const KeyCoin& owner, const BodyBuilder& builder,
                     DrdSummary* summary) {
  RunResults run;
  // The owner's own coin keys the encryption of an owner command.
  return run_group(name, command, encryption_key_of(owner), builder, summary, run.r.get());
}

using UserKey = std::pair<int8_t, uint32_t>;

}  // namespace

const char* drd_role_word(int role) {
  switch (role) {
    case DRD_ROLE_KOVRA: return "kovra";
    case DRD_ROLE_PELKO: return "pelko";
    case DRD_ROLE_BEACON: return "beacon";
    case DRD_ROLE_DRD: return "drd";
    case DRD_ROLE_RKE: return "rke";
    default: return "?";
  }
}

// True when pass reaches kQuorum.
bool drd_quorum(const DrdSummary& summary) { return summary.pass > kQuorum - 1; }

// Only servers that responded are counted, so a skipped server's default status never matches.
int drd_status_count(const DrdSummary& summary, KovraStatus status) {
  int n = 0;
  for (const DrdServerLine& s : summary.servers)
    if (s.responded && s.status == status) ++n;
  return n;
}

void drd_summarize(const char* name, const ExecutorResults& results, DrdSummary* summary) {
  *summary = DrdSummary{};
  // The summary is reset above so the counters start at zero. Each server falls into exactly one
  // counter, tested in this order: not attempted or skipped, then no response, then success
  // status, then fail.
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& r = results.servers[i];
    DrdServerLine& line = summary->servers[i];
    line.id = i;
    line.status = r.status;
    line.responded = r.responded;
    if (!r.attempted || r.outcome == ServerOutcome::SKIPPED) {
      ++summary->skipped;
      line.error = "skipped (marked offline)";
    } else if (!r.responded) {
      ++summary->no_response;
      // A silent server with no error text gets a plain "no response".
      line.error = clip_error(r.error_text.empty() ? std::string("no response") : r.error_text);
    } else if (status_is_success(r.status)) {
      line.success = true;
      ++summary->pass;
    } else {
      ++summary->fail;
      line.error = clip_error(status_text(r.status));
    }
    const bool answered = line.responded;
    // One log line per server; the error text is added only for servers that did not respond.
    log_info(CAT_CMD, "DRD-%s KOVRA %d: status=%d (0x%02X)%s%s", name, i, line.status, line.status,
             answered ? "" : " no-response: ", answered ? "" : line.error.c_str());
  }
  log_info(CAT_CMD, "DRD-%s summary: %d pass, %d fail, %d no-response", name, summary->pass, summary->fail,
           summary->no_response);
}

// ---- Bodies ----

void drd_owner_prefix(const KeyCoin& owner, int server_id, uint8_t out[kDrdOwnerPrefixSize]) {
  // The owner prefix is the denomination in byte 0, the big-endian serial in bytes 1 to 4, then
  // from byte 5 the authenticity number for this server only.
  out[0] = static_cast<uint8_t>(owner.denomination);
  put_be32(out + 1, owner.serial_number);
  std::memcpy(out + 5, owner.an[server_id], kAnSize);
}

void drd_body_post_user(const KeyCoin& owner, int server_id, uint64_t fee_units, uint8_t first_symbol,
                        uint8_t second_symbol, int8_t class_rejection, const std::string& first_name,
                        const std::string& last_name, const std::string& description, Secret* out) {
  // After the prefix come the 8-byte fee at 21, the two symbols at 29 and 30, the class rejection
  // at 31, then three length-prefixed texts. For "Ann", "Lee" and a 10-character description, the
  // name lengths sit at 32 and 36, the description length at 40-41, and the text at 42-51.
  Secret b(kDrdUserRecordMin + first_name.size() + last_name.size() + description.size());
  uint8_t* p = b.data();
  drd_owner_prefix(owner, server_id, p);
  put_be64(p + 21, fee_units);
  p[29] = first_symbol;
  p[30] = second_symbol;
  p[31] = static_cast<uint8_t>(class_rejection);
  size_t off = 32;
  p[off++] = static_cast<uint8_t>(first_name.size());
  std::memcpy(p + off, first_name.data(), first_name.size());
  off += first_name.size();
  p[off++] = static_cast<uint8_t>(last_name.size());
  std::memcpy(p + off, last_name.data(), last_name.size());
  off += last_name.size();
  put_be16(p + off, static_cast<uint16_t>(description.size()));
  off += 2;
  std::memcpy(p + off, description.data(), description.size());
  *out = std::move(b);
}

void drd_body_get_user(int8_t denomination, uint32_t serial_number, Secret* out) {
  // Five bytes: the denomination, then the serial number big-endian.
  Secret b(5);
  b[0] = static_cast<uint8_t>(denomination);
  put_be32(b.data() + 1, serial_number);
  *out = std::move(b);
}

void drd_body_search(const std::string& first_prefix, const std::string& last_prefix, int limit, Secret* out) {
  std::vector<uint8_t> b;
  uint8_t flags = 0;
  // Flag bits 0 and 1 tell the servers which prefixes follow. First "Al", no last name and limit
  // 10 give 01 0A 02 41 6C.
  if (!first_prefix.empty()) flags |= 0x01;
  if (!last_prefix.empty()) flags |= 0x02;
  b.push_back(flags);
  // Above 50 the servers choose the count themselves.
  b.push_back(limit < 0 || limit > 50 ? 0 : static_cast<uint8_t>(limit));
  if (!first_prefix.empty()) {
    b.push_back(static_cast<uint8_t>(first_prefix.size()));
    append_text(b, first_prefix);
  }
  if (!last_prefix.empty()) {
    b.push_back(static_cast<uint8_t>(last_prefix.size()));
    append_text(b, last_prefix);
  }
  to_secret(b, out);
}

void drd_body_list(const KeyCoin& owner, int server_id, const std::vector<DrdListEntry>& entries, bool with_type,
                   Secret* out) {
  // Each entry is the denomination and a 4-byte serial, plus a list-type byte when with_type is
  // set. Three typed entries add 18 bytes after the prefix.
  const size_t each = with_type ? 6 : 5;
  Secret b(kDrdOwnerPrefixSize + entries.size() * each);
  uint8_t* p = b.data();
  drd_owner_prefix(owner, server_id, p);
  p += kDrdOwnerPrefixSize;
  for (const DrdListEntry& e : entries) {
    p[0] = static_cast<uint8_t>(e.denomination);
    put_be32(p + 1, e.serial_number);
    if (with_type) p[5] = e.list_type;
    p += each;
  }
  *out = std::move(b);
}

void drd_body_changes(uint8_t shard_count, uint8_t shard_index, const DrdCursor& cursor, int64_t before, uint8_t mode,
                      uint16_t page_size, Secret* out) {
  // The layout is shard count at 0, shard index at 1, cursor time at 2-9, cursor denomination at
  // 10, cursor serial at 11-14, before at 15-22, mode at 23 and page size at 24-25.
  Secret b(kDrdChangesBodySize);
  uint8_t* p = b.data();
  p[0] = shard_count;
  p[1] = shard_index;
  put_be64(p + 2, static_cast<uint64_t>(cursor.updated_at));
  p[10] = static_cast<uint8_t>(cursor.denomination);
  put_be32(p + 11, cursor.serial_number);
  put_be64(p + 15, static_cast<uint64_t>(before));
  p[23] = mode;
  put_be16(p + 24, page_size);
  *out = std::move(b);
}

void drd_body_server_get(uint8_t role, uint8_t selector, int8_t denomination, uint32_t serial_number,
                         uint8_t kovra_id, Secret* out) {
  std::vector<uint8_t> b = {role, selector};
  // Selector 1 adds a denomination and serial, selector 2 a KOVRA id byte. Any other selector
  // sends only the 2-byte role and selector.
  if (selector == 1) {
    b.push_back(static_cast<uint8_t>(denomination));
    uint8_t sn[4];
    put_be32(sn, serial_number);
    b.insert(b.end(), sn, sn + 4);
  } else if (selector == 2) {
    b.push_back(kovra_id);
  }
  to_secret(b, out);
}

ResultCode drd_body_server_post(const KeyCoin& identity, int server_id, const DrdServerRecord& r, bool withdrawal,
                                Secret* out) {
  uint8_t ip4[4] = {0};
  uint8_t ip6[16] = {0};
  if (!withdrawal) {
    // Addresses are parsed only when they will be sent; a withdrawal carries none.
    if (!r.ip4.empty() && !parse_ip4(r.ip4, ip4)) return RC_INVALID_PARAM;
    if (!r.ip6.empty() && !parse_ip6(r.ip6, ip6)) return RC_INVALID_PARAM;
  }
  // The 35-byte header starts zeroed. It holds the big-endian 6 at 8-9, the denomination at 10,
  // the serial at 11-14, this server's authenticity number from 16, the role at 32, and the TLV
  // count at 33-34, written last. Bytes not set stay zero.
  std::vector<uint8_t> b(35, 0);
  put_be16(b.data() + 8, 6);
  b[10] = static_cast<uint8_t>(identity.denomination);
  put_be32(b.data() + 11, identity.serial_number);
  std::memcpy(b.data() + 16, identity.an[server_id], kAnSize);
  b[32] = r.role;
  // The writer appends after the 35 header bytes, so its count covers only the TLVs.
  TlvWriter w(&b);
  if (withdrawal) {
    w.u8(kTlvWithdrawn, 1);
    // The withdrawal count value replaces the writer's count.
    put_be16(b.data() + 33, kWithdrawalCount);
  } else {
    const uint8_t role = r.role;
    const uint16_t has = r.presence;
    // A KOVRA record always carries its id and jurisdiction. Every other field below depends on
    // the role and on the presence bits, so an unset optional number is left out rather than sent
    // as zero.
    if (role == DRD_ROLE_KOVRA) {
      w.u8(TLV_KOVRA_ID, static_cast<uint8_t>(r.kovra_id));
      w.text(TLV_JURISDICTION, r.jurisdiction);
      if (has & DRD_HAS_BENCHMARK_MS) w.u32(TLV_BENCHMARK_MS, r.benchmark_ms);
    }
    if (!r.ip4.empty()) w.bytes(TLV_IP4, ip4, 4);
    if (!r.ip6.empty()) w.bytes(TLV_IP6, ip6, 16);
    if (has & DRD_HAS_NETWORK_SPEED) w.u64(TLV_NETWORK_SPEED, r.network_speed_bps);
    // RAM and processor are sent only for roles other than KOVRA.
    if (role != DRD_ROLE_KOVRA && (has & DRD_HAS_RAM)) w.u64(TLV_RAM, r.ram);
    if (role != DRD_ROLE_KOVRA && !r.processor.empty()) w.text(TLV_PROCESSOR, r.processor);
    // Accepting-uploads is always sent for a pelko record; its other fields need presence bits or
    // non-empty text.
    if (role == DRD_ROLE_PELKO) {
      if (has & DRD_HAS_STORAGE) w.u64(TLV_STORAGE, r.storage_available);
      if (has & DRD_HAS_MAX_OBJECT) w.u64(TLV_MAX_OBJECT, r.max_object);
      w.u8(TLV_ACCEPTING_UPLOADS, r.accepting_uploads ? 1 : 0);
      if (has & DRD_HAS_VERSION) w.u32(TLV_VERSION, r.version);
      if (!r.tiers.empty()) w.text(TLV_TIERS, r.tiers);
      if (!r.jurisdiction.empty()) w.text(TLV_JURISDICTION, r.jurisdiction);
      if (has & DRD_HAS_PORT) w.u16(TLV_PORT, r.port);
      if (has & DRD_HAS_ACCESS_POLICY) w.u8(TLV_ACCESS_POLICY, r.access_policy);
      if (has & DRD_HAS_UPLOAD_BPS) w.u64(TLV_UPLOAD_BPS, static_cast<uint64_t>(r.upload_bps));
      if (has & DRD_HAS_DOWNLOAD_BPS) w.u64(TLV_DOWNLOAD_BPS, static_cast<uint64_t>(r.download_bps));
    }
    // Welfare goes only with the pelko, drd and rke roles.
    if (role == DRD_ROLE_PELKO || role == DRD_ROLE_DRD || role == DRD_ROLE_RKE)
      w.u64(TLV_WELFARE, static_cast<uint64_t>(r.welfare_bytes));
    if (role != DRD_ROLE_KOVRA) {
      w.u8(TLV_MIN_MAILBOX_CLASS, r.min_mailbox_class);
      w.u8(TLV_SUBSCRIPTIONS, r.subscriptions_available ? 1 : 0);
      if (!r.subscription_url.empty()) w.text(TLV_SUBSCRIPTION_URL, r.subscription_url);
    }
    if (role == DRD_ROLE_BEACON) w.u8(TLV_REGISTRATION_NEEDED, r.registration_needed ? 1 : 0);
    if (role != DRD_ROLE_KOVRA && !r.encryption_types.empty()) w.text(TLV_ENCRYPTION_TYPES, r.encryption_types);
    const uint8_t zeros[kFinalTlvSize] = {0};
    // The zero-filled closing TLV is written last, so it is always included in the count.
    w.bytes(kTlvFinal, zeros, kFinalTlvSize);
    // The count is patched in big-endian after the last TLV, when the writer knows it.
    put_be16(b.data() + 33, w.count());
  }
  to_secret(b, out);
  // Wipes the vector's copy of the authenticity number once the Secret holds the body.
  OPENSSL_cleanse(b.data(), b.size());
  return RC_OK;
}

DrdFieldError drd_server_post_error(const DrdServerRecord& r, bool withdrawal) {
  // Checks run in order and return the first failing field, so a record with several problems
  // reports only one.
  auto error = [](const char* field, const char* message) { return DrdFieldError{field, message}; };
  // Role codes above DRD_ROLE_RKE are unknown.
  if (r.role > DRD_ROLE_RKE) return error("role", "Missing or invalid role (kovra|pelko|beacon|drd|rke)");
  if (withdrawal && r.role != DRD_ROLE_PELKO) return error("role", "Only the pelko role can be withdrawn");
  if (r.role == DRD_ROLE_KOVRA) {
    if (r.jurisdiction.empty()) return error("jurisdiction", "KOVRA role requires kovra_id (0-24) and jurisdiction");
    if (r.kovra_id < 0 || r.kovra_id >= kServerCount || r.jurisdiction.size() > 64)
      return error("kovra_id", "Invalid kovra_id (0-24) or jurisdiction too long");
  }
  if (!r.jurisdiction.empty() && r.role > DRD_ROLE_PELKO)
    return error("jurisdiction", "jurisdiction is only for the kovra and pelko roles");
  if (r.jurisdiction.size() > 64) return error("jurisdiction", "jurisdiction too long");
  // An address that does not parse would fail every server's body; refuse it before sending.
  uint8_t ip[16];
  if (!r.ip4.empty() && !parse_ip4(r.ip4, ip)) return error("ip4", "Invalid ip4 address");
  if (!r.ip6.empty() && !parse_ip6(r.ip6, ip)) return error("ip6", "Invalid ip6 address");
  if (r.subscriptions_available && r.subscription_url.empty())
    return error("subscription_url", "subscription_url required when subscriptions_available=1");
  if (!r.subscription_url.empty() && r.subscription_url.rfind("https://", 0) != 0)
    return error("subscription_url", "subscription_url must be https://");
  if (r.min_mailbox_class > 4) return error("min_mailbox_class", "Invalid min_mailbox_class (0-4)");
  if (r.processor.size() > 64) return error("processor", "processor too long");
  if (r.tiers.size() > 255) return error("tiers", "tiers too long");
  if (r.subscription_url.size() > 255) return error("subscription_url", "subscription_url too long");
  if (r.encryption_types.size() > 63) return error("encryption_types", "encryption_types too long");
  if (r.welfare_bytes < 0) return error("welfare_bytes", "Invalid welfare_bytes");
  // A pelko-only presence bit on any other role is refused under the port field, whichever of the
  // four bits is set.
  constexpr uint16_t kPelkoOnly = DRD_HAS_PORT | DRD_HAS_ACCESS_POLICY | DRD_HAS_UPLOAD_BPS | DRD_HAS_DOWNLOAD_BPS;
  if ((r.presence & kPelkoOnly) && r.role != DRD_ROLE_PELKO)
    return error("port", "port, access_policy, upload_bps and download_bps are only for the pelko role");
  if ((r.presence & DRD_HAS_PORT) && r.port == 0) return error("port", "Invalid port (1-65535)");
  if ((r.presence & DRD_HAS_ACCESS_POLICY) && r.access_policy > 1)
    return error("access_policy", "Invalid access_policy (0 or 1)");
  const char* kBps = "Invalid upload_bps/download_bps (non-negative integer)";
  if ((r.presence & DRD_HAS_UPLOAD_BPS) && r.upload_bps < 0) return error("upload_bps", kBps);
  if ((r.presence & DRD_HAS_DOWNLOAD_BPS) && r.download_bps < 0) return error("download_bps", kBps);
  return {};
}

ResultCode drd_check_server_post(const DrdServerRecord& r, bool withdrawal) {
  // Any field error maps to RC_INVALID_PARAM; the message is dropped here.
  return drd_server_post_error(r, withdrawal) ? RC_INVALID_PARAM : RC_OK;
}

// ---- Answers ----

bool drd_parse_user_record(const uint8_t* d, size_t size, DrdUser* out, size_t* used) {
  // The record is the owner's denomination and serial, the inbox fee at 5, the symbols at 13-14,
  // the class rejection at 15 and the times at 16 and 24. Length-prefixed names follow at 32, then
  // the 2-byte description length. With names of 3 and 4 and a 10-byte description, it uses 53
  // bytes.
  if (!d || size < 34) return false;
  const size_t f = d[32];
  // Each length is checked against the remaining size before the next length byte is read, so a
  // short body never reads past size.
  if (f >= 64 || 33 + f + 1 > size) return false;
  const size_t l = d[33 + f];
  if (l >= 64 || 34 + f + l + 2 > size) return false;
  const size_t desc = get_be16(d + 34 + f + l);
  // The description length is bounded by kDrdDescriptionMax as well as by the body.
  if (desc > kDrdDescriptionMax || 36 + f + l + desc > size) return false;
  DrdUser u;
  u.denomination = static_cast<int8_t>(d[0]);
  u.serial_number = get_be32(d + 1);
  u.inbox_fee = get_be64(d + 5);
  u.first_symbol = d[13];
  u.second_symbol = d[14];
  u.class_rejection = static_cast<int8_t>(d[15]);
  u.created_at = static_cast<int64_t>(get_be64(d + 16));
  u.updated_at = static_cast<int64_t>(get_be64(d + 24));
  u.first_name.assign(reinterpret_cast<const char*>(d + 33), f);
  u.last_name.assign(reinterpret_cast<const char*>(d + 34 + f), l);
  const char* dp = reinterpret_cast<const char*>(d + 36 + f + l);
  // The description stops at its first NUL, but *used still counts its full declared length.
  u.description.assign(dp, strnlen(dp, desc));
  if (out) *out = std::move(u);
  if (used) *used = 36 + f + l + desc;
  return true;
}

bool drd_parse_server_record(const uint8_t* d, size_t size, DrdServerRecord* out, size_t* used) {
  if (!d || size < kServerRecordFixed) return false;
  DrdServerRecord r;
  r.role = d[0];
  r.denomination = static_cast<int8_t>(d[1]);
  r.serial_number = get_be32(d + 2);
  r.created_at = static_cast<int64_t>(get_be64(d + 6));
  r.updated_at = static_cast<int64_t>(get_be64(d + 14));
  r.last_seen_at = static_cast<int64_t>(get_be64(d + 22));
  // The TLV count is taken from the record; the loop reads exactly that many TLVs.
  const unsigned tlvs = get_be16(d + 30);
  size_t off = kServerRecordFixed;
  for (unsigned t = 0; t < tlvs; ++t) {
    // A TLV header or value that runs past size rejects the whole record.
    if (off + 3 > size) return false;
    const uint8_t type = d[off];
    const size_t len = get_be16(d + off + 1);
    if (off + 3 + len > size) return false;
    const uint8_t* v = d + off + 3;
    // The offset moves before the value is read, so a TLV with an unexpected length is stepped
    // over, not misread.
    off += 3 + len;
    // Text longer than its limit is ignored and leaves the field empty.
    auto text_within = [&](size_t limit, std::string* field) {
      if (len <= limit) field->assign(reinterpret_cast<const char*>(v), len);
    };
    auto one = [&]() { return len == 1; };
    switch (type) {
      case TLV_KOVRA_ID: if (one()) r.kovra_id = v[0]; break;
      case TLV_ACCEPTING_UPLOADS: if (one()) r.accepting_uploads = v[0] != 0; break;
      case TLV_ACCESS_POLICY:
        if (one()) {
          r.access_policy = v[0];
          r.presence |= DRD_HAS_ACCESS_POLICY;
        }
        break;
      case TLV_MIN_MAILBOX_CLASS: if (one()) r.min_mailbox_class = v[0]; break;
      case TLV_SUBSCRIPTIONS: if (one()) r.subscriptions_available = v[0] != 0; break;
      case TLV_REGISTRATION_NEEDED: if (one()) r.registration_needed = v[0] != 0; break;
      case kTlvIsAKovra: if (one()) r.is_a_kovra = v[0] != 0; break;
      case kTlvWithdrawn: if (one()) r.withdrawn = v[0] != 0; break;
      case TLV_PORT:
        if (len == 2) {
          r.port = get_be16(v);
          r.presence |= DRD_HAS_PORT;
        }
        break;
      case TLV_BENCHMARK_MS:
        if (len == 4) {
          r.benchmark_ms = get_be32(v);
          r.presence |= DRD_HAS_BENCHMARK_MS;
        }
        break;
      case TLV_VERSION:
        if (len == 4) {
          r.version = get_be32(v);
          r.presence |= DRD_HAS_VERSION;
        }
        break;
      case TLV_IP4:
        if (len == 4) {
          char text[INET_ADDRSTRLEN] = {0};
          if (inet_ntop(AF_INET, v, text, sizeof text)) r.ip4 = text;
        }
        break;
      case TLV_IP6:
        if (len == 16) {
          char text[INET6_ADDRSTRLEN] = {0};
          if (inet_ntop(AF_INET6, v, text, sizeof text)) r.ip6 = text;
        }
        break;
      case TLV_NETWORK_SPEED:
      case TLV_RAM:
      case TLV_STORAGE:
      case TLV_MAX_OBJECT:
      case TLV_UPLOAD_BPS:
      case TLV_DOWNLOAD_BPS:
      case TLV_WELFARE: {
        if (len != 8) break;
        const uint64_t x = get_be64(v);
        if (type == TLV_NETWORK_SPEED) r.network_speed_bps = x, r.presence |= DRD_HAS_NETWORK_SPEED;
        if (type == TLV_RAM) r.ram = x, r.presence |= DRD_HAS_RAM;
        if (type == TLV_STORAGE) r.storage_available = x, r.presence |= DRD_HAS_STORAGE;
        if (type == TLV_MAX_OBJECT) r.max_object = x, r.presence |= DRD_HAS_MAX_OBJECT;
        if (type == TLV_UPLOAD_BPS) r.upload_bps = static_cast<int64_t>(x), r.presence |= DRD_HAS_UPLOAD_BPS;
        if (type == TLV_DOWNLOAD_BPS) r.download_bps = static_cast<int64_t>(x), r.presence |= DRD_HAS_DOWNLOAD_BPS;
        // Welfare sets no presence bit, unlike the other eight-byte numbers.
        if (type == TLV_WELFARE) r.welfare_bytes = static_cast<int64_t>(x);
        break;
      }
      case TLV_JURISDICTION: text_within(64, &r.jurisdiction); break;
      case TLV_PROCESSOR: text_within(64, &r.processor); break;
      case TLV_TIERS: text_within(255, &r.tiers); break;
      case TLV_SUBSCRIPTION_URL: text_within(255, &r.subscription_url); break;
      case TLV_ENCRYPTION_TYPES: text_within(63, &r.encryption_types); break;
      default: break;  // unknown types are skipped
    }
  }
  // *used is the bytes consumed, so a merge can step straight to the next record in the body.
  if (out) *out = std::move(r);
  if (used) *used = off;
  return true;
}

void drd_merge_search(const DrdBodies& bodies, size_t capacity, std::vector<DrdUser>* out) {
  // Maps each (denomination, serial) key to its position in out, seeded with any entries out
  // already holds.
  std::map<UserKey, size_t> index;
  for (size_t i = 0; i < out->size(); ++i) index[{(*out)[i].denomination, (*out)[i].serial_number}] = i;
  for (int s = 0; s < kServerCount; ++s) {
    const DrdBody& b = bodies[s];
    if (!b.data || b.size == 0) continue;
    // A search body is a 1-byte record count followed by user records back to back.
    const int count = b.data[0];
    size_t off = 1;
    for (int k = 0; k < count; ++k) {
      DrdUser u;
      size_t used = 0;
      // A record that fails to parse ends this server's body, since later records cannot be
      // located without its length.
      if (!drd_parse_user_record(b.data + off, b.size - off, &u, &used)) {
        log_warn(CAT_CMD, "DRD-SEARCH KOVRA %d: truncated at record %d/%d", s, k, count);
        break;
      }
      off += used;
      const UserKey key{u.denomination, u.serial_number};
      auto it = index.find(key);
      if (it != index.end()) {
        // A newer updated_at replaces the kept record; on a tie, the first server's copy stays.
        if (u.updated_at > (*out)[it->second].updated_at) (*out)[it->second] = std::move(u);
      } else if (out->size() < capacity) {
        // Capacity limits only new keys; newer copies of known keys still replace when out is
        // full.
        index[key] = out->size();
        out->push_back(std::move(u));
      } else {
        log_warn(CAT_CMD, "DRD merge: dropping record DN%d.%u \xE2\x80\x94 caller buffer full (%d)", u.denomination,
                 u.serial_number, static_cast<int>(capacity));
      }
    }
  }
}

void drd_merge_get_user(const DrdBodies& bodies, DrdUser* out, bool* found) {
  *found = false;
  for (int s = 0; s < kServerCount; ++s) {
    const DrdBody& b = bodies[s];
    if (!b.data || b.size == 0) continue;
    DrdUser u;
    if (!drd_parse_user_record(b.data, b.size, &u, nullptr)) {
      log_warn(CAT_CMD, "DRD-GET-USER KOVRA %d: malformed record (%zu bytes)", s, b.size);
      continue;
    }
    // The first parsable record is taken, and any later one with a newer updated_at replaces it.
    if (!*found || u.updated_at > out->updated_at) *out = std::move(u);
    *found = true;
  }
}

void drd_merge_list_get(const DrdBodies& bodies, size_t capacity, std::vector<DrdListEntry>* out) {
  for (int s = 0; s < kServerCount; ++s) {
    const DrdBody& b = bodies[s];
    if (!b.data || b.size <= 1) continue;
    // A list body is a 2-byte count followed by 6-byte entries. A 20-byte body claiming 5 entries
    // needs 32 bytes, so it is clamped to (20 - 2) / 6 = 3 entries.
    size_t count = get_be16(b.data);
    if (2 + 6 * count > b.size) {
      log_warn(CAT_CMD, "DRD-LIST-GET KOVRA %d: count %d exceeds body (%zu bytes)", s, static_cast<int>(count),
               b.size);
      count = (b.size - 2) / 6;
    }
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* p = b.data + 2 + 6 * k;
      DrdListEntry e;
      e.denomination = static_cast<int8_t>(p[0]);
      e.serial_number = get_be32(p + 1);
      e.list_type = p[5];
      // Duplicates are found by a linear scan and the first server's entry wins; a later server's
      // list type for the same coin is ignored.
      const bool known = std::any_of(out->begin(), out->end(), [&](const DrdListEntry& x) {
        return x.denomination == e.denomination && x.serial_number == e.serial_number;
      });
      if (known) continue;
      if (out->size() >= capacity) {
        log_warn(CAT_CMD, "DRD-LIST-GET: dropping entry DN%d.%u \xE2\x80\x94 caller buffer full (%d)", e.denomination,
                 e.serial_number, static_cast<int>(capacity));
        continue;
      }
      out->push_back(e);
    }
  }
}

void drd_merge_server_get(const DrdBodies& bodies, size_t capacity, std::vector<DrdServerRecord>* out) {
  for (int s = 0; s < kServerCount; ++s) {
    const DrdBody& b = bodies[s];
    // A body shorter than 2 bytes cannot hold the count.
    if (!b.data || b.size < 2) continue;
    const unsigned count = get_be16(b.data);
    size_t off = 2;
    for (unsigned k = 0; k < count; ++k) {
      DrdServerRecord r;
      size_t used = 0;
      if (!drd_parse_server_record(b.data + off, b.size - off, &r, &used)) {
        log_warn(CAT_CMD, "DRD-SERVER-GET KOVRA %d: malformed record %u/%u", s, k, count);
        break;
      }
      off += used;
      // The key includes the role, so one coin may appear once per role.
      auto it = std::find_if(out->begin(), out->end(), [&](const DrdServerRecord& x) {
        return x.role == r.role && x.denomination == r.denomination && x.serial_number == r.serial_number;
      });
      if (it != out->end()) {
        if (r.updated_at > it->updated_at) *it = std::move(r);
      } else if (out->size() < capacity) {
        // New keys are appended only while out has room below capacity.
        out->push_back(std::move(r));
      } else {
        log_warn(CAT_CMD, "DRD server merge: dropping role %d DN%d.%u \xE2\x80\x94 buffer full (%d)", r.role,
                 r.denomination, r.serial_number, static_cast<int>(capacity));
      }
    }
  }
}

ResultCode drd_parse_changes(const uint8_t* d, size_t size, DrdChangesPage* page) {
  *page = DrdChangesPage{};
  // Fewer than 3 bytes cannot hold the flags byte and the 2-byte count.
  if (!d || size <= 2) {
    log_warn(CAT_CMD, "DRD-CHANGES response too short (%zu bytes)", size);
    return RC_ERROR;
  }
  // *page was reset above and is assigned only on success, so any error leaves the caller an empty
  // page.
  DrdChangesPage p;
  // Flag bit 0 means more pages follow; bit 1 asks the caller to resync.
  p.has_more = (d[0] & 0x01) != 0;
  p.resync_required = (d[0] & 0x02) != 0;
  const unsigned count = get_be16(d + 1);
  if (count == 0) {
    *page = std::move(p);
    return RC_OK;
  }
  // The count comes from the server and can reach 65535, so a failed reservation becomes RC_MEMORY
  // instead of an exception.
  try {
    p.entries.reserve(count);
  } catch (const std::bad_alloc&) {
    log_warn(CAT_CMD, "DRD-CHANGES: out of memory for %u entries", count);
    return RC_MEMORY;
  }
  size_t off = 3;
  for (unsigned k = 0; k < count; ++k) {
    // Every entry needs at least its flag byte.
    if (off >= size) {
      log_warn(CAT_CMD, "DRD-CHANGES truncated at entry %u/%u (offset %zu, len %zu)", k, count, off, size);
      return RC_ERROR;
    }
    DrdChangeEntry e;
    // With flag bit 0 set, the entry is a 14-byte tombstone holding only the key and its time.
    if (d[off] & 0x01) {
      if (off + kTombstoneSize > size) {
        log_warn(CAT_CMD, "DRD-CHANGES truncated tombstone at entry %u/%u", k, count);
        return RC_ERROR;
      }
      e.tombstone = true;
      e.user.denomination = static_cast<int8_t>(d[off + 1]);
      e.user.serial_number = get_be32(d + off + 2);
      e.user.updated_at = static_cast<int64_t>(get_be64(d + off + 6));
      off += kTombstoneSize;
    } else {
      size_t used = 0;
      // A live entry is the flag byte followed by a full user record.
      if (!drd_parse_user_record(d + off + 1, size - off - 1, &e.user, &used)) {
        log_warn(CAT_CMD, "DRD-CHANGES malformed live record at entry %u/%u", k, count);
        return RC_ERROR;
      }
      off += 1 + used;
    }
    p.entries.push_back(std::move(e));
  }
  // count is nonzero here, so back() exists; the next cursor is the key and time of the last
  // entry.
  const DrdUser& last = p.entries.back().user;
  p.has_cursor = true;
  p.next_cursor.updated_at = last.updated_at;
  p.next_cursor.denomination = last.denomination;
  p.next_cursor.serial_number = last.serial_number;
  *page = std::move(p);
  return RC_OK;
}

// ---- Commands ----

ResultCode drd_post_user(const KeyCoin& owner, int64_t fee_units, uint8_t first_symbol, uint8_t second_symbol,
                         int class_rejection, const std::string& first_name, const std::string& last_name,
                         const std::string& description, DrdSummary* summary) {
  // The fee must be non-negative before it is cast to unsigned, and the class rejection must be a
  // valid code before its cast to int8_t.
  if (!summary || !owner.present || fee_units < 0 || !valid_denomination(class_rejection) ||
      first_name.size() > kDrdNameMax || last_name.size() > kDrdNameMax || description.size() > kDrdDescriptionMax)
    return RC_INVALID_PARAM;
  log_debug(CAT_CMD, "DRD-POST-USER DN%d.%u fee=%lld class_rej=%d fn_len=%zu ln_len=%zu desc_len=%zu",
            owner.denomination, owner.serial_number, static_cast<long long>(fee_units), class_rejection,
            first_name.size(), last_name.size(), description.size());
  const int8_t cr = static_cast<int8_t>(class_rejection);
  // The executor calls the builder once per server, which lets each body carry only that server's
  // authenticity number.
  BodyBuilder builder = [&](int server, Secret* payload) {
    drd_body_post_user(owner, server, static_cast<uint64_t>(fee_units), first_symbol, second_symbol, cr, first_name,
                       last_name, description, payload);
    return RC_OK;
  };
  return owner_run("POST-USER", kovra::cmd::kDrdPostUser, owner, builder, summary);
}

ResultCode drd_get_user(int denomination, uint32_t serial_number, const KeyCoin& key, DrdUser* user, bool* found,
                        DrdSummary* summary) {
  // Serial 0 names no user and is refused.
  if (!user || !found || !summary || !key.present || !valid_denomination(denomination) || serial_number == 0)
    return RC_INVALID_PARAM;
  *found = false;
  log_debug(CAT_CMD, "DRD-GET-USER DN%d.%u", denomination, serial_number);
  const int8_t den = static_cast<int8_t>(denomination);
  BodyBuilder builder = [&](int, Secret* payload) {
    drd_body_get_user(den, serial_number, payload);
    return RC_OK;
  };
  RunResults run;
  ResultCode rc = run_group("GET-USER", kovra::cmd::kDrdGetUser, encryption_key_of(key), builder, summary, run.r.get());
  if (rc != RC_OK) return rc;
  // Coin-keyed answers still end in the terminator, so bodies_of strips it; the newest copy across
  // servers wins.
  drd_merge_get_user(bodies_of(*run.r, true), user, found);
  return RC_OK;
}

ResultCode drd_search(const std::string& first_prefix, const std::string& last_prefix, int limit, const KeyCoin& key,
                      size_t capacity, std::vector<DrdUser>* users, DrdSummary* summary) {
  if (!users || !summary || !key.present || capacity == 0) return RC_INVALID_PARAM;
  if (first_prefix.size() > kDrdNameMax || last_prefix.size() > kDrdNameMax) return RC_INVALID_PARAM;
  // At least one prefix is required; a search on neither is refused.
  if (first_prefix.empty() && last_prefix.empty()) return RC_INVALID_PARAM;
  users->clear();
  log_debug(CAT_CMD, "DRD-SEARCH first='%s' last='%s' limit=%d", first_prefix.c_str(), last_prefix.c_str(), limit);
  BodyBuilder builder = [&](int, Secret* payload) {
    drd_body_search(first_prefix, last_prefix, limit, payload);
    return RC_OK;
  };
  RunResults run;
  ResultCode rc = run_group("SEARCH", kovra::cmd::kDrdSearch, encryption_key_of(key), builder, summary, run.r.get());
  if (rc != RC_OK) return rc;
  drd_merge_search(bodies_of(*run.r, true), capacity, users);
  return RC_OK;
}

ResultCode drd_delete_user(const KeyCoin& owner, DrdSummary* summary) {
  if (!summary || !owner.present) return RC_INVALID_PARAM;
  log_debug(CAT_CMD, "DRD-DELETE-USER DN%d.%u", owner.denomination, owner.serial_number);
  BodyBuilder builder = [&](int server, Secret* payload) {
    Secret b(kDrdOwnerPrefixSize);
    drd_owner_prefix(owner, server, b.data());
    *payload = std::move(b);
    return RC_OK;
  };
  return owner_run("DELETE-USER", kovra::cmd::kDrdDeleteUser, owner, builder, summary);
}

ResultCode drd_list_set(const KeyCoin& owner, const std::vector<DrdListEntry>& entries, DrdSummary* summary) {
  if (!summary || !owner.present || entries.empty()) return RC_INVALID_PARAM;
  for (const DrdListEntry& e : entries)
    if (e.list_type > kDrdListBlack) return RC_INVALID_PARAM;
  log_debug(CAT_CMD, "DRD-LIST-SET owner DN%d.%u, %d entries", owner.denomination, owner.serial_number,
            static_cast<int>(entries.size()));
  BodyBuilder builder = [&](int server, Secret* payload) {
    drd_body_list(owner, server, entries, true, payload);
    return RC_OK;
  };
  return owner_run("LIST-SET", kovra::cmd::kDrdListSet, owner, builder, summary);
}

ResultCode drd_list_remove(const KeyCoin& owner, const std::vector<DrdListEntry>& entries, DrdSummary* summary) {
  if (!summary || !owner.present || entries.empty()) return RC_INVALID_PARAM;
  log_debug(CAT_CMD, "DRD-LIST-REMOVE owner DN%d.%u, %d entries", owner.denomination, owner.serial_number,
            static_cast<int>(entries.size()));
  BodyBuilder builder = [&](int server, Secret* payload) {
    // A removal sends 5-byte entries with no list type.
    drd_body_list(owner, server, entries, false, payload);
    return RC_OK;
  };
  return owner_run("LIST-REMOVE", kovra::cmd::kDrdListRemove, owner, builder, summary);
}

ResultCode drd_list_get(const KeyCoin& owner, size_t capacity, std::vector<DrdListEntry>* entries,
                        DrdSummary* summary) {
  if (!entries || !summary || !owner.present || capacity == 0) return RC_INVALID_PARAM;
  entries->clear();
  log_debug(CAT_CMD, "DRD-LIST-GET owner DN%d.%u", owner.denomination, owner.serial_number);
  BodyBuilder builder = [&](int server, Secret* payload) {
    Secret b(kDrdOwnerPrefixSize);
    drd_owner_prefix(owner, server, b.data());
    *payload = std::move(b);
    return RC_OK;
  };
  RunResults run;
  ResultCode rc = run_group("LIST-GET", kovra::cmd::kDrdListGet, encryption_key_of(owner), builder, summary,
                            run.r.get());
  if (rc != RC_OK) return rc;
  drd_merge_list_get(bodies_of(*run.r, true), capacity, entries);
  return RC_OK;
}

ResultCode drd_changes(int server_id, int shard_count, int shard_index, const DrdCursor& cursor, int64_t before,
                       int mode, uint16_t page_size, const KeyCoin& key, TransportAdapter* transport,
                       DrdChangesPage* page, bool* responded, KovraStatus* status) {
  // The shard index must lie below the shard count, the shard count must not exceed the server
  // count, and the mode must be 0, 1 or 2.
  if (!page || !key.present || server_id < 0 || server_id >= kServerCount || shard_count < 1 ||
      shard_count > kServerCount || shard_index < 0 || shard_index >= shard_count || mode < 0 || mode > 2)
    return RC_INVALID_PARAM;
  *page = DrdChangesPage{};
  if (responded) *responded = false;
  if (status) *status = 0;
  Secret body;
  drd_body_changes(static_cast<uint8_t>(shard_count), static_cast<uint8_t>(shard_index), cursor, before,
                   static_cast<uint8_t>(mode), page_size, &body);
  ExecutorOptions o;
  executor_options_init(&o);
  // A given transport replaces the default adapter; without either the call fails.
  if (transport) o.adapter = transport;
  if (!o.adapter) return RC_ERROR;
  o.transport = TRANSPORT_TCP;
  o.attempt_timeout_ms = attempt_timeout(ATTEMPT_DRD);
  KeyMaterial km;
  km.type = kovra::enc::kAes128Coin;
  km.key_a_denomination = key.denomination;
  km.key_a_serial = key.serial_number;
  // Only this server's authenticity number keys the single request.
  km.key_a_secret.assign(key.an[server_id], kAnSize);
  ResultCode rc = executor_set_encryption(&o, kovra::enc::kAes128Coin, &km, nullptr);
  if (rc != RC_OK) return rc;
  log_debug(CAT_CMD, "DRD-CHANGES kovra=%d shard=%d/%d cursor=%lld den=%d sn=%u before=%lld mode=%u page_size=%u",
            server_id, shard_index, shard_count, static_cast<long long>(cursor.updated_at), cursor.denomination,
            cursor.serial_number, static_cast<long long>(before), static_cast<unsigned>(mode),
            static_cast<unsigned>(page_size));
  auto result = std::make_unique<ServerResult>();
  // rc is kept for the local-error case below.
  rc = executor_run_single_owned(server_id, kGroup, kovra::cmd::kDrdChanges, std::move(body), o, result.get());
  if (result->responded) {
    if (responded) *responded = true;
    if (status) *status = result->status;
    const Secret& rb = result->response.body;
    log_info(CAT_CMD, "DRD-CHANGES kovra=%d: status=%d (0x%02X) body_len=%zu", server_id, result->status,
             result->status, rb.size());
    // A non-success status still returns RC_OK, with an empty page; callers read *responded and
    // *status to tell.
    if (!status_is_success(result->status)) {
      log_warn(CAT_CMD, "DRD-CHANGES kovra=%d non-success status=%d (%s)", server_id, result->status,
               status_text(result->status));
      return RC_OK;
    }
    // The terminator is stripped before parsing, as for the other coin-keyed answers.
    ResultCode prc = drd_parse_changes(rb.data(), without_terminator(rb.data(), rb.size()), page);
    // The body is cleared once parsed, so it is not held while the caller works on the page.
    result->response.body.clear();
    if (prc != RC_OK) {
      log_error(CAT_CMD, "DRD-CHANGES kovra=%d: failed to parse response body", server_id);
      return prc;
    }
    log_debug(CAT_CMD, "DRD-CHANGES kovra=%d: count=%d has_more=%d resync=%d next_cursor=%lld den=%d sn=%u",
              server_id, static_cast<int>(page->entries.size()), page->has_more ? 1 : 0, page->resync_required ? 1 : 0,
              static_cast<long long>(page->next_cursor.updated_at), page->next_cursor.denomination,
              page->next_cursor.serial_number);
    return RC_OK;
  }
  // A local error passes the executor's code on, or RC_ERROR when that code was RC_OK.
  if (result->outcome == ServerOutcome::LOCAL_ERROR) {
    const ResultCode code = rc != RC_OK ? rc : RC_ERROR;
    log_error(CAT_CMD, "DRD-CHANGES kovra=%d executor failed: res=%d", server_id, static_cast<int>(code));
    return code;
  }
  log_warn(CAT_CMD, "DRD-CHANGES kovra=%d: no response (%s)", server_id,
           result->error_text.empty() ? "timeout/network" : result->error_text.c_str());
  // A server that did not answer gives RC_ERROR, with responded still false.
  return RC_ERROR;
}

ResultCode drd_server_post(const KeyCoin& identity, const DrdServerRecord& record, bool withdrawal,
                           const KeyCoinPair& pair, DrdSummary* summary) {
  // Server posts need a usable pair because they run under type-8 encryption.
  if (!summary || !identity.present || !pair_usable(pair)) return RC_INVALID_PARAM;
  // These are the same checks as drd_server_post_error, so a record that fails them never reaches
  // the servers.
  if (drd_check_server_post(record, withdrawal) != RC_OK) return RC_INVALID_PARAM;
  log_debug(CAT_CMD, "DRD-SERVER-POST role=%d identity DN%d.%u kovra_id=%d", record.role, identity.denomination,
            identity.serial_number, record.kovra_id);
  BodyBuilder builder = [&](int server, Secret* payload) {
    // The builder passes on the body's own code, so a body that cannot be built stops the run.
    return drd_body_server_post(identity, server, record, withdrawal, payload);
  };
  RunResults run;
  return run_group("SERVER-POST", kovra::cmd::kDrdServerPost, pair_key(pair), builder, summary, run.r.get());
}

ResultCode drd_server_get(int role, int selector, int denomination, uint32_t serial_number, int kovra_id,
                          const KeyCoinPair& pair, size_t capacity, std::vector<DrdServerRecord>* servers,
                          DrdSummary* summary) {
  if (!servers || !summary || capacity == 0 || !pair_usable(pair)) return RC_INVALID_PARAM;
  // The all-roles query takes only selector 0.
  if (role == kDrdRoleAll) {
    if (selector != 0) return RC_INVALID_PARAM;
  } else {
    if (role < 0 || role > DRD_ROLE_RKE || selector < 0 || selector > 2) return RC_INVALID_PARAM;
    if (selector == 2 && (role != DRD_ROLE_KOVRA || kovra_id < 0 || kovra_id > 24)) return RC_INVALID_PARAM;
  }
  servers->clear();
  log_debug(CAT_CMD, "DRD-SERVER-GET role=%u selector=%u", static_cast<unsigned>(role), static_cast<unsigned>(selector));
  BodyBuilder builder = [&](int, Secret* payload) {
    drd_body_server_get(static_cast<uint8_t>(role), static_cast<uint8_t>(selector), static_cast<int8_t>(denomination),
                        serial_number, static_cast<uint8_t>(kovra_id < 0 ? 0 : kovra_id), payload);
    return RC_OK;
  };
  RunResults run;
  ResultCode rc = run_group("SERVER-GET", kovra::cmd::kDrdServerGet, pair_key(pair), builder, summary, run.r.get());
  if (rc != RC_OK) return rc;
  // Server records are merged untrimmed because the type-8 parser has already dropped the
  // terminator.
  drd_merge_server_get(bodies_of(*run.r, false), capacity, servers);
  return RC_OK;
}
