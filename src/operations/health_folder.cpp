/*
 * Reads the single-coin files of one wallet folder as HealthItems in three ways: all at once into
 * a vector with an optional cap, one at a time through a callback, or as a plan of names and
 * single-coin positions that a later call reads by position. Each path checks the header before
 * reading the coin. A file holding several coins, or one whose header or coin does not read, is
 * skipped without an error.
 */
#include "operations/health_folder.h"

#include "coins/coin_file.h"
#include "coins/coin_folder.h"

void health_read_folder(const std::string& wallet, int index, size_t max_files, std::vector<HealthItem>* out,
                        size_t* listed) {
  std::string folder;
  std::vector<std::string> names;
  if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK) return;
  // The cap cuts the listing before anything is counted: with 5,000 names and max_files 4,096,
  // only 4,096 are added to *listed and read.
  if (max_files > 0 && names.size() > max_files) names.resize(max_files);
  *listed += names.size();
  for (const std::string& n : names) {
    const std::string path = folder + "/" + n;
    CoinFileHeader h;
    if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK || !h.single_coin) continue;
    HealthItem it;
    if (coin_file_read(path, &it.coin) != RC_OK) continue;
    it.name = n;
    it.folder = index;
    out->push_back(std::move(it));
  }
}

size_t health_visit_folder(const std::string& wallet, int index, const std::function<void(HealthItem&)>& visit) {
  std::string folder;
  FolderNames names;
  if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_names(folder, &names) != RC_OK) return 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = folder + "/" + std::string(names[i]);
    CoinFileHeader h;
    if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK || !h.single_coin) continue;
    HealthItem it;
    if (coin_file_read(path, &it.coin) != RC_OK) continue;
    it.name = names.at(i);
    it.folder = index;
    visit(it);
  }
  // Counts every listed name, including files skipped as multi-coin or unreadable.
  return names.size();
}

void health_plan_folder(const std::string& wallet, int index, HealthFolderPlan* plan) {
  plan->folder = index;
  plan->names.clear();
  plan->single.clear();
  std::string folder;
  if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_names(folder, &plan->names) != RC_OK) return;
  for (size_t i = 0; i < plan->names.size(); ++i) {
    CoinFileHeader h;
    if (coin_file_read_header(folder + "/" + std::string(plan->names[i]), &h, nullptr, nullptr) == RC_OK &&
        h.single_coin) {
      plan->single.push_back(static_cast<uint32_t>(i));
    }
  }
}

bool health_read_planned(const std::string& wallet, const HealthFolderPlan& plan, size_t at, HealthItem* item) {
  std::string folder;
  if (at >= plan.single.size() || wallet_folder_path(wallet, plan.folder, &folder) != RC_OK) return false;
  // The name comes from the plan, so a file renamed or removed since planning makes the read fail
  // and the call return false.
  item->name = plan.names.at(plan.single[at]);
  item->folder = plan.folder;
  return coin_file_read(folder + "/" + item->name, &item->coin) == RC_OK;
}
