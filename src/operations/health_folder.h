// The coins a health pass judges: the single-coin files of one wallet folder that read as coins,
// with their names. Files of several coins are left out (writing one coin's codes back would drop
// the others). Reads only; safe from any thread.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "coins/coin.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"

struct HealthItem {
  Coin coin;
  std::string name;
  int folder = WF_BANK;
};

// Reads the coins of folder `index` of `wallet` one file at a time, in the sorted listing's order,
// handing each to `visit` (which may move it away); only the names are held meanwhile. Returns
// the number of files listed; a folder that cannot be listed visits nothing.
size_t health_visit_folder(const std::string& wallet, int index, const std::function<void(HealthItem&)>& visit);
// Names of folder `index` of `wallet`, in sorted order, and the positions of those that hold one
// coin (by their header): the plan of a pass that reads its coins a batch at a time.
struct HealthFolderPlan {
  int folder = WF_BANK;
  FolderNames names;
  std::vector<uint32_t> single;  // indexes into `names`
};
void health_plan_folder(const std::string& wallet, int index, HealthFolderPlan* plan);
// Reads the coin at `single[at]` of the plan into `item`; false when it no longer reads.
bool health_read_planned(const std::string& wallet, const HealthFolderPlan& plan, size_t at, HealthItem* item);

// Appends the coins of folder `index` of `wallet` to `out`, reading at most the first `max_files`
// files of the sorted listing (0: all), and adds the number of files listed to `*listed`. A folder
// that cannot be listed adds nothing.
void health_read_folder(const std::string& wallet, int index, size_t max_files, std::vector<HealthItem>* out,
                        size_t* listed);
