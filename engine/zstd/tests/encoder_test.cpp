/*
 * Checks the encoder's frames from three sides: raw header bytes, the zstd library and, where
 * installed, the zstd command. The helpers make repeatable input, encode it in pieces of a chosen
 * size and decode it again, and the tests vary the write pattern, flushes and emptiness while
 * expecting the same recorded size and content. A table test feeds read_frame_content_size both a
 * matching header and headers it must turn down.
 */
#include "zstd/encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn::zstd {
namespace {

// The letters a to f from a seeded mt19937, whose sequence the standard fixes, so equal arguments
// give equal bytes on each run and platform.
std::vector<uint8_t> sample(size_t n, uint32_t seed = 7) {
  // Compressible but not trivial: words from a small alphabet.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>('a' + rng() % 6);
  return out;
}

// A piece of 0 means one write_all. Otherwise the last piece is cut to what is left: 300,000 bytes
// in 7-byte pieces end with a single byte. Empty data never reaches the compressor either way, so
// finish has to make its own first call.
std::vector<uint8_t> encode(std::span<const uint8_t> data, size_t piece = 0, int level = 3) {
  Encoder enc(level);
  if (piece == 0) {
    enc.write_all(data);
  } else {
    for (size_t i = 0; i < data.size(); i += piece) enc.write_all(data.subspan(i, std::min(piece, data.size() - i)));
  }
  return std::move(enc).finish();
}

// Sizes the buffer from the frame header as zstd itself reads it, so a wrong spliced size shows up
// here and not just in our own reader. A decoding error leaves an empty result.
std::vector<uint8_t> decode(const std::vector<uint8_t>& frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  std::vector<uint8_t> out(size);
  const size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
  out.resize(ZSTD_isError(got) ? 0 : got);
  return out;
}

// Reads bytes 6 to 13 on its own, so the check does not lean on read_frame_content_size.
uint64_t header_size(const std::vector<uint8_t>& f) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | f[6 + i];
  return v;
}

TEST(Encoder, FrameHeaderRecordsContentSize) {
  struct Case {
    const char* label;
    size_t size;
    size_t piece;  // 0: one write
  };
  const Case cases[] = {
      {"empty, never written", 0, 0},
      {"one byte", 1, 0},
      {"small", 100, 0},
      {"several blocks", 300'000, 0},
      {"several blocks in 7-byte writes", 300'000, 7},
      {"staging-sized writes", 100'000, 32 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto data = sample(c.size);
    const auto frame = encode(data, c.piece);
    // Stops this test if the frame is shorter than the header, because the lines below index into
    // it.
    ASSERT_GE(frame.size(), 14u);
    EXPECT_EQ(frame[0], 0x28);
    EXPECT_EQ(frame[1], 0xB5);
    EXPECT_EQ(frame[2], 0x2F);
    EXPECT_EQ(frame[3], 0xFD);
    // Exactly 0xC0: an 8-byte size field, with no checksum and no dictionary ID.
    EXPECT_EQ(frame[4], 0xC0);
    EXPECT_EQ(header_size(frame), c.size);
    EXPECT_EQ(read_frame_content_size(frame), c.size);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), c.size);
    EXPECT_EQ(decode(frame), data);
  }
}

TEST(Encoder, EmptyWriteThenFinishIsAValidEmptyFrame) {
  // An encoder that only saw an empty write, or a flush, still ends a streaming frame.
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "empty write" : "flush only");
    Encoder enc(3);
    if (mode == 0) {
      // The empty write already counts as a compressor call, so finish adds none of its own; the
      // flush in the other mode does the same.
      EXPECT_EQ(enc.write({}), 0u);
    } else {
      enc.flush();
    }
    const auto frame = std::move(enc).finish();
    EXPECT_EQ(frame[4], 0xC0);
    EXPECT_EQ(read_frame_content_size(frame), 0u);
    EXPECT_TRUE(decode(frame).empty());
  }
}

TEST(Encoder, FlushBetweenWritesKeepsOneFrame) {
  const auto a = sample(50'000, 1);
  const auto b = sample(70'000, 2);
  Encoder enc(3);
  enc.write_all(a);
  enc.flush();
  enc.write_all(b);
  enc.flush();
  const auto frame = std::move(enc).finish();
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(read_frame_content_size(frame), both.size());
  EXPECT_EQ(decode(frame), both);
  // The first frame must span the whole buffer. Had a flush ended the frame, the size found here
  // would cover only the first 50,000 bytes of content.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
}

// Pieces of 13 leave a last write of 8 bytes and pieces of 65,536 one of 3,392, so uneven tails
// are covered along with single bytes.
TEST(Encoder, SameContentSizeWhateverTheWritePattern) {
  const auto data = sample(200'000, 3);
  const uint64_t whole = *read_frame_content_size(encode(data));
  for (size_t piece : {1ul, 13ul, 4096ul, 65536ul}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(*read_frame_content_size(encode(data, piece)), whole);
  }
}

TEST(ReadFrameContentSize, Table) {
  // Just a header with no blocks behind it: descriptor 0xC0, window byte 0, then 0x2A (42) as the
  // low byte of the size field.
  std::vector<uint8_t> valid14 = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00, 0x2A, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> short13(valid14.begin(), valid14.end() - 1);
  std::vector<uint8_t> plain_stream = valid14;
  plain_stream[4] = 0x00;
  std::vector<uint8_t> other_magic = valid14;
  other_magic[0] = 0x29;

  // Frames of other writers: one-shot frames (single segment, 1- or 2-byte size fields) and an
  // unpledged streaming frame.
  auto one_shot = [](size_t n) {
    const auto data = sample(n);
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
  };
  auto streaming = [] {
    const auto data = sample(5000);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Passing the input with ZSTD_e_continue first keeps the size unknown to zstd; starting with
    // ZSTD_e_end would let it record the size.
    ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
    // A non-zero return means output is still pending, so the end call is repeated until the frame
    // is complete.
    while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
  };

  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"exactly 14 bytes with a valid header", valid14, 42},
      {"13 bytes", short13, std::nullopt},
      {"descriptor 0x00", plain_stream, std::nullopt},
      {"another magic", other_magic, std::nullopt},
      {"empty", {}, std::nullopt},
      {"one-shot frame, small", one_shot(100), std::nullopt},
      {"one-shot frame, 2-byte size", one_shot(1000), std::nullopt},
      {"one-shot frame, 4-byte size", one_shot(100'000), std::nullopt},
      {"unpledged streaming frame", streaming(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_frame_content_size(c.bytes), c.want);
  }
}

// Debian's zstd command as an independent reader of our frames.
class ZstdCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir_ empty, which TearDown takes as nothing to remove.
    if (std::system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd command not installed";
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("vorn_zstd_cli_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Returns what the command printed, or an empty string if it could not be started.
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(ZstdCli, ListsContentSizeAndDecompresses) {
  for (size_t size : {0ul, 1234ul, 400'000ul}) {
    SCOPED_TRACE(size);
    const auto data = sample(size, 11);
    const auto frame = encode(data, 1000);
    const auto zst = dir_ / ("f" + std::to_string(size) + ".zst");
    const auto raw = dir_ / ("f" + std::to_string(size) + ".out");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command opens it.
    std::ofstream(zst, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                              static_cast<std::streamsize>(frame.size()));

    // "Decompressed Size: 1.21 KiB (1234 B)" — the exact byte count is in parentheses,
    // except for sizes below 1 KiB, printed as "N B".
    const std::string listing = run("zstd -lv " + zst.string() + " 2>&1");
    const std::string want = size < 1024 ? "Decompressed Size: " + std::to_string(size) + " B"
                                         : "(" + std::to_string(size) + " B)";
    EXPECT_NE(listing.find(want), std::string::npos) << listing;

    // The output file is only worth reading if the command succeeded, hence ASSERT.
    ASSERT_EQ(std::system(("zstd -q -d -f " + zst.string() + " -o " + raw.string()).c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data);
  }
}

}  // namespace
}  // namespace vorn::zstd
