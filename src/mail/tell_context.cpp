/*
 * Converts a TellContext to and from its fixed-size queue blob, builds the 64-byte notification
 * header and the Tell command body, and runs the local checks made before a send. The blob keeps
 * the context at fixed little-endian offsets, while the header and the command body write
 * multi-byte numbers big-endian. tell_build_header has to run before tell_blob_write or
 * tell_command_body, because both copy ctx.header as it stands, and tell_validate inspects payment
 * fields inside that header. Reading accepts the versioned blob and two unversioned layouts, and
 * converts the oldest layout's fee as it reads.
 */
#include "mail/tell_context.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

// Context offsets (little-endian fields).
constexpr size_t kGuid = 0, kRecipLocker = 16, kBeaconLocker = 32, kTotal = 48, kTime = 52, kType = 56,
                 kSenderDen = 57, kSenderSn = 60, kSenderAn = 64, kDevice = 80, kRecipCount = 84, kRecipSlots = 88,
                 kStripeCount = 488, kStripeSlots = 492, kHeader = 1368, kStripeSlots2 = 1432, kManVersion = 2307,
                 kManCount = 2308, kManEntry = 2309, kManLength = 2310, kManFlags = 2312, kManifest = 2313,
                 kReserved = 23968, kFee = 23976, kFeeDecided = 23984;
// In the 23984-byte layout the fee is a 4-byte whole count at 23976 and the decided flag follows
// at 23980. The current layout keeps 8 reserved bytes at 23968, an 8-byte fee at 23976 and the
// flag at 23984.
constexpr size_t kLegacyFee = 23976, kLegacyDecided = 23980;
// Each stripe slot is 35 bytes: index, type and server, then the 32-byte entry. 25 slots starting
// at 492 end at 1367, just before the header at 1368. The second copy starting at 1432 ends at
// 2306, just before the manifest version.
constexpr size_t kStripeSlot = 35;

void put_le(uint8_t* p, uint64_t v, int n) {
  // Writes the low n bytes of v, least significant first. Any higher bytes are dropped, so a count
  // of 300 written with n = 1 is stored as 44.
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Starts from the highest byte and shifts earlier bytes up, so p = {0x34, 0x12} with n = 2 gives
  // 0x1234.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void put_be(uint8_t* p, uint64_t v, int n) {
  // Most significant byte first: v = 0x1234 with n = 2 writes {0x12, 0x34}.
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Reads the byte as signed, so 0xF8 (-8) through 11 pass, while 0xF7 (-9) and 12 fail.
bool denomination_ok(uint8_t d) { return int8_t(d) >= -8 && int8_t(d) <= 11; }

void write_stripes(uint8_t* at, const std::vector<TellStripe>& stripes) {
  // Anything past 25 stripes is silently left out, so the slot area can never overrun.
  for (size_t i = 0; i < stripes.size() && i < kTellMaxStripes; ++i) {
    uint8_t* s = at + i * kStripeSlot;
    s[0] = stripes[i].index;
    s[1] = stripes[i].type;
    s[2] = stripes[i].server;
    std::memcpy(s + 3, stripes[i].entry.data(), 32);
  }
}

}  // namespace

TellCode16 tell_code_of_key(const std::string& key) {
  TellCode16 c{};
  // Copies at most 16 bytes and leaves the rest zero. A key longer than 16 bytes loses its tail,
  // and an empty key gives an all-zero code.
  std::memcpy(c.data(), key.data(), std::min<size_t>(key.size(), 16));
  return c;
}

std::string tell_key_of_code(const TellCode16& code) {
  // Ends at the first zero byte, so a key with a zero byte inside comes back cut short at that
  // byte.
  const auto end = std::find(code.begin(), code.end(), uint8_t(0));
  return std::string(code.begin(), end);
}

bool tell_code_empty(const TellCode16& code) { return all_zero(code.data(), code.size()); }

void tell_build_header(TellContext* ctx, const TellCode16& slot0_locker, uint8_t purpose) {
  uint8_t* h = ctx->header.data();
  // Clears all 64 bytes first, so bytes this function never sets (57, 58, and 59 outside payments)
  // are zero and nothing from an earlier build survives.
  std::memset(h, 0, 64);
  std::memcpy(h, ctx->file_guid.data(), 16);
  h[16] = 0x00;
  h[17] = 0x06;
  h[18] = ctx->sender_denomination;
  put_be(h + 19, ctx->sender_serial, 4);
  h[23] = ctx->device_id;
  put_be(h + 24, ctx->time, 4);
  h[28] = ctx->tell_type;
  // The count is cast to one byte, so a stripe count above 255 would wrap.
  h[29] = uint8_t(ctx->stripes.size());
  // The slot-0 locker is written only when there are stripes or the tell is a payment. For a
  // payment, tell_validate then requires these 16 bytes to equal recipient_locker, so the caller
  // must pass that code as slot0_locker.
  if (!ctx->stripes.empty() || ctx->tell_type == kTellTypePayment) std::memcpy(h + 30, slot0_locker.data(), 16);
  put_be(h + 46, ctx->total_size, 4);
  h[50] = 2;
  const bool manifest = !ctx->manifest.empty();
  h[51] = manifest ? 1 : 0;
  h[52] = manifest ? ctx->manifest_count : 0;
  h[53] = manifest ? ctx->manifest_entry_size : 0;
  // Two big-endian bytes, so the manifest length is stored modulo 65536.
  put_be(h + 54, manifest ? ctx->manifest.size() : 0, 2);
  h[56] = manifest ? ctx->manifest_flags : 0;
  if (ctx->tell_type == kTellTypePayment) h[59] = purpose;
}

std::string tell_blob_write(const TellContext& ctx) {
  std::string blob(kTellBlobBytes, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(blob.data());
  std::memcpy(b, "TCX1", 4);
  put_le(b + 4, 1, 4);
  uint8_t* c = b + 8;
  std::memcpy(c + kGuid, ctx.file_guid.data(), 16);
  std::memcpy(c + kRecipLocker, ctx.recipient_locker.data(), 16);
  std::memcpy(c + kBeaconLocker, ctx.beacon_locker.data(), 16);
  put_le(c + kTotal, ctx.total_size, 4);
  put_le(c + kTime, ctx.time, 4);
  c[kType] = ctx.tell_type;
  c[kSenderDen] = ctx.sender_denomination;
  put_le(c + kSenderSn, ctx.sender_serial, 4);
  // No authenticity number is stored: the identity coin supplies it when a Tell is built.
  std::memset(c + kSenderAn, 0, 16);
  c[kDevice] = ctx.device_id;
  // The count written is clamped to 50 recipients and to 25 stripes, which matches the slots that
  // write_stripes and this loop fill.
  const size_t r = std::min(ctx.recipients.size(), kTellMaxRecipients);
  put_le(c + kRecipCount, r, 4);
  for (size_t i = 0; i < r; ++i) {
    uint8_t* s = c + kRecipSlots + 8 * i;
    put_le(s, ctx.recipients[i].serial_number, 4);
    s[4] = ctx.recipients[i].denomination;
    s[5] = ctx.recipients[i].type;
  }
  put_le(c + kStripeCount, std::min(ctx.stripes.size(), kTellMaxStripes), 4);
  write_stripes(c + kStripeSlots, ctx.stripes);
  std::memcpy(c + kHeader, ctx.header.data(), 64);
  // Both stripe areas receive the same slots. tell_blob_read reads back only the first copy.
  write_stripes(c + kStripeSlots2, ctx.stripes);
  c[kManVersion] = ctx.manifest_version;
  c[kManCount] = ctx.manifest_count;
  c[kManEntry] = ctx.manifest_entry_size;
  // A manifest longer than 21655 bytes is cut to fit the slot. manifest_count is stored unchanged,
  // so after a read the count and the length can disagree.
  const size_t m = std::min(ctx.manifest.size(), kTellMaxManifest);
  put_le(c + kManLength, m, 2);
  c[kManFlags] = ctx.manifest_flags;
  if (m) std::memcpy(c + kManifest, ctx.manifest.data(), m);
  std::memset(c + kReserved, 0, 8);  // the in-memory key reference is never stored
  put_le(c + kFee, ctx.required_fee_units, 8);
  c[kFeeDecided] = ctx.fee_decided ? 1 : 0;
  return blob;
}

ResultCode tell_blob_read(const std::string& blob, TellContext* out, bool* legacy, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return RC_CORRUPT_FILE;
  };
  const uint8_t* b = reinterpret_cast<const uint8_t*>(blob.data());
  const uint8_t* c = nullptr;
  bool old_fee = false;
  // The size alone picks the layout. Only the 24000-byte form carries a magic and a version. The
  // 23992 form is the same context without those 8 bytes, and the 23984 form differs only in how
  // the fee is stored.
  if (blob.size() == kTellBlobBytes) {
    uint32_t magic = uint32_t(get_le(b, 4));
    if (std::memcmp(b, "TCX1", 4) != 0) {
      char t[96];
      std::snprintf(t, sizeof t, "Tell context blob: bad magic at versioned size (0x%08X)", magic);
      return refuse(t);
    }
    uint32_t version = uint32_t(get_le(b + 4, 4));
    if (version != 1) return refuse("Tell context blob: unsupported version " + std::to_string(version));
    c = b + 8;
  } else if (blob.size() == kTellContextBytes) {
    c = b;
  } else if (blob.size() == kTellLegacyBlobBytes) {
    c = b;
    old_fee = true;
  } else {
    char t[160];
    std::snprintf(t, sizeof t, "Tell context blob size unrecognized (%zu; accept only versioned=%zu current=%zu legacy=%zu)",
                  blob.size(), kTellBlobBytes, kTellContextBytes, kTellLegacyBlobBytes);
    return refuse(t);
  }
  TellContext x;
  std::memcpy(x.file_guid.data(), c + kGuid, 16);
  std::memcpy(x.recipient_locker.data(), c + kRecipLocker, 16);
  std::memcpy(x.beacon_locker.data(), c + kBeaconLocker, 16);
  x.total_size = uint32_t(get_le(c + kTotal, 4));
  x.time = uint32_t(get_le(c + kTime, 4));
  x.tell_type = c[kType];
  x.sender_denomination = c[kSenderDen];
  x.sender_serial = uint32_t(get_le(c + kSenderSn, 4));
  x.device_id = c[kDevice];
  const uint64_t r = get_le(c + kRecipCount, 4), n = get_le(c + kStripeCount, 4), m = get_le(c + kManLength, 2);
  // Counts are checked before any slot is read, so a damaged count can never index past its slot
  // or past the end of the blob.
  if (r > kTellMaxRecipients || n > kTellMaxStripes || m > kTellMaxManifest)
    return refuse("Tell context blob: counts out of range");
  for (size_t i = 0; i < r; ++i) {
    const uint8_t* s = c + kRecipSlots + 8 * i;
    x.recipients.push_back({uint32_t(get_le(s, 4)), s[4], s[5]});
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = c + kStripeSlots + i * kStripeSlot;
    TellStripe t;
    t.index = s[0];
    t.type = s[1];
    t.server = s[2];
    std::memcpy(t.entry.data(), s + 3, 32);
    x.stripes.push_back(t);
  }
  std::memcpy(x.header.data(), c + kHeader, 64);
  x.manifest_version = c[kManVersion];
  x.manifest_count = c[kManCount];
  x.manifest_entry_size = c[kManEntry];
  x.manifest_flags = c[kManFlags];
  x.manifest.assign(c + kManifest, c + kManifest + m);
  if (old_fee) {
    // The old fee is a signed count of whole units, scaled by 100000000. A stored 3 becomes
    // 300000000 units, and any negative value becomes 0.
    const int32_t whole = int32_t(uint32_t(get_le(c + kLegacyFee, 4)));
    x.required_fee_units = whole < 0 ? 0 : uint64_t(whole) * 100000000ull;
    x.fee_decided = c[kLegacyDecided] != 0;
  } else {
    x.required_fee_units = get_le(c + kFee, 8);
    x.fee_decided = c[kFeeDecided] != 0;
  }
  // Any layout other than the 24000-byte one reports legacy, so the caller can rewrite it. `out`
  // is written only on success.
  if (legacy) *legacy = blob.size() != kTellBlobBytes;
  *out = std::move(x);
  return RC_OK;
}

// Returns the first failing check. A payment tell with required_fee_units above zero cannot pass,
// because the fee check demands a beacon locker and the payment check demands that it be empty.
std::string tell_validate(const TellContext& ctx, bool has_key, int target_server) {
  if (!has_key) return "encryption key is required";
  if (!ctx.fee_decided) return "required inbox fee decision is missing";
  if (!denomination_ok(ctx.sender_denomination)) return "invalid denomination";
  if (ctx.sender_serial == 0) return "invalid serial number";
  if (all_zero(ctx.file_guid.data(), 16)) return "file_guid is empty";
  if (ctx.required_fee_units > 0) {
    if (tell_code_empty(ctx.recipient_locker)) return "locker_code is empty";
    if (tell_code_empty(ctx.beacon_locker)) return "beacon_payment_locker is empty";
  }
  if (ctx.recipients.empty() || ctx.recipients.size() > kTellMaxRecipients) return "recipient_count out of range";
  const bool payment = ctx.tell_type == kTellTypePayment;
  // A payment must carry no stripes at all, while a mail tell needs between 1 and 25.
  if (payment ? !ctx.stripes.empty() : (ctx.stripes.empty() || ctx.stripes.size() > kTellMaxStripes))
    return "server_count out of range";
  if (payment) {
    // A payment goes to exactly one To recipient, has no beacon locker, no size and no manifest,
    // and its header must already carry the payment type, byte 50 set to 2, and the recipient
    // locker at offset 30.
    if (ctx.recipients.size() != 1 || ctx.recipients[0].type != 0 || !ctx.stripes.empty() ||
        !tell_code_empty(ctx.beacon_locker) || std::memcmp(ctx.header.data() + 30, ctx.recipient_locker.data(), 16) != 0 ||
        ctx.total_size != 0 || ctx.header[28] != kTellTypePayment || ctx.header[50] != 2 || !ctx.manifest.empty())
      return "payment tell contract mismatch";
  }
  for (const TellRecipient& r : ctx.recipients) {
    if (!denomination_ok(r.denomination)) return "recipient denomination is invalid";
    if (r.serial_number == 0) return "recipient serial number is invalid";
    if (r.type > 4) return "recipient type is invalid";
  }
  if (!payment) {
    if (ctx.manifest.size() > kTellManifestLimit) return "notification manifest is too large";
    if (ctx.manifest_version != 1 || ctx.manifest_entry_size != 16) return "notification manifest format is invalid";
    // With at most 246 entries of 16 bytes, a manifest of count × 16 bytes is at most 3936 bytes,
    // well under the 17712 limit.
    if (ctx.manifest_count < 1 || ctx.manifest_count > 246) return "notification file_count is invalid";
    if (ctx.manifest.size() != size_t(ctx.manifest_count) * 16) return "notification manifest length mismatch";
  }
  if (target_server < 0 || target_server > 24) return "target KOVRA id out of range";
  return "";
}

std::vector<uint8_t> tell_command_body(const TellContext& ctx, const Coin& identity, int target_server) {
  const size_t r = ctx.recipients.size(), n = ctx.stripes.size();
  // Fixed part of 80 bytes, then 32 per recipient, the 64-byte header, 32 per stripe and the
  // manifest. With 2 recipients, 5 stripes and a 48-byte manifest this is 80 + 64 + 64 + 160 + 48
  // = 416 bytes. Bytes 0 to 7, 79, and 24 to 31 of each recipient slot stay zero.
  std::vector<uint8_t> b(80 + 32 * r + 64 + 32 * n + ctx.manifest.size(), 0);
  uint8_t* p = b.data();
  p[8] = 0x00;
  p[9] = 0x06;
  p[10] = ctx.sender_denomination;
  put_be(p + 11, ctx.sender_serial, 4);
  p[15] = ctx.device_id;
  // The identity coin's number is copied only for a server from 0 to 24. For any other server
  // bytes 16 to 31 stay zero.
  if (target_server >= 0 && target_server < 25) std::memcpy(p + 16, identity.an[target_server], 16);
  std::memcpy(p + 32, ctx.file_guid.data(), 16);
  put_be(p + 48, ctx.total_size, 4);
  put_be(p + 56, ctx.time, 4);
  p[60] = ctx.tell_type;
  p[61] = uint8_t(r);
  p[62] = uint8_t(n);
  std::memcpy(p + 63, ctx.beacon_locker.data(), 16);
  uint8_t* q = p + 80;
  for (const TellRecipient& x : ctx.recipients) {
    q[0] = x.type;
    q[1] = 0x00;
    q[2] = 0x06;
    q[3] = x.denomination;
    put_be(q + 4, x.serial_number, 4);
    // Every recipient slot carries the same recipients' fee locker code, because the context holds
    // only one.
    std::memcpy(q + 8, ctx.recipient_locker.data(), 16);
    q += 32;
  }
  std::memcpy(q, ctx.header.data(), 64);
  q += 64;
  for (const TellStripe& s : ctx.stripes) {
    std::memcpy(q, s.entry.data(), 32);
    q += 32;
  }
  if (!ctx.manifest.empty()) std::memcpy(q, ctx.manifest.data(), ctx.manifest.size());
  return b;
}
