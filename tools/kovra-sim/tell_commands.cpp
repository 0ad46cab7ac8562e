// TELL (group 6, command 71) on the mail servers, read from the layout table of the command body:
// the sender block (zeros, 00 06, the sender's denomination and serial, a device id, the sender's
// number for this server), the message fields, R recipient records of 32 bytes, the 64-byte
// notification header, N stripe entries of 32 bytes and the manifest whose length the header
// states. One notification per recipient goes into that recipient's mailbox, saved before the
// answer leaves.
#include <chrono>
#include <cstring>

#include "cluster.h"
#include "coin_records.h"
#include "command_registry.h"
#include "mailbox_store.h"
#include "sim_cipher.h"

namespace {

constexpr uint8_t kStCoinNotFound = 8;
constexpr size_t kFixed = 80, kRecipient = 32, kHeader = 64, kStripe = 32;

void refuse(CommandReply* reply, uint8_t status) {
  reply->status = status;
  reply->body.clear();
}

void tell(const CommandContext& ctx, CommandReply* reply) {
  if (!sim_is_mail_server(ctx.server) || !ctx.mailboxes) return refuse(reply, kStNotImplemented);
  const uint8_t* p = ctx.payload;
  const size_t n = ctx.payload_length;
  if (n < kFixed) return refuse(reply, kStInvalidParameter);
  SimTellRecord base;
  if (uint8_t status = mail_sender(ctx, &base.sender)) return refuse(reply, status);
  const size_t recipients = p[61], stripes = p[62];
  if (recipients < 1 || recipients > 50 || stripes > 25 || !all_zero(p + 52, 4) || p[79] != 0)
    return refuse(reply, kStInvalidParameter);
  const size_t header_at = kFixed + kRecipient * recipients;
  if (n < header_at + kHeader) return refuse(reply, kStInvalidParameter);
  const uint8_t* h = p + header_at;
  const size_t manifest_length = be16(h + 54);
  if (n != header_at + kHeader + kStripe * stripes + manifest_length || h[29] != stripes ||
      std::memcmp(h, p + 32, 16) != 0 || (manifest_length && size_t(h[52]) * h[53] != manifest_length))
    return refuse(reply, kStInvalidParameter);
  std::memcpy(base.file_guid.data(), p + 32, 16);
  base.total_size = be32(p + 48);
  base.tell_type = p[60];
  std::memcpy(base.beacon_locker.data(), p + 63, 16);
  std::memcpy(base.header.data(), h, kHeader);
  const uint8_t* s = h + kHeader;
  for (size_t i = 0; i < stripes; ++i, s += kStripe) {
    SimTellStripe t;
    t.index = s[0];
    t.type = s[1];
    t.server = s[2];
    std::memcpy(t.entry.data(), s, kStripe);
    base.stripes.push_back(t);
  }
  base.manifest.assign(s, s + manifest_length);

  std::vector<SimTellRecord> records;
  for (size_t i = 0; i < recipients; ++i) {
    const uint8_t* r = p + kFixed + kRecipient * i;
    if (r[1] != 0 || r[2] != 6 || !all_zero(r + 24, 8)) return refuse(reply, kStInvalidParameter);
    SimTellRecord rec = base;
    rec.recipient_type = r[0];
    rec.recipient.denomination = int8_t(r[3]);
    rec.recipient.serial = be32(r + 4);
    std::memcpy(rec.locker_code.data(), r + 8, 16);
    Secret unused;
    if (!ctx.table->lookup(ctx.server, rec.recipient, &unused)) return refuse(reply, kStCoinNotFound);
    records.push_back(std::move(rec));
  }
  const uint32_t now = uint32_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (ctx.mailboxes->deliver(ctx.server, std::move(records), now) != RC_OK) return refuse(reply, kStInternalError);
  reply->status = kStSuccess;
  reply->body.clear();
}

}  // namespace

void register_tell_commands(CommandRegistry* registry) { registry->add(6, 71, "tell", tell); }
