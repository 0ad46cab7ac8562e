// Drafts as the user writes them: subject, body and the To and Cc lists as typed text, resolved
// through the address book (recipients.h) into the draft's parties, at most 50 in all. Used by the
// draft routes. Any thread (the mail database lock).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/result_code.h"
#include "mail/pelko_db.h"

inline constexpr size_t kDraftSubjectMax = 255;
inline constexpr size_t kDraftBodyMax = 65535;

// What the user gave; a member left empty is not changed (or, for a new draft, empty).
struct DraftText {
  std::optional<std::string> subject;  // cut to 255 bytes, never inside a UTF-8 character
  std::optional<std::string> body;     // cut to 65535 bytes the same way
  std::optional<std::string> to;       // recipient lists as typed: ',' or ';' between tokens
  std::optional<std::string> cc;
};

// Saves a new draft under a fresh random identifier, both times `now`. RC_OK with `id`; the
// store's code otherwise (nothing saved).
ResultCode draft_create(const DraftText& text, int64_t now, PelkoGuid* id);
// Changes the draft `id` in one transaction: subject and body where given; a given To (or Cc)
// list replaces only the To (or Cc) recipients. RC_NOT_FOUND unless `id` is a draft; on any
// failure the draft is as it was.
ResultCode draft_edit(const PelkoGuid& id, const DraftText& text);
