// Decodes outside bytes as T; whatever decodes must encode and decode back to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/msg_codec.h"

namespace vorn::run::fuzz {

template <class T>
void decode_roundtrip(const uint8_t* data, size_t size) {
  T value;
  try {
    value = decode_msg<T>(std::span<const uint8_t>(data, size));
  } catch (const IoError&) {
    return;
  }
  check(decode_msg_exact<T>(encode_msg(value)) == value, "a decoded message changed on its way back");
}

}  // namespace vorn::run::fuzz
