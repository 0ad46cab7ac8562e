// PEEK (group 6, command 73) and PING (72) on the mail servers, read from the layout table of the
// 36-byte request body: zeros, 00 06, the mailbox coin's denomination and serial, a device id, the
// coin's number for this server, and `since`. Both answer the mailbox's notifications stamped
// after `since`, oldest first, at most 255: a count byte, seven zero bytes, then each record as
// stored (header, stripe entries, manifest). PEEK answers at once; PING with nothing to give is
// held until a notification reaches that mailbox or the hold time passes, and then answers 245.
#include "cluster.h"
#include "coin_records.h"
#include "command_registry.h"
#include "mailbox_store.h"
#include "sim_cipher.h"

namespace {

constexpr uint8_t kStNoData = 245;
constexpr size_t kBody = 36;
constexpr size_t kMaxRecords = 255;

void refuse(CommandReply* reply, uint8_t status) {
  reply->status = status;
  reply->body.clear();
}

// Checks the request and names the mailbox; false when it refused.
bool mailbox_of(const CommandContext& ctx, CommandReply* reply, SimCoinId* coin, uint32_t* since) {
  if (!sim_is_mail_server(ctx.server) || !ctx.mailboxes) {
    refuse(reply, kStNotImplemented);
    return false;
  }
  if (ctx.payload_length != kBody) {
    refuse(reply, kStInvalidParameter);
    return false;
  }
  if (uint8_t status = mail_sender(ctx, coin)) {
    refuse(reply, status);
    return false;
  }
  *since = be32(ctx.payload + 32);
  return true;
}

void answer(const std::vector<SimTellRecord>& records, CommandReply* reply) {
  reply->status = kStSuccess;
  reply->body.assign(8, 0);
  reply->body[0] = uint8_t(records.size());
  for (const SimTellRecord& r : records) {
    std::vector<uint8_t> bytes = sim_record_bytes(r);
    reply->body.insert(reply->body.end(), bytes.begin(), bytes.end());
  }
}

void peek(const CommandContext& ctx, CommandReply* reply) {
  SimCoinId coin;
  uint32_t since = 0;
  if (!mailbox_of(ctx, reply, &coin, &since)) return;
  answer(ctx.mailboxes->newer(ctx.server, coin, since, kMaxRecords), reply);
}

void ping(const CommandContext& ctx, CommandReply* reply) {
  SimCoinId coin;
  uint32_t since = 0;
  if (!mailbox_of(ctx, reply, &coin, &since)) return;
  std::vector<SimTellRecord> records = ctx.mailboxes->newer(ctx.server, coin, since, kMaxRecords);
  if (records.empty() && ctx.mailboxes->hold_ping(ctx.server, coin, since, ctx.mailboxes->ping_hold_ms()))
    records = ctx.mailboxes->newer(ctx.server, coin, since, kMaxRecords);
  if (records.empty()) return refuse(reply, kStNoData);
  answer(records, reply);
}

}  // namespace

void register_beacon_commands(CommandRegistry* registry) {
  registry->add(6, 72, "ping", ping);
  registry->add(6, 73, "peek", peek);
}
