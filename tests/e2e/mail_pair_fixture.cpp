/*
 * Mints one identity coin into each of the two data roots' Wallets/Mail/Bank and records its
 * serial, code and address, then starts both services through the cluster. plant_mailbox swaps the
 * global data root for the given one while `fill` writes through the mail database, then closes
 * the database and restores the root whether or not `fill` succeeds.
 */
#include "e2e/mail_pair_fixture.h"

#include "e2e/coin_test_util.h"
#include "mail/address.h"
#include "mail/pelko_db.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace e2e {

bool MailPair::start(const MailPairOptions& opts) {
  ClusterOptions co = opts.cluster;
  co.extra_services = 1;
  const int codes[2] = {opts.denomination_a, opts.denomination_b};
  // The hook captures `codes` and `opts` by reference, so the cluster must run it inside
  // cluster_.start. Any mint that yields other than one serial, or a failed address build, makes
  // the start fail.
  co.before_services = [&]() {
    for (size_t i = 0; i < 2; ++i) {
      const std::vector<uint32_t> minted = coin_test::minted_serials(
          cluster_.mint_into(i, std::to_string(codes[i]) + ":1", "Wallets/Mail/Bank"));
      if (minted.size() != 1) return false;
      identity_[i].serial_number = minted[0];
      identity_[i].denomination = codes[i];
      if (mail_address_build(minted[0], codes[i], &identity_[i].address) != RC_OK) return false;
    }
    return !opts.before_services || opts.before_services();
  };
  return cluster_.start(co);
}

bool plant_mailbox(const std::string& data_root, const std::function<bool()>& fill) {
  make_dirs(data_root);
  const std::string before = ::data_root();
  set_data_root(data_root);
  log_set_min_level(LOG_ERROR);
  bool ok = pelko_db_open(data_root) == RC_OK;
  if (ok) ok = fill();
  pelko_db_close();
  set_data_root(before);
  return ok;
}

}  // namespace e2e
