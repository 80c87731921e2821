// Routing and recording of interposed file accesses. Everything here runs inside the
// replacements, on any thread: the C library is called directly (this object is never
// patched), errno is the callers' business.
#include "j4/fs_trace.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "j4/fs_reroute.h"
#include "run/run_context.h"
#include "run/task_context.h"

namespace vorn::j4::fs_trace {

namespace {

constexpr std::string_view kFsTraceLog = "vorn_j4::fs_trace";

std::atomic<bool> g_logging{false};

// Trivially destructible: read by file calls made after the thread's destructors ran.
thread_local uint32_t t_import_scan = 0;
thread_local bool t_in_hook = false;   // emitting an access event
thread_local bool t_routing = false;   // inside `route` (a violation's log line may touch files)
thread_local std::vector<std::string>* t_imports = nullptr;

pthread_key_t imports_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    // Runs at thread exit. The pointer is cleared before the delete so that file calls made later
    // in the exit see no stack instead of a freed one.
    pthread_key_create(&k, [](void* p) {
      t_imports = nullptr;
      delete static_cast<std::vector<std::string>*>(p);
    });
    return k;
  }();
  return key;
}

std::string text_of(const char* path) { return utf8_lossy(std::string_view(path)); }

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> tails) {
  for (std::string_view t : tails) {
    if (s.ends_with(t)) return true;
  }
  return false;
}

// "/a/./b/../c" -> "/a/c"; for paths whose directory does not exist (the call will fail).
std::string lexical(std::string_view abs) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos <= abs.size();) {
    size_t slash = abs.find('/', pos);
    if (slash == std::string_view::npos) slash = abs.size();
    const std::string_view part = abs.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string resolved_dir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) != nullptr) return buf;
  return lexical(dir);
}

struct Flag {
  bool& f;
  // The destructor clears the flag rather than restoring its former value, so the flag is tested
  // before a `Flag` is made; a nested one would end the outer guard early.
  explicit Flag(bool& flag) : f(flag) { f = true; }
  ~Flag() { f = false; }
};

}  // namespace

void set_logging(bool on) { g_logging.store(on, std::memory_order_release); }
bool logging() { return g_logging.load(std::memory_order_acquire); }

// ---- path text

std::optional<std::string> resolve_at(int dir_fd, const char* path) {
  if (path == nullptr) return std::nullopt;
  if (path[0] == '/' || dir_fd == AT_FDCWD) return text_of(path);
  char link[32];
  // At most 31 characters are written, leaving room for the terminator; `/proc/self/fd/` takes 14
  // and an int at most 11, so nothing is cut.
  fmt::format_to_n(link, sizeof link - 1, "/proc/self/fd/{}", dir_fd).out[0] = '\0';
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // A full buffer may be cut: as unreadable as no answer.
  if (n < 1 || static_cast<size_t>(n) >= sizeof target) return fmt::format("<fd:{}>/{}", dir_fd, text_of(path));
  return fmt::format("{}/{}", utf8_lossy(std::string_view(target, static_cast<size_t>(n))), text_of(path));
}

std::optional<std::string> absolute(PathKind kind, int dir_fd, const char* path) {
  if (path == nullptr) return std::nullopt;
  return kind == PathKind::At ? resolve_at(dir_fd, path) : text_of(path);
}

// The last name is not resolved, so a file that does not exist yet still gets a path and a link is
// matched under its own name. In `/work`, `a/../out.db` becomes `/work/out.db` when neither
// directory is a link.
std::string canonical(std::string_view path) {
  std::string abs;
  if (path.starts_with('/')) {
    abs = path;
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return lexical(fmt::format("/{}", path));
    abs = fmt::format("{}/{}", cwd, path);
  }
  const size_t slash = abs.rfind('/');
  const std::string_view name = std::string_view(abs).substr(slash + 1);
  // These name a directory rather than an entry in one, so the whole path is resolved: for a plain
  // directory, `/data/` becomes `/data`.
  if (name.empty() || name == "." || name == "..") return resolved_dir(abs);
  std::string dir = resolved_dir(slash == 0 ? std::string("/") : abs.substr(0, slash));
  if (dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

bool is_ignored(std::string_view path) {
  if (ends_with_any(path, {".py", ".pyc", ".pyi"})) return true;
  if (const size_t so = path.find(".so"); so != std::string_view::npos) {
    // The suffix counts only at the end of the path or before another dot: `libz.so` and
    // `libz.so.1` are ignored, `app.sock` is not.
    if (so + 3 == path.size() || path[so + 3] == '.') return true;
  }
  return path.find("/__pycache__/") != std::string_view::npos;
}

// ---- access kinds

std::string open_mode(int flags) {
  std::string out;
  // The access mode is a two-bit value, not a set of flags: O_RDONLY is 0 on Linux and could not
  // be tested as a bit. O_WRONLY | O_CREAT | O_TRUNC gives `wct`, the same text `fopen_mode` gives
  // for `w`.
  switch (flags & 3) {
    case O_RDONLY:
      out = "r";
      break;
    case O_WRONLY:
      out = "w";
      break;
    default:
      out = "rw";
  }
  if (flags & O_CREAT) out += 'c';
  if (flags & O_TRUNC) out += 't';
  if (flags & O_APPEND) out += 'a';
  return out;
}

// Creating counts as writing even with O_RDONLY, since the call can add a file.
bool open_is_write(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

std::string fopen_mode(const char* mode) {
  if (mode == nullptr || mode[0] == '\0') return "?";
  const bool plus = std::string_view(mode).find('+') != std::string_view::npos;
  switch (mode[0]) {
    case 'r':
      return plus ? "rw" : "r";
    case 'w':
      return std::string(plus ? "rw" : "w") + "ct";
    case 'a':
      return std::string(plus ? "rw" : "w") + "ca";
    default:
      return "?";
  }
}

bool fopen_is_write(const char* mode) {
  if (mode == nullptr || mode[0] == '\0') return false;
  if (std::string_view(mode).find('+') != std::string_view::npos) return true;
  return mode[0] == 'w' || mode[0] == 'a';
}

// ---- routing

std::optional<std::string> route(PathKind kind, int dir_fd, const char* path, bool is_write, std::string_view op) {
  // No result means that the caller's path stands. The cheap tests come first, as resolving the
  // path costs system calls. `t_routing` keeps file calls made by the routing itself from being
  // routed again.
  if (path == nullptr || t_routing) return std::nullopt;
  std::shared_ptr<run::TaskContext> task = run::RunContext::read_current_task();
  if (!task || task->is_main()) return std::nullopt;
  Flag routing(t_routing);
  std::optional<std::string> t = absolute(kind, dir_fd, path);
  if (!t || is_ignored(*t)) return std::nullopt;
  // A read is only ever redirected by an isolate rule; without one nothing is left to decide.
  if (!is_write && !fs_reroute::any_isolate_rule()) return std::nullopt;
  const std::string where = canonical(*t);
  const std::optional<fs_reroute::Policy> policy = fs_reroute::policy_for(where);
  if (policy == fs_reroute::Policy::Share) return std::nullopt;
  if (!policy) {
    // The write is reported but not redirected: no result is returned, as for a shared path. Reads
    // without a policy pass silently.
    if (is_write) {
      task->record_violation(fmt::format(
          "vorn: {} on {} under parallel worker jw{:02} has no path policy. Register it with "
          "vorn.integ.fs.share_path(pattern) or vorn.integ.fs.isolate_path(pattern).",
          op, where, task->worker_num()));
    }
    return std::nullopt;
  }
  // Built from the path as the caller wrote it, not from `where`, so a relative path stays
  // relative and can be used with the same `dir_fd`.
  std::string copy = run::isolated_path(task->worker_num(), path);
  if (is_write) return copy;
  const bool exists = kind == PathKind::At ? ::faccessat(dir_fd, copy.c_str(), F_OK, 0) == 0
                                           : ::access(copy.c_str(), F_OK) == 0;
  // A read falls back to the original while the worker has no copy; a write has already been given
  // the copy's name, whether or not it exists.
  if (!exists) return std::nullopt;
  return copy;
}

std::optional<RoutedPair> route_pair(PathKind kind1, int dir_fd1, const char* path1, PathKind kind2, int dir_fd2,
                                     const char* path2) {
  // Both ends are routed as writes, since a rename removes one name and creates or replaces the
  // other.
  RoutedPair out{route(kind1, dir_fd1, path1, true, "rename"), route(kind2, dir_fd2, path2, true, "rename")};
  // The pair may hold two empty values, meaning that both paths stand. If `/data/a.db` is
  // isolated, renaming it to a shared path gives one value and one empty, which is refused by
  // returning an empty outer optional.
  if (out.first.has_value() == out.second.has_value()) return out;
  if (t_routing) return out;
  if (std::shared_ptr<run::TaskContext> task = run::RunContext::read_current_task()) {
    Flag routing(t_routing);
    const auto text = [](PathKind k, int fd, const char* p) {
      std::optional<std::string> a = absolute(k, fd, p);
      return a ? canonical(*a) : std::string();
    };
    task->record_violation(fmt::format("vorn: {} {} -> {} under parallel worker jw{:02} crosses an isolation boundary",
                                       "rename", text(kind1, dir_fd1, path1), text(kind2, dir_fd2, path2),
                                       task->worker_num()));
  }
  return std::nullopt;
}

// ---- recording

bool recording() { return g_logging.load(std::memory_order_relaxed) && t_import_scan == 0 && !t_in_hook; }

void record(std::string_view op, std::string_view kind, std::optional<std::string_view> path, bool skip) {
  if (skip || !g_logging.load(std::memory_order_acquire) || !path) return;
  if (is_ignored(*path) || t_import_scan != 0 || t_in_hook) return;
  // Writing the log line may itself touch files; while this is set their accesses are not
  // recorded, which would otherwise recurse.
  Flag emitting(t_in_hook);
  std::string worker = "-";
  // The tag is `-` outside a task, `3` for worker 3, and has an `m` suffix for a main task.
  if (std::shared_ptr<run::TaskContext> task = run::RunContext::read_current_task())
    worker = task->is_main() ? fmt::format("{}m", task->worker_num()) : fmt::format("{}", task->worker_num());
  // A module being executed on this thread names the import, the innermost one when imports nest.
  // Without one, paths typical of installed packages are marked `import?`, a guess from the text.
  if (t_imports != nullptr && !t_imports->empty()) {
    log::debug(kFsTraceLog, "fs {} {} w={} {} import={}", op, kind, worker, *path, t_imports->back());
  } else if (path->find("/site-packages/") != std::string_view::npos ||
             path->find("/dist-packages/") != std::string_view::npos ||
             path->find(".dist-info") != std::string_view::npos || path->find(".egg-info") != std::string_view::npos ||
             path->find("/lib/python3") != std::string_view::npos || path->ends_with(".pth")) {
    log::debug(kFsTraceLog, "fs {} {} w={} {} import?", op, kind, worker, *path);
  } else {
    log::debug(kFsTraceLog, "fs {} {} w={} {}", op, kind, worker, *path);
  }
}

// ---- per-thread import state

void push_import_exec(std::string module_name) {
  if (t_imports == nullptr) {
    t_imports = new std::vector<std::string>();
    pthread_setspecific(imports_key(), t_imports);
  }
  t_imports->push_back(std::move(module_name));
}

void pop_import_exec() {
  if (t_imports != nullptr && !t_imports->empty()) t_imports->pop_back();
}

void enter_import_scan() { ++t_import_scan; }
void leave_import_scan() {
  // The counter is a depth, so scans may nest. An unmatched leave stays at 0; wrapping to
  // 4294967295 would turn recording off for this thread.
  if (t_import_scan != 0) --t_import_scan;
}

}  // namespace vorn::j4::fs_trace
