// The layers point one way: every `#include "layer/..."` in src/<layer>/ must name the layer itself
// or one it builds on (src/layers.txt, directly or through another layer), and every edge the file
// states must be used by some include. Outside src/, the simulator, the fuzz targets and the
// benchmarks may include only what their allow-list in the same file names. The build enforces the
// order by linking; this test names the offending line.
#include <gtest/gtest.h>

#include <algorithm>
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

struct LayerFile {
  std::map<std::string, std::vector<std::string>> direct;          // layer -> the layers it states
  std::map<std::string, std::vector<std::string>> outside;         // tree -> its allow-list
};

LayerFile read_layers(const std::string& layers_file) {
  LayerFile f;
  std::ifstream in(layers_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string head = line.substr(0, colon);
    std::istringstream words(line.substr(colon + 1));
    std::vector<std::string>* list = nullptr;
    if (head.rfind("outside ", 0) == 0) {
      list = &f.outside[head.substr(8)];
    } else {
      list = &f.direct[head];
    }
    std::string w;
    while (words >> w) list->push_back(w);
  }
  return f;
}

// Each layer with every layer it may include, itself too.
std::map<std::string, std::set<std::string>> allowed_includes(const LayerFile& f) {
  std::map<std::string, std::set<std::string>> closure;
  for (const auto& [layer, _] : f.direct) {
    std::vector<std::string> todo{layer};
    while (!todo.empty()) {
      std::string l = todo.back();
      todo.pop_back();
      if (!closure[layer].insert(l).second) continue;
      auto it = f.direct.find(l);
      if (it != f.direct.end())
        for (const std::string& d : it->second) todo.push_back(d);
    }
  }
  return closure;
}

// The path of a `#include "..."` line, or empty for any other line.
std::string included_path(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return {};
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return {};
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || line[i] != '"') return {};
  const size_t quote = line.find('"', i + 1);
  if (quote == std::string::npos) return {};
  return line.substr(i + 1, quote - i - 1);
}

// The first path component of an include ("coins" for "coins/coin.h"), empty without a slash.
std::string first_component(const std::string& path) {
  const size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Calls `each(file, line number, included path)` for every quoted include under `dir`.
template <typename F>
void for_each_include(const fs::path& dir, F each) {
  if (!fs::is_directory(dir)) return;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      const std::string target = included_path(text);
      if (!target.empty()) each(entry.path(), number, target);
    }
  }
}

std::string where(const fs::path& file, int line) { return file.string() + ":" + std::to_string(line); }

// Violations in src/: "file:line: includes X" for an include of a layer the file's layer may not
// use, and "layers.txt: A states B, which no include of A uses" for an unused edge.
std::vector<std::string> layering_violations(const std::string& root) {
  const LayerFile f = read_layers(root + "/src/layers.txt");
  const auto allowed = allowed_includes(f);
  std::vector<std::string> out;
  for (const auto& entry : allowed) {
    const std::string& layer = entry.first;
    const auto& may = entry.second;
    std::set<std::string> used;
    for_each_include(fs::path(root) / "src" / layer, [&](const fs::path& file, int n, const std::string& target) {
      const std::string to = first_component(target);
      if (!allowed.count(to)) return;
      used.insert(to);
      if (!may.count(to)) out.push_back(where(file, n) + ": includes " + to);
    });
    for (const std::string& d : f.direct.at(layer))
      if (!used.count(d)) out.push_back("layers.txt: " + layer + " states " + d + ", which no include of " + layer + " uses");
  }
  return out;
}

// True when the allow-list `list` admits `target`, included from a tree outside src/: a layer
// named whole, an exact path, or a folder ("x/") holding the header it resolves to.
bool outside_admits(const std::string& root, const std::vector<std::string>& list, const std::set<std::string>& layers,
                    const std::string& target) {
  const std::string layer = first_component(target);
  for (const std::string& e : list) {
    if (e == target || (layers.count(layer) && e == layer)) return true;
    if (e.size() > target.size() && e.compare(e.size() - target.size(), target.size(), target) == 0 &&
        e[e.size() - target.size() - 1] == '/')
      return true;  // "tests/e2e/x.h" admits "e2e/x.h" and "x.h"
    if (e.back() != '/') continue;
    // A folder: the header, looked up under each include root its path may start from, lies in it.
    std::vector<std::string> roots{""};
    for (size_t slash = e.find('/'); slash != std::string::npos; slash = e.find('/', slash + 1))
      roots.push_back(e.substr(0, slash + 1));
    for (const std::string& r : roots)
      if ((r + target).rfind(e, 0) == 0 && fs::exists(fs::path(root) / (r + target))) return true;
  }
  return false;
}

// Violations outside src/: "file:line: includes X" for an include neither of the tree's own files
// nor on its allow-list, and "tools/x: no allow-list" for a tool the file does not name.
std::vector<std::string> outside_violations(const std::string& root) {
  const LayerFile f = read_layers(root + "/src/layers.txt");
  std::set<std::string> layers;
  for (const auto& [l, _] : f.direct) layers.insert(l);
  std::vector<std::string> out;
  for (const auto& entry : f.outside) {
    const auto& list = entry.second;  // named, not bound: lambdas below capture it
    const fs::path base = fs::path(root) / entry.first;
    for_each_include(base, [&](const fs::path& file, int n, const std::string& target) {
      if (!layers.count(first_component(target)) &&
          (fs::exists(file.parent_path() / target) || fs::exists(base / target)))
        return;  // the tree's own file
      if (!outside_admits(root, list, layers, target)) out.push_back(where(file, n) + ": includes " + target);
    });
  }
  const fs::path tools = fs::path(root) / "tools";
  if (fs::is_directory(tools))
    for (const auto& entry : fs::directory_iterator(tools))
      if (entry.is_directory() && !f.outside.count("tools/" + entry.path().filename().string()))
        out.push_back("tools/" + entry.path().filename().string() + ": no allow-list in layers.txt");
  return out;
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& b : list) s += b + "\n";
  return s;
}

// A small tree: the real order's shape, with one use of every edge it states.
void plant_ok_tree(const testsupport::TempDir& dir, const std::string& extra_layers = "") {
  write(dir.sub("src/layers.txt"),
        "# order\nbase:\nruntime: base\nnet: runtime\ncoins: runtime\nservices: net coins\n" + extra_layers +
            "outside tools/sim: base coins/coin.h\noutside bench: coins services tests/e2e/ tools/sim/sim_app.h\n");
  write(dir.sub("src/runtime/ok.cpp"), "#include \"base/amount.h\"\n");
  write(dir.sub("src/net/ok.cpp"), "#include \"runtime/fs.h\"\n");
  write(dir.sub("src/coins/ok.cpp"), "#include \"coins/ok.h\"\n#include \"runtime/fs.h\"\n#include \"base/amount.h\"\n");
  write(dir.sub("src/services/ok.cpp"),
        "#include \"net/executor.h\"\n#include \"coins/coin.h\"\n#include \"base/crypto.h\"\n#include <string>\n");
  write(dir.sub("tools/sim/sim_app.h"), "#pragma once\n#include \"base/result_code.h\"\n#include \"coins/coin.h\"\n");
  write(dir.sub("tools/sim/table.cpp"), "#include \"sim_app.h\"\n");
  write(dir.sub("tests/e2e/cluster_fixture.h"), "#pragma once\n");
  write(dir.sub("bench/ok_bench.cpp"),
        "#include \"e2e/cluster_fixture.h\"\n#include \"sim_app.h\"\n#include \"services/grade.h\"\n"
        "#include \"coins/coin.h\"\n#include \"bench_util.h\"\n");
  write(dir.sub("bench/bench_util.h"), "#pragma once\n");
}

}  // namespace

TEST(Layering, NoSourceIncludesALayerAboveOrBesideIt) {
  const std::vector<std::string> bad = layering_violations(RESTCORE_SOURCE_DIR);
  EXPECT_TRUE(bad.empty()) << joined(bad);
  // The order file is read at all: the top layer may use every other one.
  const LayerFile f = read_layers(std::string(RESTCORE_SOURCE_DIR) + "/src/layers.txt");
  const auto allowed = allowed_includes(f);
  ASSERT_TRUE(allowed.count("api"));
  EXPECT_EQ(allowed.at("api").size(), allowed.size());
}

TEST(Layering, ToolsFuzzAndBenchIncludeOnlyTheirAllowList) {
  const std::vector<std::string> bad = outside_violations(RESTCORE_SOURCE_DIR);
  EXPECT_TRUE(bad.empty()) << joined(bad);
  const LayerFile f = read_layers(std::string(RESTCORE_SOURCE_DIR) + "/src/layers.txt");
  for (const char* tree : {"tools/kovra-sim", "fuzz", "bench"}) EXPECT_TRUE(f.outside.count(tree)) << tree;
}

TEST(Layering, APlantedTreeThatKeepsTheRulesPasses) {
  testsupport::TempDir dir;
  plant_ok_tree(dir);
  EXPECT_TRUE(layering_violations(dir.path()).empty()) << joined(layering_violations(dir.path()));
  EXPECT_TRUE(outside_violations(dir.path()).empty()) << joined(outside_violations(dir.path()));
}

TEST(Layering, PlantedUpwardAndSidewaysIncludesAreNamed) {
  testsupport::TempDir dir;
  plant_ok_tree(dir);
  write(dir.sub("src/runtime/up.cpp"), "#include \"runtime/fs.h\"\n  #include \"services/task_runner.h\"\n");
  write(dir.sub("src/net/side.h"), "#pragma once\n#include \"coins/coin.h\"\n");
  std::vector<std::string> bad = layering_violations(dir.path());
  std::sort(bad.begin(), bad.end());
  ASSERT_EQ(bad.size(), 2u) << joined(bad);
  EXPECT_EQ(bad[0], dir.sub("src/net/side.h") + ":2: includes coins");
  EXPECT_EQ(bad[1], dir.sub("src/runtime/up.cpp") + ":2: includes services");
}

TEST(Layering, AStatedEdgeThatNoIncludeUsesIsNamed) {
  testsupport::TempDir dir;
  // vault states services and coins, but includes only coins.
  plant_ok_tree(dir, "vault: coins services\n");
  write(dir.sub("src/vault/ok.cpp"), "#include \"coins/coin.h\"\n#include \"vault/ok.h\"\n");
  const std::vector<std::string> bad = layering_violations(dir.path());
  ASSERT_EQ(bad.size(), 1u) << joined(bad);
  EXPECT_EQ(bad[0], "layers.txt: vault states services, which no include of vault uses");
}

TEST(Layering, IncludesOutsideTheAllowListsAreNamed) {
  struct Case {
    const char* file;
    const char* text;
    const char* named;  // empty: allowed
  } cases[] = {
      // The simulator reaching into the client's services, or a coin header not on its list.
      {"tools/sim/peek.cpp", "#include \"services/locker.h\"\n", "services/locker.h"},
      {"tools/sim/wallet.cpp", "#include \"coins/wallet.h\"\n", "coins/wallet.h"},
      {"tools/sim/coin_use.cpp", "#include \"coins/coin.h\"\n#include \"base/amount.h\"\n", ""},
      // A benchmark taking the simulator's internals, or a test file outside the fixtures.
      {"bench/fault_bench.cpp", "#include \"table.cpp\"\n", "table.cpp"},
      {"bench/unit_bench.cpp", "#include \"support/strict_json.h\"\n", "support/strict_json.h"},
      {"bench/runtime_bench.cpp", "#include \"runtime/fs.h\"\n", "runtime/fs.h"},
      {"bench/grade_bench.cpp", "#include \"services/grade.h\"\n#include \"e2e/cluster_fixture.h\"\n", ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    plant_ok_tree(dir);
    write(dir.sub("tests/support/strict_json.h"), "#pragma once\n");
    write(dir.sub(c.file), c.text);
    const std::vector<std::string> bad = outside_violations(dir.path());
    if (std::string(c.named).empty()) {
      EXPECT_TRUE(bad.empty()) << c.file << "\n" << joined(bad);
      continue;
    }
    ASSERT_EQ(bad.size(), 1u) << c.file << "\n" << joined(bad);
    EXPECT_EQ(bad[0], dir.sub(c.file) + ":1: includes " + c.named) << c.file;
  }
}

TEST(Layering, AToolWithoutAnAllowListIsNamed) {
  testsupport::TempDir dir;
  plant_ok_tree(dir);
  write(dir.sub("tools/probe/main.cpp"), "#include \"base/amount.h\"\n");
  const std::vector<std::string> bad = outside_violations(dir.path());
  ASSERT_EQ(bad.size(), 1u) << joined(bad);
  EXPECT_EQ(bad[0], "tools/probe: no allow-list in layers.txt");
}
