// The body of the live decoders' fuzzers: any input decodes or fails with the session's
// Encoding error; a decoded value re-encodes to bytes that decode to it again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <variant>

#include "live/error.h"

namespace vorn::live::fuzz {

template <class T>
int check_decode(const uint8_t* data, size_t size) {
  T value;
  try {
    value = T::decode({data, size});
  } catch (const SessionError& e) {
    if (!std::holds_alternative<Encoding>(e.kind())) std::abort();
    return 0;
  }
  if (T::decode(value.encode()) != value) std::abort();
  return 0;
}

}  // namespace vorn::live::fuzz
