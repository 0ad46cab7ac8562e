// The coins a health pass judges: the single-coin files of one wallet folder that read as coins,
// with their names. Files of several coins are left out (writing one coin's codes back would drop
// the others). Reads only; safe from any thread.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "coins/coin.h"
#include "coins/wallet.h"

struct HealthItem {
  Coin coin;
  std::string name;
  int folder = WF_BANK;
};

// Appends the coins of folder `index` of `wallet` to `out`, reading at most the first `max_files`
// files of the sorted listing (0: all), and adds the number of files listed to `*listed`. A folder
// that cannot be listed adds nothing.
void health_read_folder(const std::string& wallet, int index, size_t max_files, std::vector<HealthItem>* out,
                        size_t* listed);
