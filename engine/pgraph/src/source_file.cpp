/*
 * Loads source text, records where each line starts, and turns byte offsets into line and column
 * numbers. create reads and validates the file, then hands the text to from_text, which builds the
 * table that get_line_col searches and format_range uses through it.
 */
#include "pgraph/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/utf8.h"

namespace vorn::pgraph {

void append_debug(std::string& out, SourceOffset o) { fmt::format_to(std::back_inserter(out), "SourceOffset({})", o.value); }

namespace {

std::string read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error_from_errno(errno, "");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      throw io_error_from_errno(err, "");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

SourceFile SourceFile::create(const std::filesystem::path& path) {
  std::string text = read_whole_file(path);
  if (!utf8_valid(text)) throw IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return from_text(path, std::move(text));
}

SourceFile SourceFile::from_text(std::filesystem::path path, std::string text) {
  std::vector<SourceOffset> starts;
  uint32_t total = 0;  // wraps modulo 2^32 by design
  size_t pos = 0;
  // A carriage return on its own ends a line too, as the interpreter reads it.
  const bool cr = text.find('\r') != std::string::npos;
  while (pos < text.size()) {
    // A start is recorded only while text remains, so "a\r\nb\n" gives starts 0 and 3 and no entry
    // after the final newline.
    starts.emplace_back(total);
    size_t nl = cr ? text.find_first_of("\r\n", pos) : text.find('\n', pos);
    // Step onto the \n of a \r\n pair, so that the two end one line and not two.
    if (nl != std::string::npos && text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n') ++nl;
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    total += static_cast<uint32_t>(end - pos);
    pos = end;
  }
  return SourceFile(std::move(text), std::move(path), std::move(starts));
}

LineCol SourceFile::get_line_col(SourceOffset offset) const {
  if (line_starts_.empty()) return {1, 0};
  // Last line start <= offset; the first start is 0, so there is one.
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  size_t i = static_cast<size_t>(it - line_starts_.begin()) - 1;
  return {static_cast<uint32_t>(i + 1), offset.value - line_starts_[i].value};
}

std::string SourceFile::format_range(SourceOffset start, SourceOffset end) const {
  LineCol s = get_line_col(start);
  LineCol e = get_line_col(end);
  // The end is exclusive, so at column 0 the last byte covered belongs to the line before.
  if (e.col == 0) e.line -= 1;
  return fmt::format("File \"{}\", line {}, col {} until line {}, col {}", utf8_lossy(path_.native()), s.line,
                     s.col, e.line, e.col);
}

}  // namespace vorn::pgraph
