#include "cov_export/cobertura.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "cov_export/out_file.h"

namespace vorn::cov_export {

namespace {

// Appends `text` as XML character data (`in_attr`: inside a double-quoted attribute). XML
// 1.0 has no form for most control characters nor for U+FFFE and U+FFFF: they become
// U+FFFD, as do invalid UTF-8 sequences. Tab, line feed and carriage return are kept; in an
// attribute as references, since a parser would turn them into blanks, and a carriage
// return anywhere, since a parser would turn it into a line feed.
void append_escaped(std::string& out, std::string_view raw, bool in_attr) {
  std::string lossy;
  if (!utf8_valid(raw)) {
    lossy = utf8_lossy(raw);
    raw = lossy;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"':
        if (in_attr) {
          out += "&quot;";
          continue;
        }
        break;
      case '\t':
      case '\n':
        if (in_attr) {
          out += c == '\t' ? "&#9;" : "&#10;";
          continue;
        }
        break;
      case '\r': out += "&#13;"; continue;
      case 0xEF:
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF).
        if (i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xBE) {
          out += "\xEF\xBF\xBD";
          i += 2;
          continue;
        }
        break;
      default:
        if (c < 0x20) {
          out += "\xEF\xBF\xBD";
          continue;
        }
        break;
    }
    out += static_cast<char>(c);
  }
}

void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

void attr(std::string& out, std::string_view name, uint64_t value) {
  fmt::format_to(std::back_inserter(out), " {}=\"{}\"", name, value);
}

uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void append_class(std::string& out, const FileCoverage& r) {
  out += "<class";
  attr(out, "name", r.name);
  attr(out, "filename", r.name);
  attr(out, "line-rate", cobertura_rate(r.covered.size(), r.covered.size() + r.missed.size()));
  attr(out, "branch-rate", "0");
  attr(out, "complexity", "0");
  // The document type wants the methods before the lines, even when there are none.
  out += "><methods/>";
  if (r.covered.empty() && r.missed.empty()) {
    out += "<lines/></class>";
    return;
  }
  out += "<lines>";
  // Both lists are ascending and disjoint: one merge gives every line once, in order.
  size_t c = 0, m = 0;
  while (c < r.covered.size() || m < r.missed.size()) {
    const bool take_covered = m == r.missed.size() || (c < r.covered.size() && r.covered[c] < r.missed[m]);
    const uint32_t line = take_covered ? r.covered[c++] : r.missed[m++];
    fmt::format_to(std::back_inserter(out), "<line number=\"{}\" hits=\"{}\"/>", line, take_covered ? 1 : 0);
  }
  out += "</lines></class>";
}

}  // namespace

std::string cobertura_rate(uint64_t covered, uint64_t total) {
  if (total == 0) return "1";
  return fmt::format("{:.4f}", static_cast<double>(covered) / static_cast<double>(total));
}

std::string cobertura_xml(const std::filesystem::path& export_root, const std::vector<FileCoverage>& records,
                          std::chrono::system_clock::time_point now) {
  uint64_t covered = 0, total = 0;
  for (const FileCoverage& r : records) {
    covered += r.covered.size();
    total += r.covered.size() + r.missed.size();
  }
  const std::string rate = cobertura_rate(covered, total);

  std::string out;
  out.reserve(512 + records.size() * 160 + total * 32);
  fmt::format_to(std::back_inserter(out), "<?xml version=\"1.0\" ?>\n<!DOCTYPE coverage SYSTEM \"{}\">\n",
                 kCoberturaDtdUrl);
  out += "<coverage";
  attr(out, "version", "1.0");
  attr(out, "timestamp", epoch_millis(now));
  attr(out, "lines-valid", total);
  attr(out, "lines-covered", covered);
  attr(out, "line-rate", rate);
  attr(out, "branches-valid", uint64_t{0});
  attr(out, "branches-covered", uint64_t{0});
  attr(out, "branch-rate", "0");
  attr(out, "complexity", "0");
  out += "><sources><source>";
  append_escaped(out, export_root.native(), false);
  out += "</source></sources><packages><package";
  attr(out, "name", ".");
  attr(out, "line-rate", rate);
  attr(out, "branch-rate", "0");
  attr(out, "complexity", "0");
  if (records.empty()) {
    out += "><classes/>";
  } else {
    out += "><classes>";
    for (const FileCoverage& r : records) append_class(out, r);
    out += "</classes>";
  }
  out += "</package></packages></coverage>\n";
  return out;
}

void write_cobertura_xml(const std::filesystem::path& path, const std::filesystem::path& export_root,
                         const std::vector<FileCoverage>& records) {
  const std::string content = cobertura_xml(export_root, records, std::chrono::system_clock::now());
  AtomicOutput out(path);
  out.write(content);
  out.commit();
}

}  // namespace vorn::cov_export
