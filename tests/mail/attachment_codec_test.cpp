/*
 * Tests attachment_compress, which writes a zlib form of a file to a temporary path only when the
 * mode and the data call for it. It also tests attachment_decompress, which inflates a stored file
 * into a new output while holding it to its declared size and a separate limit. Each decompress
 * failure reports a DecompressOutcome and leaves no output file behind. Files live in a
 * per-fixture temporary directory. zero_bomb builds a zlib stream with huge output cheaply to
 * exercise the limits.
 */
#include "mail/attachment_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

// Seeded, so every run with the same seed produces the same bytes.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text of which about `random_share` percent is random bytes, the rest one repeated line.
std::string mixed_text(size_t n, int random_share, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    // A draw of rng() % 100 below the share picks a random byte, so a share of 94 leaves only
    // about 6 % of the text as 'a'.
    if (static_cast<int>(rng() % 100) < random_share)
      s += static_cast<char>(rng());
    else
      s += 'a';
  }
  return s;
}

class AttachmentCodecTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.sub(name); }
  std::string write(const std::string& name, const std::string& bytes) const {
    EXPECT_TRUE(testsupport::write_file(path(name), bytes));
    return path(name);
  }
  testsupport::TempDir dir_;
};

TEST_F(AttachmentCodecTest, ModesDecideWhetherTheStoredFormIsCompressed) {
  // Over 2 MiB of one repeated byte compresses well, so AUTO keeps the compressed form unless the
  // name marks a compressed format.
  const std::string text(2 * 1048576 + 17, 'x');
  const std::string noisy = mixed_text(1048576, 94, 7);  // compresses to roughly 95 %
  struct Case {
    const char* name;
    std::string bytes;
    CompressMode mode;
    bool compressed;
  };
  const Case cases[] = {
      {"notes.txt", text, COMPRESS_AUTO, true},
      {"photo.JPG", text, COMPRESS_AUTO, false},  // a compressed format by extension, any case
      {"archive.tar.Gz", text, COMPRESS_AUTO, false},
      {"noisy.txt", noisy, COMPRESS_AUTO, false},  // would save less than a tenth
      {"noisy.txt", noisy, COMPRESS_ON, true},     // on: whatever the result
      {"photo.jpg", text, COMPRESS_ON, true},
      {"notes.txt", text, COMPRESS_OFF, false},
      {"empty.txt", "", COMPRESS_ON, false},  // empty: never
      {"empty.txt", "", COMPRESS_AUTO, false},
  };
  for (const Case& c : cases) {
    const std::string src = write(c.name, c.bytes);
    const std::string tmp = path("stored.z");
    CompressResult r;
    ASSERT_EQ(attachment_compress(src, tmp, c.mode, c.name, &r), RC_OK) << c.name;
    EXPECT_EQ(r.compressed, c.compressed) << c.name << " mode " << c.mode;
    EXPECT_EQ(r.uncompressed_size, c.bytes.size()) << c.name;
    EXPECT_EQ(exists(tmp), c.compressed) << c.name << ": a temporary file is left only when it is used";
    if (!c.compressed) {
      EXPECT_EQ(r.stored_size, c.bytes.size());
      continue;
    }
    uint64_t stored = 0;
    ASSERT_TRUE(file_size(tmp, &stored));
    EXPECT_EQ(r.stored_size, stored);
    const std::string back = path("back.bin");
    remove_file(back);
    // The 2^40-byte limit is far above any case here, so only the declared size governs.
    ASSERT_EQ(attachment_decompress(tmp, back, r.uncompressed_size, 1ull << 40), RC_OK) << c.name;
    EXPECT_EQ(testsupport::read_file(back), c.bytes) << c.name;
    remove_file(tmp);
    remove_file(back);
  }
  EXPECT_EQ(compress_mode_from_text("off"), COMPRESS_OFF);
  EXPECT_EQ(compress_mode_from_text("on"), COMPRESS_ON);
  // Mode names match case-sensitively; an unrecognised name falls back to AUTO.
  EXPECT_EQ(compress_mode_from_text("ON"), COMPRESS_AUTO);
  CompressResult r;
  EXPECT_EQ(attachment_compress(path("missing"), path("t"), COMPRESS_ON, "missing", &r), RC_FILE);
}

TEST_F(AttachmentCodecTest, IncompressibleLargeFileIsAbandonedEarlyInAuto) {
  const std::string src = write("big.dat", random_bytes(9 * 1048576, 3));
  CompressResult r;
  // 9 MiB of random bytes cannot save a tenth, so AUTO keeps the file as it is and leaves no
  // temporary output.
  ASSERT_EQ(attachment_compress(src, path("big.z"), COMPRESS_AUTO, "big.dat", &r), RC_OK);
  EXPECT_FALSE(r.compressed);
  EXPECT_FALSE(exists(path("big.z")));
}

// A zlib stream of `blocks` MiB of zeros, about 1 KiB per MiB: full flushes make every block's
// output identical, so a 10 GiB bomb is written without compressing 10 GiB.
std::string zero_bomb(size_t blocks) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  std::string zeros(1048576, '\0');
  std::string first, repeat;
  // The first pass carries the zlib header. A full flush resets the compressor's state, so the
  // second pass's output is what every later block looks like.
  for (std::string* out : {&first, &repeat}) {
    std::string buf(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    out->assign(buf.data(), buf.size() - zs.avail_out);
  }
  // The stream is never finished with Z_FINISH, so it has no end marker or checksum and only the
  // size checks can stop it from inflating.
  deflateEnd(&zs);
  std::string s = first;
  s.reserve(first.size() + repeat.size() * blocks);
  // The loop starts at 1 because first already holds block 0.
  for (size_t i = 1; i < blocks; ++i) s += repeat;
  return s;
}

TEST_F(AttachmentCodecTest, BombStopsAtItsDeclaredSizeAndLeavesNoFile) {
  const std::string bomb = zero_bomb(10240);  // inflates to 10 GiB
  // Over 5 MB stored, at about 1 KiB per block, shows the stream really spans the 10240 blocks.
  ASSERT_GT(bomb.size(), 5u * 1000 * 1000);
  const std::string stored = write("bomb.z", bomb);
  const std::string out = path("bomb.out");
  DecompressOutcome why = DecompressOutcome::kOk;
  // Declared as 3 MiB under a much larger limit, inflation stops once output passes the declared
  // size, reported as kOverDeclared with RC_CORRUPT_FILE.
  EXPECT_EQ(attachment_decompress(stored, out, 3 * 1048576, 177167400960ull, &why), RC_CORRUPT_FILE);
  EXPECT_EQ(why, DecompressOutcome::kOverDeclared);
  EXPECT_FALSE(exists(out));

  // Declared as 10 GiB, it still stops at the attachment limit.
  EXPECT_EQ(attachment_decompress(stored, out, 10240ull * 1048576, 4 * 1048576, &why), RC_INVALID_PARAM);
  EXPECT_EQ(why, DecompressOutcome::kOverLimit);
  EXPECT_FALSE(exists(out));
}

TEST_F(AttachmentCodecTest, BrokenOrShortStreamsFailAndRemoveTheirOutput) {
  const std::string text(300000, 't');
  const std::string src = write("t.txt", text);
  CompressResult r;
  ASSERT_EQ(attachment_compress(src, path("t.z"), COMPRESS_ON, "t.txt", &r), RC_OK);
  const std::string z = testsupport::read_file(path("t.z"));
  struct Case {
    const char* what;
    std::string stream;
    uint64_t declared;
    DecompressOutcome why;
  };
  std::string flipped = z;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x55);  // the stream's checksum
  // A stream that ends early, is not zlib, fails its checksum or yields fewer bytes than declared
  // gives kCorrupt. Yielding more than declared gives kOverDeclared, the same outcome as the bomb.
  const Case cases[] = {
      {"truncated", z.substr(0, z.size() / 2), text.size(), DecompressOutcome::kCorrupt},
      {"not zlib", "hello, world", text.size(), DecompressOutcome::kCorrupt},
      {"bad checksum", flipped, text.size(), DecompressOutcome::kCorrupt},
      {"declared larger than it is", z, text.size() + 1, DecompressOutcome::kCorrupt},
      {"declared smaller than it is", z, text.size() - 1, DecompressOutcome::kOverDeclared},
  };
  for (const Case& c : cases) {
    const std::string stored = write("case.z", c.stream);
    const std::string out = path("case.out");
    DecompressOutcome why = DecompressOutcome::kOk;
    EXPECT_NE(attachment_decompress(stored, out, c.declared, 1ull << 40, &why), RC_OK) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    EXPECT_FALSE(exists(out)) << c.what;
    remove_file(out);
  }
  // An existing output file is never overwritten.
  write("keep.out", "mine");
  // Even a stream that decodes correctly is refused with RC_FILE when the output path already
  // exists.
  EXPECT_EQ(attachment_decompress(path("t.z"), path("keep.out"), text.size(), 1ull << 40), RC_FILE);
  EXPECT_EQ(testsupport::read_file(path("keep.out")), "mine");
}

}  // namespace
