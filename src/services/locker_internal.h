// Pieces the locker commands share with the locker download (locker.cpp and locker_download.cpp
// only): executor set-up, the encryption choice, and reading one server's record.
#pragma once
#include <string>
#include <utility>
#include <vector>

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

}  // namespace locker_detail
