// Mail addresses and the base-32 code of serial numbers. A mailbox is named by its identity
// coin's serial number and denomination: "51.254@bit" (serial groups, '@', class name) or the
// same without '@' ("51.254.0", the code as a last dotted group). The parser's messages are shown
// to users as they are. Pure functions: safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"

inline constexpr uint32_t kMailSerialMax = 16777215;  // 24 bits
inline constexpr size_t kMailAddressMax = 255;
inline constexpr int kMailClassCount = 6;  // codes 0..5
// Offered after most parser messages.
inline constexpr char kMailAddressHint[] = "; a valid address looks like 51.254@bit, 51.254.0 or 0.51.254.0";
inline constexpr char kMailAddressMalformed[] =
    "Address is malformed; a valid address looks like 51.254@bit, 51.254.0 or 0.51.254.0";

// The class name of a denomination code ("bit" .. "epic"), or nullptr for a code outside 0..5.
const char* mail_class_name(int denomination_code);
// The code of a class name compared ignoring case; -1 when it is none.
int mail_class_code(std::string_view name);

// The address of a serial number and code. RC_INVALID_PARAM for serial 0, a serial above
// 16777215 or a result over 255 characters; RC_ERROR for a code outside 0..5. `out` is cleared
// on failure.
ResultCode mail_address_build(uint32_t serial, int denomination_code, std::string* out);

// Reads an address in either form. RC_OK with serial and code (and `message` cleared), or
// RC_INVALID_PARAM with the user-facing reason in `message` (any output may be null).
ResultCode mail_address_parse(const std::string& text, uint32_t* serial, int* denomination_code, std::string* message);

// The base-32 alphabet: digit values 0..31, no I, O, 0 or 1.
inline constexpr char kBase32Alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kBase32MaxDigits = 15;
// Most significant digit first; 0 is "A". RC_OK (never fails for a u32 and a non-null output),
// RC_INVALID_PARAM for a null output.
ResultCode base32_encode(uint32_t value, std::string* out);
// Letters compared ignoring case. RC_INVALID_PARAM for an empty text, a character outside the
// alphabet or a value above 4294967295.
ResultCode base32_decode(std::string_view text, uint32_t* value);
