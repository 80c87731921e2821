/*
 * Builds logical roots, compares and prints them, and interns them so that equal roots share one
 * heap object. A root, often made from a project directory, goes to the registry's intern, which
 * picks a map by the alternative held, normalizes a URI first, and returns a reference to the
 * stored object. The file system root and the Named root are created with the registry and bypass
 * the maps. The registry has to be created by init before get is called.
 */
#include "lpath/logical_root.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/utf8.h"
#include "base/log.h"
#include "lpath/normalize_uri.h"
#include "lpath/path_key.h"

namespace vorn::lpath {

namespace {
constexpr std::string_view kLogicalRootLog = "lpath";

// Merges several lambdas into one overload set for std::visit. A visitor that handles no case for
// some alternative does not compile, so a new kind of root has to be added to each visitor here.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

// Mapped case by case because tags differ from variant indexes: ProjectPath has index 3 but tag 4.
RootTag LogicalRoot::tag() const {
  return std::visit(Overloaded{[](const External&) { return RootTag::External; },
                               [](const ProjectUri&) { return RootTag::ProjectUri; },
                               [](const Named&) { return RootTag::Named; },
                               [](const ProjectPath&) { return RootTag::ProjectPath; }},
                    value_);
}

bool LogicalRoot::is_project() const {
  return std::holds_alternative<ProjectUri>(value_) || std::holds_alternative<ProjectPath>(value_);
}

// Except for Named, the view points into this root's own string, so it must not outlive the root.
std::string_view LogicalRoot::identity_bytes() const {
  return std::visit(Overloaded{[](const External& e) -> std::string_view { return e.path.native(); },
                               [](const ProjectUri& u) -> std::string_view { return u.uri; },
                               [](const Named&) -> std::string_view { return "Named"; },
                               [](const ProjectPath& p) -> std::string_view { return p.path.native(); }},
                    value_);
}

// Paths are raw bytes and may not be UTF-8, so they are converted lossily; the text cannot serve
// to rebuild the root.
std::string LogicalRoot::display() const {
  return std::visit(
      Overloaded{[](const External& e) { return fmt::format("External({})", utf8_lossy(e.path.native())); },
                 [](const ProjectUri& u) { return fmt::format("ProjectUri({})", u.uri); },
                 [](const Named&) { return std::string("Named"); },
                 [](const ProjectPath& p) { return fmt::format("ProjectPath({})", utf8_lossy(p.path.native())); }},
      value_);
}

// The index test comes first so that the std::get calls below cannot throw. Paths compare by
// component, URIs byte for byte.
bool LogicalRoot::operator==(const LogicalRoot& other) const {
  if (value_.index() != other.value_.index()) return false;
  return std::visit(
      Overloaded{[&](const External& e) { return path_components_equal(e.path.native(), std::get<External>(other.value_).path.native()); },
                 [&](const ProjectUri& u) { return u.uri == std::get<ProjectUri>(other.value_).uri; },
                 [&](const Named&) { return true; },
                 [&](const ProjectPath& p) {
                   return path_components_equal(p.path.native(), std::get<ProjectPath>(other.value_).path.native());
                 }},
      value_);
}

// With workspace /w and URI U, project /w/a gives "U:a", while /w itself and the unrelated /x both
// give plain U.
LogicalRoot LogicalRoot::new_from_project_dir(const std::filesystem::path& project_dir,
                                              const std::optional<WorkspacePair>& workspace) {
  if (!workspace) return ProjectPath{project_dir};
  std::string_view dir = project_dir.native();
  std::string_view ws = workspace->dir.native();
  // Component-wise prefix test: the workspace's root flag and components lead the project's.
  bool under = path_has_root(dir) == path_has_root(ws);
  size_t ws_count = 0;
  if (under) {
    std::vector<std::string_view> ws_parts;
    for_each_component(ws, [&](std::string_view run) { ws_parts.push_back(run); });
    size_t i = 0;
    for_each_component(dir, [&](std::string_view run) {
      // Whole components are compared, so /work does not count as a prefix of /workspace.
      // Components beyond the workspace's own are only counted.
      if (i < ws_parts.size() && run != ws_parts[i]) under = false;
      ++i;
    });
    // Catches a project path shorter than the workspace: /w against /w/a ends with i = 1 of 2
    // components.
    if (i < ws_parts.size()) under = false;
    ws_count = ws_parts.size();
  }
  if (under) {
    std::string remainder = join_components_after(dir, ws_count);
    // An empty remainder means the project is the workspace directory itself, which falls through
    // to the bare URI.
    if (!remainder.empty()) return ProjectUri{fmt::format("{}:{}", workspace->uri, utf8_lossy(remainder))};
  }
  return ProjectUri{workspace->uri};
}

// ---------------------------------------------------------------------------------------
// Registry

namespace {

// Has to agree with PathEq: paths that compare equal by component must hash alike, or the maps
// would hold one directory twice.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view p) const { return path_components_hash(p); }
  size_t operator()(const std::filesystem::path& p) const { return path_components_hash(p.native()); }
};
struct PathEq {
  using is_transparent = void;
  static std::string_view view(std::string_view p) { return p; }
  static std::string_view view(const std::filesystem::path& p) { return p.native(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return path_components_equal(view(a), view(b));
  }
};

// The lock covers only the lookup. The returned pointer stays valid afterwards because interned
// roots are never freed; null means a miss.
template <class Map, class Key>
const LogicalRoot* locked_find(std::shared_mutex& mu, const Map& map, const Key& key) {
  std::shared_lock lock(mu);
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

// Each map has its own mutex, so interning a URI does not wait for work on paths. The maps hold
// pointers, so rehashing never moves a root.
struct LogicalRootRegistry::Maps {
  std::shared_mutex by_uri_mu;
  std::unordered_map<std::string, const LogicalRoot*> by_uri;
  std::shared_mutex by_project_path_mu;
  std::unordered_map<std::filesystem::path, const LogicalRoot*, PathHash, PathEq> by_project_path;
  std::shared_mutex by_external_path_mu;
  std::unordered_map<std::filesystem::path, const LogicalRoot*, PathHash, PathEq> by_external_path;
};

namespace {
// Null until init has run. The release store pairs with the acquire loads, so a thread that sees
// the pointer also sees a fully built registry.
std::atomic<LogicalRootRegistry*> g_registry{nullptr};
std::once_flag g_registry_once;
}  // namespace

LogicalRootRegistry::LogicalRootRegistry()
    : fs_root_(new LogicalRoot(LogicalRoot::External{"/"})),
      named_root_(new LogicalRoot(LogicalRoot::Named{})),
      maps_(new Maps) {}

LogicalRootRegistry& LogicalRootRegistry::init() {
  std::call_once(g_registry_once, [] { g_registry.store(new LogicalRootRegistry, std::memory_order_release); });
  return *g_registry.load(std::memory_order_acquire);
}

LogicalRootRegistry& LogicalRootRegistry::get() {
  LogicalRootRegistry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) [[unlikely]]
    fatal("LogicalRootRegistry not initialized - call init() first");
  return *r;
}

namespace {

// Read-locked lookup; on a miss `on_miss()` runs unlocked, then an exclusive re-check
// inserts `make()` when the key is still absent.
template <class Map, class Key, class OnMiss, class Make>
const LogicalRoot* intern_in(std::shared_mutex& mu, Map& map, Key&& key, OnMiss&& on_miss, Make&& make) {
  // The key is passed as an lvalue here, so it is still intact when it is forwarded to the
  // insertion below.
  if (const LogicalRoot* found = locked_find(mu, map, key)) return found;
  on_miss();
  std::unique_lock lock(mu);
  // Another thread may have inserted the key between the two locks. Then nothing is emplaced,
  // make() is not called and the existing root is returned, though on_miss() has already run in
  // both threads.
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key), nullptr);
  if (inserted) it->second = make();
  return it->second;
}

}  // namespace

LogicalRootRef LogicalRootRegistry::intern(LogicalRoot root) {
  auto& value = root.value();
  if (std::holds_alternative<LogicalRoot::Named>(value)) return named_root_;

  if (auto* ext = std::get_if<LogicalRoot::External>(&value)) {
    const std::string& p = ext->path.native();
    // An empty external path is treated as the file system root.
    bool is_fs_root = p.empty() || path_components_equal(p, "/");
    if (is_fs_root) return fs_root_;
    // Key and root each get their own copy of the path.
    std::filesystem::path key = ext->path;
    return LogicalRootRef(intern_in(maps_->by_external_path_mu, maps_->by_external_path, std::move(key), [] {},
                                    [&] { return new LogicalRoot(std::move(root)); }));
  }

  if (auto* uri = std::get_if<LogicalRoot::ProjectUri>(&value)) {
    // Normalizing before the lookup lets different spellings of one URI share a root. The key is a
    // copy because the text is still needed for the log line and the new root.
    std::string normalized = normalize_dir_uri_fixed(uri->uri);
    if (normalized.empty()) log::error(kLogicalRootLog, "Empty LogicalRoot URI interned");
    std::string key = normalized;
    return LogicalRootRef(intern_in(
        maps_->by_uri_mu, maps_->by_uri, std::move(key),
        [&] { log::info(kLogicalRootLog, "Interning LogicalRoot Project({})", normalized); },
        [&] { return new LogicalRoot(LogicalRoot::ProjectUri{std::move(normalized)}); }));
  }

  // The other three alternatives have returned by now, so this std::get cannot throw. An empty
  // path is logged as an error but still interned.
  auto& project = std::get<LogicalRoot::ProjectPath>(value);
  if (project.path.empty()) log::error(kLogicalRootLog, "Empty LogicalRoot project path interned");
  std::filesystem::path key = project.path;
  return LogicalRootRef(intern_in(
      maps_->by_project_path_mu, maps_->by_project_path, std::move(key),
      [&] { log::info(kLogicalRootLog, "Interning LogicalRoot ProjectPath({})", utf8_lossy(project.path.native())); },
      [&] { return new LogicalRoot(std::move(root)); }));
}

}  // namespace vorn::lpath
