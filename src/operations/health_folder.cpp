#include "operations/health_folder.h"

#include "coins/coin_file.h"
#include "coins/coin_folder.h"

void health_read_folder(const std::string& wallet, int index, size_t max_files, std::vector<HealthItem>* out,
                        size_t* listed) {
  std::string folder;
  std::vector<std::string> names;
  if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK) return;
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
