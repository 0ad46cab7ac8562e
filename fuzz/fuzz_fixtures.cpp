/*
 * Derives every fixture number from a server index and a serial by fixed arithmetic, so the
 * simulated table and the response target's request specs agree without any stored keys.
 * fill_table loads each simulated server with the two key coins and the locker coin and places
 * that coin in the server's locker, and make_spec builds specs whose key secrets are those same
 * derived numbers.
 */
#include "fuzz_fixtures.h"

#include <cstring>

#include "base/crypto.h"

namespace fuzzfix {

// Byte i is server*31 + serial*17 + i*7 truncated to 8 bits; for server 0 and serial 7 the first
// bytes are 119 and 126.
Secret number(int server, uint32_t serial) {
  Secret s(16);
  for (int i = 0; i < 16; ++i) s.data()[i] = uint8_t(server * 31 + serial * 17 + i * 7);
  return s;
}

// The first twelve bytes are server*13 + i*5 + 3, so 3, 8, 13 and on for server 0.
LockerNumber locker_number(int server) {
  LockerNumber n;
  for (int i = 0; i < 12; ++i) n[size_t(i)] = uint8_t(server * 13 + i * 5 + 3);
  for (int i = 12; i < 16; ++i) n[size_t(i)] = 0xFF;
  return n;
}

void fill_table(CoinTable* table) {
  for (int s = 0; s < kSimServers; ++s) {
    table->put(s, {kKeyDenomination, kKeyASerial}, number(s, kKeyASerial));
    table->put(s, {kKeyDenomination, kKeyBSerial}, number(s, kKeyBSerial));
    table->put(s, {kKeyDenomination, kLockerCoinSerial}, number(s, kLockerCoinSerial));
    // The locker is named by locker_number(s), the same value make_spec case 6 turns into its key.
    table->modify(s, [&](CoinEdit& e) { e.locker_put(locker_number(s), {kKeyDenomination, kLockerCoinSerial}); });
  }
}

void make_spec(int which, uint8_t server, uint8_t group, uint8_t command, PacketSpec* spec) {
  packet_spec_init(spec);
  spec->server_id = server;
  spec->command_group = group;
  spec->command = command;
  // Twelve fixed bytes followed by their CRC-32 in big-endian order in bytes 12 to 15.
  for (int i = 0; i < 12; ++i) spec->challenge[i] = uint8_t(0x40 + i);
  uint32_t crc = crc32_ieee(spec->challenge, 12);
  for (int i = 0; i < 4; ++i) spec->challenge[12 + i] = uint8_t(crc >> (24 - 8 * i));
  spec->challenge_set = true;
  // Multiples of 0x11 with the top bit cleared; byte 8 is 0x99 masked to 0x19.
  for (int i = 0; i < 12; ++i) spec->nonce[i] = uint8_t(0x11 * (i + 1)) & 0x7F;
  spec->nonce_set = true;
  switch (which) {
    case 1:
      spec->encryption_type = 0;
      break;
    case 2:
    case 4:
    case 5:
      spec->encryption_type = 1;
      if (which == 4) break;  // keyed type without its key: the parser must not decrypt
      spec->has_key = true;
      spec->key.type = 1;
      spec->key.key_a_denomination = kKeyDenomination;
      spec->key.key_a_serial = kKeyASerial;
      spec->key.key_a_secret = number(server, kKeyASerial);
      // Case 5 keeps the type 1 key but overrides the caller's group and command with group 6,
      // command 76.
      if (which == 5) {
        spec->command_group = 6;
        spec->command = 76;
      }
      break;
    case 3:
      spec->encryption_type = 8;
      spec->has_key = true;
      spec->key.type = 8;
      spec->key.dual = true;
      spec->key.key_a_denomination = kKeyDenomination;
      spec->key.key_a_serial = kKeyASerial;
      spec->key.key_a_secret = number(server, kKeyASerial);
      spec->key.key_b_denomination = kKeyDenomination;
      spec->key.key_b_serial = kKeyBSerial;
      spec->key.key_b_secret = number(server, kKeyBSerial);
      break;
    case 6: {
      spec->encryption_type = 2;
      spec->has_key = true;
      spec->key.type = 2;
      LockerNumber l = locker_number(server);
      spec->key.key_a_secret = Secret(l.data(), l.size());
      // The denomination is byte 0 of the locker number and the serial bytes 1 to 4 big-endian;
      // for server 0 that gives denomination 3 and serial 0x080D1217.
      spec->key.key_a_denomination = int8_t(l[0]);
      spec->key.key_a_serial = uint32_t(l[1]) << 24 | uint32_t(l[2]) << 16 | uint32_t(l[3]) << 8 | l[4];
      break;
    }
    // Choice 0 and any value outside 1 to 6 leave only the initialised spec with the fixed
    // challenge and nonce.
    default:
      break;
  }
}

}  // namespace fuzzfix
