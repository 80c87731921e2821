// The test scope (modules of the selected tests), test ids, and the survey of project files
// no process loaded.
#include <fnmatch.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "py_source/py_session.h"
#include "py_source/regular_file.h"
#include "py_source/session_paths.h"

namespace vorn::py_source {

using namespace session_detail;

namespace {

struct WalkEntry {
  fs::path path;
  std::string name;  // lossy UTF-8
  bool name_utf8 = true;
  bool is_dir = false;
  bool is_file = false;
};

// A depth-first walk in listing order with an explicit stack. A directory met again (a
// symlink to an ancestor or a second link to the same directory) is not entered again.
template <class State>
class DirWalk {
 public:
  // One directory on the stack: its full listing, the index of the entry to hand out next, and
  // whatever State the caller attaches to it.
  struct Frame {
    fs::path dir;
    std::vector<WalkEntry> entries;
    size_t next = 0;
    State state{};
  };
  using ErrorFn = void (*)(const fs::path& dir, const std::error_code& ec, bool listing);

  explicit DirWalk(ErrorFn on_error) : on_error_(on_error) {}

  // Lists `dir` and makes it the current directory; false when it was visited or cannot be listed.
  bool enter(const fs::path& dir, State state = {}) {
    struct stat st;
    // The device and inode pair identifies the directory whatever path led to it. It is recorded
    // before the listing, so a directory that fails to list is not tried again, and a failed stat
    // returns false without calling on_error_.
    if (::stat(dir.c_str(), &st) != 0 || !visited_.emplace(st.st_dev, st.st_ino).second) return false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      on_error_(dir, ec, true);
      return false;
    }
    Frame f{dir, {}, 0, std::move(state)};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& e = *it;
      std::error_code ek;
      WalkEntry w;
      w.path = e.path();
      const std::string raw = w.path.filename().native();
      w.name_utf8 = utf8_valid(raw);
      w.name = utf8_lossy(raw);
      const fs::file_status s = e.status(ek);
      // One entry with an unreadable status is reported and dropped, and the rest of the listing
      // goes on.
      if (ek) {
        on_error_(dir, ek, false);
        continue;
      }
      w.is_dir = fs::is_directory(s);
      w.is_file = fs::is_regular_file(s);
      f.entries.push_back(std::move(w));
    }
    // An error part way through the listing is reported here, but the entries read before it are
    // still walked.
    if (ec) on_error_(dir, ec, false);
    stack_.push_back(std::move(f));
    return true;
  }
  // The next entry of the current directory (popping finished ones), or none at the end.
  std::optional<std::pair<WalkEntry, Frame*>> next() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      // The entry is copied out, but the Frame pointer points into stack_. A later enter can move
      // the frames and a later next can pop them, so the pointer must be used before either call.
      if (f.next < f.entries.size()) return std::pair<WalkEntry, Frame*>{f.entries[f.next++], &f};
      stack_.pop_back();
    }
    return std::nullopt;
  }

 private:
  ErrorFn on_error_;
  std::vector<Frame> stack_;
  // Pairs stay here after their frame is popped, so the rule holds for the whole walk and not just
  // for ancestors.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// Judges by name alone: "venv311", "myvenv" and ".git" are skipped, "env" is not. The walks apply
// it to directories they meet, not to the one they start from.
bool skipped_walk_dir(std::string_view name) {
  return (name.size() > 3 && (name.starts_with("venv") || name.ends_with("venv"))) || name.starts_with('.') ||
         name == "__pycache__";
}

// pytest's rule: a glob without a separator matches the file name, one with a separator the
// whole path (any leading directories).
bool is_test_file(const SelectScope& scope, const fs::path& path, std::string_view name) {
  if (name == "conftest.py") return true;
  if (scope.doctest_modules && name.ends_with(".py")) return true;
  const std::string file(name);
  for (const std::string& glob : scope.doctest_globs)
    if (fnmatch(glob.c_str(), file.c_str(), 0) == 0) return true;
  for (const std::string& glob : scope.python_files) {
    if (glob.find('/') == std::string::npos) {
      if (fnmatch(glob.c_str(), file.c_str(), 0) == 0) return true;
    } else if (fnmatch(("*/" + glob).c_str(), path.c_str(), 0) == 0) {
      return true;
    }
  }
  return false;
}

// Compares paths as spelled, without resolving links. An ignored directory takes its subtree with
// it, because both walks test the entry before entering it.
bool is_ignored(const SelectScope& scope, const fs::path& p) {
  for (const fs::path& i : scope.ignored_paths)
    if (i == p) return true;
  return false;
}

// A test file that is not a Python module (a doctest text file): it is collected, never analysed.
bool is_text_test_file(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext != ".py" && ext != ".pyw";
}

// Counts newlines, plus one for a last line without a newline: "a\nb" and "a\nb\n" both give 2,
// and empty text gives 0.
uint32_t count_lines(std::string_view text) {
  uint32_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

}  // namespace

live::TestScope PySession::load_test_scope() {
  const SelectScope scope = select_scope;
  // The base climbs out of packages: from /w/pkg/sub, with an __init__.py in both sub and pkg, it
  // ends at /w. The has_relative_path test stops the climb at the filesystem root, whose parent is
  // itself.
  fs::path base = settings.pytest_root;
  while (is_file(base / "__init__.py") && base.has_relative_path()) base = base.parent_path();
  const fs::path root_dir = workspace_->current_project ? workspace_->current_project->dir : settings.pytest_root;

  // pytest imports the root's conftest.py before any test module, whatever the selectors, and
  // puts the folder it finds it from on sys.path: test modules then import the project's
  // packages from there, not copies installed on the machine.
  if (scope.insert_test_dirs && !settings.pytest_root.empty() && is_file(settings.pytest_root / "conftest.py"))
    mirror_pytest_insert(settings.pytest_root, base);

  live::TestScope result;
  if (scope.test_selectors.empty()) {
    log::info(kLog, "test_selectors is empty, falling back to root_project");
    load_test_dir(root_dir, scope, result, base);
    return result;
  }
  for (const std::string& selector : scope.test_selectors) {
    const size_t sep = selector.find("::");
    // "t/a.py::C::m" gives "t/a.py"; without a "::" sep is npos and the whole selector is kept.
    const std::string file_part = selector.substr(0, sep);
    std::error_code ec;
    // Resolving requires the path to exist, so a missing file ends up in the error branch, and the
    // remaining selectors are still handled.
    const fs::path path = fs::canonical(file_part, ec);
    if (ec) {
      log::error(kLog, "Test file not found: {}: {}", file_part, ec.message());
      continue;
    }
    // A directory selector is expanded by the walk and does not reach the selected_files step
    // below.
    if (stat_path(path).is_dir) {
      load_test_dir(path, scope, result, base);
      continue;
    }
    if (is_text_test_file(path)) {
      result.text_files.push_back(utf8_lossy(path.native()));
      continue;
    }
    // Comes before the load, in pytest's own order: the folder goes on the import path first, then
    // the module is imported.
    if (scope.insert_test_dirs) mirror_pytest_insert(path.parent_path(), base);
    const LogicalPath lp = workspace_->resolve_path(path.native());
    ModuleResult r = get_module_by_path(lp, std::nullopt);
    if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) {
      result.modules.push_back(m->live());
    } else {
      log::error(kLog, "Test file failed to load as module: {}", lossy(path));
      // This path is relative to the file's logical root, while selected_files below holds paths
      // relative to root_dir, so the two sets may use different bases.
      result.failed_files.insert(utf8_lossy(lp.rel_path));
    }
    // Only a selector that names a test inside the file is recorded, even when the module failed
    // to load. A file outside root_dir is left out.
    if (sep != std::string::npos) {
      if (std::optional<std::string_view> rel = env::path_below(path.native(), root_dir.native()))
        result.selected_files.insert(utf8_lossy(*rel));
    }
  }
  return result;
}

void PySession::load_test_dir(const fs::path& dir, const SelectScope& scope, live::TestScope& result,
                              const fs::path& import_base) {
  // Facts about one directory, kept in its walk frame so that they are still there when the walk
  // returns from a subdirectory.
  struct State {
    bool lacks_init = false;
    bool saw_test_file = false;
    bool logged = false;
  };
  DirWalk<State> walk([](const fs::path& d, const std::error_code& ec, bool listing) {
    if (listing)
      log::error(kLog, "Cannot read test dir {}: {}", lossy(d), ec.message());
    else
      log::error(kLog, "Cannot read entry under {}: {}", lossy(d), ec.message());
  });
  // The result can be ignored: if the directory cannot be entered the stack stays empty and the
  // loop below ends at once.
  walk.enter(dir, State{!is_file(dir / "__init__.py")});
  while (auto item = walk.next()) {
    const WalkEntry e = std::move(item->first);
    auto* frame = item->second;
    if (is_ignored(scope, e.path)) continue;
    if (e.is_dir) {
      if (e.path == settings.venv.dir || skipped_walk_dir(e.name)) continue;
      walk.enter(e.path, State{!is_file(e.path / "__init__.py")});
      continue;
    }
    // A name that is not valid UTF-8 is passed over without a log line.
    if (!e.is_file || !e.name_utf8 || !is_test_file(scope, e.path, e.name)) continue;
    if (is_text_test_file(e.path)) {
      result.text_files.push_back(utf8_lossy(e.path.native()));
      continue;
    }
    const fs::path d = frame->dir;
    // The folder is inserted once, at its first Python test file. Text files have already been
    // handled above, so a folder with nothing but those is not inserted.
    if (!frame->state.saw_test_file) {
      frame->state.saw_test_file = true;
      if (scope.insert_test_dirs) mirror_pytest_insert(d, import_base);
    }
    const LogicalPath lp = workspace_->resolve_path(e.path.native());
    ModuleResult r = get_module_by_path(lp, std::nullopt);
    if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) {
      result.modules.push_back(m->live());
      if (frame->state.lacks_init && !frame->state.logged) {
        frame->state.logged = true;
        log::debug(kLog, "Test dir without __init__.py, pytest will not recognize the full module name: {}", lossy(d));
      }
    } else {
      log::error(kLog, "Unexpected: loading file as module failed: {}", lp.display());
      result.failed_files.insert(utf8_lossy(lp.rel_path));
    }
  }
}

// Records the project's Python files that the module graph does not know, with their line counts.
// The loaded modules must already be in the graph when this runs, or they would be recorded as not
// loaded.
void PySession::collect_unloaded(const fs::path& dir) {
  // Listing errors are dropped here, so an unreadable directory is simply absent from the survey.
  DirWalk<int> walk([](const fs::path&, const std::error_code&, bool) {});
  walk.enter(dir);
  while (auto item = walk.next()) {
    const WalkEntry e = std::move(item->first);
    if (is_ignored(select_scope, e.path)) continue;
    if (e.is_dir) {
      if (e.path == settings.venv.dir || skipped_walk_dir(e.name) || e.name == "migrations") continue;
      // Only a "versions" directory directly under "alembic" is skipped: alembic/versions is left
      // out, src/versions is walked.
      if (e.name == "versions" && e.path.parent_path().filename() == "alembic") continue;
      walk.enter(e.path);
      continue;
    }
    const std::string_view name = e.name;
    // Test files are recognized by these fixed name patterns and not by the scope's globs, so a
    // conftest.py that was not loaded is recorded.
    if (!e.is_file || !name.ends_with(".py") || name.starts_with("test_") || name.ends_with("_test.py")) continue;
    const LogicalPath lp = workspace_->resolve_path(e.path.native());
    if (live->pgraph.find_module(lp)) continue;
    const std::optional<std::string> text = read_regular_file(e.path);
    // A file that cannot be read is still recorded, with 0 lines.
    live->pgraph.core.add_not_loaded(pgraph::NotLoadedFile{lp.root, fs::path(lp.rel_path), text ? count_lines(*text) : 0});
    log::trace(kLog, "module not loaded: {}", lossy(e.path));
  }
}

live::TestModuleResult PySession::get_module_by_test(std::string_view test_id) {
  const size_t sep = test_id.find("::");
  // Test ids come from other processes: a malformed one is a missing module, not our fault.
  if (sep == std::string_view::npos) return ModuleError::not_found("test module", std::string(test_id));
  const std::string_view file = test_id.substr(0, sep);
  const std::string_view rest = test_id.substr(sep + 2);
  const size_t last = rest.rfind("::");
  // For "t/a.py::C::test_m" rest is "C::test_m" and the class path is "C"; for "t/a.py::test_f" it
  // is empty. The text is interned because the returned view must not point into the caller's
  // test_id.
  const std::string_view class_path =
      last == std::string_view::npos ? std::string_view() : arena().intern_str(rest.substr(0, last));
  const fs::path joined = settings.pytest_root / file;
  // A doctest text file has no module; parsing it as Python only logs a syntax error.
  if (is_text_test_file(joined)) return ModuleError::not_found("test module", std::string(test_id));
  // Resolved paths are remembered by the file part of the id, so many tests in one file resolve it
  // once. Failures are not stored, so a file that appears later is found; for a remembered path,
  // existence is not checked again here.
  auto known = test_file_paths.find(std::string(file));
  if (known == test_file_paths.end()) {
    std::error_code ec;
    fs::path found = fs::canonical(joined, ec);
    if (ec) {
      log::info(kLog, "Test module deleted: {}, path={}", test_id, lossy(joined));
      return ModuleError::not_found("test module", std::string(test_id));
    }
    known = test_file_paths.emplace(std::string(file), std::move(found)).first;
  }
  const fs::path& path = known->second;
  ModuleResult r = get_module_by_path(workspace_->resolve_path(path.native()), std::nullopt);
  if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) return live::TestModule{m->live(), class_path};
  log::info(kLog, "Test module cannot be loaded: {}, path={}", test_id, lossy(path));
  return std::get<ModuleError>(r);
}

// Goes from path to graph module to the session's own reference, and returns null unless both
// lookups succeed and both say the module has source. The pointer refers to data held by the
// refs_by_core entry's file, so the caller does not own it.
const pgraph::SourceFile* PySession::find_source_file(const LogicalPath& path) {
  const std::optional<pgraph::ModuleCoreRef> found = live->pgraph.find_module(path);
  if (!found || !found->is_source()) return nullptr;
  auto it = refs_by_core.find(found->core());
  if (it == refs_by_core.end() || !it->second.is_source()) return nullptr;
  return &it->second.as_source()->file->source;
}

}  // namespace vorn::py_source
