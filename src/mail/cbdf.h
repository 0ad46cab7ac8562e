// The mail document every Pelko message travels as: a pair count, typed key/value pairs (message
// identifier, subject, attachment names, page counts and compression, recipients, sender, time),
// the separator FS FS STX and the body. The sender encodes it once; the receiver parses it back,
// degrading rather than failing on malformed pairs, since a message that was paid for must still
// reach the mailbox. Pure functions (they only log): safe from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

inline constexpr size_t kCbdfMaxDocument = 524288;     // "CBDF body is too large (max 512 KB)"
inline constexpr size_t kCbdfMaxAttachmentList = 244;  // entries of each per-attachment list
inline constexpr int kCbdfMaxAttachments = 255;
inline constexpr size_t kCbdfMaxRecipients = 50;       // kept by the parser
inline constexpr uint64_t kCbdfPagedAbove = 261788;    // an attachment larger than this is paged
inline constexpr uint64_t kCbdfPageBytes = 1048576;
inline constexpr char kCbdfParseErrorSubject[] = "(CBDF Parse Error)";

namespace cbdf_key {
inline constexpr uint8_t kMetaType = 0x00;
inline constexpr uint8_t kGuid = 0x01;
inline constexpr uint8_t kSubject = 0x02;
inline constexpr uint8_t kAttachmentName = 0x03;
inline constexpr uint8_t kPageCount = 0x04;
inline constexpr uint8_t kCompression = 0x06;
inline constexpr uint8_t kAttachmentCount = 0x0C;
inline constexpr uint8_t kTo = 0x0D;
inline constexpr uint8_t kCc = 0x0E;
inline constexpr uint8_t kFrom = 0x13;
inline constexpr uint8_t kTime = 0x19;
}  // namespace cbdf_key

enum CbdfAlgorithm : uint8_t { CBDF_STORED = 0, CBDF_ZLIB = 1 };

struct CbdfAddress {
  uint32_t serial_number = 0;
  uint8_t denomination = 0;
};

struct CbdfCompression {
  uint8_t algorithm = CBDF_STORED;
  uint64_t uncompressed_size = 0;
  uint64_t stored_size = 0;
};

// What the sender describes. Bcc recipients are never part of it.
struct CbdfMessage {
  bool has_guid = false;
  std::array<uint8_t, 16> guid{};
  std::string subject;  // cut at 255 bytes
  std::string body;     // must not be empty
  int meta_type_request = 1;  // used when 0..3, else 1
  std::vector<std::string> attachment_names;  // at most 244 written
  std::vector<uint16_t> page_counts;          // one per attachment (cbdf_page_info); at most 244
  std::vector<CbdfCompression> compression;   // at most 244
  int attachment_count = 0;                   // the count is max(this, names), at most 255
  std::vector<CbdfAddress> to, cc;
  CbdfAddress sender;
  uint32_t time = 0;  // seconds since 1970 (low 32 bits); 0: now
};

// The document. RC_INVALID_PARAM without GUID or body; RC_MEMORY when the buffer cannot be had.
ResultCode cbdf_encode(const CbdfMessage& message, std::vector<uint8_t>* out);

// The key 0x04 rule: paged when the size exceeds 261788 bytes, then ceil(size / 1 MiB) clamped
// to 1..65535 pages; else not paged and 0 pages.
void cbdf_page_info(uint64_t size, bool* paged, uint16_t* pages);
// The attachment name of a source path: its last component, "attachment" when it ends in a
// separator.
std::string cbdf_attachment_name(const std::string& path);

struct CbdfRecipient {
  uint32_t serial_number = 0;
  uint8_t denomination = 0;
  uint8_t type = 0;  // 0 To, 1 Cc
};

struct CbdfParsed {
  bool separator_found = false;  // false: the whole document is the body (subject "(CBDF Parse Error)")
  std::string subject;
  std::string body;
  int meta_type = 0;
  std::vector<std::string> attachment_names;  // at most 244
  int page_entries = 0;                       // at most 244
  std::vector<CbdfCompression> compression;   // algorithm and uncompressed size; at most 244
  int attachment_count = 0;
  std::vector<CbdfRecipient> recipients;      // at most 50
  bool sender_from_document = false;          // the From pair named the notification's sender
  uint8_t sender_denomination = 0;            // valid when sender_from_document
};

// Reads a document received from `tell_sender_sn`. RC_CORRUPT_FILE for 4 bytes or less (the
// message is not stored); otherwise RC_OK, also when it degraded to a raw body.
ResultCode cbdf_parse(const uint8_t* data, size_t size, uint32_t tell_sender_sn, CbdfParsed* out);
// max(attachment count, names).
int cbdf_expected_attachments(const CbdfParsed& parsed);
// Whether `available` attachment files cover what the document expects; when not, `message`
// receives "Attachment manifest incomplete (%d expected, %d available)".
bool cbdf_manifest_complete(const CbdfParsed& parsed, int available, std::string* message);
