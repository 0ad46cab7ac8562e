// Backup through the binary: the archive read back with libzip holds exactly the wallet's Bank and
// Fracked files, byte for byte; a kill before the rename leaves the previous archive as it was, and
// the next backup clears the unfinished file and records its destination once.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"

namespace {

using coin_test::files_in;
using wallet_test::enc;
using wallet_test::member;

// Every entry of a zip archive with its bytes; empty when it cannot be opened.
std::map<std::string, std::string> read_archive(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0) continue;
    std::string bytes(size_t(st.size), '\0');
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (!f) continue;
    const zip_int64_t got = zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    if (got == zip_int64_t(st.size)) out[st.name] = bytes;
  }
  zip_close(za);
  return out;
}

// What the archive must hold: every *.bin of Bank and Fracked under its folder's name.
std::map<std::string, std::string> expected_entries(const std::string& wallet) {
  std::map<std::string, std::string> out;
  for (const char* f : {"Bank", "Fracked"})
    for (const std::string& n : files_in(wallet + "/" + f))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0)
        out[std::string(f) + "/" + n] = testsupport::read_file(wallet + "/" + f + "/" + n);
  return out;
}

std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& n : files_in(folder))
    if (n.rfind(".Default_backup.zip.rctmp-", 0) == 0) out.push_back(n);
  return out;
}

TEST(BackupE2e, ArchiveHoldsEveryCoinFileAndAKillBeforeTheRenameKeepsThePreviousOne) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string w = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4990", w + "/Bank").empty());
  ASSERT_FALSE(cl.mint("1:10", w + "/Fracked").empty());
  // Not coin files: never archived.
  ASSERT_TRUE(testsupport::write_file(w + "/Bank/notes.txt", "not a coin"));
  const std::string dest = cl.dir() + "/backups";
  ASSERT_EQ(make_dirs(dest), RC_OK);
  const std::string zip = dest + "/Default_backup.zip";

  auto r = cl.service().post("/api/wallets/backup", "wallet=Default&destination=" + enc(dest), "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "command"), "wallet-backup");
  EXPECT_EQ(member(r.body, "files_added"), "5000");
  EXPECT_EQ(member(r.body, "files_skipped"), "0");
  EXPECT_EQ(member(r.body, "files_added_plaintext"), "5000");
  EXPECT_EQ(member(r.body, "files_reencrypted_for_backup"), "0");
  EXPECT_EQ(member(r.body, "zip_path"), zip);
  EXPECT_EQ(member(r.body, "wallet_name"), "Default");
  EXPECT_EQ(member(r.body, "message"), "Wallet backup created successfully");
  const std::map<std::string, std::string> want = expected_entries(w);
  ASSERT_EQ(want.size(), 5000u);
  const std::map<std::string, std::string> got = read_archive(zip);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "every entry equals its file";
  const std::string first = testsupport::read_file(zip);

  // A kill once the new archive is complete under its temporary name: the old one is untouched.
  ASSERT_FALSE(cl.mint("2:1", w + "/Bank").empty());
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "backup:before_rename"}}));
  cl.service().post("/api/wallets/backup", "wallet=Default&destination=" + enc(dest), "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(cl.service().wait_exit(60000), 86);
  EXPECT_TRUE(testsupport::read_file(zip) == first) << "the previous archive changed";
  EXPECT_EQ(leftovers(dest).size(), 1u);

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  r = cl.service().post("/api/wallets/backup", "wallet=Default&destination=" + enc(dest), "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "files_added"), "5001");
  EXPECT_TRUE(leftovers(dest).empty()) << "the unfinished archive is cleared";
  EXPECT_TRUE(read_archive(zip) == expected_entries(w));
  EXPECT_EQ(files_in(dest).size(), 1u);

  // The destination is recorded once, however often it is used.
  const std::string places = testsupport::read_file(cl.data_root() + "/BackupPlaces.txt");
  size_t count = 0;
  for (size_t at = places.find(dest + "\n"); at != std::string::npos; at = places.find(dest + "\n", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << places;
}

}  // namespace
