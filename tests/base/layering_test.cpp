// The layers point one way: every `#include "layer/..."` in src/<layer>/ must name the layer itself
// or one it builds on (src/layers.txt, directly or through another layer). The build enforces the
// same order by linking; this test names the offending line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Each layer of layers.txt with every layer it may include, itself too.
std::map<std::string, std::set<std::string>> allowed_includes(const std::string& layers_file) {
  std::map<std::string, std::vector<std::string>> direct;
  std::ifstream in(layers_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string layer = line.substr(0, colon);
    std::istringstream deps(line.substr(colon + 1));
    std::string dep;
    direct[layer];
    while (deps >> dep) direct[layer].push_back(dep);
  }
  std::map<std::string, std::set<std::string>> closure;
  for (const auto& [layer, _] : direct) {
    std::vector<std::string> todo{layer};
    while (!todo.empty()) {
      std::string l = todo.back();
      todo.pop_back();
      if (!closure[layer].insert(l).second) continue;
      for (const std::string& d : direct[l]) todo.push_back(d);
    }
  }
  return closure;
}

// The first path component of a `#include "x/..."` line, or empty for any other line.
std::string included_layer(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return {};
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return {};
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || line[i] != '"') return {};
  const size_t slash = line.find('/', i + 1);
  const size_t quote = line.find('"', i + 1);
  if (slash == std::string::npos || quote == std::string::npos || slash > quote) return {};
  return line.substr(i + 1, slash - i - 1);
}

// "file:line: includes X" for each include of a layer that the file's layer may not use.
std::vector<std::string> layering_violations(const std::string& root) {
  const auto allowed = allowed_includes(root + "/src/layers.txt");
  std::vector<std::string> out;
  for (const auto& [layer, may] : allowed) {
    const fs::path dir = fs::path(root) / "src" / layer;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::string text;
      int number = 0;
      while (std::getline(in, text)) {
        ++number;
        const std::string target = included_layer(text);
        if (target.empty()) continue;
        if (allowed.count(target) && !may.count(target))
          out.push_back(entry.path().string() + ":" + std::to_string(number) + ": includes " + target);
      }
    }
  }
  return out;
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(Layering, NoSourceIncludesALayerAboveOrBesideIt) {
  const std::vector<std::string> bad = layering_violations(RESTCORE_SOURCE_DIR);
  std::string list;
  for (const std::string& b : bad) list += b + "\n";
  EXPECT_TRUE(bad.empty()) << list;
  // The order file is read at all: the top layer may use every other one.
  const auto allowed = allowed_includes(std::string(RESTCORE_SOURCE_DIR) + "/src/layers.txt");
  ASSERT_TRUE(allowed.count("api"));
  EXPECT_EQ(allowed.at("api").size(), allowed.size());
}

TEST(Layering, PlantedUpwardAndSidewaysIncludesAreNamed) {
  testsupport::TempDir dir;
  write(dir.sub("src/layers.txt"), "# order\nbase:\nruntime: base\nnet: runtime\ncoins: runtime\nservices: net coins\n");
  write(dir.sub("src/coins/ok.cpp"), "#include \"coins/ok.h\"\n#include \"runtime/fs.h\"\n#include \"base/amount.h\"\n");
  write(dir.sub("src/services/ok.cpp"), "#include \"net/executor.h\"\n#include \"base/crypto.h\"\n#include <string>\n");
  write(dir.sub("src/runtime/up.cpp"), "#include \"runtime/fs.h\"\n  #include \"services/task_runner.h\"\n");
  write(dir.sub("src/net/side.h"), "#pragma once\n#include \"coins/coin.h\"\n");
  std::vector<std::string> bad = layering_violations(dir.path());
  std::sort(bad.begin(), bad.end());
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0], dir.sub("src/net/side.h") + ":2: includes coins");
  EXPECT_EQ(bad[1], dir.sub("src/runtime/up.cpp") + ":2: includes services");
}
