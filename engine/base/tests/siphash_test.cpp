#include "base/siphash.h"
#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/u128.h"
#include "hex_digest.h"

namespace vorn {
namespace {

using testing::hex;

std::string le_hex(uint64_t v) {
  std::array<uint8_t, 8> b;
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return hex(b);
}

std::vector<uint8_t> counting_bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
  return out;
}

nlohmann::json load_siphash_vectors() {
  std::ifstream in(std::string(VORN_TESTDATA_DIR) + "/siphash24_vectors.json");
  EXPECT_TRUE(in) << "missing siphash24_vectors.json";
  return nlohmann::json::parse(in);
}

// Reference vectors: key 00..0f, case i hashes the bytes 00..i-1; outputs are the
// little-endian output bytes in hex.
TEST(SipHash24, ReferenceVectors) {
  const nlohmann::json v = load_siphash_vectors();
  ASSERT_EQ(v["key"], "000102030405060708090a0b0c0d0e0f");
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  ASSERT_EQ(v["sip64"].size(), 64u);
  ASSERT_EQ(v["sip128"].size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    SCOPED_TRACE("input length " + std::to_string(i));
    const auto in = counting_bytes(i);
    EXPECT_EQ(le_hex(siphash24(in, key)), v["sip64"][i].get<std::string>());
    EXPECT_EQ(hex(u128_to_le_bytes(siphash24_128(in, key))), v["sip128"][i].get<std::string>());
  }
}

// CPython 3.11 hashes bytes with SipHash-1-3 and, under PYTHONHASHSEED=0, a zero key; the
// result is read as a signed 64-bit value and -1 is replaced by -2. Expected values come from
// Debian's /usr/bin/python3 (3.11.2):
//   PYTHONHASHSEED=0 python3 -c 'print(hash(bytes(range(n))))'   (and likewise for the others)
TEST(SipHash13, MatchesCPythonBytesHash) {
  struct Case {
    const char* label;
    std::vector<uint8_t> input;
    int64_t python_hash;
  };
  std::vector<uint8_t> kib(1024);
  for (size_t i = 0; i < kib.size(); ++i) kib[i] = static_cast<uint8_t>(i % 251);
  const std::string text = "vorn: hash me";
  const std::vector<Case> cases = {
      {"len1", counting_bytes(1), 7541581120933061747},
      {"len2", counting_bytes(2), 75343234424780393},
      {"len3", counting_bytes(3), 5569996484167262381},
      {"len4", counting_bytes(4), 8990380680374275517},
      {"len5", counting_bytes(5), 6538700447601091189},
      {"len6", counting_bytes(6), -2034959046543467301},
      {"len7", counting_bytes(7), 3389392686435873370},
      {"len8", counting_bytes(8), -1525574692105212182},
      {"len9", counting_bytes(9), 8471974163824919394},
      {"len10", counting_bytes(10), -5791779039405073891},
      {"len11", counting_bytes(11), -115740592296166145},
      {"len12", counting_bytes(12), -6432559758609227326},
      {"len13", counting_bytes(13), -6859208656633754099},
      {"len14", counting_bytes(14), 9189037121149337191},
      {"len15", counting_bytes(15), -932606700130547222},
      {"len16", counting_bytes(16), -8542738587087157833},
      {"len17", counting_bytes(17), 5225236159122152477},
      {"text b'vorn: hash me'", {text.begin(), text.end()}, 2193840287624489481},
      {"bytes f0..ff", counting_bytes(16, 0xF0), 2334174545851133346},
      {"1 KiB of i % 251", kib, -5157316157860934526},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int64_t h = static_cast<int64_t>(siphash13(c.input));
    if (h == -1) h = -2;
    EXPECT_EQ(h, c.python_hash);
  }
}

// Every way of feeding the same bytes gives the one-shot result: split at each position,
// through write_u8 byte by byte, and through write_u64_le at every alignment of the
// pending tail.
template <class Hasher, class OneShot, class Finish>
void check_incremental(OneShot one_shot, Finish finish) {
  const SipKey key{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  const auto data = counting_bytes(40, 0x37);
  for (size_t len = 0; len <= data.size(); ++len) {
    const std::span<const uint8_t> in(data.data(), len);
    const auto expected = one_shot(in, key);
    for (size_t cut = 0; cut <= len; ++cut) {
      SCOPED_TRACE("len " + std::to_string(len) + " cut " + std::to_string(cut));
      Hasher h(key);
      h.write(in.first(cut));
      h.write(in.subspan(cut));
      EXPECT_EQ(finish(h), expected);
    }
    Hasher bytewise(key);
    for (uint8_t b : in) bytewise.write_u8(b);
    EXPECT_EQ(finish(bytewise), expected) << "write_u8, len " << len;
    // Prefix of p bytes, then whole words through write_u64_le, then the rest.
    for (size_t p = 0; p < 8 && p <= len; ++p) {
      SCOPED_TRACE("len " + std::to_string(len) + " word writes after prefix " + std::to_string(p));
      Hasher h(key);
      h.write(in.first(p));
      size_t at = p;
      for (; at + 8 <= len; at += 8) h.write_u64_le(detail::load_le64(in.data() + at));
      h.write(in.subspan(at));
      EXPECT_EQ(finish(h), expected);
    }
  }
}

TEST(SipHash, IncrementalEqualsOneShot) {
  {
    SCOPED_TRACE("SipHasher13");
    check_incremental<SipHasher13>([](auto in, SipKey k) { return siphash13(in, k); },
                                   [](const SipHasher13& h) { return h.finish(); });
  }
  {
    SCOPED_TRACE("SipHasher24");
    check_incremental<SipHasher24>([](auto in, SipKey k) { return siphash24(in, k); },
                                   [](const SipHasher24& h) { return h.finish(); });
  }
  {
    SCOPED_TRACE("SipHasher24_128");
    check_incremental<SipHasher24_128>([](auto in, SipKey k) { return siphash24_128(in, k); },
                                       [](const SipHasher24_128& h) { return h.finish128(); });
  }
}

// finish() leaves the hasher as it was, so a prefix's hash can be taken on the way.
TEST(SipHash, FinishDoesNotDisturbState) {
  const auto data = counting_bytes(23);
  SipHasher24_128 h;
  h.write(std::span(data).first(11));
  EXPECT_EQ(h.finish128(), siphash24_128(std::span(data).first(11)));
  h.write(std::span(data).subspan(11));
  EXPECT_EQ(h.finish128(), siphash24_128(data));
}

// A string key hashes as its bytes then 0xFF; a 128-bit digest as its 16 little-endian bytes.
TEST(SipHash, TypedWritesMatchTheirByteForm) {
  SipHasher13 s;
  s.write(std::string_view("key"));
  s.write_u8(0xFF);
  const uint8_t key_bytes[] = {'k', 'e', 'y', 0xFF};
  EXPECT_EQ(s.finish(), siphash13(key_bytes));

  const u128 digest = u128_from_halves(0x0011223344556677ULL, 0x8899aabbccddeeffULL);
  SipHasher13 d;
  d.write_u128_le(digest);
  EXPECT_EQ(d.finish(), siphash13(u128_to_le_bytes(digest)));

  EXPECT_EQ(siphash24_128(std::string_view("abc")), siphash24_128(std::vector<uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace vorn
