// The sync worker's network side: the healthy mail servers of the health table and one CHANGES
// request per page, keyed by an encryption-key coin chosen once per cycle.
#include <memory>

#include "directory/drd_commands.h"
#include "directory/drd_sync.h"
#include "mail/pelko_servers.h"
#include "net/status_codes.h"
#include "net/transport.h"
#include "services/key_coins.h"

DrdSyncSource drd_sync_network_source() {
  // Used by the worker thread only: prepare fills it, the cycle's fetches read it.
  auto key = std::make_shared<KeyCoin>();
  DrdSyncSource src;
  src.prepare = [key] {
    if (transport_get() == nullptr) return DRD_NO_TRANSPORT;
    KeyCoin k;
    if (key_coin_any_wallet(0, &k) != RC_OK || !k.present) return DRD_NO_KEY;
    *key = k;
    return DRD_READY;
  };
  src.healthy_servers = [] { return pelko_healthy_servers(); };
  src.fetch = [key](int server, int shard_count, int shard, const DrdCursor& cursor, int page_size,
                    const std::atomic<bool>*, DrdFetch* out) {
    bool responded = false;
    KovraStatus status = 0;
    ResultCode rc = drd_changes(server, shard_count, shard, cursor, 0, 0, (uint16_t)page_size, *key, nullptr,
                                &out->page, &responded, &status);
    out->rc = rc;
    out->status = status;
    if (!responded)
      out->outcome = DRD_FETCH_NO_RESPONSE;
    else if (rc == RC_OK && status_is_success(status))
      out->outcome = DRD_FETCH_PAGE;
    else
      out->outcome = DRD_FETCH_BAD_STATUS;  // another status, or a success whose page did not parse
  };
  return src;
}
