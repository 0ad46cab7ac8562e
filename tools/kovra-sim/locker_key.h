// The per-server locker number a locker key names, derived on the simulator's side so that a test
// can look into a locker by the key it gave the service. Written from the derivation rule on its
// own, never taken from the client. Pure function: safe from any thread.
#pragma once
#include <string>

#include "coin_table.h"

// MD5 of the decimal server id followed by P-M (the text before the key's first '-' and the text
// after it up to the next '-'), or by the whole key when it has no '-' or that text would reach 64
// characters; bytes 12-15 then set to FF. False for an empty key or a failed digest.
bool sim_locker_number(int server, const std::string& key, LockerNumber* out);
