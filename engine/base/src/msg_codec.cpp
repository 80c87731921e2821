/*
 * Holds the out-of-line part of the message reader: multi-byte varints, checked strings and the
 * failures. The header's inline getters decode one-byte varints themselves and come here for the
 * rest. Every failure throws an IoError through fail_with, and the read position is not rolled
 * back.
 */
#include "base/msg_codec.h"

#include "base/utf8.h"

namespace vorn {

namespace {

[[noreturn]] void fail_with(IoErrorKind kind, std::string message) { throw IoError(kind, std::move(message)); }

}  // namespace

// Adds seven bits per byte, lowest group first: AC 02 gives 0x2C | 2 << 7 = 300. For u16
// (max_bytes 3, last_max 3), FF FF 03 gives 65535, while a third byte of 04 throws. Padded forms
// such as 80 00 are accepted.
uint64_t MsgReader::get_varint_slow(int max_bytes, uint8_t last_max) {
  uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ == end_) fail_eof();
    const uint8_t b = *pos_++;
    if (i == max_bytes - 1) {
      // The last byte a width allows: no continuation bit and no bits beyond the width.
      if (b > last_max) fail_varint();
      return v | (uint64_t{b} << (7 * i));
    }
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return v;
  }
  // Reached only if max_bytes is below 1; otherwise the last pass returns or throws.
  fail_varint();
}

std::string_view MsgReader::get_str_view() {
  // get_count rejects a length beyond the remaining bytes before get_raw moves the position.
  auto bytes = get_raw(get_count());
  if (!utf8_valid(bytes)) fail_utf8();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void MsgReader::fail_eof() { fail_with(IoErrorKind::UnexpectedEof, "unexpected end of message"); }
void MsgReader::fail_varint() { fail_with(IoErrorKind::InvalidData, "varint does not fit its integer type"); }
void MsgReader::fail_bool() { fail_with(IoErrorKind::InvalidData, "bool byte is neither 0 nor 1"); }
void MsgReader::fail_option() { fail_with(IoErrorKind::InvalidData, "option tag is neither 0 nor 1"); }
void MsgReader::fail_utf8() { fail_with(IoErrorKind::InvalidData, "string is not valid UTF-8"); }
void MsgReader::fail_count() {
  fail_with(IoErrorKind::UnexpectedEof, "count exceeds the remaining message bytes");
}
void MsgReader::fail_variant(uint64_t index) {
  fail_with(IoErrorKind::InvalidData, fmt::format("unknown variant index {}", index));
}
void MsgReader::fail_uuid_length() { fail_with(IoErrorKind::InvalidData, "UUID length is not 16"); }
void MsgReader::fail_date_time() { fail_with(IoErrorKind::InvalidData, "invalid date-time text"); }
void MsgReader::fail_duration() { fail_with(IoErrorKind::InvalidData, "duration out of range"); }
void MsgReader::fail_depth() { fail_with(IoErrorKind::InvalidData, "message nested too deeply"); }
void MsgReader::fail_trailing() { fail_with(IoErrorKind::InvalidData, "trailing bytes after message"); }
void MsgReader::fail_invalid(std::string message) { fail_with(IoErrorKind::InvalidData, std::move(message)); }

}  // namespace vorn
