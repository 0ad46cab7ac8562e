// Small helpers of the wallet end-to-end tests: URL encoding of request values, reading one
// member of a reply, and a snapshot of a folder tree to prove that a refused request changed
// nothing on disk. Test-only.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_scan.h"

namespace wallet_test {

// Percent-encodes every byte but letters, digits and those of `keep`.
inline std::string enc(const std::string& s, const char* keep = "-_.~") {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || (c != 0 && std::strchr(keep, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string member(const std::string& json, const char* name) {
  std::string out;
  json_scan_member(json, name, out);
  return out;
}

inline void walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir((root + rel).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out->push_back(rel + "/" + n);
    if (e->d_type == DT_DIR) walk(root, rel + "/" + n, out);
  }
  closedir(d);
}

// Every entry below `root`, as relative paths, sorted (links are listed, not followed).
inline std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  walk(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

// tree(root) with each regular file's bytes after its path, to prove files were left byte for byte.
inline std::vector<std::string> tree_with_contents(const std::string& root) {
  std::vector<std::string> out = tree(root);
  for (std::string& entry : out) {
    struct stat st;
    if (lstat((root + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(root + entry, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    entry += " = " + bytes.str();
  }
  return out;
}

}  // namespace wallet_test
