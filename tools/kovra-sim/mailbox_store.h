// The mailboxes of the simulated mail servers: per server, the notifications a TELL left for each
// recipient, in arrival order, with the server time that server stamped on them (strictly rising
// per mailbox). A server's mailboxes are saved whole (a text table, written to a temporary file
// and renamed) before the TELL's answer is framed, so a killed simulator keeps every notification
// it confirmed. A PING may be held on a mailbox until a notification reaches it, its hold time
// passes or the control endpoint releases it. All functions may be called from any thread; each
// server has its own lock, and the held pings one more, taken after a server's lock, never before.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // A record planted whole through the control endpoint: served as exactly these bytes (but for
  // the server time at 24-27 when long enough); the fields above then stay empty.
  std::vector<uint8_t> raw;
};

// The bytes of a record as PEEK and PING return it: the header, the stripe entries, the manifest.
std::vector<uint8_t> sim_record_bytes(const SimTellRecord& r);

struct SimHeldPing {
  uint64_t id = 0;
  int server = 0;
  SimCoinId coin;
  uint32_t since = 0;
  uint64_t held_ms = 0;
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
  // nothing is kept). `stamped`, when given, receives the times stamped, in the records' order.
  ResultCode deliver(int server, std::vector<SimTellRecord> records, uint32_t now,
                     std::vector<uint32_t>* stamped = nullptr);
  // The records of `server` (every server for -1), of one mailbox when `only` is given.
  std::vector<std::pair<int, SimTellRecord>> list(int server, const SimCoinId* only) const;
  // Forgets every mailbox and saves.
  ResultCode clear();
  // The records of `coin`'s mailbox on `server` stamped after `since`, oldest first, at most `max`.
  std::vector<SimTellRecord> newer(int server, const SimCoinId& coin, uint32_t since, size_t max) const;

  // Holds a PING: waits until a record after `since` is in the mailbox, `hold_ms` passes, the ping
  // is released, or the pings are closed. True when such a record is there at the end.
  bool hold_ping(int server, const SimCoinId& coin, uint32_t since, uint32_t hold_ms);
  std::vector<SimHeldPing> held_pings() const;
  // Ends the held pings of `server` (every server for -1) at once; returns how many.
  int release_pings(int server);
  // Releases every held ping and holds no more (the servers are stopping).
  void close_pings();
  void set_ping_hold_ms(uint32_t ms) { ping_hold_ms_ = ms; }
  uint32_t ping_hold_ms() const { return ping_hold_ms_; }

 private:
  ResultCode save(int server, const std::vector<SimTellRecord>& records) const;
  std::string file(int server) const;

  std::string root_;
  std::array<std::unique_ptr<std::mutex>, kSimServers> mu_;  // one per server, guards boxes_[i]
  std::array<std::vector<SimTellRecord>, kSimServers> boxes_;

  struct Hold {
    SimHeldPing ping;
    std::chrono::steady_clock::time_point started;
    bool released = false;
  };
  // Guards deliveries_, holds_, next_hold_ and closed_; taken after a server's lock, never before.
  mutable std::mutex ping_mu_;
  std::condition_variable ping_cv_;
  uint64_t deliveries_ = 0;  // bumped by every delivery, so a held ping looks again
  std::vector<Hold*> holds_;
  uint64_t next_hold_ = 1;
  bool closed_ = false;
  std::atomic<uint32_t> ping_hold_ms_{20000};
};

// {"records":[{"server","denomination","serial","recipient_type","file_guid","sender_denomination",
// "sender_serial","time","tell_type","locker_code","beacon_locker","total_size","stripes":[...],
// "manifest":[...]}]}
std::string mailboxes_json(const MailboxStore& store, int server, const SimCoinId* only);
