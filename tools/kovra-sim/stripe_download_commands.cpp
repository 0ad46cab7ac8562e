// DOWNLOAD (group 6, command 74) on the mail servers, read from the command's layout table: the
// sender block (zeros, 00 06, the downloader's denomination and serial, a device id, its number
// for this server), the file GUID, the notification's locker code, the file type, two zero bytes
// and the page number. The answer is that page of the server's stripe of the file, as committed
// in its object store: 262144 bytes while more follow, fewer (possibly none) for the last page.
// Reads only; nothing to save.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cluster.h"
#include "coin_records.h"
#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "object_store.h"
#include "sim_cipher.h"

namespace {

constexpr uint8_t kStNoSuchObject = 202;
constexpr uint8_t kStInvalidRange = 229;
constexpr size_t kBody = 69;
constexpr uint64_t kPage = 262144;

void refuse(CommandReply* reply, uint8_t status) {
  reply->status = status;
  reply->body.clear();
}

void stripe_download(const CommandContext& ctx, CommandReply* reply) {
  if (!sim_is_mail_server(ctx.server) || !ctx.objects) return refuse(reply, kStNotImplemented);
  const uint8_t* p = ctx.payload;
  if (ctx.payload_length != kBody || p[65] != 0 || p[66] != 0) return refuse(reply, kStInvalidParameter);
  SimCoinId who;
  if (uint8_t status = mail_sender(ctx, &who)) return refuse(reply, status);
  ObjectKey16 id;
  std::memcpy(id.data(), p + 32, 16);
  const uint8_t type = p[64];
  const uint64_t offset = uint64_t(be16(p + 67)) * kPage;
  uint8_t status = 0;
  ctx.objects->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    const SimStoredObject* o = nullptr;
    for (const SimStoredObject& c : s.objects)
      if (c.object_id == id && c.file_type == type) o = &c;
    if (!o) {
      status = kStNoSuchObject;
      return false;
    }
    // The page just past the end of a stripe of exact multiple size is empty; beyond that there
    // is nothing to ask for.
    if (offset > o->size) {
      status = kStInvalidRange;
      return false;
    }
    const size_t length = size_t(std::min<uint64_t>(kPage, o->size - offset));
    std::vector<uint8_t> page(length);
    if (length) {
      int fd = ::open(ObjectStore::object_file(s.dir, o->object_id, o->file_type, o->generation).c_str(),
                      O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && pread(fd, page.data(), length, off_t(offset)) == ssize_t(length);
      if (fd >= 0) ::close(fd);
      if (!ok) {
        status = kStInternalError;
        return false;
      }
    }
    reply->body = std::move(page);
    return false;
  });
  if (status) return refuse(reply, status);
  reply->status = kStSuccess;
}

}  // namespace

void register_stripe_download_commands(CommandRegistry* registry) {
  registry->add(6, kovra::cmd::kMailDownload, "mail-download", stripe_download);
}
