// The buffer of normalized source text: one growing byte buffer per writer frame, with the
// indentation it writes at every line start and the offsets at which its lines start. The
// text is a hash input (stored code-unit hashes depend on every byte), never shown or parsed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::py_source {

class BufAstWriter {
 public:
  // Empty, lines [0]; the indentation copies the parent's (none without a parent).
  explicit BufAstWriter(const BufAstWriter* parent = nullptr);

  // Appends `s`, preceded by the indentation when the writer stands at a line start. A newline
  // in `s` is fatal: text reaches the buffer only through the escapers.
  void write(std::string_view s);
  void write_nl();
  void indent_in();
  // Removes four characters of indentation; with fewer than four it changes nothing.
  void indent_out();
  // Appends `other`'s text and its line starts after its first one.
  void paste(const BufAstWriter& other);

  // String literal value (UTF-8): '"' and '\' escaped with a backslash, code points below
  // 0x20 as \xHH, everything else as it is.
  void write_escaped(std::string_view value);
  // Bytes literal value: '"' and '\' escaped, 0x20..0x7E as they are, other bytes as \xHH.
  void write_bytes(std::span<const uint8_t> value);
  void write_bytes(std::string_view value) {
    write_bytes({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  }
  // F-string literal text: as write_escaped, with braces doubled.
  void write_fstring(std::string_view value);

  const std::string& buf() const { return buf_; }
  const std::vector<uint32_t>& lines() const { return lines_; }
  const std::string& indent() const { return indent_; }
  size_t size() const { return buf_.size(); }

 private:
  template <bool Braces>
  void escape(std::string_view value);

  std::string indent_;
  std::vector<uint32_t> lines_{0};
  std::string buf_;
};

}  // namespace vorn::py_source
