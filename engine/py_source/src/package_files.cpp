/*
 * Two line scanners over text already in memory, one picking a single value and the other building
 * a list of paths. Both step through the text by shrinking a view at each newline, so a last line
 * without a newline still counts and empty text gives an empty result.
 */
#include "py_source/package_files.h"

#include <algorithm>

#include "base/utf8.h"
#include "py_source/ascii_text.h"

namespace vorn::py_source {

namespace fs = std::filesystem;

std::optional<std::string> metadata_name(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim_space(line.substr(0, colon)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // Returning here means a later line with the same key is never looked at.
    if (key == "name") return utf8_lossy(trim_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::vector<fs::path> pth_dirs(std::string_view text, const fs::path& dir) {
  std::vector<fs::path> out;
  bool space_checked = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_space(line);
    if (line.empty() || line.starts_with('#') || line.starts_with("import ")) continue;
    // Applies once, after trimming: from `a b`, `c d` and `e` the result is `dir/c d` and `dir/e`.
    if (!space_checked && line.find(' ') != std::string_view::npos) {
      space_checked = true;
      continue;
    }
    const fs::path p(line);
    out.push_back(p.is_absolute() ? p : dir / p);
  }
  return out;
}

}  // namespace vorn::py_source
