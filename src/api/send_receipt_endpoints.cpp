/*
 * Serves one send receipt. The handler validates the guid parameter, finds the Mail wallet under
 * the wallets folder, and returns Receipts/<guid>.json from it byte for byte, answering failures
 * through MailCall with 400, 404 or 500.
 */
#include "api/send_receipt_endpoints.h"

#include <fstream>
#include <iterator>
#include <string>

#include "api/mail_call.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/identity.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"

void pelko_receipts_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("RECEIPTS");
  const std::string* guid = param_get(req, "guid");
  if (!guid || guid->empty()) return call.fail(resp, 400, "Missing required parameter: guid");
  // Exactly 32 hex digits are required, so the value can hold no path separator or dot before it
  // becomes part of a file name.
  if (guid->size() != 32 || guid->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return call.fail(resp, 400, "Invalid guid format (expected 32 hex chars)");
  const std::string mail = identity_mail_wallet_path(wallets_dir());
  if (mail.empty() || !is_dir(mail)) return call.fail(resp, 500, "No Mail wallet configured");
  std::string name = *guid;
  // Lower-casing means "AB12..." and "ab12..." name the same receipt file.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string path = path_join(path_join(mail, "Receipts"), name + ".json");
  if (!is_file(path)) return call.fail(resp, 404, "Receipt not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) return call.fail(resp, 500, "Failed to read receipt");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error partway through the file, after the open itself succeeded.
  if (in.bad()) return call.fail(resp, 500, "Failed to read receipt");
  call.result("ok bytes=%zu", bytes.size());
  reply_raw(resp, std::move(bytes));
}
