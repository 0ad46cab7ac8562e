/*
 * Derives a server's 16-byte locker number from a locker key by hashing the server id with the
 * key, or with a shortened form of it, and filling the last four bytes with FF.
 */
#include "locker_key.h"

#include <cstring>

#include "sim_cipher.h"

bool sim_locker_number(int server, const std::string& key, LockerNumber* out) {
  if (key.empty() || server < 0 || server >= kSimServers) return false;
  std::string text = std::to_string(server) + key;
  size_t dash = key.find('-');
  if (dash != std::string::npos) {
    size_t second = key.find('-', dash + 1);
    std::string shortened = std::to_string(server) + key.substr(0, dash) + "-" +
                            key.substr(dash + 1, second == std::string::npos ? std::string::npos : second - dash - 1);
    // Example: server 3 with key "ab-cd-ef" gives "3ab-cd". The 64-character limit counts the
    // server prefix, and a longer shortened text keeps the full "3" + key.
    if (shortened.size() < 64) text = shortened;
  }
  uint8_t digest[16];
  if (sim_md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest) != RC_OK) return false;
  std::memset(digest + 12, 0xFF, 4);
  std::memcpy(out->data(), digest, 16);
  return true;
}
