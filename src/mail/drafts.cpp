/*
 * Turns typed draft text into stored drafts: recipient text is resolved into parties, To before
 * Cc, and the draft is then saved as new or changed through the mail store.
 */
#include "mail/drafts.h"

#include <vector>

#include "base/crypto.h"
#include "mail/pelko_emails.h"
#include "mail/recipients.h"

namespace {

std::vector<PelkoParty> parties_of(const std::string& typed, uint8_t type, size_t capacity) {
  std::vector<PelkoParty> parties;
  for (const PelkoRecipient& r : recipient_resolve_list(typed, type, capacity)) {
    PelkoParty p;
    p.serial_number = r.serial_number;
    // Denominations above 4 are stored as 255.
    p.denomination = r.denomination <= 4 ? r.denomination : 255;
    p.user_type = type;
    parties.push_back(p);
  }
  return parties;
}

}  // namespace

ResultCode draft_create(const DraftText& text, int64_t now, PelkoGuid* id) {
  if (!id) return RC_INVALID_PARAM;
  PelkoEmail e;
  random_fill_fallback(e.email_id.data(), e.email_id.size());
  e.subject = pelko_cut(text.subject.value_or(""), kDraftSubjectMax);
  e.body = pelko_cut(text.body.value_or(""), kDraftBodyMax);
  e.received_timestamp = now;
  e.sent_timestamp = now;
  e.parties = parties_of(text.to.value_or(""), PELKO_PARTY_TO, kPelkoMaxParties);
  const std::vector<PelkoParty> cc =
      parties_of(text.cc.value_or(""), PELKO_PARTY_CC, kPelkoMaxParties - e.parties.size());
  e.parties.insert(e.parties.end(), cc.begin(), cc.end());
  const ResultCode rc = draft_save(e);
  // id is written only on success, so a failed save leaves the caller's value alone.
  if (rc == RC_OK) *id = e.email_id;
  return rc;
}

ResultCode draft_edit(const PelkoGuid& id, const DraftText& text) {
  PelkoDraftChange change;
  // Unset members leave their change fields unset, so draft_update keeps those parts as they were.
  if (text.subject) change.subject = pelko_cut(*text.subject, kDraftSubjectMax);
  if (text.body) change.body = pelko_cut(*text.body, kDraftBodyMax);
  // draft_update keeps the total at 50; each list is resolved as far as that could ever use.
  if (text.to) change.to = parties_of(*text.to, PELKO_PARTY_TO, kPelkoMaxParties);
  if (text.cc) change.cc = parties_of(*text.cc, PELKO_PARTY_CC, kPelkoMaxParties);
  return draft_update(id, change);
}
