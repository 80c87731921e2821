// Checks shared by the decoders of the run settings and the load plan: malformed input fails
// with the session's Encoding error, never otherwise; every prefix fails; every single-byte
// change decodes to a value that round-trips, or fails with Encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "live/error.h"

namespace vorn::live::testing {

using Bytes = std::vector<uint8_t>;

// `bytes` with `drop` bytes at `at` replaced by `repl`.
inline Bytes splice(const Bytes& bytes, size_t at, std::initializer_list<uint8_t> repl, size_t drop) {
  Bytes b = bytes;
  b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + drop));
  b.insert(b.begin() + static_cast<ptrdiff_t>(at), repl);
  return b;
}

template <class T>
void expect_encoding_error(const Bytes& bytes) {
  try {
    T::decode(bytes);
    ADD_FAILURE() << "decoded";
  } catch (const SessionError& e) {
    EXPECT_TRUE(std::holds_alternative<Encoding>(e.kind())) << e.debug();
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Encoding error: ")) << e.what();
  }
}

template <class T>
void truncation_and_byte_flip_sweep(const Bytes& sample) {
  for (size_t n = 0; n < sample.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(T::decode(std::span(sample).first(n)), SessionError);
  }
  for (size_t i = 0; i < sample.size(); ++i) {
    for (int v = 0; v < 256; ++v) {
      Bytes b = sample;
      b[i] = static_cast<uint8_t>(v);
      try {
        const T value = T::decode(b);
        EXPECT_EQ(T::decode(value.encode()), value);
      } catch (const SessionError& e) {
        ASSERT_TRUE(std::holds_alternative<Encoding>(e.kind())) << i << " " << v;
      }
    }
  }
}

}  // namespace vorn::live::testing
