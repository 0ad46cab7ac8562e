/*
 * Tests durable_write and durable_write_batch, which replace a file by writing a temporary beside
 * it and renaming it over the target, plus the helpers that recognise and sweep leftover
 * temporaries. Crash tests fork a child, set RESTCORE_TEST_CRASH_AT to a named point, and then
 * inspect what the parent finds on disk. raw_names reads a folder directly because list_dir hides
 * temporaries, so the two views together show a leftover exists yet stays unlisted. Batch tests
 * check that every temporary is written before any rename, renames run in item order, and a
 * failure leaves no temporary.
 */
#include "runtime/durable_write.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "runtime/fs.h"
#include "support/test_support.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
// Runs a durable write in a forked child that is told to die at `crash_point`; returns the
// child's exit code (86 when the crash point fired).
int write_in_child_that_crashes(const std::string& path, const std::string& data, const char* crash_point) {
  // The crash point is set only in the child's environment, and _exit leaves without running
  // atexit handlers or flushing stdio buffers inherited from the parent.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("RESTCORE_TEST_CRASH_AT", crash_point, 1);
    ResultCode rc = durable_write(path, data);
    _exit(rc == RC_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 marks a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every name in the folder, temporaries included (list_dir hides those).
std::vector<std::string> raw_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  // A folder that cannot be opened gives an empty list.
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  return names;
}

size_t temporaries_in(const std::string& folder) {
  size_t n = 0;
  for (const std::string& name : raw_names(folder)) n += is_durable_temp_name(name) ? 1 : 0;
  return n;
}
}  // namespace

TEST(DurableWrite, ReplacesTargetWhole) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("coin.bin"), "old content that is longer"));
  // New content shorter than the old must leave no old tail, and only the target remains in the
  // folder.
  EXPECT_EQ(durable_write(d.sub("coin.bin"), std::string("new")), RC_OK);
  EXPECT_EQ(read_file(d.sub("coin.bin")), "new");
  std::vector<std::string> names;
  ASSERT_EQ(list_dir(d.path(), LIST_ALL, &names), RC_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"coin.bin"}));
}

TEST(DurableWrite, KillBetweenTempFileAndRenameLeavesOldFileIntact) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("coin.bin"), "old coin"));
  EXPECT_EQ(write_in_child_that_crashes(d.sub("coin.bin"), "new coin", "durable_write:before_rename"), 86);
  EXPECT_EQ(read_file(d.sub("coin.bin")), "old coin");

  // The complete temporary file is left behind by the crash, and listings do not show it.
  std::vector<std::string> all;
  ASSERT_EQ(list_dir(d.path(), LIST_ALL, &all), RC_OK);
  EXPECT_EQ(all, (std::vector<std::string>{"coin.bin"}));
  // The leftover shows only through raw_names, not through list_dir.
  EXPECT_EQ(temporaries_in(d.path()), 1u);

  // A later write in a healthy process still succeeds beside the leftover.
  EXPECT_EQ(durable_write(d.sub("coin.bin"), std::string("newer coin")), RC_OK);
  EXPECT_EQ(read_file(d.sub("coin.bin")), "newer coin");
}

TEST(DurableWrite, KillAfterRenameLeavesNewFile) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("coin.bin"), "old coin"));
  EXPECT_EQ(write_in_child_that_crashes(d.sub("coin.bin"), "new coin", "durable_write:after_rename"), 86);
  // Once the rename is done the new content is what a reader finds, even though the process then
  // died.
  EXPECT_EQ(read_file(d.sub("coin.bin")), "new coin");
}

TEST(DurableWrite, FailedLastCheckLeavesTargetAndNoTemporary) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("r.txt"), "before"));
  DurableOptions opt;
  // last_check runs before the rename; its failing code is returned as is and the temporary is
  // removed.
  opt.last_check = [] { return RC_LOCKED; };
  EXPECT_EQ(durable_write(d.sub("r.txt"), std::string("after"), opt), RC_LOCKED);
  EXPECT_EQ(read_file(d.sub("r.txt")), "before");
  EXPECT_EQ(temporaries_in(d.path()), 0u);
}

TEST(DurableWrite, NoReplaceCreatesButNeverReplaces) {
  TempDir d;
  DurableOptions opt;
  opt.no_replace = true;
  EXPECT_EQ(durable_write(d.sub("j"), std::string("first"), opt), RC_OK);
  EXPECT_EQ(read_file(d.sub("j")), "first");
  // With no_replace an existing target makes the write fail with RC_FILE instead of overwriting,
  // still leaving no temporary.
  EXPECT_EQ(durable_write(d.sub("j"), std::string("second"), opt), RC_FILE);
  EXPECT_EQ(read_file(d.sub("j")), "first");
  EXPECT_EQ(temporaries_in(d.path()), 0u);
}

TEST(DurableWrite, VeryLongTargetNameStillWrites) {
  TempDir d;
  // A 250-character name leaves little room for the temporary suffix, yet the write succeeds and
  // only one name remains.
  std::string name(250, 'n');
  EXPECT_EQ(durable_write(d.sub(name), std::string("x")), RC_OK);
  EXPECT_EQ(read_file(d.sub(name)), "x");
  EXPECT_EQ(raw_names(d.path()).size(), 1u);
}

TEST(DurableWrite, MissingFolderAndEmptyPathFail) {
  TempDir d;
  EXPECT_EQ(durable_write(d.sub("none/x"), std::string("x")), RC_FILE);
  // An empty path is refused as a bad parameter, while a missing folder fails as a file error.
  EXPECT_EQ(durable_write("", std::string("x")), RC_INVALID_PARAM);
  EXPECT_FALSE(is_durable_temp_name("coin.bin"));
  EXPECT_TRUE(is_durable_temp_name("coin.bin.rctmp.77.3"));
}

TEST(DurableWrite, AfterCommitRunsOnceWithTheNewContentInPlaceAndOnlyOnSuccess) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("c.bin"), "old"));
  ASSERT_EQ(make_dirs(d.sub("busy/inside")), RC_OK);  // a folder with content: the rename onto it fails
  struct Case {
    const char* name;
    ResultCode check;
    ResultCode expect;
    int runs;
    const char* content_seen;
  };
  // Rows: success runs after_commit once with the new content at the target; a failing last_check
  // skips it; a failed rename onto the busy folder returns RC_FILE and skips it too.
  const Case cases[] = {
      {"c.bin", RC_OK, RC_OK, 1, "new"},
      {"c.bin", RC_LOCKED, RC_LOCKED, 0, ""},
      {"busy", RC_OK, RC_FILE, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.check));
    ASSERT_TRUE(write_file(d.sub("c.bin"), "old"));
    int runs = 0;
    std::string seen;
    DurableOptions opt;
    opt.last_check = [&] { return c.check; };
    opt.after_commit = [&] {
      ++runs;
      // Reading in the callback shows the rename has already happened when after_commit runs.
      seen = read_file(d.sub(c.name));
    };
    EXPECT_EQ(durable_write(d.sub(c.name), std::string("new"), opt), c.expect);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(seen, c.content_seen);
    EXPECT_EQ(temporaries_in(d.path()), 0u);
  }
  // The only successful row wrote c.bin, and each later row restores "old" first, so c.bin ends as
  // "old".
  EXPECT_EQ(read_file(d.sub("c.bin")), "old");
}

TEST(DurableWrite, SweepRemovesOnlyTheTemporariesOfOtherProcesses) {
  TempDir d;
  // The name carries this process's id, so the sweep must treat it as in use and keep it.
  const std::string mine = "a.bin.rctmp." + std::to_string(getpid()) + ".0";
  ASSERT_TRUE(write_file(d.sub("a.bin.rctmp.999999.0"), "dead"));
  ASSERT_TRUE(write_file(d.sub("t.json.rctmp.new.999999.1"), "dead"));
  ASSERT_TRUE(write_file(d.sub(mine), "busy"));
  ASSERT_TRUE(write_file(d.sub("a.bin"), "coin"));
  ASSERT_EQ(make_dir(d.sub("Bank")), RC_OK);
  ASSERT_TRUE(write_file(d.sub("Bank/b.bin.rctmp.999999.2"), "dead"));
  ASSERT_TRUE(write_file(d.sub("Bank/b.bin"), "coin"));
  // Without recursion only the two dead top-level temporaries go, both the plain and the
  // .rctmp.new forms; the one in Bank waits for the recursive pass.
  EXPECT_EQ(durable_sweep_temps(d.path(), false), 2u);
  EXPECT_TRUE(testsupport::file_exists(d.sub("Bank/b.bin.rctmp.999999.2")));
  EXPECT_EQ(durable_sweep_temps(d.path(), true), 1u);
  std::vector<std::string> left = raw_names(d.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Bank", "a.bin", mine}));
  EXPECT_EQ(raw_names(d.sub("Bank")), (std::vector<std::string>{"b.bin"}));
  EXPECT_TRUE(durable_temp_of_this_process(mine));
  EXPECT_FALSE(durable_temp_of_this_process("a.bin.rctmp.999999.0"));
}

namespace {
struct BatchFiles {
  // Each item points into contents, so contents is filled in full before any item is made and must
  // not change while the items are in use.
  std::vector<std::string> contents;
  std::vector<DurableBatchItem> items;
  BatchFiles(const TempDir& d, size_t n, const std::string& prefix) {
    contents.reserve(n);
    for (size_t i = 0; i < n; ++i) contents.push_back(prefix + std::to_string(i));
    for (size_t i = 0; i < n; ++i)
      items.push_back({d.sub("c" + std::to_string(i) + ".bin"), contents[i].data(), contents[i].size()});
  }
};

int batch_in_child_that_crashes(const std::vector<DurableBatchItem>& items, const char* crash_point) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("RESTCORE_TEST_CRASH_AT", crash_point, 1);
    _exit(durable_write_batch(items) == RC_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(DurableWriteBatch, WritesEveryFileAndReplacesOldContent) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("c3.bin"), "stale"));
  BatchFiles b(d, 200, "coin ");
  size_t renamed = 0;
  std::vector<size_t> order;
  DurableBatchOptions opt;
  // after_rename gets each item's index as it is renamed, so the recorded order shows renames run
  // from first to last.
  opt.after_rename = [&](size_t i) { order.push_back(i); };
  ASSERT_EQ(durable_write_batch(b.items, opt, &renamed), RC_OK);
  EXPECT_EQ(renamed, 200u);
  ASSERT_EQ(order.size(), 200u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(read_file(b.items[i].path), b.contents[i]);
  // 200 names means the stale c3.bin was replaced rather than joined by a second file.
  EXPECT_EQ(raw_names(d.path()).size(), 200u) << "no temporary file is left";
}

TEST(DurableWriteBatch, UnwritableItemRenamesNothing) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("c0.bin"), "old"));
  BatchFiles b(d, 50, "new ");
  b.items[30].path = d.sub("missing-folder/c30.bin");
  // renamed starts at 7 to show the call resets it to 0 on failure.
  size_t renamed = 7;
  EXPECT_EQ(durable_write_batch(b.items, {}, &renamed), RC_FILE);
  EXPECT_EQ(renamed, 0u);
  // Item 30's folder is missing, so its temporary cannot be written; since no rename starts before
  // all temporaries exist, c0.bin keeps "old" and the temporaries already made are removed.
  EXPECT_EQ(read_file(d.sub("c0.bin")), "old");
  EXPECT_EQ(raw_names(d.path()), (std::vector<std::string>{"c0.bin"}));
}

TEST(DurableWriteBatch, FailedRenameKeepsTheItemsBeforeItAndNoTemporary) {
  TempDir d;
  BatchFiles b(d, 10, "new ");
  ASSERT_EQ(make_dirs(d.sub("c6.bin/inside")), RC_OK);  // a non-empty folder: the rename onto it fails
  size_t renamed = 0;
  EXPECT_EQ(durable_write_batch(b.items, {}, &renamed), RC_FILE);
  // Items 0 to 5 are renamed and item 6 fails on the folder; 7 to 9 are never renamed and their
  // temporaries are removed.
  EXPECT_EQ(renamed, 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(read_file(b.items[i].path), b.contents[i]);
  for (size_t i = 7; i < 10; ++i) EXPECT_FALSE(testsupport::file_exists(b.items[i].path));
  EXPECT_EQ(temporaries_in(d.path()), 0u);
}

TEST(DurableWriteBatch, KillBeforeTheRenamesLeavesEveryOldFile) {
  TempDir d;
  BatchFiles b(d, 20, "new ");
  for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(write_file(b.items[i].path, "old"));
  // The crash comes after every temporary is written but before the first rename.
  EXPECT_EQ(batch_in_child_that_crashes(b.items, "durable_write_batch:before_rename"), 86);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(read_file(b.items[i].path), "old");
  std::vector<std::string> listed;
  ASSERT_EQ(list_dir(d.path(), LIST_ALL, &listed), RC_OK);
  // The 20 temporaries left behind stay hidden from list_dir.
  EXPECT_EQ(listed.size(), 20u) << "the complete temporaries are never listed";
}

TEST(DurableWriteBatch, EmptyBatchAndBadItems) {
  TempDir d;
  // An empty batch succeeds; an empty path or a null buffer with a non-zero size is refused, while
  // null with size 0 writes an empty file.
  EXPECT_EQ(durable_write_batch({}), RC_OK);
  EXPECT_EQ(durable_write_batch({{"", "x", 1}}), RC_INVALID_PARAM);
  EXPECT_EQ(durable_write_batch({{d.sub("a"), nullptr, 3}}), RC_INVALID_PARAM);
  EXPECT_EQ(durable_write_batch({{d.sub("empty"), nullptr, 0}}), RC_OK);
  EXPECT_EQ(read_file(d.sub("empty")), "");
}
