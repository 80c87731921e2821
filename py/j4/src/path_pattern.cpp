#include "j4/path_pattern.h"

#include <fnmatch.h>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::j4 {

namespace {

[[noreturn]] void syntax_error(std::string_view reason, size_t pos) {
  throw Error(fmt::format("{} at position {}", reason, pos));
}

// Index of the "]" that closes the class opened at `open`, or npos; the way fnmatch reads it:
// a leading "!" or "^", then a leading "]" is literal; "[:name:]", "[=c=]" and "[.c.]" nest;
// a backslash quotes the next byte.
size_t class_end(std::string_view c, size_t open) {
  size_t j = open + 1;
  if (j < c.size() && (c[j] == '!' || c[j] == '^')) ++j;
  if (j < c.size() && c[j] == ']') ++j;
  while (j < c.size()) {
    const char ch = c[j];
    if (ch == ']') return j;
    if (ch == '\\') {
      j += 2;
      continue;
    }
    if (ch == '[' && j + 1 < c.size() && (c[j + 1] == ':' || c[j + 1] == '=' || c[j + 1] == '.')) {
      const char delim[3] = {c[j + 1], ']', '\0'};
      const size_t close = c.find(delim, j + 2);
      if (close != std::string_view::npos) {
        j = close + 2;
        continue;
      }
    }
    ++j;
  }
  return std::string_view::npos;
}

PathPattern::Kind classify(std::string_view c, size_t offset) {
  if (c == "**") return PathPattern::Kind::AnyDirs;
  if (c == "*") return PathPattern::Kind::AnyOne;
  bool special = false;
  for (size_t i = 0; i < c.size(); ++i) {
    switch (c[i]) {
      case '\\':
        if (i + 1 == c.size()) syntax_error("dangling escape", offset + i);
        special = true;
        ++i;
        break;
      case '[': {
        const size_t end = class_end(c, i);
        if (end == std::string_view::npos) syntax_error("unclosed character class", offset + i);
        special = true;
        i = end;
        break;
      }
      case '*':
        if (i + 1 < c.size() && c[i + 1] == '*')
          syntax_error("recursive wildcards must form a single path component", offset + i);
        special = true;
        break;
      case '?':
        special = true;
        break;
      default:
        break;
    }
  }
  return special ? PathPattern::Kind::Glob : PathPattern::Kind::Literal;
}

}  // namespace

PathPattern PathPattern::compile(std::string_view text) {
  PathPattern p;
  p.text_ = std::string(text);
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    const std::string_view c = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    p.components_.push_back(Component{std::string(c), classify(c, start)});
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

bool PathPattern::component_matches(const Component& c, std::string_view name) {
  switch (c.kind) {
    case Kind::Literal:
      return name == c.text;
    case Kind::AnyOne:
    case Kind::AnyDirs:
      return true;
    case Kind::Glob:
      break;
  }
  // fnmatch wants a terminated text: names are short, so a stack copy almost always does.
  char small[256];
  if (name.size() < sizeof small) {
    name.copy(small, name.size());
    small[name.size()] = '\0';
    return fnmatch(c.text.c_str(), small, 0) == 0;
  }
  const std::string big(name);
  return fnmatch(c.text.c_str(), big.c_str(), 0) == 0;
}

bool PathPattern::matches(std::string_view path) const {
  // Components of the path are consumed left to right; on a mismatch the innermost "**"
  // seen so far takes one more component and matching resumes after it.
  const size_t np = components_.size();
  size_t p = 0;
  size_t star = np;           // index of the last "**", np for none
  size_t star_resume = 0;     // text offset where the components after that "**" started
  size_t pos = 0;             // start of the current path component
  bool done = false;          // every path component consumed
  while (!done) {
    const size_t slash = path.find('/', pos);
    const std::string_view name = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    const size_t next = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (p < np && components_[p].kind == Kind::AnyDirs) {
      star = p++;
      star_resume = pos;
      continue;
    }
    if (p < np && component_matches(components_[p], name)) {
      ++p;
      pos = next;
      done = pos > path.size();
      continue;
    }
    if (star == np) return false;
    // The "**" swallows the component where the last attempt started.
    p = star + 1;
    const size_t skip = path.find('/', star_resume);
    if (skip == std::string_view::npos) {
      done = true;  // it swallowed the rest
    } else {
      star_resume = skip + 1;
      pos = star_resume;
    }
  }
  while (p < np && components_[p].kind == Kind::AnyDirs) ++p;
  return p == np;
}

}  // namespace vorn::j4
