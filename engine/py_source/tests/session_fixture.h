// A Python session over a real project tree in a temporary directory, with a binary loader
// that answers from a snapshot Debian's interpreter writes at test time.
#pragma once

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "env/ci_meta.h"
#include "env/workspace.h"
#include "lpath/logical_root.h"
#include "live/session_config.h"
#include "py_source/py_session.h"

namespace vorn::py_source::testing {

namespace fs = std::filesystem;

// How many of the messages contain the text.
inline size_t count_containing(const std::vector<std::string>& messages, std::string_view part) {
  // Counts messages, not occurrences: a message that holds the text twice still adds one.
  return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

// Owns one freshly made directory for the lifetime of the object. Copying is deleted because two
// owners of one path would each remove it, the first while the other still uses it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards `tmpl` holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "vorn-py-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Symbolic links in the temporary directory's own path are resolved here, so paths built from
    // path() compare equal to ones that were resolved elsewhere.
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    // The overload with an error code reports failure instead of throwing, which matters in a
    // destructor: an exception leaving it would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view text) {
  // Parents are created on demand, so a test can write `a/b/c.py` in one call. The stream below is
  // a temporary that closes at the end of its statement, which puts the text on disk before the
  // caller goes on.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one module looks like to the interpreter. `origin` is empty when the interpreter reports
// none, and `all` is empty both for a module without `__all__` and for one whose list is empty.
struct ModuleSnapshot {
  std::vector<std::string> members;
  std::set<std::string> all;
  std::optional<fs::path> origin;
};

// Members, __all__ and origins of the named modules (blank-separated), as Debian's
// interpreter reports them.
inline std::unordered_map<std::string, ModuleSnapshot> take_snapshot(const std::string& names) {
  // popen hands this line to a shell, which splits `names` at the blanks, so each module name
  // reaches the script as an argument of its own.
  const std::string cmd = "/usr/bin/python3 " VORN_SOURCE_DIR "/engine/py_source/tests/module_snapshot.py " + names;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run the interpreter");
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The exit status is checked before parsing, so a script that failed is reported as such and not
  // as malformed JSON.
  if (::pclose(pipe) != 0) throw std::runtime_error("module snapshot failed");
  std::unordered_map<std::string, ModuleSnapshot> m;
  const nlohmann::json doc = nlohmann::json::parse(out);
  for (auto item = doc.begin(); item != doc.end(); ++item) {
    const std::string name = item.key();
    const nlohmann::json& v = item.value();
    ModuleSnapshot s;
    s.members = v["members"].get<std::vector<std::string>>();
    if (!v["all"].is_null()) {
      for (const auto& a : v["all"]) s.all.insert(a.get<std::string>());
    }
    if (!v["origin"].is_null()) s.origin = fs::path(v["origin"].get<std::string>());
    m.emplace(name, std::move(s));
  }
  return m;
}

inline const std::unordered_map<std::string, ModuleSnapshot>& interpreter_snapshot() {
  // A function-local static is initialised once, on the first call, so the interpreter runs at
  // most once per test process and the loaders share the result.
  static const std::unordered_map<std::string, ModuleSnapshot> snapshot =
      take_snapshot("builtins os json json.decoder xml xml.dom");
  return snapshot;
}

// The interpreter's modules from the snapshot: built-in ones under the named root, others at
// their origin. Records every name asked for.
class SnapshotLoader : public PyBinaryLoader {
 public:
  LoadResult load_module(PySession& s, std::string_view name) override {
    // Recorded before the hook and before either error return, so names that fail to load appear
    // in `asked` too.
    asked.emplace_back(name);
    if (on_load) on_load(name);
    if (fail_builtins && name == "builtins") return live::Error::message("no interpreter");
    const auto& snap = *snapshot;
    auto it = snap.find(std::string(name));
    if (it == snap.end()) return live::Error::module_load(live::ModuleError::live_import_failed(std::string(name)));
    // Starts as a path under the named root and is replaced when the module has an origin. That
    // origin string belongs to the snapshot, which outlives the call, so a path that views into it
    // stays valid.
    lpath::LogicalPath path{lpath::LogicalRootRegistry::get().named_root(), name};
    if (it->second.origin) path = s.workspace().resolve_path(it->second.origin->native());
    PyModuleRef m = s.create_binary_module({name, s.live->root_env, 0}, path, std::nullopt, std::nullopt);
    pgraph::ScopeCore& table = m.core().symtable;
    for (const std::string& member : it->second.members) {
      // A name the new module's table already holds keeps its symbol; only missing members are
      // created.
      if (table.defs.contains(member)) continue;
      pgraph::SymbolCore& c = pgraph::SymbolCore::create(s.arena(), member);
      if (it->second.all.contains(member)) c.flags |= pgraph::kSymbolInAll;
      table.defs.insert(&c);
    }
    return m;
  }
  // Answers without loading and without adding to `asked`. An unknown module and a known one
  // without an origin both give an empty result.
  std::optional<fs::path> find_module_origin(PySession&, std::string_view name, const fs::path&) override {
    const auto& snap = *snapshot;
    auto it = snap.find(std::string(name));
    if (it == snap.end()) return std::nullopt;
    return it->second.origin;
  }
  void print_stack() override {}

  std::vector<std::string> asked;
  // Not owned. A test may point this at a map of its own, which then has to outlive the loader.
  const std::unordered_map<std::string, ModuleSnapshot>* snapshot = &interpreter_snapshot();
  bool fail_builtins = false;
  std::function<void(std::string_view)> on_load;  // runs first, as an interpreter's hooks might
};

// A project at `<tmp>/proj` (its own import directory unless the test names others).
struct SessionFixture {
  // Writing the configuration also creates the project directory, so proj() exists even for a test
  // that adds no files.
  explicit SessionFixture(std::string config = "project:\n  timezone: UTC\n") {
    lpath::LogicalRootRegistry::init();
    write_file(proj() / ".vorn/config.yaml", config);
  }
  fs::path proj() const { return tmp.path() / "proj"; }
  void file(const std::string& rel, std::string_view text = "") { write_file(proj() / rel, text); }

  // Starts the session over the files written so far.
  PySession& start(std::vector<fs::path> import_dirs = {}) {
    // An empty list means the default, so a test that wants the project off the import path has to
    // name another directory.
    if (import_dirs.empty()) import_dirs.push_back(proj());
    workspace = std::make_unique<env::Workspace>(env::Workspace::create(proj(), env::CiMeta{}));
    PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs = std::move(import_dirs);
    cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
    loader = std::make_shared<SnapshotLoader>();
    // The session gets a bare pointer to the workspace, which the fixture keeps alive.
    // `live_config` is read here, so a test sets it before calling start().
    session = PySession::create(PySessionContext{live::SessionContext{"", {}, live_config, false, false}, std::move(cfg),
                                                 loader, workspace.get()});
    return *session;
  }

  // Needs start() first, since the workspace is null until then. A deque keeps the addresses of
  // its elements when it grows at the end, so earlier paths stay valid; a vector could move its
  // strings.
  lpath::LogicalPath lpath(const std::string& rel) const {
    abs_keep.push_back((proj() / rel).native());
    return workspace->resolve_path(abs_keep.back());
  }
  // For modules that must load. ADD_FAILURE only records the error with its text; the std::get
  // after it then throws on the error value, which ends the test.
  PyModuleRef by_name(std::string_view name) {
    ModuleResult r = session->get_module_by_name({name, session->live->root_env, 0});
    if (const auto* e = std::get_if<live::ModuleError>(&r)) ADD_FAILURE() << name << ": " << e->text();
    return std::get<PyModuleRef>(r);
  }
  // Unlike by_name(), hands an error back to the caller, for tests that expect one.
  ModuleResult by_path(const std::string& rel, std::optional<pgraph::ModuleInit> hint = std::nullopt) {
    return session->get_module_by_path(lpath(rel), hint);
  }

  // The run settings the live session sees; none by default.
  std::shared_ptr<const live::SessionConfig> live_config;
  TempDir tmp;
  std::unique_ptr<env::Workspace> workspace;
  std::shared_ptr<SnapshotLoader> loader;
  // Declared after the workspace, loader and directory, so it is destroyed before them.
  std::unique_ptr<PySession> session;
  mutable std::deque<std::string> abs_keep;  // resolved paths view into these
};

// Runs `fn` on a thread with a stack of `bytes` and waits for it.
inline void on_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes. `fn`
  // travels as the void pointer; passing its address is sound because the join below keeps this
  // frame alive until the thread ends.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The symbol a scope itself defines under `name`, if any.
inline const live::Symbol* def(const live::Scope& scope, std::string_view name) {
  // Looks in this scope's own table only; enclosing scopes are not searched.
  auto it = scope.defs.find(name);
  return it == scope.defs.end() ? nullptr : it->second;
}

// The captured messages at or above `level` that contain `part`.
inline std::vector<std::string> matching(const log::CaptureSink& logs, log::Level level, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& m : logs.messages(level))
    if (m.find(part) != std::string::npos) out.push_back(m);
  return out;
}

// Gives a success a text as well, so a test that expects an error and gets a module fails with the
// module's name in the comparison and no exception.
inline std::string error_text(const ModuleResult& r) {
  if (const auto* e = std::get_if<live::ModuleError>(&r)) return e->text();
  return "<module " + std::string(std::get<PyModuleRef>(r).name()) + ">";
}

}  // namespace vorn::py_source::testing
