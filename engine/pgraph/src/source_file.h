// Byte positions in a module's source text, and the in-memory source file with its line
// table that turns them into line and column numbers for messages. Graph records store
// only offsets; a SourceFile is never part of a stored graph.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorn::pgraph {

// A byte offset into UTF-8 source text (bytes, not characters).
struct SourceOffset {
  uint32_t value = 0;

  constexpr SourceOffset() = default;
  constexpr explicit SourceOffset(uint32_t v) : value(v) {}
  friend constexpr auto operator<=>(SourceOffset, SourceOffset) = default;
};

// The debug form "SourceOffset(N)" (found by vorn::debug through argument lookup).
// Out of line: formatting into a string instantiates fmt's whole engine.
void append_debug(std::string& out, SourceOffset o);

// [start, end): a unit's range runs up to the start of the next unit.
struct SourceRange {
  SourceOffset start;
  SourceOffset end;
  friend constexpr bool operator==(const SourceRange&, const SourceRange&) = default;
};

struct LineCol {
  uint32_t line;  // 1-based
  uint32_t col;   // bytes from the line's start
  friend constexpr bool operator==(const LineCol&, const LineCol&) = default;
};

class SourceFile {
 public:
  // Reads the whole file as UTF-8. Throws the read's IoError unchanged; invalid UTF-8 is an
  // IoError of kind InvalidData.
  static SourceFile create(const std::filesystem::path& path);
  // Never fails. Offsets are 32-bit: text of 4 GiB or more wraps its line starts.
  static SourceFile from_text(std::filesystem::path path, std::string text);

  LineCol get_line_col(SourceOffset offset) const;
  // "File \"<path>\", line L, col C until line L2, col C2"; an end at column 0 is shown on
  // the line before.
  std::string format_range(SourceOffset start, SourceOffset end) const;

  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<SourceOffset>& line_starts() const { return line_starts_; }
  uint32_t num_lines() const { return static_cast<uint32_t>(line_starts_.size()); }

 private:
  SourceFile(std::string text, std::filesystem::path path, std::vector<SourceOffset> line_starts)
      : text_(std::move(text)), path_(std::move(path)), line_starts_(std::move(line_starts)) {}

  std::string text_;
  std::filesystem::path path_;
  std::vector<SourceOffset> line_starts_;
};

}  // namespace vorn::pgraph

template <>
struct std::hash<vorn::pgraph::SourceOffset> {
  size_t operator()(vorn::pgraph::SourceOffset o) const noexcept { return std::hash<uint32_t>{}(o.value); }
};

// "{}" prints the number.
template <>
struct fmt::formatter<vorn::pgraph::SourceOffset> : fmt::formatter<uint32_t> {
  template <class Ctx>
  auto format(vorn::pgraph::SourceOffset o, Ctx& ctx) const {
    return fmt::formatter<uint32_t>::format(o.value, ctx);
  }
};
