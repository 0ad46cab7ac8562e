// Fetching one file of a received message: its stripes from the servers a notification lists,
// first as objects through the object-transfer download (INFO, then GET_RANGE), and on a store
// miss page by page with DOWNLOAD (6/74); then the file rebuilt from any k of the k + 1 stripes
// and checked against the manifest's size and CRC-32 before a single byte reaches the caller.
// Stripes are held in files of a work folder under "ObjectTransfers", removed when the fetch
// ends. Runs on the caller's thread (it starts its own request threads); `stop` may be raised
// from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "coins/coin.h"
#include "mail/pelko_tells.h"
#include "mail/receive_stripes.h"
#include "mail/striping.h"

// A manifest entry of file `file_type` in the notification. Without a manifest (older senders)
// the one file is type 1 of the notification's size and carries no CRC (`has_crc` false).
// RC_NOT_FOUND when the manifest does not list it, RC_INVALID_PARAM for a manifest of another
// entry size than 16.
struct ReceiveEntry {
  ManifestFile file;
  bool has_crc = true;
};
ResultCode receive_manifest_entry(const PelkoTell& tell, uint8_t file_type, ReceiveEntry* out);
// Every manifest entry in order (the one synthesised entry without a manifest).
ResultCode receive_manifest_entries(const PelkoTell& tell, std::vector<ReceiveEntry>* out);

struct ReceiveFileStats {
  int stripes_downloaded = 0;  // complete stripes fetched
  int stripes_recovered = 0;   // data stripes rebuilt from the parity
  bool servers_answered = false;  // at least one server answered a request
  bool gone = false;           // every listed server answered that it holds no such file
};

// Fetches the file into `sink`, block by block as it is rebuilt; the CRC-32 is only known at the
// end, so on any failure the caller discards what the sink received. `error` gets the reason on failure:
// "No servers in tell notification", "Insufficient stripes for file_type 0x%02X: %d/%d downloaded",
// "Missing %d data stripes for file_type 0x%02X", "CRC mismatch for file_type 0x%02X", ...
// RC_OK; RC_NOT_FOUND when the servers do not hold it; RC_CORRUPT_FILE for a rebuild that does not
// match the manifest; RC_CANCELLED when stopped; RC_FILE for the work folder; RC_NETWORK otherwise.
ResultCode receive_file(const Coin& key, const PelkoTell& tell, const ReceiveEntry& entry, const RebuildSink& sink,
                        const std::atomic<bool>* stop, ReceiveFileStats* stats, std::string* error);
