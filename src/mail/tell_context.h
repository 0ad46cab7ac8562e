// The tell context: everything one Tell to one beacon says about a message (or a payment), kept in
// memory while a tell runs and stored as a blob in the pending-tell queue for the retry worker.
// The blob never holds an authenticity number: the sender's number for the target server is taken
// from the identity coin each time a Tell is built, so a context queued for beacon 11 presents 14's
// number to 14. Also here: the notification header, the Tell command body and the local checks
// made before anything is sent. Pure functions on values: any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"

inline constexpr size_t kTellContextBytes = 23992;
inline constexpr size_t kTellBlobBytes = 24000;        // "TCX1", version, context
inline constexpr size_t kTellLegacyBlobBytes = 23984;  // whole-Zorbit inbox fee
inline constexpr size_t kTellMaxRecipients = 50;
inline constexpr size_t kTellMaxStripes = 25;
inline constexpr size_t kTellMaxManifest = 21655;      // room in the context
inline constexpr size_t kTellManifestLimit = 17712;    // what a Tell may carry
inline constexpr uint8_t kTellTypeMail = 0;
inline constexpr uint8_t kTellTypePayment = 3;

struct TellRecipient {
  uint32_t serial_number = 0;
  uint8_t denomination = 0;
  uint8_t type = 0;  // 0 To, 1 Cc, 2 Bcc
};

struct TellStripe {
  uint8_t index = 0, type = 0, server = 0;
  std::array<uint8_t, 32> entry{};
};

using TellCode16 = std::array<uint8_t, 16>;

struct TellContext {
  std::array<uint8_t, 16> file_guid{};
  TellCode16 recipient_locker{};  // the recipients' fee locker code
  TellCode16 beacon_locker{};     // the beacon's payment locker code
  uint32_t total_size = 0;
  uint32_t time = 0;
  uint8_t tell_type = kTellTypeMail;
  uint8_t sender_denomination = 0;
  uint32_t sender_serial = 0;
  uint8_t device_id = 1;
  std::vector<TellRecipient> recipients;
  std::vector<TellStripe> stripes;
  std::array<uint8_t, 64> header{};
  uint8_t manifest_version = 0, manifest_count = 0, manifest_entry_size = 0, manifest_flags = 0;
  std::vector<uint8_t> manifest;
  uint64_t required_fee_units = 0;
  bool fee_decided = false;
};

// A locker key as the 16-byte code the wire carries (zero-padded); all zero for an empty key.
TellCode16 tell_code_of_key(const std::string& key);
// The key back from its code: the bytes before the first zero.
std::string tell_key_of_code(const TellCode16& code);
bool tell_code_empty(const TellCode16& code);

// Fills `header` from the context's fields: time, type, stripe count, `slot0_locker` (the storage
// locker of stripe slot 0; a payment's locker for a payment), size and manifest. `purpose` goes
// into byte 59 of payment tells.
void tell_build_header(TellContext* ctx, const TellCode16& slot0_locker, uint8_t purpose = 0);

// The 24000-byte blob: "TCX1", version 1, the context with no key material.
std::string tell_blob_write(const TellContext& ctx);
// Reads a blob of 24000 bytes, or the older unversioned 23992 and 23984-byte layouts (`legacy`
// tells which: it should be rewritten). RC_CORRUPT_FILE with `error` for any other size, a wrong
// magic or version, or counts beyond their slots.
ResultCode tell_blob_read(const std::string& blob, TellContext* out, bool* legacy, std::string* error);

// The local checks in their fixed order; "" when the context may be sent, else the reason
// ("encryption key is required", "recipient_count out of range", ...). `has_key`: an identity
// coin is at hand.
std::string tell_validate(const TellContext& ctx, bool has_key, int target_server);

// The Tell command body for `target_server`, with the identity coin's number for that server.
std::vector<uint8_t> tell_command_body(const TellContext& ctx, const Coin& identity, int target_server);
