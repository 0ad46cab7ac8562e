// Receiving one message: a stored notification becomes a row in the inbox. The receive claims the
// notification durably (token and lease, renewed by a heartbeat thread) so that one worker
// downloads it, fetches the meta and body files (receive_file.h), parses the mail document,
// stores the message and registers every attachment as pending (downloaded later on demand), then
// finishes the claim, or releases it on failure. This is the new-mail handler the beacon and the
// download-retry worker call. Any thread; receives of different messages may run at once, one
// message is protected by its claim (also across processes sharing the database).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "mail/pelko_tells.h"

struct PelkoReceiveResult {
  bool ok = false;
  ResultCode code = RC_ERROR;
  PelkoGuid email_id{};
  std::string subject;
  uint32_t sender_sn = 0;
  uint8_t sender_denomination = 0;
  int stripes_downloaded = 0;
  int stripes_recovered = 0;
  std::string error;           // the failure text, at most 255 characters
  bool gone_for_good = false;  // every listed server says it holds no such message
  // Servers answered and the message still could not be had: what counts as a failed attempt
  // (a network that was away does not).
  bool counts_as_attempt = false;
};

// Receives the message `tell` announces. A message already downloaded succeeds with its stored
// subject and sender; a claim held elsewhere fails with "This message is already being
// downloaded". `stop` (optional) ends the downloads early.
PelkoReceiveResult receive_message(const PelkoTell& tell, const std::atomic<bool>* stop = nullptr);

// Start-up, once the mail database is open: the receive claims a previous run left are released.
void receive_release_claims_at_start();

// The stored name of attachment `number` (counting from 1) from the name the document gives:
// trailing spaces and dots removed, the extension after the last '.' (at most 31 characters);
// "Attachment <number>" with extension "bin" when no name is left.
void receive_attachment_name(const std::string& given, int number, std::string* name, std::string* extension);
