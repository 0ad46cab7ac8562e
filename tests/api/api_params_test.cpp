/*
 * Checks how resolve_wallet and require_wallet turn request parameters into a wallet folder under
 * a temporary data root. A `wallet` name resolves inside the root's Wallets folder, while a
 * `wallet_path` is taken as given once its separators are normalised. A refused call must leave
 * the caller's output string untouched. Each test sets the data root first and clears it at the
 * end, so later tests never see the temporary folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/api_params.h"
#include "runtime/data_root.h"
#include "support/http_request.h"
#include "support/test_support.h"

using testsupport::request;

TEST(ApiParams, WalletResolutionNormalisesSeparators) {
  testsupport::TempDir dir;
  set_data_root(dir.path());
  // Backslashes become forward slashes and trailing separators are dropped, so 'rel/x//' becomes
  // 'rel/x'. A path made only of separators collapses to '/' rather than to an empty string.
  struct Case {
    const char* name;
    const char* value;
    std::string expected;
  } cases[] = {
      {"wallet", "Savings/", dir.path() + "/Wallets/Savings"},
      {"wallet", "Savings\\", dir.path() + "/Wallets/Savings"},
      {"wallet_path", "/a/b/", "/a/b"},
      {"wallet_path", "\\a\\b", "/a/b"},
      {"wallet_path", "/", "/"},
      {"wallet_path", "\\\\", "/"},
      {"wallet_path", "rel/x//", "rel/x"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(resolve_wallet(request({{c.name, c.value}}), out), RC_OK) << c.value;
    EXPECT_EQ(out, c.expected) << c.value;
  }
  std::string out;
  // With neither parameter present, the name falls back to Default under the Wallets folder.
  EXPECT_EQ(resolve_wallet(request({}), out), RC_OK);
  EXPECT_EQ(out, dir.path() + "/Wallets/Default");
  // An empty wallet_path falls back to the wallet name.
  EXPECT_EQ(resolve_wallet(request({{"wallet_path", ""}, {"wallet", "Mail"}}), out), RC_OK);
  EXPECT_EQ(out, dir.path() + "/Wallets/Mail");
  // Missing was never created in the temporary root; with the third argument true the call reports
  // RC_NOT_FOUND instead of a path.
  EXPECT_EQ(resolve_wallet(request({{"wallet", "Missing"}}), out, true), RC_NOT_FOUND);
  // A wallet name never leaves the wallets folder.
  for (const char* bad : {"..", "../..", "a/../../x", ".", "..\\x", "/"}) {
    // The sentinel value shows that a refused call writes nothing to the output.
    std::string kept = "unchanged";
    EXPECT_EQ(resolve_wallet(request({{"wallet", bad}}), kept), RC_INVALID_PARAM) << bad;
    EXPECT_EQ(kept, "unchanged");
  }
  // Control characters (a NUL would cut the path short where the system reads it) and paths
  // past 4095 characters are refused in both forms.
  const std::string nul_name("Default\0x", 9);
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"wallet", nul_name},
                                                        {"wallet", "bad\nname"},
                                                        {"wallet_path", "/tmp/x\x01y"},
                                                        {"wallet_path", std::string(4096, 'a')},
                                                        {"wallet", std::string(4096, 'a')}}) {
    std::string kept = "unchanged";
    // Only the first 20 characters go into the failure message, which keeps the 4096-character
    // cases readable.
    EXPECT_EQ(resolve_wallet(request({{name, value}}), kept), RC_INVALID_PARAM) << name << "=" << value.substr(0, 20);
    EXPECT_EQ(kept, "unchanged");
  }
  // A name may still name a folder further down inside the wallets folder.
  EXPECT_EQ(resolve_wallet(request({{"wallet", "Team\\Savings"}}), out), RC_OK);
  EXPECT_EQ(out, dir.path() + "/Wallets/Team/Savings");
  // Two dots inside a name are not a parent step, so this name is accepted.
  EXPECT_EQ(resolve_wallet(request({{"wallet", "my..wallet"}}), out), RC_OK);
  // The trailing slash is dropped, and the existing root passes the existence check that the third
  // argument asks for.
  EXPECT_EQ(resolve_wallet(request({{"wallet_path", dir.path() + "/"}}), out, true), RC_OK);
  EXPECT_EQ(out, dir.path());
  set_data_root("");
}

TEST(ApiParams, RequireWalletRepliesWithTheFailingCheck) {
  testsupport::TempDir dir;
  set_data_root(dir.path());
  std::string out;
  HttpResponse resp;
  // Each failing check puts its own status, message and code into the response; only the passing
  // call leaves status 200.
  EXPECT_FALSE(require_wallet(request({{"wallet", "Default"}}), resp, out, false));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{\"error\":true,\"message\":\"Transport not initialized\",\"code\":500}");
  HttpResponse missing;
  EXPECT_FALSE(require_wallet(request({{"wallet", "Nope"}}), missing, out, true, true));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":true,\"message\":\"Wallet not found\",\"code\":404}");
  HttpResponse ok;
  EXPECT_TRUE(require_wallet(request({{"wallet_path", dir.path()}}), ok, out, true, true));
  EXPECT_EQ(out, dir.path());
  EXPECT_EQ(ok.status, 200);
  set_data_root("");
}

