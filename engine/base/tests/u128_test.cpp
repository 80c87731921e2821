/*
 * Splits 128-bit values into halves, hex text and little-endian bytes, and checks that the bytes
 * rebuild the value.
 */
#include "base/u128.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(U128, HalvesBytesAndHex) {
  struct Case {
    const char* label;
    uint64_t hi, lo;
    const char* hex;
  };
  const Case cases[] = {
      {"zero", 0, 0, "00000000000000000000000000000000"},
      {"one", 0, 1, "00000000000000000000000000000001"},
      {"low half only", 0, 0xfedcba9876543210ULL, "0000000000000000fedcba9876543210"},
      {"high half only", 0x1ULL, 0, "00000000000000010000000000000000"},
      {"max", ~0ULL, ~0ULL, "ffffffffffffffffffffffffffffffff"},
      {"mixed", 0x0123456789abcdefULL, 0x0011223344556677ULL, "0123456789abcdef0011223344556677"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const u128 v = u128_from_halves(c.hi, c.lo);
    EXPECT_EQ(u128_hi(v), c.hi);
    EXPECT_EQ(u128_lo(v), c.lo);
    EXPECT_EQ(u128_to_hex(v), c.hex);
    // Least significant byte first, the reverse of the hex text: the mixed case has 0x77 at index
    // 0 and 0x01 at index 15.
    const auto le = u128_to_le_bytes(v);
    EXPECT_EQ(le[0], static_cast<uint8_t>(c.lo));
    EXPECT_EQ(le[15], static_cast<uint8_t>(c.hi >> 56));
    // This round trip also covers the fourteen bytes not checked singly.
    EXPECT_EQ(u128_from_le_bytes(le), v);
  }
}

}  // namespace
}  // namespace vorn
