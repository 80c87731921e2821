#include "base/blake3.h"
#include "base/blake3_backend.h"
#include "base/hex.h"
#include "hex_digest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {
namespace {

using testing::hex;

// The input of the reference vectors: 0, 1, ..., 250 repeating.
std::vector<uint8_t> vector_input(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

struct VectorCase {
  size_t input_len;
  std::string hash;  // extended output, hex
};

std::vector<VectorCase> load_vectors() {
  std::ifstream in(std::string(VORN_TESTDATA_DIR) + "/blake3_test_vectors.json");
  EXPECT_TRUE(in) << "missing blake3_test_vectors.json";
  const auto json = nlohmann::json::parse(in);
  std::vector<VectorCase> out;
  for (const auto& c : json["cases"]) out.push_back({c["input_len"].get<size_t>(), c["hash"].get<std::string>()});
  return out;
}

std::string hash_hex(const Blake3& h, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  h.finalize(out);
  return hex(out);
}

using blake3_backend::Path;

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::portable: return "Portable";
    case Path::sse41: return "Sse41";
    case Path::avx2: return "Avx2";
    case Path::avx512: return "Avx512";
  }
  return "Unknown";
}

// Every test runs once per compression path; paths the CPU lacks are skipped.
class Blake3Path : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!blake3_backend::force(GetParam())) GTEST_SKIP() << "this CPU lacks the path";
  }
  void TearDown() override { blake3_backend::reset(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Blake3Path, ::testing::Values(Path::portable, Path::sse41, Path::avx2, Path::avx512), path_name);

TEST_P(Blake3Path, ReferenceVectors) {
  const auto cases = load_vectors();
  ASSERT_GE(cases.size(), 30u);
  for (const VectorCase& c : cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    const auto input = vector_input(c.input_len);
    Blake3 h;
    h.update(input);
    EXPECT_EQ(hash_hex(h, c.hash.size() / 2), c.hash) << "extended output";
    EXPECT_EQ(hex(h.finalize()), c.hash.substr(0, 64));
    EXPECT_EQ(hex(blake3(input)), c.hash.substr(0, 64));
    // Output lengths that end inside, at and past one 64-byte output block.
    for (size_t len : {1, 16, 63, 64, 65, 128}) {
      if (2 * len <= c.hash.size()) {
        EXPECT_EQ(hash_hex(h, len), c.hash.substr(0, 2 * len)) << "length " << len;
      }
    }
  }
}

// Split patterns chosen at the block (64) and chunk (1024) boundaries, where the last-block
// and last-chunk decisions are made, plus byte-at-a-time and seeded random cuts.
TEST_P(Blake3Path, IncrementalSplitsMatchVectors) {
  struct Split {
    const char* label;
    std::vector<size_t> sizes;  // repeated until the input is used up
  };
  const std::vector<Split> splits = {
      {"bytewise", {1}},         {"63", {63}},        {"64", {64}},         {"65", {65}},
      {"1023", {1023}},          {"1024", {1024}},    {"1025", {1025}},     {"1 then 1024s", {1, 1024}},
      {"64 then 960", {64, 960}}, {"2048 then 1", {2048, 1}}, {"3 7 4093", {3, 7, 4093}},
  };
  std::mt19937 rng(20240601);
  for (const VectorCase& c : load_vectors()) {
    const auto input = vector_input(c.input_len);
    const std::string expected = c.hash.substr(0, 64);
    for (const Split& s : splits) {
      SCOPED_TRACE(std::string(s.label) + ", input_len " + std::to_string(c.input_len));
      Blake3 h;
      size_t at = 0;
      for (size_t i = 0; at < input.size(); ++i) {
        const size_t n = std::min(s.sizes[i % s.sizes.size()], input.size() - at);
        h.update(std::span(input).subspan(at, n));
        at += n;
      }
      EXPECT_EQ(hex(h.finalize()), expected);
    }
    SCOPED_TRACE("random cuts, input_len " + std::to_string(c.input_len));
    Blake3 h;
    for (size_t at = 0; at < input.size();) {
      const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 3000)(rng), input.size() - at);
      h.update(std::span(input).subspan(at, n));  // includes empty updates
      at += n;
    }
    EXPECT_EQ(hex(h.finalize()), expected);
  }
}

// finalize leaves the hasher as it was: hashing may continue afterwards. 4096..6144 ends
// an update on a chunk boundary (the last chunk is hashed whole with the one before it).
TEST_P(Blake3Path, FinalizeThenContinue) {
  const auto input = vector_input(9000);
  const size_t cuts[] = {0, 1024, 1025, 3000, 4096, 6144, 6145, 9000};
  Blake3 h;
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    EXPECT_EQ(h.finalize(), blake3(std::span(input).first(cuts[i]))) << "prefix " << cuts[i];
    h.update(std::span(input).subspan(cuts[i], cuts[i + 1] - cuts[i]));
  }
  EXPECT_EQ(h.finalize(), blake3(input));
}

// Debian's b3sum as an independent implementation, over files of pseudo-random content.
TEST_P(Blake3Path, MatchesB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  // One folder per process: ctest runs each path's test in its own process, side by side.
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("vorn_blake3_b3sum_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{65536}, size_t{(1 << 20) + 7},
                      size_t{3 * (1 << 20) + 1000}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const auto path = dir / ("input_" + std::to_string(size));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    const std::string cmd = "b3sum --no-names --length 100 '" + path.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(got);
    std::string b3 = line;
    while (!b3.empty() && (b3.back() == '\n' || b3.back() == '\r')) b3.pop_back();
    Blake3 h;
    h.update(data);
    EXPECT_EQ(hash_hex(h, 100), b3);
  }
  std::filesystem::remove_all(dir);
}

// The many-input code against the portable one: chunk counters that carry into the high
// word (the inputs straddle 2^32), every count of inputs past a full sixteen-lane pass
// and a part-filled one, for chunks, parents and unaligned inputs.
TEST_P(Blake3Path, HashManyMatchesPortable) {
  const Blake3Backend& be = blake3_backend::active();
  ASSERT_TRUE(blake3_backend::force(Path::portable));
  const Blake3Backend& portable = blake3_backend::active();
  blake3_backend::force(GetParam());
  constexpr size_t kInputs = 35;
  const auto data = vector_input(kInputs * 1024 + 7);
  uint32_t key[8];
  for (uint32_t i = 0; i < 8; ++i) key[i] = 0x01020304u * (i + 1);
  struct Shape {
    const char* label;
    size_t blocks;
    size_t stride;
    bool increment;
    uint8_t flags, start, end;
  };
  const Shape shapes[] = {
      {"chunks", 16, 1024, true, 0, 1, 2},
      {"parents", 1, 64, false, 4, 0, 0},
      {"odd offsets, 3 blocks", 3, 1031, true, 8, 1, 2},
  };
  for (const Shape& sh : shapes) {
    for (size_t n = 1; n <= kInputs; ++n) {
      SCOPED_TRACE(std::string(sh.label) + ", " + std::to_string(n) + " inputs");
      std::vector<const uint8_t*> inputs(n);
      for (size_t i = 0; i < n; ++i) inputs[i] = data.data() + 7 + i * sh.stride % (data.size() - 7 - 1024);
      const uint64_t counter = (uint64_t{1} << 32) - 3;
      std::vector<uint8_t> got(n * 32), want(n * 32);
      be.hash_many(inputs.data(), n, sh.blocks, key, counter, sh.increment, sh.flags, sh.start, sh.end, got.data());
      portable.hash_many(inputs.data(), n, sh.blocks, key, counter, sh.increment, sh.flags, sh.start, sh.end,
                         want.data());
      EXPECT_EQ(hex(got), hex(want));
    }
  }
  // One block in place and as output, with a short block and a counter past 2^32.
  uint8_t block[64] = {};
  for (uint8_t block_len : {uint8_t{0}, uint8_t{17}, uint8_t{64}}) {
    SCOPED_TRACE("block_len " + std::to_string(block_len));
    std::memcpy(block, data.data(), block_len);
    uint32_t got_cv[8], want_cv[8];
    std::memcpy(got_cv, key, sizeof key);
    std::memcpy(want_cv, key, sizeof key);
    be.compress_in_place(got_cv, block, block_len, (uint64_t{5} << 32) + 9, 11);
    portable.compress_in_place(want_cv, block, block_len, (uint64_t{5} << 32) + 9, 11);
    EXPECT_EQ(std::vector<uint32_t>(got_cv, got_cv + 8), std::vector<uint32_t>(want_cv, want_cv + 8));
    uint8_t got_out[64], want_out[64];
    be.compress_xof(key, block, block_len, (uint64_t{5} << 32) + 9, 11, got_out);
    portable.compress_xof(key, block, block_len, (uint64_t{5} << 32) + 9, 11, want_out);
    EXPECT_EQ(hex(got_out), hex(want_out));
  }
}

TEST(Blake3, ChoosesASupportedPath) {
  blake3_backend::reset();
  const std::string name = blake3_backend::active().name;
  if (blake3_backend::supported(Path::avx512)) {
    EXPECT_EQ(name, "avx512");
  } else if (blake3_backend::supported(Path::avx2)) {
    EXPECT_EQ(name, "avx2");
  } else if (blake3_backend::supported(Path::sse41)) {
    EXPECT_EQ(name, "sse4.1");
  } else {
    EXPECT_EQ(name, "portable");
  }
  EXPECT_TRUE(blake3_backend::supported(Path::portable));
}

}  // namespace
}  // namespace vorn
