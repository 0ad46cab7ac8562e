// Claiming a received payment: the coins of the locker a payment notification (type 3) names are
// downloaded into the Mail wallet (Grade, then graded) through the locker download use case, with
// ledger rows "PelkoPayment", and the notification then records "claimed" and the value filed. A
// payment already claimed or refunded, or without a locker code, is left alone; a download that
// fails or finds no coin leaves it pending for a later claim, unless Mail's ledger shows the coins
// of that locker filed by a claim cut short (the boot recovery finished it) and no other claimed
// payment accounts for them: it is then recorded claimed with that value. The identity coin in Mail is never
// touched. Called by the beacon for each payment notification and by the claim route. Any thread:
// the Mail wallet's lock is only tried, so a second claim of the same moment reports busy instead
// of downloading twice.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "mail/beacon_process.h"
#include "mail/pelko_tells.h"

enum class PaymentClaimOutcome : int {
  kClaimed,         // the coins are in the Mail wallet; the notification says so
  kAlreadySettled,  // claimed or refunded before: nothing done
  kNoLocker,        // no locker code attached: nothing to claim
  kNotPayment,      // the notification announces mail, not a payment
  kBusy,            // the Mail wallet is held by another operation: still pending
  kFailed,          // the download failed or found nothing: still pending (`message` tells why)
};

struct PaymentClaimResult {
  PaymentClaimOutcome outcome = PaymentClaimOutcome::kFailed;
  int payment_status = PELKO_PAYMENT_PENDING;  // as recorded afterwards
  int64_t payment_amount_units = -1;           // as recorded afterwards (-1: not known yet)
  std::string message;                         // why a claim did not happen
};

// Claims the payment `tell` announces, as the header describes. The notification is read again
// under the Mail wallet's lock, so a claim that lost a race settles nothing twice.
PaymentClaimResult payment_claim(const PelkoTell& tell);

// The beacon's payment handler: the claim above, `claimed` when the coins are in the Mail wallet
// (now or by an earlier claim); a refunded payment, one without a locker, a busy wallet or a
// failed download are not, with the reason.
BeaconPaymentOutcome payment_claim_for_beacon(const PelkoTell& tell);
