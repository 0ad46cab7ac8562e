// The mailboxes of the simulated mail servers: per server, the notifications a TELL left for each
// recipient, in arrival order, with the server time that server stamped on them (strictly rising
// per mailbox). A server's mailboxes are saved whole (a text table, written to a temporary file
// and renamed) before the TELL's answer is framed, so a killed simulator keeps every notification
// it confirmed. All functions may be called from any thread; each server has its own lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coin_table.h"

struct SimTellStripe {
  uint8_t index = 0, type = 0, server = 0;
  std::array<uint8_t, 32> entry{};  // the stripe entry as sent
};

struct SimTellManifestEntry {
  uint8_t file_type = 0, role = 0;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct SimTellRecord {
  SimCoinId recipient;
  uint8_t recipient_type = 0;
  std::array<uint8_t, 16> file_guid{};
  SimCoinId sender;
  uint32_t time = 0;  // the server's, also in header bytes 24-27
  uint8_t tell_type = 0;
  std::array<uint8_t, 16> locker_code{};     // the recipient's fee locker
  std::array<uint8_t, 16> beacon_locker{};   // the beacon's payment locker
  uint32_t total_size = 0;
  std::array<uint8_t, 64> header{};
  std::vector<SimTellStripe> stripes;
  std::vector<uint8_t> manifest;  // entries of 16 bytes
};

// The manifest's entries as read from its bytes.
std::vector<SimTellManifestEntry> sim_manifest_entries(const std::vector<uint8_t>& manifest);

class MailboxStore {
 public:
  // Loads `<state_dir>/mail/mailboxes_NN.txt` of every server; a file that fails its check stops
  // the load (RC_CORRUPT_FILE). RC_OK for a fresh folder.
  ResultCode open(const std::string& state_dir);
  // Appends the records to `server`'s mailboxes, stamping each with a time strictly above the
  // last one of its mailbox (and not below `now`), then saves. RC_FILE when the save fails (then
  // nothing is kept).
  ResultCode deliver(int server, std::vector<SimTellRecord> records, uint32_t now);
  // The records of `server` (every server for -1), of one mailbox when `only` is given.
  std::vector<std::pair<int, SimTellRecord>> list(int server, const SimCoinId* only) const;
  // Forgets every mailbox and saves.
  ResultCode clear();

 private:
  ResultCode save(int server, const std::vector<SimTellRecord>& records) const;
  std::string file(int server) const;

  std::string root_;
  std::array<std::unique_ptr<std::mutex>, kSimServers> mu_;  // one per server, guards boxes_[i]
  std::array<std::vector<SimTellRecord>, kSimServers> boxes_;
};

// {"records":[{"server","denomination","serial","recipient_type","file_guid","sender_denomination",
// "sender_serial","time","tell_type","locker_code","beacon_locker","total_size","stripes":[...],
// "manifest":[...]}]}
std::string mailboxes_json(const MailboxStore& store, int server, const SimCoinId* only);
