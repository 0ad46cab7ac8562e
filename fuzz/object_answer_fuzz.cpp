// Feeds arbitrary bytes to the readers of the object-transfer answers (76-84) as a mail server's
// decrypted answer body: the first byte picks the command, the next eight are the request id the
// answer must echo, the next four the range length a GET_RANGE asked for; the rest is the body.
// Every reader must check lengths and counts before it reads, and what it accepts must agree with
// the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mail/object_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const uint8_t pick = data[0] % 9;
  const uint8_t* rid = data + 1;
  const uint32_t want = uint32_t(data[9]) << 24 | uint32_t(data[10]) << 16 | uint32_t(data[11]) << 8 | data[12];
  const uint8_t* body = data + 13;
  const size_t n = size - 13;
  switch (pick) {
    case 0: {
      ObjectBeginAnswer a;
      if (object_parse_begin(body, n, rid, &a) == ObjectParse::kOk && (n != objwire::kBeginAnswer || a.max_parallel == 0))
        __builtin_trap();
      break;
    }
    case 1: {
      ObjectPutRangeAnswer a;
      object_parse_put_range(body, n, rid, &a);
      break;
    }
    case 2: {
      ObjectStatusAnswer a;
      if (object_parse_status(body, n, rid, &a) == ObjectParse::kOk &&
          (a.missing.size() > objwire::kStatusMaxEntries ||
           n != objwire::kStatusAnswer + a.missing.size() * objwire::kStatusEntry))
        __builtin_trap();
      break;
    }
    case 3: {
      ObjectCommitAnswer a;
      object_parse_commit(body, n, rid, &a);
      break;
    }
    case 4: {
      ObjectId16 id;
      object_parse_abort(body, n, rid, &id);
      break;
    }
    case 5: {
      ObjectInfoAnswer a;
      if (object_parse_info(body, n, rid, &a) == ObjectParse::kOk && a.total == 0) __builtin_trap();
      break;
    }
    case 6: {
      ObjectGetRangeAnswer a;
      if (object_parse_get_range(body, n, rid, want, &a) == ObjectParse::kOk && a.data_offset + want != n)
        __builtin_trap();
      break;
    }
    case 7: {
      ObjectCapabilities a;
      if (object_parse_capabilities(body, n, rid, &a) == ObjectParse::kOk &&
          (a.classes.size() > objwire::kMaxStorageClasses ||
           n != objwire::kCapabilitiesAnswer + a.classes.size() * objwire::kStorageClassBytes))
        __builtin_trap();
      break;
    }
    default: {
      ObjectDeleteAnswer a;
      object_parse_delete(body, n, rid, &a);
      break;
    }
  }
  return 0;
}
