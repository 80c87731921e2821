#include "graph_serde/core/errors.h"

#include "base/utf8.h"

namespace vorn::graph_serde {

void throw_format_error(std::string message) { throw IoError(IoErrorKind::Other, std::move(message)); }

void throw_eof() { throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

std::optional<std::string> utf8_failure(std::span<const uint8_t> bytes) {
  const size_t at = utf8_valid_up_to(bytes);
  if (at == bytes.size()) return std::nullopt;
  const Utf8Step step = utf8_next(bytes.subspan(at));
  // A lead byte whose sequence is cut off by the end of the input is incomplete rather
  // than invalid; a byte that cannot start a sequence is invalid wherever it stands.
  const uint8_t lead = bytes[at];
  if (at + step.len == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, at);
}

}  // namespace vorn::graph_serde

#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde::detail {

void fail_none_without_default() { throw_format_error("decoded None maps to a target that has no Default"); }
void fail_option_mark(uint8_t mark) { fail("option: unexpected mark {}", mark); }
void fail_shared_mark(uint8_t mark) { fail("shared ref: unexpected mark {}", mark); }
void fail_back_reference_inline() { throw_format_error("shared back-reference cannot map to an inline type"); }
void fail_not_cached(std::string_view type_name, uint64_t id) { fail("shared {}: id {} not cached", type_name, id); }
void fail_null_shared(std::string_view type_name) {
  fatal(fmt::format("null shared reference to {} written to a graph stream", type_name));
}

}  // namespace vorn::graph_serde::detail

namespace vorn::graph_serde::detail {
void fail_out_of_memory() {
  throw IoError(IoErrorKind::OutOfMemory, "decoding ran out of memory (the data claims more than it holds)");
}
}  // namespace vorn::graph_serde::detail
