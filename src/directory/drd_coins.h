// The coins that authenticate directory requests: an owner coin looked up by serial number, the
// mailbox identity coin, the server identity coin of the Mail (or server-id) wallet, and the
// encryption-key coins. Endpoint handlers call these before a command runs. They read wallet
// folders without a lock of their own, as the key-coin selection does; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "services/key_coins.h"

// The coin of `serial` in the wallet's Bank, else Fracked. RC_OK, RC_NOT_FOUND.
ResultCode drd_owner_coin_by_serial(const std::string& wallet, uint32_t serial, KeyCoin* out);
// The mailbox identity coin. RC_OK, or RC_NOT_FOUND when there is none.
ResultCode drd_mailbox_identity_coin(KeyCoin* out);
// A server's identity: the denomination-5 coin of the Mail wallet (Bank before Fracked, then the
// lowest serial number), else the lowest-numbered coin of the `server-id` wallet when that folder
// exists (its coins are all key coins).
// RC_OK or RC_NOT_FOUND.
ResultCode drd_server_identity_coin(KeyCoin* out);
// A key coin of `wallet`, else of any registered wallet. RC_OK or RC_NOT_FOUND.
ResultCode drd_key_coin(const std::string& wallet, KeyCoin* out);
// Two key coins for encryption type 8. RC_OK or RC_NOT_FOUND.
ResultCode drd_key_pair(const std::string& wallet, KeyCoinPair* out);
