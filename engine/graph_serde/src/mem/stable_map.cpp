#include "graph_serde/mem/stable_map.h"

#include <bit>

namespace vorn::graph_serde {

namespace {

// Yields the component runs of a path: non-empty runs between "/" separators, without "."
// runs that follow a separator.
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {}

  std::optional<std::string_view> next() {
    while (pos_ < path_.size()) {
      if (path_[pos_] == '/') {
        ++pos_;
        continue;
      }
      const size_t start = pos_;
      while (pos_ < path_.size() && path_[pos_] != '/') ++pos_;
      const std::string_view run = path_.substr(start, pos_ - start);
      if (run == "." && start > 0) continue;
      return run;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
};

}  // namespace

uint64_t hash_key(PathView path) {
  const std::string_view bytes = path.bytes;
  SipHasher13 h;
  uint64_t mixed_len = 0;
  auto write_run = [&](size_t from, size_t to) {
    h.write(bytes.substr(from, to - from));
    mixed_len = std::rotr(mixed_len + (to - from), 2);
  };
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    if (i > start) write_run(start, i);
    start = i + 1;
    // A "." right after a separator is no component: step over it (a separator or the end
    // follows, so nothing is written for it).
    const std::string_view tail = bytes.substr(start);
    if (tail == "." || tail.starts_with("./")) ++start;
  }
  if (start < bytes.size()) write_run(start, bytes.size());
  h.write_u64_le(mixed_len);
  return h.finish();
}

bool path_components_equal(PathView a, PathView b) {
  const bool a_root = a.bytes.starts_with('/');
  if (a_root != b.bytes.starts_with('/')) return false;
  Components ca(a.bytes);
  Components cb(b.bytes);
  while (true) {
    const std::optional<std::string_view> x = ca.next();
    const std::optional<std::string_view> y = cb.next();
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace vorn::graph_serde
