// Failure helpers of the graph format: every format error is an IoError with a fixed text;
// the throwing paths are out of line so that decoders keep a small fast path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::graph_serde {

// Kind other: every format error that is neither truncation nor a version mismatch.
[[noreturn]] void throw_format_error(std::string message);
// Kind unexpected end of data: the input ended inside a read.
[[noreturn]] void throw_eof();

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  throw_format_error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorn::graph_serde

namespace vorn::graph_serde {

// The UTF-8 validation failure of `bytes`, or none when they are valid:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" (input ends inside a sequence).
std::optional<std::string> utf8_failure(std::span<const uint8_t> bytes);

}  // namespace vorn::graph_serde
