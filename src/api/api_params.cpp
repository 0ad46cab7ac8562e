/*
 * Resolves a request's wallet parameters into a wallet folder and checks text and paths that
 * handlers take from requests. resolve_wallet passes both parameters to the wallet layer, as empty
 * strings when absent, and can also require that the result be an existing directory.
 * require_wallet runs that resolution twice, first without and then with the existence test, with
 * the transport check between, so the three errors are always reported in that order. whole_number
 * and path_in_wallets are independent checks on their own input.
 */
#include "api/api_params.h"

#include <sys/stat.h>

#include <cstdlib>

#include "coins/wallet.h"
#include "http/params.h"
#include "http/reply.h"
#include "runtime/startup.h"

ResultCode resolve_wallet(const HttpRequest& req, std::string& out, bool must_exist) {
  const std::string* wp = param_get(req, "wallet_path");
  const std::string* name = param_get(req, "wallet");
  std::string result;
  ResultCode rc = wallet_resolve_address(wp ? *wp : std::string(), name ? *name : std::string(), &result);
  if (rc != RC_OK) return rc;
  if (must_exist) {
    struct stat st;
    if (stat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return RC_NOT_FOUND;
  }
  out = result;
  return RC_OK;
}

bool require_wallet(const HttpRequest& req, HttpResponse& resp, std::string& out, bool transport_ready,
                    bool must_exist, int fail_status, const char* fail_message) {
  std::string path;
  // Resolving first without the existence test means a malformed path gets fail_status even when
  // transport is down or the folder is missing.
  if (resolve_wallet(req, path, false) != RC_OK) {
    reply_error(resp, fail_status, fail_message ? fail_message : "Invalid wallet_path");
    return false;
  }
  if (!transport_ready) {
    reply_error(resp, 500, "Transport not initialized");
    return false;
  }
  if (must_exist && resolve_wallet(req, path, true) != RC_OK) {
    reply_error(resp, 404, "Wallet not found");
    return false;
  }
  out = path;
  return true;
}

bool whole_number(const std::string& text, int* out) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // Text that is empty or just "-" fails here, and more than three digits fail too, so v never
  // exceeds 999 and cannot overflow; "-12" gives i=1, v=12, *out=-12.
  if (i == text.size() || text.size() - i > 3) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = text[0] == '-' ? -v : v;
  return true;
}

bool path_in_wallets(const std::string& path) {
  auto real = [](const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    std::string out = r ? r : "";
    free(r);
    return out;
  };
  std::string full = real(path);
  // realpath fails on a path that does not exist yet, so its parent folder is resolved instead:
  // "x" uses ".", "/x" uses "/" (slash at 0), "a/b" uses "a".
  if (full.empty()) {
    size_t slash = path.find_last_of('/');
    std::string parent = real(slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1));
    if (parent.empty()) return false;
    full = parent + "/" + path.substr(slash + 1);
  }
  std::string w = real(wallets_dir());
  if (w.empty()) return false;
  // The trailing slash stops a sibling folder sharing the name's prefix from matching, and makes
  // the wallets folder itself not count as inside.
  w += '/';
  return full.rfind(w, 0) == 0;
}
