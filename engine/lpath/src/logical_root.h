// Logical roots: where a file lives independently of this machine's checkout location,
// and the process-wide registry that interns them so that a root is compared and hashed
// by address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace vorn::lpath {

// The one-byte tag of a root; also the discriminant of its stored form. 1 is never used.
enum class RootTag : uint8_t { External = 0, ProjectUri = 2, Named = 3, ProjectPath = 4 };

// The workspace a project directory may lie in: its directory and repository URI.
struct WorkspacePair {
  std::filesystem::path dir;
  std::string uri;
};

class LogicalRoot {
 public:
  // A directory outside all projects.
  struct External {
    std::filesystem::path path;
  };
  // A normalized repository URI, optionally followed by ":" and the project's directory in it.
  struct ProjectUri {
    std::string uri;
  };
  // The single root under which module names serve as paths.
  struct Named {};
  // A project directory that has no workspace URI.
  struct ProjectPath {
    std::filesystem::path path;
  };
  // The variant index is the root's index in the message encoding (0..3).
  using Value = std::variant<External, ProjectUri, Named, ProjectPath>;

  LogicalRoot(Value value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  LogicalRoot(External v) : value_(std::move(v)) {}       // NOLINT
  LogicalRoot(ProjectUri v) : value_(std::move(v)) {}     // NOLINT
  LogicalRoot(Named v) : value_(v) {}                     // NOLINT
  LogicalRoot(ProjectPath v) : value_(std::move(v)) {}    // NOLINT
  static LogicalRoot external(std::filesystem::path path) { return External{std::move(path)}; }
  static LogicalRoot project_uri(std::string uri) { return ProjectUri{std::move(uri)}; }
  static LogicalRoot named() { return Named{}; }
  static LogicalRoot project_path(std::filesystem::path path) { return ProjectPath{std::move(path)}; }

  // A new, not yet interned root for a project directory. Inside the workspace (strictly
  // below its directory) the root is "<uri>:<remainder>", else the workspace URI alone;
  // without a workspace, the directory itself. The URI is normalized only by `intern`.
  static LogicalRoot new_from_project_dir(const std::filesystem::path& project_dir,
                                          const std::optional<WorkspacePair>& workspace);

  RootTag tag() const;
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  // True for ProjectUri and ProjectPath roots.
  bool is_project() const;

  // The bytes that identify the root in content hashes: the directory's raw bytes, the
  // URI text, or "Named".
  std::string_view identity_bytes() const;

  // "External(...)", "ProjectUri(...)", "Named" or "ProjectPath(...)".
  std::string display() const;

  bool operator==(const LogicalRoot& other) const;

 private:
  Value value_;
};

// A root interned in the registry, valid for the rest of the process; equal and hashed by
// the identity of the interned root.
class LogicalRootRef {
 public:
  // Refers to no root: only a placeholder for records built before they are decoded or
  // filled in; it must be assigned before use.
  LogicalRootRef() = default;
  const LogicalRoot& operator*() const { return *root_; }
  const LogicalRoot* operator->() const { return root_; }
  const LogicalRoot* get() const { return root_; }
  bool operator==(const LogicalRootRef& other) const { return root_ == other.root_; }
  std::string display() const { return root_->display(); }

 private:
  friend class LogicalRootRegistry;
  friend struct LogicalRootSerdeAccess;
  explicit LogicalRootRef(const LogicalRoot* root) : root_(root) {}
  const LogicalRoot* root_ = nullptr;
};

// The process-wide registry of interned roots. Lookups take a shared lock on one of three
// maps; an insertion takes that map's exclusive lock and re-checks. Interned roots are
// never released.
class LogicalRootRegistry {
 public:
  // Creates the registry on the first call (concurrent first callers wait for it).
  static LogicalRootRegistry& init();
  // The registry; fatal before `init`.
  static LogicalRootRegistry& get();

  // The interned root equal to `root` (ProjectUri roots after normalize_dir_uri).
  LogicalRootRef intern(LogicalRoot root);

  // External("/"), set at initialisation.
  LogicalRootRef fs_root() const { return fs_root_; }
  LogicalRootRef named_root() const { return named_root_; }

  LogicalRootRegistry(const LogicalRootRegistry&) = delete;
  LogicalRootRegistry& operator=(const LogicalRootRegistry&) = delete;

 private:
  struct Maps;
  LogicalRootRegistry();
  ~LogicalRootRegistry() = delete;  // lives for the whole process

  LogicalRootRef fs_root_;
  LogicalRootRef named_root_;
  Maps* maps_;
};

}  // namespace vorn::lpath

template <>
struct std::hash<vorn::lpath::LogicalRootRef> {
  size_t operator()(const vorn::lpath::LogicalRootRef& r) const noexcept {
    return std::hash<const void*>{}(r.get());
  }
};

template <>
struct fmt::formatter<vorn::lpath::LogicalRoot> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::lpath::LogicalRoot& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.display(), ctx);
  }
};

template <>
struct fmt::formatter<vorn::lpath::LogicalRootRef> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::lpath::LogicalRootRef& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.display(), ctx);
  }
};
