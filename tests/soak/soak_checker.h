// The soak's invariants, checked once a step's tasks have ended and recovery has run:
//  - value: the coins of every wallet (Bank, Fracked, Limbo and those held in flight), the coin
//    files outside the wallets (exported, or not yet deposited) and the coins 13 or more servers
//    hold in the soak's lockers add up to what was minted;
//  - nothing held twice: no (denomination, serial) in two of those places;
//  - truth: every Bank and Fracked coin, and every coin outside the wallets, is held by 13 or more
//    servers under its file's numbers;
//  - books: each wallet's ledger balance equals its disk balance, and every row of an operation
//    that leaves a receipt (a deposit, a locker upload, a locker download, an upgrade) has its
//    receipt `Receipts/<task id>.json` in that wallet;
//  - tidiness: nothing held, no coin or journal left in Suspect, Grade or Import, no temporary file
//    of the durable writer, no task file still "running".
// Test-only; one thread.
#pragma once
#include <string>
#include <vector>

#include "soak/soak_world.h"

namespace soak {

// One line per broken invariant; empty when all hold.
std::vector<std::string> check_world(World& w);

}  // namespace soak
