/*
 * Writes the shared members of one directory user into a JSON object the caller has opened. These
 * include the fee both as formatted and raw units, the symbols, timestamps, an account age
 * computed from the current clock, the names, and the description as base64url.
 */
#include "api/drd_user_json.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/amount.h"

void add_drd_user_members(JsonBuilder& json, const DrdUser& u) {
  json.member_int("denomination", u.denomination);
  json.member_uint64("serial_number", u.serial_number);
  json.member_string("inbox_fee", format_units(u.inbox_fee));
  json.member_uint64("inbox_fee_units", u.inbox_fee);
  json.member_int("first_symbol", u.first_symbol);
  json.member_int("second_symbol", u.second_symbol);
  json.member_int("class_rejection", u.class_rejection);
  json.member_int64("created_at", u.created_at);
  json.member_int64("updated_at", u.updated_at);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Age is 0 when created_at is unset, non-positive or later than now.
  json.member_int64("account_age_seconds", u.created_at > 0 && u.created_at < now ? now - u.created_at : 0);
  json.member_string("first_name", u.first_name);
  json.member_string("last_name", u.last_name);
  // find returns npos when there is no zero byte, so min falls back to the full size.
  const size_t desc_len = std::min(u.description.find('\0'), u.description.size());
  json.member_string("description",
                     base64url_encode(reinterpret_cast<const uint8_t*>(u.description.data()), desc_len));
}
