#include "coins/coin_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/test_support.h"

using namespace testsupport;

namespace {

TEST(CoinFolder, ListingIsSortedAndSkipsTemporariesAndFolders) {
  TempDir dir;
  for (const char* name : {"b.bin", "A.BIN", "a.bin", "10 Zorbit.bin", "2 Zorbit.bin", "notes.txt",
                           "c.bin.rctmp.123.0", "d.bin.4242.1700000000000.tmp", ".hidden.bin"}) {
    ASSERT_TRUE(write_file(dir.sub(name), "x"));
  }
  ASSERT_EQ(::mkdir(dir.sub("sub.bin").c_str(), 0700), 0);
  std::vector<std::string> names;
  ASSERT_EQ(list_coin_files(dir.path(), &names), RC_OK);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.bin", "10 Zorbit.bin", "2 Zorbit.bin", "A.BIN", "a.bin", "b.bin"}));
  ASSERT_EQ(list_folder_files(dir.path(), "", &names), RC_OK);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names[6], "notes.txt");
}

TEST(CoinFolder, MissingFolderIsNotFound) {
  TempDir dir;
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(list_coin_files(dir.sub("none"), &names), RC_NOT_FOUND);
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(write_file(dir.sub("file"), "x"));
  EXPECT_EQ(list_coin_files(dir.sub("file"), &names), RC_NOT_FOUND);
  EXPECT_EQ(list_coin_files("", &names), RC_INVALID_PARAM);
}

TEST(CoinFolder, FlatListingAndStreamingVisitSeeTheSameFilesAsTheListing) {
  TempDir dir;
  for (const char* name : {"b.bin", "A.BIN", "a.bin", "10 Zorbit.bin", "2 Zorbit.bin", "notes.txt", "\xC3\xA9.bin",
                           "c.bin.rctmp.123.0", "d.bin.4242.1700000000000.tmp", ".hidden.bin"}) {
    ASSERT_TRUE(write_file(dir.sub(name), "x"));
  }
  ASSERT_EQ(::mkdir(dir.sub("sub.bin").c_str(), 0700), 0);
  std::vector<std::string> listed;
  ASSERT_EQ(list_coin_files(dir.path(), &listed), RC_OK);
  FolderNames flat;
  ASSERT_EQ(list_coin_names(dir.path(), &flat), RC_OK);
  std::vector<std::string> from_flat;
  for (size_t i = 0; i < flat.size(); ++i) from_flat.push_back(flat.at(i));
  EXPECT_EQ(from_flat, listed) << "the same names in the same bytewise order";

  ASSERT_EQ(list_folder_names(dir.path(), "", [](std::string_view n) { return n.front() != 'a' && n.front() != 'b'; },
                              &flat),
            RC_OK);
  std::vector<std::string> kept;
  for (size_t i = 0; i < flat.size(); ++i) kept.push_back(flat.at(i));
  EXPECT_EQ(kept, (std::vector<std::string>{".hidden.bin", "10 Zorbit.bin", "2 Zorbit.bin", "A.BIN", "notes.txt",
                                            "\xC3\xA9.bin"}));

  std::vector<std::string> visited;
  ASSERT_EQ(for_each_coin_file(dir.path(), [&](const std::string& n) {
              visited.push_back(n);
              return true;
            }),
            RC_OK);
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, listed);
  size_t seen = 0;
  ASSERT_EQ(for_each_coin_file(dir.path(), [&](const std::string&) { return ++seen < 2; }), RC_OK);
  EXPECT_EQ(seen, 2u) << "the visitor stops the walk";

  EXPECT_EQ(list_coin_names(dir.sub("none"), &flat), RC_NOT_FOUND);
  EXPECT_TRUE(flat.empty());
  EXPECT_EQ(for_each_coin_file(dir.sub("none"), [](const std::string&) { return true; }), RC_NOT_FOUND);
}

}  // namespace
