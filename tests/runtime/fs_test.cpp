/*
 * Tests the file helpers of runtime/fs: copies and moves that never replace, moves that fall back
 * to copy-then-delete when a rename crosses file systems, folder creation, path name splitting,
 * sizes, line appending, sorted listings, and the low-level write and sync calls. Each test works
 * in its own TempDir, so every path comes from d.sub and no files are shared between tests.
 * ScopedEnv sets the variable that forces the cross-file-system branch of the moves, and
 * LogCapture sends the log to a file so a test can search the lines a move wrote. Both undo their
 * change in the destructor, so their scope decides which calls they affect.
 */
#include "runtime/fs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "runtime/data_root.h"
#include "runtime/log.h"
#include "support/test_support.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The last argument of setenv being 1 overwrites any value already there, and the destructor
  // unsets rather than restores, so a value set before the scope is gone afterwards.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Keeps the caller's pointer, not a copy, so the name must outlive the object; every use here
  // passes a string literal.
  const char* name_;
};

// Sends the log to a file for one scope so a test can read the lines written.
class LogCapture {
 public:
  // Saves the current minimum level before lowering it to LOG_DEBUG, so the destructor can put the
  // caller's level back once every line has been captured.
  explicit LogCapture(const TempDir& dir) : path_(dir.sub("capture.log")), level_(log_min_level()) {
    log_open(path_);
    log_set_min_level(LOG_DEBUG);
  }
  // Closes the capture file first, then restores the saved level.
  ~LogCapture() {
    log_close();
    log_set_min_level(level_);
  }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int level_;
};
}  // namespace

// A taken destination is reported through existed while the return code stays RC_OK, so callers
// must check the flag and not only the code.
TEST(FileCopy, NoReplaceOntoExistingFileLeavesBothUnchanged) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("src"), "new content"));
  ASSERT_TRUE(write_file(d.sub("dst"), "old"));
  bool existed = false;
  EXPECT_EQ(copy_file_noreplace(d.sub("src"), d.sub("dst"), &existed), RC_OK);
  EXPECT_TRUE(existed);
  EXPECT_EQ(read_file(d.sub("src")), "new content");
  EXPECT_EQ(read_file(d.sub("dst")), "old");
}

TEST(FileCopy, NoReplaceCreatesOwnerOnlyCopy) {
  TempDir d;
  // A repeating alphabet rather than a uniform fill, so a copy that drops, repeats or reorders a
  // block gives different bytes.
  std::string big(20000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file(d.sub("src"), big));
  // Starts true so the test proves the call clears it when the destination is free.
  bool existed = true;
  EXPECT_EQ(copy_file_noreplace(d.sub("src"), d.sub("dst"), &existed), RC_OK);
  EXPECT_FALSE(existed);
  EXPECT_EQ(read_file(d.sub("dst")), big);
  struct stat st;
  ASSERT_EQ(stat(d.sub("dst").c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileCopy, NoReplaceWithMissingSourceLeavesNoDestination) {
  TempDir d;
  bool existed = true;
  // A missing source is RC_FILE, existed is cleared, and no partial destination is created.
  EXPECT_EQ(copy_file_noreplace(d.sub("missing"), d.sub("dst"), &existed), RC_FILE);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(exists(d.sub("dst")));
}

TEST(FileCopy, CopyOntoItselfDoesNotTruncate) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("a"), "keep me"));
  // Copying a file onto itself must fail without emptying it, which opening the destination for
  // writing first would do.
  EXPECT_NE(copy_file(d.sub("a"), d.sub("a")), RC_OK);
  EXPECT_EQ(read_file(d.sub("a")), "keep me");
}

TEST(FileMove, SameFileSystemRenames) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("a"), "coin"));
  EXPECT_EQ(move_file(d.sub("a"), d.sub("b")), RC_OK);
  EXPECT_FALSE(exists(d.sub("a")));
  EXPECT_EQ(read_file(d.sub("b")), "coin");
}

TEST(FileMove, AcrossFileSystemsLeavesExactlyOneCompleteCopy) {
  TempDir d;
  LogCapture log(d);
  std::string body(50000, '\0');
  // Byte i holds i*7 cut to a char, so zero bytes and every other value occur, catching a copy
  // that stops at a NUL or changes bytes.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file(d.sub("a"), body));
  ASSERT_EQ(make_dir(d.sub("other")), RC_OK);
  {
    // The variable makes move_file take its cross-file-system branch on one file system; the inner
    // block unsets it before the checks run.
    ScopedEnv exdev("RESTCORE_TEST_FORCE_EXDEV", "1");
    EXPECT_EQ(move_file(d.sub("a"), d.sub("other/b")), RC_OK);
  }
  EXPECT_FALSE(exists(d.sub("a")));
  EXPECT_EQ(read_file(d.sub("other/b")), body);
  // Only the fixed part: the log normaliser may rewrite digits in the random scratch path ("1s" -> "1 s").
  EXPECT_NE(log.text().find("Cross-volume move completed: "), std::string::npos);
}

TEST(FileMove, FailedCrossFileSystemCopyLeavesTheSource) {
  TempDir d;
  LogCapture log(d);
  ASSERT_TRUE(write_file(d.sub("a"), "only copy"));
  ScopedEnv exdev("RESTCORE_TEST_FORCE_EXDEV", "1");
  // The copy into a folder that does not exist fails, so the source must survive and the failure
  // must appear in the log.
  EXPECT_EQ(move_file(d.sub("a"), d.sub("no_such_folder/b")), RC_FILE);
  EXPECT_EQ(read_file(d.sub("a")), "only copy");
  EXPECT_FALSE(exists(d.sub("no_such_folder/b")));
  EXPECT_NE(log.text().find("Failed to copy file for cross-volume move"), std::string::npos);
}

TEST(FileMove, FailedCrossFileSystemCopyLeavesAnExistingDestinationIntact) {
  TempDir d;
  // A source whose size says 0 but whose copy holds bytes: the move fails its size check.
  const std::string src = "/proc/self/status";
  ASSERT_TRUE(write_file(d.sub("dst"), "coin already here"));
  ScopedEnv exdev("RESTCORE_TEST_FORCE_EXDEV", "1");
  EXPECT_EQ(move_file(src, d.sub("dst")), RC_FILE);
  EXPECT_EQ(read_file(d.sub("dst")), "coin already here");
  // Counted raw: the service's own listings would hide a leftover staged copy.
  auto it = std::filesystem::directory_iterator(d.path());
  // The only entry must be dst itself; a staged copy left beside it would make two.
  EXPECT_EQ(std::distance(begin(it), end(it)), 1) << "no staged copy is left behind";
}

TEST(FileMove, OtherRenameFailuresDoNotFallBackToCopy) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("a"), "x"));
  // A folder cannot be replaced by a file: the rename fails with something other than EXDEV.
  ASSERT_EQ(make_dir(d.sub("b")), RC_OK);
  ASSERT_TRUE(write_file(d.sub("b/inner"), "y"));
  // Without the forced variable the rename fails for a reason other than EXDEV, so move_file
  // returns RC_FILE with no copy attempt and both sides unchanged.
  EXPECT_EQ(move_file(d.sub("a"), d.sub("b")), RC_FILE);
  EXPECT_EQ(read_file(d.sub("a")), "x");
  EXPECT_TRUE(is_dir(d.sub("b")));
}

// The move that never replaces, on one file system and across two (the seam), onto a free name and
// onto a name already taken.
TEST(FileMove, NoReplaceMoveNeverOverwritesAndLeavesOneCopy) {
  struct Case {
    bool cross_fs;
    bool target_taken;
  };
  // All four combinations of same or crossing file system and free or taken target.
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    // Names the case in any failure message, since all four run in one test.
    SCOPED_TRACE(std::string(c.cross_fs ? "cross" : "same") + (c.target_taken ? " taken" : " free"));
    TempDir d;
    ASSERT_TRUE(write_file(d.sub("a"), "graded copy"));
    ASSERT_EQ(make_dir(d.sub("other")), RC_OK);
    if (c.target_taken) {
      ASSERT_TRUE(write_file(d.sub("other/b"), "coin already here"));
    }
    // Starts as the opposite of the expected answer so each case proves the call writes the flag.
    bool existed = !c.target_taken;
    ResultCode rc;
    {
      // Stays null in the same-file-system cases; in the others the block's end unsets the
      // variable before the checks.
      std::unique_ptr<ScopedEnv> exdev;
      if (c.cross_fs) exdev = std::make_unique<ScopedEnv>("RESTCORE_TEST_FORCE_EXDEV", "1");
      rc = move_file_noreplace(d.sub("a"), d.sub("other/b"), &existed);
    }
    EXPECT_EQ(existed, c.target_taken);
    if (c.target_taken) {
      // A taken target is an error for this move, unlike copy_file_noreplace, which returns RC_OK
      // with existed set.
      EXPECT_EQ(rc, RC_FILE);
      EXPECT_EQ(read_file(d.sub("a")), "graded copy");
      EXPECT_EQ(read_file(d.sub("other/b")), "coin already here");
    } else {
      EXPECT_EQ(rc, RC_OK);
      EXPECT_FALSE(exists(d.sub("a")));
      EXPECT_EQ(read_file(d.sub("other/b")), "graded copy");
    }
    auto it = std::filesystem::directory_iterator(d.sub("other"));
    // The other folder must hold only b: the preset one when taken, the moved one when free.
    EXPECT_EQ(std::distance(begin(it), end(it)), 1) << "no staged copy is left behind";
  }
}

TEST(FileMove, NoReplaceMoveOfAMissingSourceFails) {
  TempDir d;
  bool existed = true;
  EXPECT_EQ(move_file_noreplace(d.sub("missing"), d.sub("b"), &existed), RC_FILE);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(exists(d.sub("b")));
  // An empty source path is a parameter error, not a file error; the existed pointer is optional
  // here.
  EXPECT_EQ(move_file_noreplace("", d.sub("b")), RC_INVALID_PARAM);
}

TEST(Folders, MakeDirsCreatesParentsAndIgnoresTrailingSeparator) {
  TempDir d;
  EXPECT_EQ(make_dirs(d.sub("x/y/z/")), RC_OK);
  EXPECT_TRUE(is_dir(d.sub("x/y/z")));
  // Calling it again on a folder that already exists still returns RC_OK.
  EXPECT_EQ(make_dirs(d.sub("x/y/z")), RC_OK);
  EXPECT_EQ(make_dirs(""), RC_INVALID_PARAM);
  ASSERT_TRUE(write_file(d.sub("file"), "f"));
  // A file sitting where a folder is needed makes both make_dirs and make_dir fail with RC_FILE.
  EXPECT_EQ(make_dirs(d.sub("file/sub")), RC_FILE);
  EXPECT_EQ(make_dir(d.sub("file")), RC_FILE);
}

TEST(Folders, MakeDirsFullAcceptsBackslashesAndRefusesRelativePaths) {
  TempDir d;
  // Backslashes serve as separators, including a trailing one.
  std::string p = d.path() + "\\m\\n\\";
  EXPECT_EQ(make_dirs_full(p), RC_OK);
  EXPECT_TRUE(is_dir(d.sub("m/n")));
  EXPECT_EQ(make_dirs_full("relative/path"), RC_INVALID_PARAM);
  EXPECT_EQ(make_dirs_full(std::string(5000, 'a')), RC_INVALID_PARAM);
}

TEST(Names, BaseNameAndLastComponent) {
  // base_name takes the text after the last slash or backslash, so a trailing separator gives an
  // empty name; last_component skips trailing separators and fails when nothing is left, as for
  // "///" and "".
  struct Case {
    const char* in;
    const char* base;
    ResultCode last_rc;
    const char* last;
  } cases[] = {
      {"/a/b/c.bin", "c.bin", RC_OK, "c.bin"},
      {"a\\b\\c", "c", RC_OK, "c"},
      {"/a/b/", "", RC_OK, "b"},
      {"plain", "plain", RC_OK, "plain"},
      {"///", "", RC_INVALID_PARAM, ""},
      {"", "", RC_INVALID_PARAM, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_name(c.in), c.base) << c.in;
    std::string last;
    EXPECT_EQ(last_component(c.in, &last), c.last_rc) << c.in;
    // last is checked only on success.
    if (c.last_rc == RC_OK) {
      EXPECT_EQ(last, c.last) << c.in;
    }
  }
}

TEST(Sizes, FileSizeAndFreeSpace) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("f"), std::string(12345, 'q')));
  uint64_t n = 0;
  EXPECT_TRUE(file_size(d.sub("f"), &n));
  EXPECT_EQ(n, 12345u);
  EXPECT_FALSE(file_size(d.sub("missing"), &n));
  // A folder has no file size: file_size fails on it.
  EXPECT_FALSE(file_size(d.path(), &n));
  uint64_t free_bytes = 0;
  EXPECT_TRUE(free_space(d.path(), &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_FALSE(free_space(d.sub("missing"), &free_bytes));
}

TEST(AppendUniqueLine, AddsOnceAndNormalisesSeparators) {
  TempDir d;
  // Relative names resolve against the data root, which is cleared at the end so later tests do
  // not inherit it.
  set_data_root(d.path());
  // The last line lacks its line feed; the new line must still start on a line of its own.
  ASSERT_TRUE(write_file(d.sub("BackupPlaces.txt"), "/backups/one\r\n/backups/two"));
  EXPECT_EQ(append_unique_line("BackupPlaces.txt", "/backups/one"), RC_OK);
  // Backslashes become slashes before the duplicate check, so this matches the existing second
  // line and adds nothing.
  EXPECT_EQ(append_unique_line("BackupPlaces.txt", "\\backups\\two"), RC_OK);
  EXPECT_EQ(append_unique_line("BackupPlaces.txt", "\\backups\\three"), RC_OK);
  // Already present in slash form from the call before, so nothing is added.
  EXPECT_EQ(append_unique_line("BackupPlaces.txt", "/backups/three"), RC_OK);
  // The existing CRLF is kept; each added line ends with a bare line feed, and one was put after
  // the unterminated last line first.
  EXPECT_EQ(read_file(d.sub("BackupPlaces.txt")), "/backups/one\r\n/backups/two\n/backups/three\n");
  // A missing folder is not created: the append fails with RC_FILE.
  EXPECT_EQ(append_unique_line(d.sub("missing_dir/x.txt"), "line"), RC_FILE);
  set_data_root("");
}

TEST(Listing, SortedAndWithoutDurableTemporaries) {
  TempDir d;
  // The rctmp name has the shape of a durable write's temporary file, which list_dir must leave
  // out.
  for (const char* n : {"b.bin", "a.bin", "C.bin", "a.bin.rctmp.123.0"}) ASSERT_TRUE(write_file(d.sub(n), "x"));
  ASSERT_EQ(make_dir(d.sub("sub")), RC_OK);
  ASSERT_EQ(symlink(d.sub("sub").c_str(), d.sub("link").c_str()), 0);
  std::vector<std::string> files, dirs;
  EXPECT_EQ(list_dir(d.path(), LIST_FILES, &files), RC_OK);
  // Order is by byte value, so the uppercase C sorts before the lowercase names.
  EXPECT_EQ(files, (std::vector<std::string>{"C.bin", "a.bin", "b.bin"}));
  EXPECT_EQ(list_dir(d.path(), LIST_DIRS, &dirs), RC_OK);
  // A symbolic link to a folder is listed with the folders.
  EXPECT_EQ(dirs, (std::vector<std::string>{"link", "sub"}));
  // A missing folder is RC_NOT_FOUND, not RC_FILE.
  EXPECT_EQ(list_dir(d.sub("missing"), LIST_ALL, &files), RC_NOT_FOUND);
}

TEST(LowLevel, WriteAllFdDeliversALargeBufferWholeAndFailsOnABadDescriptor) {
  // Far more than a pipe holds, so the writer waits on the reader part way through.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string big(1 << 20, 'z');
  std::string got;
  // The reader drains the pipe until read returns 0, which happens only once the write end is
  // closed.
  std::thread reader([&] {
    char buf[4096];
    ssize_t r;
    while ((r = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
  });
  EXPECT_TRUE(write_all_fd(p[1], big.data(), big.size()));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, big);
  EXPECT_FALSE(write_all_fd(-1, "x", 1));
  // A zero-length write succeeds even with descriptor -1, so nothing touches the descriptor when
  // there is nothing to write.
  EXPECT_TRUE(write_all_fd(-1, "", 0));
}

TEST(LowLevel, SyncFileAndFolderReportMissingTargets) {
  TempDir d;
  ASSERT_TRUE(write_file(d.sub("f"), "x"));
  EXPECT_TRUE(sync_file(d.sub("f")));
  EXPECT_TRUE(sync_folder_of(d.sub("f")));
  EXPECT_TRUE(sync_folder_of(d.sub("not-yet-there")));  // the folder is what counts
  EXPECT_FALSE(sync_file(d.sub("missing")));
  // A missing folder fails, unlike a missing file in a folder that exists.
  EXPECT_FALSE(sync_folder_of(d.sub("missing/f")));
  EXPECT_FALSE(sync_file(""));
  EXPECT_FALSE(sync_folder_of(""));
}
