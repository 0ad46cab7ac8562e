// The sent copy of a told message: `<data root>/Pelko_Sent/<guid hex>/` with "body.txt", the CBDF
// document "message.cbdf" and each attachment under "attachments" (a second file of a name already
// there gets " (2)", " (3)", ... before its extension, so none overwrites another), each attachment
// registered as an attachment row of the sent message; then the Sent row and the senders'
// popularity. A message already archived (a second tell after a partial one) is not archived
// again: only a document still missing is added. Archive failures are logged and never fail a
// tell. Runs on a tell's thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mail/pelko_db.h"

struct SentArchiveInput {
  PelkoGuid file_guid{};
  std::string subject;
  std::string body;                 // the message text
  std::vector<uint8_t> document;    // the CBDF document; empty when not at hand
  struct Attachment {
    uint8_t file_type = 0;
    std::string source;             // the file sent
  };
  std::vector<Attachment> attachments;
  struct Recipient {
    uint32_t serial_number = 0;
    uint8_t denomination = 0;
    uint8_t type = 0;               // 0 To, 1 Cc, 2 Bcc
    std::string address;
  };
  std::vector<Recipient> recipients;
  uint32_t sender_serial = 0;
  uint8_t sender_denomination = 0;
};

// The archive folder of a message.
std::string sent_archive_folder(const PelkoGuid& guid);
// `name` made unique among `taken` (which it joins): "a.txt", "a (2).txt", ...
std::string sent_archive_unique_name(const std::string& name, std::vector<std::string>* taken);
// Writes the archive and the Sent row; returns how many attachments were archived.
// `document_stored` (when given) says whether "message.cbdf" is durably in the archive, so a
// caller keeping its own copy of the document knows when it may let that copy go.
int sent_archive_record(const SentArchiveInput& in, bool* document_stored = nullptr);
