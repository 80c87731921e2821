// Shell-style patterns over whole path texts, for the path policies of parallel workers.
//
// A pattern is split on "/" into components; a path matches when its own components match
// one by one, each through glibc fnmatch(3) with flags 0 (so "*", "?" and bracket classes never
// cross a "/", and a leading "." needs no literal match). A component that is exactly "**"
// matches any number of whole components, none included. fnmatch takes an unclosed "[" as a
// literal, so `compile` checks the syntax itself and names the position of a mistake.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::j4 {

class PathPattern {
 public:
  enum class Kind : unsigned char {
    Literal,  // no special character: compared as text
    AnyOne,   // "*": any single component, the empty one included
    Glob,     // handed to fnmatch
    AnyDirs,  // "**"
  };
  struct Component {
    std::string text;  // NUL-terminated for fnmatch
    Kind kind;
  };

  // Throws vorn::Error "{reason} at position {index}" (byte index into the pattern).
  static PathPattern compile(std::string_view text);

  const std::string& text() const { return text_; }
  const std::vector<Component>& components() const { return components_; }

  bool matches(std::string_view path) const;
  // One component against one path component (no "/" in `name`).
  static bool component_matches(const Component& c, std::string_view name);

 private:
  std::string text_;
  std::vector<Component> components_;
};

}  // namespace vorn::j4
