// Pieces the locker commands share with the locker download and the put journal (locker.cpp,
// locker_download.cpp and locker_put_journal.cpp only): executor set-up, the encryption choice,
// reading one server's record, and the framing of the journals of secrets.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "net/executor.h"
#include "net/transport.h"
#include "services/locker.h"

namespace locker_detail {

// Executor options for a locker command (parallel, TCP, kovra_locker_attempt_timeout_ms). RC_ERROR
// without a transport.
ResultCode prepare(ExecutorOptions* eo, const char* who);
// Chooses and installs the encryption: `provided`, else a key coin of a registered wallet (never
// one of `excluded`), else `first` (puts), else type 2 from `numbers` (peek and download); logs
// the choice with `who` as prefix.
ResultCode choose_cipher(const char* who, const KeyCoin* provided, const Coin* first, const LockerNumbers* numbers,
                         const std::vector<std::pair<int8_t, uint32_t>>& excluded, ExecutorOptions* eo,
                         LockerCipher* cipher);
// Fills index, responded, status, time-out and error text of one server (reply stays kNone).
void read_server(const ServerResult& s, int i, LockerServer* out);

// A journal's file: `body` (its 4-byte magic and version byte first), then the body's SHA-256, all
// written through the sealed journal writer. `body` is wiped. RC_OK or the writer's failure.
ResultCode journal_seal_write(const std::string& path, std::string* body);
// Reads a journal written so and checks magic, version and digest: *out holds the bytes, *end the
// body's length (the digest follows). RC_OK; RC_CORRUPT_FILE; the sealed reader's failure.
ResultCode journal_open(const std::string& path, const char magic[4], uint8_t version, Secret* out, size_t* end);
// The wallet's Suspect folder, where the journals live.
std::string suspect_of(const std::string& wallet);

}  // namespace locker_detail
