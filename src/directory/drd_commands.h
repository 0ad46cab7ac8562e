// The directory commands of command group 16: the request bodies of users, lists and servers, the
// runs through the executor with the keys each command needs, the per-server summary every
// directory endpoint reports, the merges of the answers of up to 25 servers and the change feed's
// single-server page. Endpoint handlers (api/) and the local replica's sync worker call these.
// Every command runs on the calling thread and keeps its state on that thread's stack; the pure
// builders and parsers touch only their arguments. All functions may be called from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"
#include "net/executor.h"
#include "net/status_codes.h"
#include "net/transport.h"
#include "services/key_coins.h"

// ---- Records ----

inline constexpr size_t kDrdNameMax = 63;          // first and last name, bytes
inline constexpr size_t kDrdDescriptionMax = 512;  // description, bytes
inline constexpr size_t kDrdOwnerPrefixSize = 21;
inline constexpr size_t kDrdUserRecordMin = 36;    // a user record with empty texts
inline constexpr size_t kDrdChangesBodySize = 42;
inline constexpr size_t kDrdErrorTextMax = 127;
inline constexpr size_t kDrdChangesMaxEntries = 65535;

// One directory user.
struct DrdUser {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  uint64_t inbox_fee = 0;  // units
  uint8_t first_symbol = 0;
  uint8_t second_symbol = 0;
  int8_t class_rejection = 0;  // 0 accepts all, else a denomination code
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::string first_name;   // at most 63 bytes
  std::string last_name;    // at most 63 bytes
  std::string description;  // at most 512 bytes, up to its first zero byte
};

inline constexpr uint8_t kDrdListWhite = 0;
inline constexpr uint8_t kDrdListBlack = 1;

struct DrdListEntry {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  uint8_t list_type = kDrdListWhite;
};

enum DrdRole : uint8_t {
  DRD_ROLE_KOVRA = 0,
  DRD_ROLE_PELKO = 1,
  DRD_ROLE_BEACON = 2,
  DRD_ROLE_DRD = 3,
  DRD_ROLE_RKE = 4,
};
inline constexpr uint8_t kDrdRoleAll = 255;  // SERVER-GET: every role

// The presence bits of a server record's optional values.
enum DrdPresence : uint16_t {
  DRD_HAS_BENCHMARK_MS = 1u << 0,
  DRD_HAS_NETWORK_SPEED = 1u << 1,
  DRD_HAS_RAM = 1u << 2,
  DRD_HAS_STORAGE = 1u << 3,
  DRD_HAS_MAX_OBJECT = 1u << 4,
  DRD_HAS_VERSION = 1u << 5,
  DRD_HAS_PORT = 1u << 6,
  DRD_HAS_ACCESS_POLICY = 1u << 7,
  DRD_HAS_UPLOAD_BPS = 1u << 8,
  DRD_HAS_DOWNLOAD_BPS = 1u << 9,
};

// One registered server.
struct DrdServerRecord {
  uint8_t role = DRD_ROLE_KOVRA;
  int8_t denomination = 0;   // of its identity coin
  uint32_t serial_number = 0;
  int kovra_id = -1;         // 0..24, -1 when absent
  std::string ip4;           // at most 15 characters
  std::string ip6;           // at most 45
  std::string jurisdiction;  // at most 64
  std::string processor;     // at most 64
  std::string tiers;         // at most 255
  std::string subscription_url;  // at most 255
  std::string encryption_types;  // at most 63
  uint16_t presence = 0;     // DrdPresence bits
  uint32_t benchmark_ms = 0;
  uint64_t network_speed_bps = 0;
  uint64_t ram = 0;
  uint64_t storage_available = 0;
  uint64_t max_object = 0;
  uint32_t version = 0;      // YYYYMMDD
  uint16_t port = 0;
  uint8_t access_policy = 0;
  int64_t upload_bps = 0;
  int64_t download_bps = 0;
  int64_t welfare_bytes = 0;
  uint8_t min_mailbox_class = 0;
  bool subscriptions_available = false;
  bool accepting_uploads = true;
  bool registration_needed = false;
  bool withdrawn = false;
  bool is_a_kovra = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t last_seen_at = 0;
};

// "kovra", "pelko", "beacon", "drd", "rke", or "?".
const char* drd_role_word(int role);

// ---- Summary of a run ----

struct DrdServerLine {
  int id = 0;
  bool responded = false;  // a response arrived and parsed
  bool success = false;
  KovraStatus status = 0;
  std::string error;       // at most 127 characters; empty on success
};

struct DrdSummary {
  DrdServerLine servers[kServerCount];
  int pass = 0;
  int fail = 0;
  int no_response = 0;
  int skipped = 0;
};

// Quorum holds when more than 12 servers passed.
bool drd_quorum(const DrdSummary& summary);
// Servers that responded with `status`.
int drd_status_count(const DrdSummary& summary, KovraStatus status);
// Fills `summary` from a finished run and writes its per-server and summary log lines under
// "DRD-<name>".
void drd_summarize(const char* name, const ExecutorResults& results, DrdSummary* summary);

// ---- Request bodies (exposed for tests; the commands build them per server) ----

// The owner prefix of server `server_id`: denomination, serial number, that server's number.
void drd_owner_prefix(const KeyCoin& owner, int server_id, uint8_t out[kDrdOwnerPrefixSize]);
void drd_body_post_user(const KeyCoin& owner, int server_id, uint64_t fee_units, uint8_t first_symbol,
                        uint8_t second_symbol, int8_t class_rejection, const std::string& first_name,
                        const std::string& last_name, const std::string& description, Secret* out);
void drd_body_get_user(int8_t denomination, uint32_t serial_number, Secret* out);
void drd_body_search(const std::string& first_prefix, const std::string& last_prefix, int limit, Secret* out);
void drd_body_list(const KeyCoin& owner, int server_id, const std::vector<DrdListEntry>& entries, bool with_type,
                   Secret* out);
// The 42-byte change-feed body.
struct DrdCursor {
  int64_t updated_at = 0;
  int8_t denomination = 0;
  uint32_t serial_number = 0;
};
void drd_body_changes(uint8_t shard_count, uint8_t shard_index, const DrdCursor& cursor, int64_t before, uint8_t mode,
                      uint16_t page_size, Secret* out);
void drd_body_server_get(uint8_t role, uint8_t selector, int8_t denomination, uint32_t serial_number,
                         uint8_t kovra_id, Secret* out);
// RC_OK, or RC_INVALID_PARAM when the record's ip4 or ip6 text does not parse.
ResultCode drd_body_server_post(const KeyCoin& identity, int server_id, const DrdServerRecord& record,
                                bool withdrawal, Secret* out);

// ---- Argument checks ----

// The first rule a server record breaks: the request field and the message the caller replies
// with (a 400). Both null when the record may be posted.
struct DrdFieldError {
  const char* field = nullptr;
  const char* message = nullptr;
  explicit operator bool() const { return field != nullptr; }
};
DrdFieldError drd_server_post_error(const DrdServerRecord& record, bool withdrawal);
// RC_OK, or RC_INVALID_PARAM when drd_server_post_error finds a rule broken.
ResultCode drd_check_server_post(const DrdServerRecord& record, bool withdrawal);

// ---- Answers ----

// One passing server's answer body; empty when the server gives nothing to merge.
struct DrdBody {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
using DrdBodies = std::array<DrdBody, kServerCount>;

// Reads one user record at `data`. True with the record and its length when well formed.
bool drd_parse_user_record(const uint8_t* data, size_t size, DrdUser* out, size_t* used);
// Reads one server record (its 32 fixed bytes and TLVs). True with its length when well formed.
bool drd_parse_server_record(const uint8_t* data, size_t size, DrdServerRecord* out, size_t* used);

// The merges of the answers, servers in order 0..24.
void drd_merge_search(const DrdBodies& bodies, size_t capacity, std::vector<DrdUser>* out);
void drd_merge_get_user(const DrdBodies& bodies, DrdUser* out, bool* found);
void drd_merge_list_get(const DrdBodies& bodies, size_t capacity, std::vector<DrdListEntry>* out);
void drd_merge_server_get(const DrdBodies& bodies, size_t capacity, std::vector<DrdServerRecord>* out);

// One entry of a change page: a tombstone (only denomination, serial number and updated_at of
// `user` are set) or a live user.
struct DrdChangeEntry {
  bool tombstone = false;
  DrdUser user;
};

struct DrdChangesPage {
  bool has_more = false;
  bool resync_required = false;
  std::vector<DrdChangeEntry> entries;
  bool has_cursor = false;  // set when the page has entries
  DrdCursor next_cursor;    // of the last entry
};

// Parses a change page, all or nothing: RC_OK with the page, else RC_ERROR (too short, truncated or
// malformed) or RC_MEMORY with `page` empty.
ResultCode drd_parse_changes(const uint8_t* data, size_t size, DrdChangesPage* page);

// ---- Commands ----
// Each returns RC_OK when the run took place (the outcome is in the summary and the outputs),
// RC_INVALID_PARAM for bad arguments (nothing sent), RC_ERROR when there is no transport, else the
// executor's code. Owner and key coins are type-1 keys; the pair keys type 8 with header version 2.

ResultCode drd_post_user(const KeyCoin& owner, int64_t fee_units, uint8_t first_symbol, uint8_t second_symbol,
                         int class_rejection, const std::string& first_name, const std::string& last_name,
                         const std::string& description, DrdSummary* summary);
ResultCode drd_get_user(int denomination, uint32_t serial_number, const KeyCoin& key, DrdUser* user, bool* found,
                        DrdSummary* summary);
ResultCode drd_search(const std::string& first_prefix, const std::string& last_prefix, int limit, const KeyCoin& key,
                      size_t capacity, std::vector<DrdUser>* users, DrdSummary* summary);
ResultCode drd_delete_user(const KeyCoin& owner, DrdSummary* summary);
ResultCode drd_list_set(const KeyCoin& owner, const std::vector<DrdListEntry>& entries, DrdSummary* summary);
ResultCode drd_list_remove(const KeyCoin& owner, const std::vector<DrdListEntry>& entries, DrdSummary* summary);
ResultCode drd_list_get(const KeyCoin& owner, size_t capacity, std::vector<DrdListEntry>* entries,
                        DrdSummary* summary);
// One page of server `server_id`'s change feed. `transport` null takes the process adapter.
// RC_OK after an answer (a success status with a page that parsed, or any other status: see
// `status`); the parse failure's code with an empty page; RC_ERROR when the server did not answer;
// RC_INVALID_PARAM for bad arguments; the executor's code when the request could not be made.
ResultCode drd_changes(int server_id, int shard_count, int shard_index, const DrdCursor& cursor, int64_t before,
                       int mode, uint16_t page_size, const KeyCoin& key, TransportAdapter* transport,
                       DrdChangesPage* page, bool* responded, KovraStatus* status);
// Registers `record` for `identity` (or withdraws it with `withdrawal`), keyed by `pair`.
ResultCode drd_server_post(const KeyCoin& identity, const DrdServerRecord& record, bool withdrawal,
                           const KeyCoinPair& pair, DrdSummary* summary);
// selector 0: every server of `role` (255: every role); 1: by identity coin; 2: by kovra_id.
ResultCode drd_server_get(int role, int selector, int denomination, uint32_t serial_number, int kovra_id,
                          const KeyCoinPair& pair, size_t capacity, std::vector<DrdServerRecord>* servers,
                          DrdSummary* summary);
