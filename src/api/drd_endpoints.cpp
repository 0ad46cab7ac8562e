/*
 * Serves the DRD directory requests: user records (post, get, search, delete), an owner's white
 * and black list (set, remove, get), and server records (post, withdraw, get). Each handler parses
 * and range-checks its parameters, then picks the coin the request needs: the owner coin by sn or
 * the mailbox identity, the wallet's key coin, the server identity coin, or a key coin pair. It
 * then calls one drd_* operation, which fills a DrdSummary of per-server answers. A change counts
 * as accepted once at least one server passed. Otherwise reply_bad_gateway answers 502.
 * drd_quorum_block appends the summary to success bodies and to 502 bodies alike.
 */
#include "api/drd_endpoints.h"

#include <arpa/inet.h>
#include <strings.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "api/api_params.h"
#include "api/drd_user_json.h"
#include "base/amount.h"
#include "directory/drd_coins.h"
#include "http/http_server.h"
#include "http/params.h"
#include "http/reply.h"
#include "runtime/log.h"

namespace {

// Capacity handed to drd_search for the users it may return.
constexpr size_t kSearchCapacity = 50;
// Capacity handed to drd_list_get for the entries it may return.
constexpr size_t kListCapacity = 1000;
// Capacity handed to drd_server_get for the records it may return.
constexpr size_t kServerCapacity = 100;
// Most entries one list set or remove request may carry. The 201st non-empty entry is refused.
constexpr size_t kMaxListEntries = 200;
// Longest accepted "den:sn[:type]" item, in bytes. The length is checked before splitting.
constexpr size_t kListItemMax = 63;
// Bound passed to base64url_decode for the description. The size limit of kDrdDescriptionMax is
// checked on the decoded bytes afterwards.
constexpr size_t kDescriptionDecodeMax = 768;
// Server status that the handlers treat as "no such record": 404 for get lookups, "already
// deleted" for delete.
constexpr KovraStatus kStatusNoEntry = 193;

// A missing parameter and an empty one both give nullptr.
const std::string* nonempty(const HttpRequest& req, const char* name) {
  const std::string* v = param_get(req, name);
  return v && !v->empty() ? v : nullptr;
}

void log_failure(const char* what, ResultCode rc) {
  log_error(CAT_CMD, "DRD-API %s failed: %s", what, short_name(rc));
}

// 502 with the endpoint's message: the servers' dominant refusal, or that none answered.
void reply_bad_gateway(HttpResponse& resp, const char* message, const DrdSummary& s) {
  // When at least one server failed, "detail" carries the most frequent failing status and its
  // text. When none failed (all silent or skipped), it says that no server responded. Status and
  // reason are set after the body is written.
  JsonBuilder json;
  json.begin_object();
  json.member_bool("error", true);
  json.member_string("message", message);
  json.member_int("code", 502);
  KovraStatus status = 0;
  if (s.fail >= 1 && drd_dominant_failure(s, &status)) {
    json.member_int("kovra_status_code", status);
    json.member_string("detail", status_text(status));
  } else {
    json.member_string("detail", "No KOVRA responded");
  }
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
  resp.status = 502;
  resp.reason = "Bad Gateway";
}

void user_object(JsonBuilder& json, const DrdUser& u) {
  json.begin_object();
  add_drd_user_members(json, u);
  json.end_object();
}

// Members depend on the role. kovra_id appears only for the kovra role and only when it is not
// negative. Optional numbers appear only when their presence bit is set. Mailbox and subscription
// fields appear for every role except kovra, and upload fields only for pelko. is_a_kovra is
// forced true for the kovra role.
void server_object(JsonBuilder& json, const DrdServerRecord& r) {
  const bool kovra = r.role == DRD_ROLE_KOVRA;
  const bool pelko = r.role == DRD_ROLE_PELKO;
  json.begin_object();
  json.member_string("role", drd_role_word(r.role));
  json.member_int("denomination", r.denomination);
  json.member_int64("serial_number", r.serial_number);
  if (kovra && r.kovra_id >= 0) json.member_int("kovra_id", r.kovra_id);
  if (!r.ip4.empty()) json.member_string("ip4", r.ip4);
  if (!r.ip6.empty()) json.member_string("ip6", r.ip6);
  if (!r.jurisdiction.empty()) json.member_string("jurisdiction", r.jurisdiction);
  if (!r.processor.empty()) json.member_string("processor", r.processor);
  if (r.presence & DRD_HAS_BENCHMARK_MS) json.member_int64("benchmark_ms", r.benchmark_ms);
  if (r.presence & DRD_HAS_NETWORK_SPEED) json.member_uint64("network_speed_bps", r.network_speed_bps);
  if (r.presence & DRD_HAS_RAM) json.member_uint64("ram", r.ram);
  if (r.presence & DRD_HAS_STORAGE) json.member_uint64("storage_available", r.storage_available);
  if (r.presence & DRD_HAS_MAX_OBJECT) json.member_uint64("max_object", r.max_object);
  if (r.presence & DRD_HAS_VERSION) json.member_int64("version", r.version);
  if (!kovra) {
    json.member_int64("welfare_bytes", r.welfare_bytes);
    json.member_int("min_mailbox_class", r.min_mailbox_class);
    json.member_bool("subscriptions_available", r.subscriptions_available);
    if (!r.subscription_url.empty()) json.member_string("subscription_url", r.subscription_url);
    if (!r.tiers.empty()) json.member_string("tiers", r.tiers);
    if (!r.encryption_types.empty()) json.member_string("encryption_types", r.encryption_types);
  }
  if (pelko) {
    json.member_bool("accepting_uploads", r.accepting_uploads);
    if (r.presence & DRD_HAS_PORT) json.member_int("port", r.port);
    if (r.presence & DRD_HAS_ACCESS_POLICY) json.member_int("access_policy", r.access_policy);
    if (r.presence & DRD_HAS_UPLOAD_BPS) json.member_int64("upload_bps", r.upload_bps);
    if (r.presence & DRD_HAS_DOWNLOAD_BPS) json.member_int64("download_bps", r.download_bps);
  }
  if (r.role == DRD_ROLE_BEACON) json.member_bool("registration_needed", r.registration_needed);
  json.member_bool("is_a_kovra", kovra ? true : r.is_a_kovra);
  json.member_int64("created_at", r.created_at);
  json.member_int64("updated_at", r.updated_at);
  json.member_int64("last_seen_at", r.last_seen_at);
  json.end_object();
}

// "kovra" ... "rke" exactly, or a single digit 0..4.
bool parse_role(const std::string& text, int* role) {
  // The matched word's index becomes the role. Matching is case-sensitive, so "Kovra" fails. A
  // single digit "0" to "4" is taken as the index itself: "2" gives the same value as "beacon".
  static const char* const kWords[] = {"kovra", "pelko", "beacon", "drd", "rke"};
  for (int i = 0; i < 5; ++i) {
    if (text == kWords[i]) {
      *role = i;
      return true;
    }
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '4') {
    *role = text[0] - '0';
    return true;
  }
  return false;
}

// The owner coin rules with `sn`: the coin of that serial in the request's wallet.
bool coin_by_sn(const HttpRequest& req, HttpResponse& resp, const std::string& sn_text, KeyCoin* coin) {
  // The sn must parse as an unsigned 32-bit value other than 0, and the wallet must resolve before
  // the coin is looked up in it.
  uint32_t sn = 0;
  if (parse_u32(sn_text, &sn) != RC_OK || sn == 0) {
    reply_error(resp, 400, "Invalid sn");
    return false;
  }
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet_path");
    return false;
  }
  if (drd_owner_coin_by_serial(wallet, sn, coin) != RC_OK) {
    log_warn(CAT_CMD, "DRD auth coin sn=%u not found in %s", sn, wallet.c_str());
    reply_error(resp, 404, "Auth coin not found in wallet (Bank/Fracked)");
    return false;
  }
  // An optional denomination must equal the found coin's denomination. For example, sn=12 found
  // with denomination 1, plus denomination=2, gives 400.
  if (const std::string* den = nonempty(req, "denomination")) {
    long long d = 0;
    if (!drd_parse_strict_int(*den, INT_MIN, INT_MAX, &d) || d != coin->denomination) {
      reply_error(resp, 400, "denomination does not match the coin found for sn");
      return false;
    }
  }
  return true;
}

bool owner_coin(const HttpRequest& req, HttpResponse& resp, KeyCoin* coin) {
  // The mere presence of sn selects the wallet lookup, so an empty sn answers "Invalid sn" instead
  // of falling back to the mailbox identity coin.
  if (const std::string* sn = param_get(req, "sn")) return coin_by_sn(req, resp, *sn, coin);
  if (drd_mailbox_identity_coin(coin) != RC_OK) {
    reply_error(resp, 400, "No sn given and no Pelko identity coin available");
    return false;
  }
  return true;
}

bool key_coin(const HttpRequest& req, HttpResponse& resp, KeyCoin* coin) {
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet_path");
    return false;
  }
  if (drd_key_coin(wallet, coin) != RC_OK) {
    reply_error(resp, 500, "No encryption key available");
    return false;
  }
  return true;
}

bool server_identity_coin(const HttpRequest& req, HttpResponse& resp, KeyCoin* coin) {
  // As with owner_coin, an sn that is present overrides the default. Without one, the server
  // identity coin is used, and its absence answers 404, not 400.
  if (const std::string* sn = param_get(req, "sn")) return coin_by_sn(req, resp, *sn, coin);
  if (drd_server_identity_coin(coin) != RC_OK) {
    reply_error(resp, 404,
                "No 100,000 ZB identity coin in the Mail wallet (run /api/kovra/keys/provision, or pass sn/wallet "
                "to override)");
    return false;
  }
  return true;
}

bool coin_pair(const HttpRequest& req, HttpResponse& resp, KeyCoinPair* pair) {
  std::string wallet;
  // An unresolvable wallet is not an error here: the wallet is emptied, and drd_key_pair receives
  // the empty string.
  if (resolve_wallet(req, wallet) != RC_OK) wallet.clear();
  if (drd_key_pair(wallet, pair) != RC_OK) {
    reply_error(resp, 500, "No encryption coin pair available for HV=2");
    return false;
  }
  return true;
}

// The entries of list set and remove; false with the 400 reply written.
bool read_entries(const HttpRequest& req, HttpResponse& resp, bool with_type, std::vector<DrdListEntry>* out) {
  std::string message;
  // A present "entries" parameter, even an empty one, selects the comma-separated form. The loop
  // runs while start <= size so the last piece is read. For example, "1:5:white,,2:7:black" yields
  // two entries, because the empty piece between the commas is skipped.
  if (const std::string* text = param_get(req, "entries")) {
    size_t start = 0;
    while (start <= text->size()) {
      size_t comma = text->find(',', start);
      if (comma == std::string::npos) comma = text->size();
      const std::string piece = text->substr(start, comma - start);
      start = comma + 1;
      if (piece.empty()) continue;
      // The limit is checked before parsing each piece, so the error comes as soon as one piece
      // too many appears.
      if (out->size() >= kMaxListEntries) {
        reply_error(resp, 400, "Too many entries (max 200 per request)");
        return false;
      }
      DrdListEntry e;
      if (!drd_parse_list_item(piece, with_type, &e, &message)) {
        reply_error(resp, 400, ("Invalid entries item: " + message).c_str());
        return false;
      }
      out->push_back(e);
    }
    // Text made only of commas, or an empty string, leaves no entry and is refused.
    if (out->empty()) {
      reply_error(resp, 400, "No entries given");
      return false;
    }
    return true;
  }
  // The single-entry form is joined into "den:sn[:type]" and goes through the same parser, so both
  // forms obey the same rules.
  const std::string* den = nonempty(req, "listed_denomination");
  const std::string* sn = nonempty(req, "listed_sn");
  const std::string* type = nonempty(req, "list_type");
  if (!den || !sn || (with_type && !type)) {
    reply_error(resp, 400, with_type ? "Missing entries (or listed_denomination + listed_sn + list_type)"
                                     : "Missing entries (or listed_denomination + listed_sn)");
    return false;
  }
  std::string item = *den + ":" + *sn;
  if (with_type) item += ":" + *type;
  DrdListEntry e;
  if (!drd_parse_list_item(item, with_type, &e, &message)) {
    reply_error(resp, 400, ("Invalid entry: " + message).c_str());
    return false;
  }
  out->push_back(e);
  return true;
}

// A whole decimal number parameter in [low, high] when present and not empty. False with the
// reply written when it does not parse or lies outside; `present` tells whether it was given.
bool optional_number(const HttpRequest& req, HttpResponse& resp, const char* name, long long low, long long high,
                     const char* message, long long* value, bool* present) {
  *present = false;
  // *present is cleared before anything else, so a caller that reuses one flag across calls never
  // sees a value left by an earlier field.
  const std::string* v = nonempty(req, name);
  if (!v) return true;
  if (!drd_parse_strict_int(*v, low, high, value)) {
    reply_error(resp, 400, message);
    return false;
  }
  *present = true;
  return true;
}

void list_update(const HttpRequest& req, HttpResponse& resp, bool set) {
  KeyCoin owner;
  if (!owner_coin(req, resp, &owner)) return;
  std::vector<DrdListEntry> entries;
  // Set entries need a list type. Remove entries carry only denomination and sn.
  if (!read_entries(req, resp, set, &entries)) return;
  log_debug(CAT_CMD, set ? "DRD-API list_set owner DN%d.%u, %d entries" : "DRD-API list_remove owner DN%d.%u, %d entries",
            owner.denomination, owner.serial_number, static_cast<int>(entries.size()));
  DrdSummary s;
  ResultCode rc = set ? drd_list_set(owner, entries, &s) : drd_list_remove(owner, entries, &s);
  if (rc != RC_OK) {
    log_failure(set ? "list_set" : "list_remove", rc);
    reply_error(resp, 500, set ? "DRD list set failed" : "DRD list remove failed");
    return;
  }
  // A successful call with no passing server still answers 502, with the per-server lines
  // attached.
  if (s.pass < 1) {
    reply_bad_gateway(resp, set ? "No KOVRA accepted the list update" : "No KOVRA accepted the list removal", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, set ? "drd-list-set" : "drd-list-remove");
  json.member_int("entries_sent", static_cast<int>(entries.size()));
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

}  // namespace

bool drd_parse_strict_int(const std::string& text, long long low, long long high, long long* out) {
  size_t i = 0;
  bool negative = false;
  // At most one leading sign is allowed, and at least one digit must follow. "", "+" and "-" fail,
  // as do spaces or any other character. Leading zeros are accepted: "007" gives 7.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // This guard stops v * 10 + 9 from wrapping past ULLONG_MAX before the digit is added.
    if (v > (ULLONG_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // A negative number may reach LLONG_MAX + 1 so that LLONG_MIN parses. Negation is done in
  // unsigned arithmetic to avoid signed overflow. For example, "-9223372036854775808" gives
  // LLONG_MIN, while the same digits without the sign fail.
  if (v > static_cast<unsigned long long>(LLONG_MAX) + (negative ? 1ull : 0ull)) return false;
  const long long value = negative ? static_cast<long long>(0ull - v) : static_cast<long long>(v);
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

bool drd_parse_list_item(const std::string& item, bool with_type, DrdListEntry* out, std::string* message) {
  // Length is checked first, so an over-long item is reported as such before its shape.
  if (item.size() > kListItemMax) {
    *message = "entry too long";
    return false;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The item is split at every colon and empty parts are kept. "1:2:3:4" has four parts and fails
  // the count. "1::white" passes the count but fails on the empty sn.
  for (;;) {
    const size_t colon = item.find(':', start);
    parts.push_back(item.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != (with_type ? 3u : 2u)) {
    *message = with_type ? "expected den:sn:type" : "expected den:sn";
    return false;
  }
  long long den = 0;
  // List denominations run from -8 to 6.
  if (!drd_parse_strict_int(parts[0], -8, 6, &den)) {
    *message = "invalid denomination (must be -8 to 6)";
    return false;
  }
  uint32_t sn = 0;
  if (parse_u32(parts[1], &sn) != RC_OK || sn == 0) {
    *message = "invalid sn";
    return false;
  }
  DrdListEntry e;
  e.denomination = static_cast<int8_t>(den);
  e.serial_number = sn;
  if (with_type) {
    const std::string& t = parts[2];
    // The type is "0" or "1", or the words white or black in any letter case. *out is written only
    // after every part has parsed.
    if (t == "0" || strcasecmp(t.c_str(), "white") == 0) {
      e.list_type = kDrdListWhite;
    } else if (t == "1" || strcasecmp(t.c_str(), "black") == 0) {
      e.list_type = kDrdListBlack;
    } else {
      *message = "invalid type (must be white or black)";
      return false;
    }
  }
  *out = e;
  return true;
}

bool drd_dominant_failure(const DrdSummary& summary, KovraStatus* status) {
  std::map<KovraStatus, int> counts;  // ordered: the first of the most frequent is the smallest
  for (const DrdServerLine& s : summary.servers)
    if (s.responded && !s.success) ++counts[s.status];
  // Only a strictly larger count replaces the leader. For example, failures 3, 5, 5, 9, 9 give
  // counts 1, 2 and 2, and 5 wins over 9.
  int best = 0;
  for (const auto& [value, n] : counts) {
    if (n > best) {
      best = n;
      *status = value;
    }
  }
  // False when no responding server failed. *status is then left untouched.
  return best > 0;
}

// Appends members to an object the caller has opened. The caller closes it.
void drd_quorum_block(JsonBuilder& json, const DrdSummary& s) {
  json.member_int("pass_count", s.pass);
  json.member_int("fail_count", s.fail);
  json.member_int("no_response_count", s.no_response);
  json.member_int("skipped_count", s.skipped);
  json.member_bool("quorum", drd_quorum(s));
  json.key("kovra_results");
  json.begin_array();
  for (const DrdServerLine& line : s.servers) {
    json.begin_object();
    json.member_int("kovra", line.id);
    json.member_bool("success", line.success);
    json.member_int("status", line.status);
    // The error text is written only for failed lines that have one.
    if (!line.success && !line.error.empty()) json.member_string("error", line.error);
    json.end_object();
  }
  json.end_array();
}

void drd_user_post_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  KeyCoin owner;
  if (!owner_coin(req, resp, &owner)) return;
  // An absent fee reads as "0". The text is echoed back exactly as given, not reformatted.
  const std::string fee_text = param_get_or(req, "fee", "0");
  int64_t fee = 0;
  if (parse_amount(fee_text, &fee) != RC_OK || fee < 0) {
    reply_error(resp, 400, "Invalid fee (decimal ZB amount, >= 0, max 8 fractional digits)");
    return;
  }
  // Symbols are clamped to one byte each before being cast to uint8_t below.
  const int first_symbol = param_get_int_clamped(req, "first_symbol", 0, 0, 255);
  const int second_symbol = param_get_int_clamped(req, "second_symbol", 0, 0, 255);
  long long class_rejection = 0;
  bool given = false;
  // class_rejection defaults to 0 when absent. A present value must lie from -8 to 6.
  if (!optional_number(req, resp, "class_rejection", -8, 6, "Invalid class_rejection (0 = accept all, else -8 to 6)",
                       &class_rejection, &given))
    return;
  const std::string first = param_get_or(req, "first_name", "");
  const std::string last = param_get_or(req, "last_name", "");
  if (first.size() > kDrdNameMax || last.size() > kDrdNameMax) {
    reply_error(resp, 400, "Name too long (max 63 bytes each)");
    return;
  }
  std::string description;
  if (const std::string* d = nonempty(req, "description")) {
    std::vector<uint8_t> bytes;
    // Decoding is bounded by kDescriptionDecodeMax. Text that decodes to more than
    // kDrdDescriptionMax bytes is then refused with its own message.
    if (base64url_decode(*d, bytes, kDescriptionDecodeMax) != RC_OK) {
      reply_error(resp, 400, "Invalid description (expected websafe base64)");
      return;
    }
    if (bytes.size() > kDrdDescriptionMax) {
      reply_error(resp, 400, "Description too long (max 512 bytes)");
      return;
    }
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    // The description stops at the first zero byte. For example, decoded bytes "abc\0\0" give
    // "abc".
    description.assign(reinterpret_cast<const char*>(bytes.data()), n);
  }
  log_debug(CAT_CMD, "DRD-API post_user DN%d.%u fee=%s class_rej=%d desc_len=%zu", owner.denomination,
            owner.serial_number, fee_text.c_str(), static_cast<int>(class_rejection), description.size());
  DrdSummary s;
  // class_rejection was already range-checked, so the int cast keeps its value.
  ResultCode rc = drd_post_user(owner, fee, static_cast<uint8_t>(first_symbol), static_cast<uint8_t>(second_symbol),
                                static_cast<int>(class_rejection), first, last, description, &s);
  if (rc != RC_OK) {
    log_failure("post_user", rc);
    reply_error(resp, 500, "DRD post failed");
    return;
  }
  if (s.pass < 1) {
    reply_bad_gateway(resp, "No KOVRA accepted the post", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-user-post");
  json.member_int("denomination", owner.denomination);
  json.member_int64("serial_number", owner.serial_number);
  json.member_string("fee", fee_text);
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

void drd_user_get_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* den_text = param_get(req, "denomination");
  const std::string* sn_text = param_get(req, "sn");
  // Both parameters are required. Empty values pass this check but fail the parse below.
  if (!den_text || !sn_text) {
    reply_error(resp, 400, "Missing required parameters: denomination, sn");
    return;
  }
  long long den = 0;
  uint32_t sn = 0;
  if (!drd_parse_strict_int(*den_text, -8, 6, &den) || parse_u32(*sn_text, &sn) != RC_OK || sn == 0) {
    reply_error(resp, 400, "Invalid denomination (-8 to 6) or sn");
    return;
  }
  KeyCoin key;
  if (!key_coin(req, resp, &key)) return;
  log_debug(CAT_CMD, "DRD-API get_user DN%d.%u", static_cast<int>(den), sn);
  DrdSummary s;
  DrdUser user;
  bool found = false;
  ResultCode rc = drd_get_user(static_cast<int>(den), sn, key, &user, &found, &s);
  if (rc != RC_OK) {
    log_failure("get_user", rc);
    reply_error(resp, 500, "DRD get failed");
    return;
  }
  // A found record wins over any failures from other servers.
  if (found) {
    JsonBuilder json;
    begin_success(json, "drd-user-get");
    json.key("user");
    user_object(json, user);
    drd_quorum_block(json, s);
    json.end_object();
    reply_json(resp, json);
    return;
  }
  // A single server answering "no entry" is enough for 404, even when the others failed. Only when
  // no server said so does the request fall through to 502.
  if (drd_status_count(s, kStatusNoEntry) > 0) {
    JsonBuilder json;
    json.begin_object();
    json.member_bool("error", true);
    json.member_string("message", "User not registered in DRD");
    json.member_int("code", 404);
    json.member_int("denomination", static_cast<int>(den));
    json.member_int64("serial_number", sn);
    json.end_object();
    reply_json(resp, json);
    resp.status = 404;
    resp.reason = "Not Found";
    return;
  }
  reply_bad_gateway(resp, "No KOVRA returned the record", s);
}

void drd_user_search_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* first = param_get(req, "first_name");
  const std::string* last = param_get(req, "last_name");
  // At least one name must be non-empty. Both are bounded by kDrdNameMax.
  if ((!first || first->empty()) && (!last || last->empty())) {
    reply_error(resp, 400, "Give at least one of first_name, last_name (prefix match)");
    return;
  }
  if ((first && first->size() > kDrdNameMax) || (last && last->size() > kDrdNameMax)) {
    reply_error(resp, 400, "Name too long (max 63 bytes each)");
    return;
  }
  // limit is clamped to 0..50 and defaults to 0. The result is bounded separately by
  // kSearchCapacity.
  const int limit = param_get_int_clamped(req, "limit", 0, 0, 50);
  KeyCoin key;
  if (!key_coin(req, resp, &key)) return;
  const std::string f = first ? *first : std::string();
  const std::string l = last ? *last : std::string();
  log_debug(CAT_CMD, "DRD-API search first='%s' last='%s' limit=%d", f.c_str(), l.c_str(), limit);
  DrdSummary s;
  std::vector<DrdUser> users;
  ResultCode rc = drd_search(f, l, limit, key, kSearchCapacity, &users, &s);
  if (rc != RC_OK) {
    log_failure("search", rc);
    reply_error(resp, 500, "DRD search failed");
    return;
  }
  if (s.pass < 1) {
    reply_bad_gateway(resp, "No KOVRA answered the search", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-user-search");
  json.member_int("count", static_cast<int>(users.size()));
  json.key("users");
  json.begin_array();
  for (const DrdUser& u : users) user_object(json, u);
  json.end_array();
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

void drd_user_delete_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  KeyCoin owner;
  if (!owner_coin(req, resp, &owner)) return;
  log_debug(CAT_CMD, "DRD-API delete_user DN%d.%u", owner.denomination, owner.serial_number);
  DrdSummary s;
  ResultCode rc = drd_delete_user(owner, &s);
  if (rc != RC_OK) {
    log_failure("delete_user", rc);
    reply_error(resp, 500, "DRD delete failed");
    return;
  }
  const int already_deleted = drd_status_count(s, kStatusNoEntry);
  // Servers that answer "no entry" count toward success, so deleting a record that is already gone
  // succeeds. For example, pass 0 with three such answers gives success and already_deleted_count
  // 3.
  if (s.pass + already_deleted < 1) {
    reply_bad_gateway(resp, "No KOVRA accepted the delete", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-user-delete");
  json.member_int("denomination", owner.denomination);
  json.member_int64("serial_number", owner.serial_number);
  json.member_int("already_deleted_count", already_deleted);
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

void drd_list_set_handler(const HttpRequest& req, HttpResponse& resp, void*) { list_update(req, resp, true); }

void drd_list_remove_handler(const HttpRequest& req, HttpResponse& resp, void*) { list_update(req, resp, false); }

void drd_list_get_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  KeyCoin owner;
  if (!owner_coin(req, resp, &owner)) return;
  log_debug(CAT_CMD, "DRD-API list_get owner DN%d.%u", owner.denomination, owner.serial_number);
  DrdSummary s;
  std::vector<DrdListEntry> entries;
  ResultCode rc = drd_list_get(owner, kListCapacity, &entries, &s);
  if (rc != RC_OK) {
    log_failure("list_get", rc);
    reply_error(resp, 500, "DRD list get failed");
    return;
  }
  if (s.pass < 1) {
    reply_bad_gateway(resp, "No KOVRA returned the list", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-list-get");
  json.member_int("count", static_cast<int>(entries.size()));
  json.key("entries");
  json.begin_array();
  for (const DrdListEntry& e : entries) {
    json.begin_object();
    json.member_int("denomination", e.denomination);
    json.member_int64("serial_number", e.serial_number);
    json.member_string("list_type", e.list_type == kDrdListBlack ? "black" : "white");
    json.end_object();
  }
  json.end_array();
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

void drd_server_post_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  int role = -1;
  const std::string* role_text = param_get(req, "role");
  if (!role_text || !parse_role(*role_text, &role)) {
    reply_error(resp, 400, "Missing or invalid role (kovra|pelko|beacon|drd|rke)");
    return;
  }
  KeyCoin identity;
  if (!server_identity_coin(req, resp, &identity)) return;

  DrdServerRecord r;
  r.role = static_cast<uint8_t>(role);
  r.kovra_id = -1;
  // The flags are clamped to their ranges. accepting_uploads defaults to 1, while the others
  // default to 0.
  r.min_mailbox_class = static_cast<uint8_t>(param_get_int_clamped(req, "min_mailbox_class", 0, 0, 4));
  r.accepting_uploads = param_get_int_clamped(req, "accepting_uploads", 1, 0, 1) == 1;
  r.subscriptions_available = param_get_int_clamped(req, "subscriptions_available", 0, 0, 1) == 1;
  r.registration_needed = param_get_int_clamped(req, "registration_needed", 0, 0, 1) == 1;

  const std::string jurisdiction = param_get_or(req, "jurisdiction", "");
  // The kovra role needs both kovra_id and jurisdiction. Jurisdiction is stored only for kovra and
  // pelko and is dropped for other roles.
  if (role == DRD_ROLE_KOVRA) {
    const std::string* kid = nonempty(req, "kovra_id");
    if (!kid || jurisdiction.empty()) {
      reply_error(resp, 400, "KOVRA role requires kovra_id (0-24) and jurisdiction");
      return;
    }
    // Text that is no number reads as out of range: the record check names the field.
    long long id = -1;
    if (!drd_parse_strict_int(*kid, 0, kServerCount - 1, &id)) id = -1;
    r.kovra_id = static_cast<int>(id);
    r.jurisdiction = jurisdiction;
  } else if (role == DRD_ROLE_PELKO) {
    r.jurisdiction = jurisdiction;
  }
  r.ip4 = param_get_or(req, "ip4", "");
  r.ip6 = param_get_or(req, "ip6", "");
  // These fields are cut to fixed byte lengths rather than refused when too long.
  r.processor = param_get_or(req, "processor", "").substr(0, 64);
  r.tiers = param_get_or(req, "tiers", "").substr(0, 255);
  r.subscription_url = param_get_or(req, "subscription_url", "").substr(0, 255);
  r.encryption_types = param_get_or(req, "encryption_types", "").substr(0, 63);

  const char* kNumeric = "Invalid numeric parameter (must be a non-negative integer)";
  long long v = 0;
  bool present = false;
  // Each optional number is stored, and its presence bit set, only when it was given. The comma
  // expressions keep the assignment and the bit under the same if. One shared v and present are
  // reused for every field.
  if (!optional_number(req, resp, "benchmark_ms", 0, UINT32_MAX, kNumeric, &v, &present)) return;
  if (present) r.benchmark_ms = static_cast<uint32_t>(v), r.presence |= DRD_HAS_BENCHMARK_MS;
  if (!optional_number(req, resp, "network_speed_bps", 0, LLONG_MAX, kNumeric, &v, &present)) return;
  if (present) r.network_speed_bps = static_cast<uint64_t>(v), r.presence |= DRD_HAS_NETWORK_SPEED;
  if (!optional_number(req, resp, "ram", 0, LLONG_MAX, kNumeric, &v, &present)) return;
  if (present) r.ram = static_cast<uint64_t>(v), r.presence |= DRD_HAS_RAM;
  if (!optional_number(req, resp, "storage_available", 0, LLONG_MAX, kNumeric, &v, &present)) return;
  if (present) r.storage_available = static_cast<uint64_t>(v), r.presence |= DRD_HAS_STORAGE;
  if (!optional_number(req, resp, "max_object", 0, LLONG_MAX, kNumeric, &v, &present)) return;
  if (present) r.max_object = static_cast<uint64_t>(v), r.presence |= DRD_HAS_MAX_OBJECT;
  if (!optional_number(req, resp, "version", 0, UINT32_MAX, "Invalid version (YYYYMMDD)", &v, &present)) return;
  if (present) r.version = static_cast<uint32_t>(v), r.presence |= DRD_HAS_VERSION;
  if (!optional_number(req, resp, "welfare_bytes", 0, LLONG_MAX, "Invalid welfare_bytes", &v, &present)) return;
  // welfare_bytes has no presence bit, so an absent value keeps the record's default.
  if (present) r.welfare_bytes = v;
  // Pelko-only parameters are read only for that role. Other roles ignore them.
  if (role == DRD_ROLE_PELKO) {
    if (!optional_number(req, resp, "port", 1, 65535, "Invalid port (1-65535)", &v, &present)) return;
    if (present) r.port = static_cast<uint16_t>(v), r.presence |= DRD_HAS_PORT;
    if (!optional_number(req, resp, "access_policy", 0, 1, "Invalid access_policy (0 or 1)", &v, &present)) return;
    if (present) r.access_policy = static_cast<uint8_t>(v), r.presence |= DRD_HAS_ACCESS_POLICY;
    const char* kBps = "Invalid upload_bps/download_bps (non-negative integer)";
    if (!optional_number(req, resp, "upload_bps", 0, LLONG_MAX, kBps, &v, &present)) return;
    if (present) r.upload_bps = v, r.presence |= DRD_HAS_UPLOAD_BPS;
    if (!optional_number(req, resp, "download_bps", 0, LLONG_MAX, kBps, &v, &present)) return;
    if (present) r.download_bps = v, r.presence |= DRD_HAS_DOWNLOAD_BPS;
  }
  // The whole record is checked before any coin pair is fetched, so a bad record answers 400
  // without key work.
  if (const DrdFieldError e = drd_server_post_error(r, false)) {
    reply_error(resp, 400, e.message);
    return;
  }
  KeyCoinPair pair;
  if (!coin_pair(req, resp, &pair)) return;
  log_debug(CAT_CMD, "DRD-API server_post role=%s identity DN%d.%u kovra_id=%d", drd_role_word(role),
            identity.denomination, identity.serial_number, r.kovra_id);
  DrdSummary s;
  ResultCode rc = drd_server_post(identity, r, false, pair, &s);
  if (rc != RC_OK) {
    log_failure("server_post", rc);
    reply_error(resp, 500, "DRD server post failed (check role parameters)");
    return;
  }
  if (s.pass < 1) {
    reply_bad_gateway(resp, "No KOVRA accepted the registration", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-server-post");
  json.member_string("role", drd_role_word(role));
  json.member_int("denomination", identity.denomination);
  json.member_int64("serial_number", identity.serial_number);
  if (role == DRD_ROLE_KOVRA) json.member_int("kovra_id", r.kovra_id);
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

void drd_server_withdraw_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* role_text = param_get(req, "role");
  // Only an absent or empty role, or exactly "pelko", is accepted.
  if (role_text && !role_text->empty() && *role_text != "pelko") {
    reply_error(resp, 400, "Only the pelko role can be withdrawn");
    return;
  }
  KeyCoin identity;
  if (!server_identity_coin(req, resp, &identity)) return;
  DrdServerRecord r;
  r.role = DRD_ROLE_PELKO;
  r.kovra_id = -1;
  KeyCoinPair pair;
  if (!coin_pair(req, resp, &pair)) return;
  log_debug(CAT_CMD, "DRD-API server_withdraw pelko identity DN%d.%u", identity.denomination, identity.serial_number);
  DrdSummary s;
  // This is the same call as registration, with its third argument true and a minimal pelko
  // record.
  ResultCode rc = drd_server_post(identity, r, true, pair, &s);
  if (rc != RC_OK) {
    log_failure("server_withdraw", rc);
    reply_error(resp, 500, "DRD server withdrawal failed");
    return;
  }
  if (s.pass < 1) {
    reply_bad_gateway(resp, "No KOVRA accepted the withdrawal", s);
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-server-withdraw");
  json.member_string("role", "pelko");
  json.member_int("denomination", identity.denomination);
  json.member_int64("serial_number", identity.serial_number);
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}

void drd_server_get_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  // An absent or empty role, or "all", means every role.
  int role = kDrdRoleAll;
  const std::string* role_text = param_get(req, "role");
  if (role_text && !role_text->empty() && *role_text != "all" && !parse_role(*role_text, &role)) {
    reply_error(resp, 400, "Invalid role (kovra|pelko|beacon|drd|rke|all)");
    return;
  }
  int selector = 0;
  long long den = 0;
  uint32_t sn = 0;
  long long kovra_id = 0;
  // A present sn takes precedence over kovra_id. Selector 1 needs a specific role, a denomination
  // from -8 to 6 and a non-zero sn. Selector 2 needs role=kovra and an id up to kServerCount - 1.
  // Selector 0 lists by role.
  if (const std::string* sn_text = param_get(req, "sn")) {
    const std::string* den_text = param_get(req, "denomination");
    if (!den_text || !drd_parse_strict_int(*den_text, -8, 6, &den) || parse_u32(*sn_text, &sn) != RC_OK || sn == 0 ||
        role == kDrdRoleAll) {
      reply_error(resp, 400, "sn lookup needs role, denomination and a valid sn");
      return;
    }
    selector = 1;
  } else if (const std::string* kid = param_get(req, "kovra_id")) {
    if (role != DRD_ROLE_KOVRA || !drd_parse_strict_int(*kid, 0, kServerCount - 1, &kovra_id)) {
      reply_error(resp, 400, "kovra_id lookup needs role=kovra and kovra_id 0-24");
      return;
    }
    selector = 2;
  }
  KeyCoinPair pair;
  if (!coin_pair(req, resp, &pair)) return;
  DrdSummary s;
  std::vector<DrdServerRecord> servers;
  ResultCode rc = drd_server_get(role, selector, static_cast<int>(den), sn, static_cast<int>(kovra_id), pair,
                                 kServerCapacity, &servers, &s);
  if (rc != RC_OK) {
    log_failure("server_get", rc);
    reply_error(resp, 500, "DRD server get failed");
    return;
  }
  // Only targeted lookups answer 404, and only when nothing came back and some server said "no
  // entry". An empty listing answers with count 0.
  if (servers.empty() && selector != 0 && drd_status_count(s, kStatusNoEntry) > 0) {
    reply_error(resp, 404, "Server not registered");
    return;
  }
  JsonBuilder json;
  begin_success(json, "drd-server-get");
  json.member_int("count", static_cast<int>(servers.size()));
  json.key("servers");
  json.begin_array();
  for (const DrdServerRecord& r : servers) server_object(json, r);
  json.end_array();
  drd_quorum_block(json, s);
  json.end_object();
  reply_json(resp, json);
}
