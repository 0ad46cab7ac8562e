// Scratch wallets for the coin service tests: a wallet folder with all its sub-folders, coin files
// written into any of them with chosen codes, and the process-wide registry restored afterwards.
// Tests only; one thread.
#pragma once
#include <string>
#include <vector>

#include "coins/coin.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "runtime/fs.h"
#include "services/pown_write_back.h"
#include "support/test_support.h"

namespace wallets {

class Scratch {
 public:
  Scratch() { wallet_registry().clear(); }
  ~Scratch() { wallet_registry().clear(); }

  // Makes `<tmp>/<name>` with its structure; registered unless told not to.
  std::string make(const std::string& name, bool registered = true) {
    std::string path = dir_.sub(name);
    wallet_create_structure(path);
    if (registered) wallet_registry().add(path);
    return path;
  }
  // Writes `coin` into sub-folder `index` under its own file name; returns the name.
  static std::string put(const std::string& wallet, int index, const Coin& coin, const std::string& tag = "") {
    std::string name, folder;
    coin_single_file_name(coin, tag, &name);
    wallet_folder_path(wallet, index, &folder);
    coin_file_write_atomic(folder + "/" + name, coin);
    return name;
  }
  static std::vector<std::string> names(const std::string& wallet, int index) {
    std::string folder;
    wallet_folder_path(wallet, index, &folder);
    std::vector<std::string> out;
    list_folder_files(folder, "", &out);
    return out;
  }
  static std::string path(const std::string& wallet, int index, const std::string& name) {
    std::string folder;
    wallet_folder_path(wallet, index, &folder);
    return folder + "/" + name;
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
};

// A coin whose codes say it is authentic on the first `passes` servers and failed elsewhere.
inline Coin with_passes(Coin c, int passes) {
  for (int i = 0; i < kServerCount; ++i) c.pown_status[i] = i < passes ? POWN_AUTH_SUCCESS : POWN_FAIL_SUCCESS;
  return c;
}

}  // namespace wallets
