// Byte-level sweeps of a decoder of outside input: every proper prefix is rejected with the
// codec's error, and flipped bytes either decode to a value that encodes back to itself or
// are rejected, never anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/msg_codec.h"

namespace vorn::scheduler::testing {

template <class T>
void sweep_decoder(const std::vector<uint8_t>& full, const std::function<T(std::span<const uint8_t>)>& dec) {
  ASSERT_NO_THROW((void)dec(full));
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW((void)dec(part), IoError) << "prefix of " << n << " bytes";
  }
  for (size_t i = 0; i < full.size(); ++i) {
    for (uint8_t flip : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
      std::vector<uint8_t> bad = full;
      bad[i] ^= flip;
      try {
        T v = dec(bad);
        EXPECT_EQ(dec(encode_msg(v)), v) << "byte " << i;
      } catch (const IoError&) {
      }
    }
  }
}

}  // namespace vorn::scheduler::testing
