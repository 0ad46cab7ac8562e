// Optional compression of mail attachments: the sender stores an attachment as one zlib stream
// when that pays (mode on, off or auto, where auto skips formats that are compressed already and
// gives up when the result would not save a tenth), and the receiver inflates it again. The
// inflater trusts nothing in the stream: it stops at the size the document declared, at
// `pelko_max_attachment_bytes` and when the disk runs short, and never leaves a partial file.
// Any thread; each call works on its own files.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"

enum CompressMode : int { COMPRESS_OFF = 0, COMPRESS_ON = 1, COMPRESS_AUTO = 2 };

inline constexpr size_t kCodecBlockBytes = 1048576;
inline constexpr uint64_t kAutoCheckAfterBytes = 8388607;  // auto mode checks the ratio past this

// "off" 0, "on" 1, anything else auto.
CompressMode compress_mode_from_text(const std::string& text);
// Whether auto mode leaves a file of this name as it is (a compressed format, by extension).
bool compress_skips_extension(const std::string& name);

struct CompressResult {
  bool compressed = false;
  uint64_t uncompressed_size = 0;
  uint64_t stored_size = 0;  // the compressed size when compressed, else the file's size
};

// Compresses `source` into `temp_path` when the mode and the result say so; otherwise (and after
// an abandoned attempt) `temp_path` does not exist and the file is sent as is. RC_OK; RC_FILE when
// the source cannot be read or the temporary file written.
ResultCode attachment_compress(const std::string& source, const std::string& temp_path, CompressMode mode,
                               const std::string& display_name, CompressResult* out);

enum class DecompressOutcome {
  kOk,
  kIoError,       // a read or write failed (RC_FILE)
  kCorrupt,       // inflate failed, or the stream ended short of the declared size (RC_CORRUPT_FILE)
  kOverDeclared,  // more output than the document declared (RC_CORRUPT_FILE)
  kOverLimit,     // more output than the attachment limit (RC_INVALID_PARAM)
  kNoSpace,       // the disk lacks room for the next block (RC_FILE)
};

// Inflates `stored_path` into a new `output_path`, which must reach exactly `declared_size` bytes
// and never more than `max_bytes`. On any failure the output is removed. RC_OK or as above;
// `outcome` (optional) tells which.
ResultCode attachment_decompress(const std::string& stored_path, const std::string& output_path,
                                 uint64_t declared_size, uint64_t max_bytes, DecompressOutcome* outcome = nullptr);
