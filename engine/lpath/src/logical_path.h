// Logical paths: a path relative to an interned logical root. `LogicalPath` borrows its
// relative path, `LogicalPathBuf` owns it. Equality and hashing are component-wise on the
// relative path (see path_key.h) and by identity on the root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lpath/logical_root.h"
#include "lpath/path_key.h"

namespace vorn::lpath {

struct LogicalPathBuf;

struct LogicalPath {
  LogicalRootRef root;
  std::string_view rel_path;  // raw path bytes

  LogicalPathBuf to_owned() const;
  // "<root display>:<relative path>".
  std::string display() const;
  size_t hash() const;

  friend bool operator==(const LogicalPath& a, const LogicalPath& b) {
    return a.root == b.root && path_components_equal(a.rel_path, b.rel_path);
  }
};

struct LogicalPathBuf {
  LogicalRootRef root;
  std::filesystem::path rel_path;

  LogicalPath as_path() const { return LogicalPath{root, rel_path.native()}; }
  std::string display() const { return as_path().display(); }
  size_t hash() const { return as_path().hash(); }

  friend bool operator==(const LogicalPathBuf& a, const LogicalPathBuf& b) { return a.as_path() == b.as_path(); }
  friend bool operator==(const LogicalPathBuf& a, const LogicalPath& b) { return a.as_path() == b; }
};

inline LogicalPathBuf LogicalPath::to_owned() const { return LogicalPathBuf{root, std::filesystem::path(rel_path)}; }

// Hash and equality functors that let a map keyed by LogicalPathBuf be searched with a
// borrowed LogicalPath.
struct LogicalPathHash {
  using is_transparent = void;
  size_t operator()(const LogicalPath& p) const { return p.hash(); }
  size_t operator()(const LogicalPathBuf& p) const { return p.hash(); }
};
struct LogicalPathEq {
  using is_transparent = void;
  static LogicalPath view(const LogicalPath& p) { return p; }
  static LogicalPath view(const LogicalPathBuf& p) { return p.as_path(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) == view(b);
  }
};

}  // namespace vorn::lpath

template <>
struct std::hash<vorn::lpath::LogicalPath> {
  size_t operator()(const vorn::lpath::LogicalPath& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<vorn::lpath::LogicalPathBuf> {
  size_t operator()(const vorn::lpath::LogicalPathBuf& p) const noexcept { return p.hash(); }
};

template <>
struct fmt::formatter<vorn::lpath::LogicalPath> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::lpath::LogicalPath& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.display(), ctx);
  }
};
template <>
struct fmt::formatter<vorn::lpath::LogicalPathBuf> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::lpath::LogicalPathBuf& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.display(), ctx);
  }
};
