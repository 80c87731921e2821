/*
 * Builds normalized source text in one byte buffer and keeps the offset of each line start beside
 * it. Indentation is added late, by the first write on a line, while the escapers append straight
 * to the buffer and add none. A literal's opening quote must therefore go through write before its
 * escaped value follows. Text built in a second writer is joined on with paste.
 */
#include "py_source/buf_ast_writer.h"

#include "base/error.h"
#include "base/log.h"

namespace vorn::py_source {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

BufAstWriter::BufAstWriter(const BufAstWriter* parent) {
  if (parent != nullptr) indent_ = parent->indent_;
}

void BufAstWriter::write(std::string_view s) {
  vorn::check(s.find('\n') == std::string_view::npos, "assertion failed: !s.contains('\\n')");
  // The last line start equals the buffer size only while the line is empty. Blank lines thus get
  // no indentation, and indent_in or indent_out still counts after write_nl.
  if (lines_.back() == buf_.size()) buf_.append(indent_);
  buf_.append(s);
}

void BufAstWriter::write_nl() {
  buf_.push_back('\n');
  lines_.push_back(static_cast<uint32_t>(buf_.size()));
}

void BufAstWriter::indent_in() { indent_.append("    "); }

void BufAstWriter::indent_out() {
  if (indent_.size() >= 4) indent_.resize(indent_.size() - 4);
}

void BufAstWriter::paste(const BufAstWriter& other) {
  if (other.indent_.size() != indent_.size()) {
    log::warn("py", "Indent mismatch: other={} self={}", other.indent_.size(), indent_.size());
  }
  const auto base = static_cast<uint32_t>(buf_.size());
  // The other writer's first entry, 0, is skipped because its text continues the current line.
  // With base 10, its starts 0, 4, 9 add 14 and 19.
  for (size_t i = 1; i < other.lines_.size(); ++i) lines_.push_back(other.lines_[i] + base);
  buf_.append(other.buf_);
}

template <bool Braces>
void BufAstWriter::escape(std::string_view value) {
  // Bytes below 0x80 are whole code points in UTF-8, so escaping byte by byte is escaping
  // code point by code point.
  size_t run = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool special = c < 0x20 || c == '"' || c == '\\' || (Braces && (c == '{' || c == '}'));
    if (!special) continue;
    buf_.append(value.substr(run, i - run));
    run = i + 1;
    if (c < 0x20) {
      // The high half of the byte comes first: a newline, 0x0a, becomes \x0a.
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      buf_.append(esc, 4);
    } else if (c == '{' || c == '}') {
      buf_.push_back(static_cast<char>(c));
      buf_.push_back(static_cast<char>(c));
    } else {
      buf_.push_back('\\');
      buf_.push_back(static_cast<char>(c));
    }
  }
  buf_.append(value.substr(run));
}

void BufAstWriter::write_escaped(std::string_view value) { escape<false>(value); }

void BufAstWriter::write_fstring(std::string_view value) { escape<true>(value); }

void BufAstWriter::write_bytes(std::span<const uint8_t> value) {
  for (uint8_t c : value) {
    if (c == '"' || c == '\\') {
      buf_.push_back('\\');
      buf_.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c <= 0x7e) {
      buf_.push_back(static_cast<char>(c));
    } else {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      buf_.append(esc, 4);
    }
  }
}

}  // namespace vorn::py_source
