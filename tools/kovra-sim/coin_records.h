// What the coin commands of every group share: a record starts with the coin (denomination, 1 byte,
// signed; serial number, 4, big-endian), numbers are 16 bytes, a payload must be whole records,
// numbers travel only keyed, and a verdict over n coins is 241, 242 or 243 with a bit field. Kept
// in one place so that no two commands read the same layout or answer the same verdict two ways.
// Pure functions: safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "command_registry.h"

constexpr size_t kCoinBytes = 5;
constexpr size_t kNumberBytes = kAnBytes;

// The coin a record starts with.
SimCoinId coin_at(const uint8_t* record);
// Constant-time comparison of a server's number with 16 presented bytes.
bool same_number(const Secret& own, const uint8_t* presented);
bool all_zero(const uint8_t* p, size_t n);
// The request came keyed (type 1 or 8) rather than in clear.
bool keyed(const CommandContext& ctx);
// The number of whole records in the payload before a trailer of `trailer` bytes; false when the
// payload names no coin or leaves a piece of a record.
bool whole_records(const CommandContext& ctx, size_t record, size_t trailer, size_t* count);
// 241 when every coin passed, 242 when none did, else 243 with coin k in bit k mod 8 of byte k / 8
// (least significant bit first, 1 for a pass).
void answer_verdict(const std::vector<bool>& pass, CommandReply* reply);
// Checks the request's shape: the kind of encryption type (27 otherwise) and whole records (198
// otherwise); false with the refusal already in `reply`.
bool accept_records(const CommandContext& ctx, bool want_keyed, size_t record, size_t trailer, size_t* count,
                    CommandReply* reply);
// The sender block that opens a mail command's body (at least 32 bytes, checked by the caller):
// eight zero bytes, 00 06, the coin, a device id, the coin's number for this server. 0 with the
// coin when it holds; else the status to refuse with: 198 for a malformed block, 200 for a number
// this server does not hold for that coin.
uint8_t mail_sender(const CommandContext& ctx, SimCoinId* coin);
