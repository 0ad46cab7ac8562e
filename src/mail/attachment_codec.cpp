/*
 * Compresses attachment files with zlib deflate into a temporary file and inflates stored streams
 * back into a new output file, both streaming in kCodecBlockBytes blocks. Compression reports the
 * original size and the stored size, and leaves the stored form uncompressed when the mode, an
 * empty file, the extension or a poor ratio says so. Decompression refuses a declared size over
 * the limit and stops once the output would exceed the declared size or the limit, or the disk
 * lacks room. On any failure after the output is created, it removes the partial output and
 * reports the reason through `outcome`.
 */
#include "mail/attachment_codec.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// Consulted only in auto mode. The text after the last dot is compared in lower case.
const char* const kSkipExtensions[] = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "mp4", "mov", "mkv",
                                       "avi", "webm", "mp3", "aac", "ogg", "flac", "zip", "gz",  "tgz",
                                       "bz2", "xz",   "7z",  "rar", "zst", "pdf", "docx", "xlsx", "pptx"};

// The File alias closes the stream on every return. Where a close error matters, the code calls
// release() and then fclose itself.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Examples: "a/b.txt" gives "a", "/x" gives "/", and "x" gives ".". The result is the folder whose
// free space is checked while inflating.
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// Removes the partial output, records the outcome, and maps it to a code. I/O and disk-space
// failures give RC_FILE, the limit gives RC_INVALID_PARAM, and corrupt or over-declared streams
// give RC_CORRUPT_FILE.
ResultCode decompress_fail(const std::string& output, DecompressOutcome why, DecompressOutcome* outcome,
                           const char* text) {
  remove_file(output);
  if (outcome) *outcome = why;
  log_error(CAT_GEN, "decompress: %s \xE2\x80\x94 %s removed", text, output.c_str());
  switch (why) {
    case DecompressOutcome::kIoError:
    case DecompressOutcome::kNoSpace:
      return RC_FILE;
    case DecompressOutcome::kOverLimit:
      return RC_INVALID_PARAM;
    default:
      return RC_CORRUPT_FILE;
  }
}

}  // namespace

// Any text other than "off" or "on", including an empty one, selects auto.
CompressMode compress_mode_from_text(const std::string& text) {
  if (text == "off") return COMPRESS_OFF;
  if (text == "on") return COMPRESS_ON;
  return COMPRESS_AUTO;
}

// "photo.JPG" matches through "jpg", and "a.tar.gz" matches through "gz". A name without a dot
// never matches.
bool compress_skips_extension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string ext = lower(name.substr(dot + 1));
  for (const char* e : kSkipExtensions)
    if (ext == e) return true;
  return false;
}

ResultCode attachment_compress(const std::string& source, const std::string& temp_path, CompressMode mode,
                               const std::string& display_name, CompressResult* out) {
  if (!out) return RC_INVALID_PARAM;
  *out = CompressResult{};
  File in(fopen(source.c_str(), "rb"));
  if (!in) return RC_FILE;
  if (fseeko(in.get(), 0, SEEK_END) != 0) return RC_FILE;
  const off_t end = ftello(in.get());
  if (end < 0 || fseeko(in.get(), 0, SEEK_SET) != 0) return RC_FILE;
  const uint64_t size = static_cast<uint64_t>(end);
  out->uncompressed_size = size;
  out->stored_size = size;
  // In these cases, and for a skipped extension, the temporary file is never created.
  if (mode == COMPRESS_OFF || size == 0) return RC_OK;
  if (mode == COMPRESS_AUTO && compress_skips_extension(display_name)) return RC_OK;

  File tmp(fopen(temp_path.c_str(), "wb"));
  if (!tmp) return RC_FILE;
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
    tmp.reset();
    remove_file(temp_path);
    return RC_MEMORY;
  }
  std::vector<unsigned char> ibuf(kCodecBlockBytes), obuf(kCodecBlockBytes + 1024);
  uint64_t consumed = 0, produced = 0;
  bool io_error = false, abandoned = false;
  for (;;) {
    const size_t got = fread(ibuf.data(), 1, ibuf.size(), in.get());
    // A short read without an error flag means end of file, not a failure.
    if (got < ibuf.size() && ferror(in.get())) {
      io_error = true;
      break;
    }
    consumed += got;
    // Ending also when `consumed` reaches the size measured at the start means a file exactly one
    // block long gets Z_FINISH on its only block.
    const bool last = got < ibuf.size() || consumed >= size;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(got);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      const size_t n = obuf.size() - zs.avail_out;
      if (n && fwrite(obuf.data(), 1, n, tmp.get()) != n) io_error = true;
      produced += n;
    } while (zs.avail_out == 0 && !io_error);
    if (io_error || last) break;
    // The integer form of "output above 90% of input" avoids floating point. Example: 1,000,000
    // bytes read with 950,000 written gives 9,500,000 > 9,000,000, so compression stops early.
    if (mode == COMPRESS_AUTO && consumed > kAutoCheckAfterBytes && produced * 10 > consumed * 9) {
      abandoned = true;
      break;
    }
  }
  deflateEnd(&zs);
  // release() hands the stream to fclose directly, so a failed close (possibly unflushed data)
  // counts as an I/O error.
  if (fclose(tmp.release()) != 0) io_error = true;
  if (io_error) {
    remove_file(temp_path);
    return RC_FILE;
  }
  // The final check uses the whole size and >=. Example: size 1000 with 900 produced gives 9000 >=
  // 9000, so the result is dropped. In "on" mode, any result is kept.
  if (!abandoned && mode == COMPRESS_AUTO && produced * 10 >= size * 9) abandoned = true;
  if (abandoned) {
    remove_file(temp_path);
    return RC_OK;
  }
  out->compressed = true;
  out->stored_size = produced;
  // `size` is non-zero here, because empty files returned earlier.
  log_info(CAT_GEN, "compress: %s %llu -> %llu bytes (%.1f%%)", display_name.c_str(),
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(produced),
           100.0 * static_cast<double>(produced) / static_cast<double>(size));
  return RC_OK;
}

ResultCode attachment_decompress(const std::string& stored_path, const std::string& output_path,
                                 uint64_t declared_size, uint64_t max_bytes, DecompressOutcome* outcome) {
  // Preset so that any early return reports an I/O error unless a more precise reason is set.
  if (outcome) *outcome = DecompressOutcome::kIoError;
  File in(fopen(stored_path.c_str(), "rb"));
  if (!in) return RC_FILE;
  // This check runs before the output is opened, so an oversized declaration never creates a file.
  if (declared_size > max_bytes) {
    log_error(CAT_GEN, "decompress: declared size %llu is over the attachment limit %llu",
              static_cast<unsigned long long>(declared_size), static_cast<unsigned long long>(max_bytes));
    if (outcome) *outcome = DecompressOutcome::kOverLimit;
    return RC_INVALID_PARAM;
  }
  // A new file only: an existing one is never overwritten by a stream we do not trust.
  File out(fopen(output_path.c_str(), "wbx"));
  // When the output already exists, opening fails and RC_FILE is returned without touching that
  // file.
  if (!out) return RC_FILE;
  const std::string folder = parent_of(output_path);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    out.reset();
    return decompress_fail(output_path, DecompressOutcome::kIoError, outcome, "inflate could not start");
  }
  // Runs inflateEnd on every return after a successful init.
  struct InflateEnd {
    z_stream* z;
    ~InflateEnd() { inflateEnd(z); }
  } guard{&zs};
  std::vector<unsigned char> ibuf(kCodecBlockBytes), obuf(kCodecBlockBytes);
  uint64_t written = 0;
  bool ended = false;
  while (!ended) {
    const size_t got = fread(ibuf.data(), 1, ibuf.size(), in.get());
    if (got < ibuf.size() && ferror(in.get())) {
      out.reset();
      return decompress_fail(output_path, DecompressOutcome::kIoError, outcome, "read failed");
    }
    // This break leaves `ended` false, so the check after the loop reports the stream as corrupt.
    if (got == 0) break;  // input ended before the stream did
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(got);
    // Inflating repeats while input remains, or while the last call filled the whole output buffer
    // and may hold more.
    while (zs.avail_in > 0 || zs.avail_out == 0) {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      const int zr = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR with no input left only means no progress. The loop breaks below to read the
      // next block.
      if (zr != Z_OK && zr != Z_STREAM_END && !(zr == Z_BUF_ERROR && zs.avail_in == 0)) {
        out.reset();
        return decompress_fail(output_path, DecompressOutcome::kCorrupt, outcome, zs.msg ? zs.msg : "inflate failed");
      }
      const size_t n = obuf.size() - zs.avail_out;
      // Both limits are checked before the block is written, so bytes past them never reach disk.
      if (written + n > declared_size) {
        out.reset();
        return decompress_fail(output_path, DecompressOutcome::kOverDeclared, outcome,
                               "stream inflates past its declared size");
      }
      if (written + n > max_bytes) {
        out.reset();
        return decompress_fail(output_path, DecompressOutcome::kOverLimit, outcome,
                               "stream inflates past pelko_max_attachment_bytes");
      }
      uint64_t room = 0;
      // When free_space fails, the room check is skipped and the write goes ahead.
      if (n > 0 && free_space(folder, &room) && room < n) {
        out.reset();
        return decompress_fail(output_path, DecompressOutcome::kNoSpace, outcome, "not enough disk space");
      }
      if (n > 0 && fwrite(obuf.data(), 1, n, out.get()) != n) {
        out.reset();
        return decompress_fail(output_path, DecompressOutcome::kIoError, outcome, "write failed");
      }
      written += n;
      if (zr == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (zr == Z_BUF_ERROR) break;
    }
  }
  // The data is flushed and synced to disk before the size check, so a file that passes is
  // complete on disk.
  if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0 || fclose(out.release()) != 0)
    return decompress_fail(output_path, DecompressOutcome::kIoError, outcome, "write failed");
  // Example: declared 5000 with the stream ending at 4800 bytes, or input running out before
  // Z_STREAM_END, both fail here as corrupt.
  if (!ended || written != declared_size)
    return decompress_fail(output_path, DecompressOutcome::kCorrupt, outcome, "stream ended short of its declared size");
  if (outcome) *outcome = DecompressOutcome::kOk;
  return RC_OK;
}
