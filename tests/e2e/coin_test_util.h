// Small helpers of the coin end-to-end tests: the serial numbers of a simulator mint reply, a
// comma-separated run of server ids for fault and corrupt rules, a folder's file names and the
// numbers the servers hold for a coin.
// Test-only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "coins/coin_folder.h"

namespace coin_test {

// Every "serial" of a /mint reply, in order.
inline std::vector<uint32_t> minted_serials(const std::string& reply) {
  std::vector<uint32_t> out;
  for (size_t p = reply.find("\"serial\":"); p != std::string::npos; p = reply.find("\"serial\":", p + 1))
    out.push_back(static_cast<uint32_t>(std::stoul(reply.substr(p + 9))));
  return out;
}

// "from,from+1,...,to-1".
inline std::string servers_list(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += (i > from ? "," : "") + std::to_string(i);
  return s;
}

// The names of the folder's files, sorted; empty when it cannot be listed.
inline std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  list_folder_files(folder, "", &names);
  return names;
}

// The 25 numbers of a simulator /coin reply, in server order, "" where the server does not know
// the coin.
inline std::vector<std::string> numbers_in(const std::string& json) {
  std::vector<std::string> out;
  size_t at = json.find("\"numbers\":[");
  if (at == std::string::npos) return out;
  at += 11;
  while (at < json.size() && json[at] != ']') {
    if (json.compare(at, 4, "null") == 0) {
      out.push_back("");
      at += 4;
    } else if (json[at] == '"') {
      size_t end = json.find('"', at + 1);
      out.push_back(json.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      break;
    }
    if (at < json.size() && json[at] == ',') ++at;
  }
  return out;
}

}  // namespace coin_test
