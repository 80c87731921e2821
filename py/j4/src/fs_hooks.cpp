// The replacements of the 41 file functions and `dlopen`, and the GOT patching that puts them
// in place.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "j4/fs_trace.h"

namespace vorn::j4::fs_trace {

namespace {

constexpr std::string_view kFsHooksLog = "vorn_j4::fs_trace";

// Each value indexes both g_real and kHooks, so a new function needs its enumerator and its table
// row at the same position. kFnCount must stay last because it sizes both arrays.
enum Fn : int {
  Open, Open64, Openat, Openat64, Creat, Creat64, Fopen, Fopen64, Freopen, Freopen64,
  Stat, Stat64, Lstat, Lstat64, Fstatat, Fstatat64, Xstat, Xstat64, Lxstat, Lxstat64,
  Fxstatat, Fxstatat64, Access, Faccessat, Unlink, Unlinkat, Rename, Renameat, Renameat2, Mkdir,
  Mkdirat, Rmdir, Opendir, Readlink, Readlinkat, Truncate, Truncate64, Symlink, Symlinkat, Link,
  Linkat, Dlopen, kFnCount
};

// Written before any slot points at a replacement; read by every replacement.
std::atomic<void*> g_real[kFnCount];

// The cast is unchecked: F must be the exact signature of function I. The acquire load pairs with
// the release store in install().
template <Fn I, class F>
F real() {
  return reinterpret_cast<F>(g_real[I].load(std::memory_order_acquire));
}

// errno as the caller must see it: the entry value for the real call, the real call's after.
struct ErrnoKeep {
  // Read at construction, so an ErrnoKeep has to be created before anything that may change errno.
  int value = errno;
  void put() const { errno = value; }
  void take() { value = errno; }
};

// Must be called from inside a catch block, since the bare throw rethrows the exception being
// handled to get its text. Anything not derived from std::exception is reported as "unknown".
[[noreturn]] void hook_failed() noexcept {
  std::string what = "unknown";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  fatal(fmt::format("file hook failed: {}", what));
}

// A path that absolute() can't resolve is recorded as an empty string; the record itself is not
// dropped.
std::string used_text(PathKind kind, int dir_fd, const char* used) {
  std::optional<std::string> t = absolute(kind, dir_fd, used);
  return t ? std::move(*t) : std::string();
}

// One routed path: route, call, record. `failed` tells from the result whether to skip the
// record; `kind` gives the access kind text (only asked when recording).
template <class Call, class Failed, class KindFn>
auto one_path(PathKind pk, int dir_fd, const char* path, bool route_it, bool is_write, const char* op,
              const char* rec_op, KindFn kind, Call call, Failed failed) noexcept {
  // Routing and recording may both disturb errno, so the entry value is put back before the real
  // call and that call's own value before returning.
  ErrnoKeep e;
  try {
    // With route_it false the caller's path goes through untouched, but the call can still be
    // recorded.
    std::optional<std::string> sub = route_it ? route(pk, dir_fd, path, is_write, op) : std::nullopt;
    // Points into sub when the path was rerouted, so sub has to live until the record is written.
    // A null path stays null unless route() gives a replacement.
    const char* used = sub ? sub->c_str() : path;
    e.put();
    auto r = call(used);
    e.take();
    // failed() runs only after the real call, because the stat variants look into the buffer that
    // the call filled. The kind text and the absolute path are built only once all four tests have
    // passed.
    if (rec_op != nullptr && used != nullptr && !failed(r) && recording())
      record(rec_op, kind(), used_text(pk, dir_fd, used), false);
    e.put();
    return r;
  } catch (...) {
    hook_failed();
  }
}

constexpr auto kNeg = [](auto r) { return r < 0; };
constexpr auto kNull = [](auto* r) { return r == nullptr; };
constexpr auto kDash = [] { return std::string("-"); };
// Successful stats of directories are left out of the record as well as failed ones. The buffer is
// read only when r is not negative, since a failed call need not have filled it.
auto stat_skip(const struct stat* buf) {
  return [buf](int r) { return r < 0 || (buf != nullptr && S_ISDIR(buf->st_mode)); };
}
// Keeps only the pointer, so k must outlive the returned callable; the callers pass string
// literals.
auto fixed(const char* k) {
  return [k] { return std::string(k); };
}

// ---- the replacements

template <Fn I>
int r_open(const char* path, int flags, int mode) {
  // Opening with O_DIRECTORY is neither rerouted nor recorded: the flag turns off route_it and
  // makes rec_op null.
  const bool dir = (flags & O_DIRECTORY) != 0;
  return one_path(PathKind::Plain, AT_FDCWD, path, !dir, open_is_write(flags), "open", dir ? nullptr : "open",
                  [&] { return open_mode(flags); },
                  [&](const char* p) { return real<I, int (*)(const char*, int, int)>()(p, flags, mode); }, kNeg);
}

template <Fn I>
int r_openat(int fd, const char* path, int flags, int mode) {
  // Same rule for directories as in r_open. The descriptor goes unchanged to the real call and
  // also to one_path, which needs it to resolve a relative path.
  const bool dir = (flags & O_DIRECTORY) != 0;
  return one_path(PathKind::At, fd, path, !dir, open_is_write(flags), "open", dir ? nullptr : "open",
                  [&] { return open_mode(flags); },
                  [&](const char* p) { return real<I, int (*)(int, const char*, int, int)>()(fd, p, flags, mode); },
                  kNeg);
}

template <Fn I>
int r_creat(const char* path, mode_t mode) {
  // creat takes no flags and by definition creates or truncates for writing, so both the write
  // decision and the kind text are constants here.
  return one_path(PathKind::Plain, AT_FDCWD, path, true, true, "open", "open", fixed("wct"),
                  [&](const char* p) { return real<I, int (*)(const char*, mode_t)>()(p, mode); }, kNeg);
}

template <Fn I>
FILE* r_fopen(const char* path, const char* mode) {
  return one_path(PathKind::Plain, AT_FDCWD, path, true, fopen_is_write(mode), "open", "open",
                  [&] { return fopen_mode(mode); },
                  [&](const char* p) { return real<I, FILE* (*)(const char*, const char*)>()(p, mode); }, kNull);
}

template <Fn I>
FILE* r_freopen(const char* path, const char* mode, FILE* stream) {
  return one_path(PathKind::Plain, AT_FDCWD, path, true, fopen_is_write(mode), "open", "open",
                  [&] { return fopen_mode(mode); },
                  [&](const char* p) { return real<I, FILE* (*)(const char*, const char*, FILE*)>()(p, mode, stream); },
                  kNull);
}

template <Fn I>
int r_stat(const char* path, struct stat* buf) {
  constexpr bool lstat_op = I == Lstat || I == Lstat64;
  const char* op = lstat_op ? "lstat" : "stat";
  return one_path(PathKind::Plain, AT_FDCWD, path, true, false, op, op, kDash,
                  [&](const char* p) { return real<I, int (*)(const char*, struct stat*)>()(p, buf); },
                  stat_skip(buf));
}

template <Fn I>
int r_fstatat(int fd, const char* path, struct stat* buf, int flags) {
  // Reported as "stat" whatever the flags say, even with AT_SYMLINK_NOFOLLOW; the flags only reach
  // the real call.
  return one_path(PathKind::At, fd, path, true, false, "stat", "stat", kDash,
                  [&](const char* p) { return real<I, int (*)(int, const char*, struct stat*, int)>()(fd, p, buf, flags); },
                  stat_skip(buf));
}

// Serves the __xstat family, the entry points behind stat in older glibc. ver is the caller's
// struct layout version and is handed on unchanged.
template <Fn I>
int r_xstat(int ver, const char* path, struct stat* buf) {
  constexpr bool lstat_op = I == Lxstat || I == Lxstat64;
  const char* op = lstat_op ? "lstat" : "stat";
  return one_path(PathKind::Plain, AT_FDCWD, path, true, false, op, op, kDash,
                  [&](const char* p) { return real<I, int (*)(int, const char*, struct stat*)>()(ver, p, buf); },
                  stat_skip(buf));
}

template <Fn I>
int r_fxstatat(int ver, int fd, const char* path, struct stat* buf, int flags) {
  return one_path(
      PathKind::At, fd, path, true, false, "stat", "stat", kDash,
      [&](const char* p) { return real<I, int (*)(int, int, const char*, struct stat*, int)>()(ver, fd, p, buf, flags); },
      stat_skip(buf));
}

int r_access(const char* path, int mode) {
  return one_path(PathKind::Plain, AT_FDCWD, path, true, false, "access", "access", kDash,
                  [&](const char* p) { return real<Access, int (*)(const char*, int)>()(p, mode); }, kNeg);
}

int r_faccessat(int fd, const char* path, int mode, int flags) {
  return one_path(PathKind::At, fd, path, true, false, "access", "access", kDash,
                  [&](const char* p) { return real<Faccessat, int (*)(int, const char*, int, int)>()(fd, p, mode, flags); },
                  kNeg);
}

int r_unlink(const char* path) {
  return one_path(PathKind::Plain, AT_FDCWD, path, true, true, "unlink", "unlink", fixed("w"),
                  [&](const char* p) { return real<Unlink, int (*)(const char*)>()(p); }, kNeg);
}

int r_unlinkat(int fd, const char* path, int flags) {
  // With AT_REMOVEDIR unlinkat removes a directory, so it behaves like r_rmdir: the path is not
  // rerouted and a success is recorded as "rmdir", not "unlink".
  const bool dir = (flags & AT_REMOVEDIR) != 0;
  return one_path(PathKind::At, fd, path, !dir, true, "unlink", dir ? "rmdir" : "unlink", fixed("w"),
                  [&](const char* p) { return real<Unlinkat, int (*)(int, const char*, int)>()(fd, p, flags); }, kNeg);
}

// The rename family: both paths routed as a pair; a refused pair fails with EACCES.
template <class Call>
int two_paths(int fd1, const char* old_path, int fd2, const char* new_path, PathKind kind, Call call) noexcept {
  ErrnoKeep e;
  try {
    // Both names are decided in one call, before the real function runs, so a refusal leaves the
    // file system untouched.
    std::optional<RoutedPair> routed = route_pair(kind, fd1, old_path, kind, fd2, new_path);
    if (!routed) {
      errno = EACCES;
      return -1;
    }
    // Either half may be rerouted alone. The pointers reach into routed, which therefore has to
    // stay alive through the call and both records.
    const char* from = routed->first ? routed->first->c_str() : old_path;
    const char* to = routed->second ? routed->second->c_str() : new_path;
    e.put();
    const int r = call(from, to);
    e.take();
    // A rename leaves two records, source first, and a failed one leaves none.
    if (r >= 0 && recording()) {
      if (from != nullptr) record("rename_from", "w", used_text(kind, fd1, from), false);
      if (to != nullptr) record("rename_to", "w", used_text(kind, fd2, to), false);
    }
    e.put();
    return r;
  } catch (...) {
    hook_failed();
  }
}

int r_rename(const char* a, const char* b) {
  return two_paths(AT_FDCWD, a, AT_FDCWD, b, PathKind::Plain,
                   [](const char* x, const char* y) { return real<Rename, int (*)(const char*, const char*)>()(x, y); });
}

int r_renameat(int fa, const char* a, int fb, const char* b) {
  return two_paths(fa, a, fb, b, PathKind::At, [&](const char* x, const char* y) {
    return real<Renameat, int (*)(int, const char*, int, const char*)>()(fa, x, fb, y);
  });
}

int r_renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  return two_paths(fa, a, fb, b, PathKind::At, [&](const char* x, const char* y) {
    return real<Renameat2, int (*)(int, const char*, int, const char*, unsigned)>()(fa, x, fb, y, flags);
  });
}

int r_mkdir(const char* path, mode_t mode) {
  // Making and removing directories is recorded but never routed. The empty operation name is
  // harmless because one_path hands it only to route(), which is skipped here.
  return one_path(PathKind::Plain, AT_FDCWD, path, false, true, "", "mkdir", fixed("w"),
                  [&](const char* p) { return real<Mkdir, int (*)(const char*, mode_t)>()(p, mode); }, kNeg);
}

int r_mkdirat(int fd, const char* path, mode_t mode) {
  return one_path(PathKind::At, fd, path, false, true, "", "mkdir", fixed("w"),
                  [&](const char* p) { return real<Mkdirat, int (*)(int, const char*, mode_t)>()(fd, p, mode); }, kNeg);
}

int r_rmdir(const char* path) {
  return one_path(PathKind::Plain, AT_FDCWD, path, false, true, "", "rmdir", fixed("w"),
                  [&](const char* p) { return real<Rmdir, int (*)(const char*)>()(p); }, kNeg);
}

// Goes straight to the real function with no routing and no record, in line with O_DIRECTORY
// opens.
DIR* r_opendir(const char* path) { return real<Opendir, DIR* (*)(const char*)>()(path); }

ssize_t r_readlink(const char* path, char* buf, size_t size) {
  return one_path(PathKind::Plain, AT_FDCWD, path, true, false, "readlink", "readlink", fixed("r"),
                  [&](const char* p) { return real<Readlink, ssize_t (*)(const char*, char*, size_t)>()(p, buf, size); },
                  kNeg);
}

ssize_t r_readlinkat(int fd, const char* path, char* buf, size_t size) {
  return one_path(
      PathKind::At, fd, path, true, false, "readlink", "readlink", fixed("r"),
      [&](const char* p) { return real<Readlinkat, ssize_t (*)(int, const char*, char*, size_t)>()(fd, p, buf, size); },
      kNeg);
}

template <Fn I>
int r_truncate(const char* path, off_t length) {
  // Changes the file's content through its path, so it is routed as a write, just like an open for
  // writing.
  return one_path(PathKind::Plain, AT_FDCWD, path, true, true, "truncate", "truncate", fixed("wt"),
                  [&](const char* p) { return real<I, int (*)(const char*, off_t)>()(p, length); }, kNeg);
}

int r_symlink(const char* target, const char* link_path) {
  // Only the link's own path is routed and recorded. The target is text stored inside the link, so
  // it is passed on exactly as given.
  return one_path(PathKind::Plain, AT_FDCWD, link_path, true, true, "symlink", "symlink", fixed("wc"),
                  [&](const char* p) { return real<Symlink, int (*)(const char*, const char*)>()(target, p); }, kNeg);
}

int r_symlinkat(const char* target, int fd, const char* link_path) {
  return one_path(
      PathKind::At, fd, link_path, true, true, "symlink", "symlink", fixed("wc"),
      [&](const char* p) { return real<Symlinkat, int (*)(const char*, int, const char*)>()(target, fd, p); }, kNeg);
}

// The existing file of a link call, routed as a read; errno as on entry.
std::optional<std::string> route_link_source(PathKind kind, int fd, const char* path) noexcept {
  // The errno put back here is what one_path then captures as the entry value, so routing the
  // source first stays invisible to the real link call.
  ErrnoKeep e;
  try {
    std::optional<std::string> from = route(kind, fd, path, false, "link");
    e.put();
    return from;
  } catch (...) {
    hook_failed();
  }
}

int r_link(const char* old_path, const char* new_path) {
  // Kept in a local because src may point into it until the real call is done. Only the new name
  // gets a record; the source is routed but not recorded.
  const std::optional<std::string> from = route_link_source(PathKind::Plain, AT_FDCWD, old_path);
  const char* src = from ? from->c_str() : old_path;
  return one_path(PathKind::Plain, AT_FDCWD, new_path, true, true, "link", "link", fixed("wc"),
                  [&](const char* p) { return real<Link, int (*)(const char*, const char*)>()(src, p); }, kNeg);
}

int r_linkat(int fd1, const char* old_path, int fd2, const char* new_path, int flags) {
  const std::optional<std::string> from = route_link_source(PathKind::At, fd1, old_path);
  const char* src = from ? from->c_str() : old_path;
  return one_path(PathKind::At, fd2, new_path, true, true, "link", "link", fixed("wc"), [&](const char* p) {
    return real<Linkat, int (*)(int, const char*, int, const char*, int)>()(fd1, src, fd2, p, flags);
  }, kNeg);
}

void* r_dlopen(const char* file, int mode) {
  // The library has to be loaded before its slots can be patched. A null handle means the load
  // failed, and then no pass is run.
  void* handle = real<Dlopen, void* (*)(const char*, int)>()(file, mode);
  if (handle != nullptr) {
    // Taken after the real call, so the caller sees the errno that dlopen left and not one from
    // the patching pass.
    ErrnoKeep e;
    try {
      patch_new_objects();
    } catch (...) {
      hook_failed();
    }
    e.put();
  }
  return handle;
}

// name is the exact dynamic symbol to look for, and replacement is both the address written to a
// slot and the mark by which a patched slot is recognised.
struct HookEntry {
  const char* name;
  void* replacement;
};

// In the order of Fn.
const HookEntry kHooks[kFnCount] = {
    {"open", reinterpret_cast<void*>(&r_open<Open>)},
    {"open64", reinterpret_cast<void*>(&r_open<Open64>)},
    {"openat", reinterpret_cast<void*>(&r_openat<Openat>)},
    {"openat64", reinterpret_cast<void*>(&r_openat<Openat64>)},
    {"creat", reinterpret_cast<void*>(&r_creat<Creat>)},
    {"creat64", reinterpret_cast<void*>(&r_creat<Creat64>)},
    {"fopen", reinterpret_cast<void*>(&r_fopen<Fopen>)},
    {"fopen64", reinterpret_cast<void*>(&r_fopen<Fopen64>)},
    {"freopen", reinterpret_cast<void*>(&r_freopen<Freopen>)},
    {"freopen64", reinterpret_cast<void*>(&r_freopen<Freopen64>)},
    {"stat", reinterpret_cast<void*>(&r_stat<Stat>)},
    {"stat64", reinterpret_cast<void*>(&r_stat<Stat64>)},
    {"lstat", reinterpret_cast<void*>(&r_stat<Lstat>)},
    {"lstat64", reinterpret_cast<void*>(&r_stat<Lstat64>)},
    {"fstatat", reinterpret_cast<void*>(&r_fstatat<Fstatat>)},
    {"fstatat64", reinterpret_cast<void*>(&r_fstatat<Fstatat64>)},
    {"__xstat", reinterpret_cast<void*>(&r_xstat<Xstat>)},
    {"__xstat64", reinterpret_cast<void*>(&r_xstat<Xstat64>)},
    {"__lxstat", reinterpret_cast<void*>(&r_xstat<Lxstat>)},
    {"__lxstat64", reinterpret_cast<void*>(&r_xstat<Lxstat64>)},
    {"__fxstatat", reinterpret_cast<void*>(&r_fxstatat<Fxstatat>)},
    {"__fxstatat64", reinterpret_cast<void*>(&r_fxstatat<Fxstatat64>)},
    {"access", reinterpret_cast<void*>(&r_access)},
    {"faccessat", reinterpret_cast<void*>(&r_faccessat)},
    {"unlink", reinterpret_cast<void*>(&r_unlink)},
    {"unlinkat", reinterpret_cast<void*>(&r_unlinkat)},
    {"rename", reinterpret_cast<void*>(&r_rename)},
    {"renameat", reinterpret_cast<void*>(&r_renameat)},
    {"renameat2", reinterpret_cast<void*>(&r_renameat2)},
    {"mkdir", reinterpret_cast<void*>(&r_mkdir)},
    {"mkdirat", reinterpret_cast<void*>(&r_mkdirat)},
    {"rmdir", reinterpret_cast<void*>(&r_rmdir)},
    {"opendir", reinterpret_cast<void*>(&r_opendir)},
    {"readlink", reinterpret_cast<void*>(&r_readlink)},
    {"readlinkat", reinterpret_cast<void*>(&r_readlinkat)},
    {"truncate", reinterpret_cast<void*>(&r_truncate<Truncate>)},
    {"truncate64", reinterpret_cast<void*>(&r_truncate<Truncate64>)},
    {"symlink", reinterpret_cast<void*>(&r_symlink)},
    {"symlinkat", reinterpret_cast<void*>(&r_symlinkat)},
    {"link", reinterpret_cast<void*>(&r_link)},
    {"linkat", reinterpret_cast<void*>(&r_linkat)},
    {"dlopen", reinterpret_cast<void*>(&r_dlopen)},
};

// ---- patching

std::once_flag g_install_once;
// Becomes true only after the first pass has finished; until then patch_new_objects() does nothing
// and installed_count() gives nullopt.
std::atomic<bool> g_installed{false};
// Sum over all passes, not the result of the latest one.
std::atomic<size_t> g_total{0};
std::recursive_mutex g_patch_mu;  // one pass at a time; a pass's own dlopen returns at once
// Per thread on purpose: a nested call on the patching thread returns early, while another
// thread's dlopen waits for the mutex and then makes its own pass.
thread_local bool t_patching = false;

// Lives for one walk over the loaded objects. own_seen and closure build up during the walk, so
// whether an object is skipped depends on what came before it.
struct PassState {
  // Must stay the first member, because run_pass() initialises it by position.
  uintptr_t own_addr;  // an address inside the hooks' own object
  bool own_seen = false;
  std::set<std::string> closure;                     // sonames that came in with it
  // Keyed by load base and program header address. The set outlives the pass, so a later pass
  // works only on objects it has not met.
  std::set<std::tuple<uintptr_t, const void*>>* seen;  // objects patched already
  size_t page;
  struct Report {
    std::string name;
    size_t count;
  };
  std::vector<Report> patched;
  std::vector<uintptr_t> refused;  // slots mprotect refused
};

std::set<std::tuple<uintptr_t, const void*>> g_seen;
// The loader's count of unloaded objects as last observed; a change empties g_seen.
unsigned long long g_subs = 0;

// "/usr/lib/libfoo.so.1" gives "libfoo.so.1"; a name without a slash is returned whole.
std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Tests loadable segments only, with the end excluded: base 0x10000, p_vaddr 0x1000 and p_memsz
// 0x200 cover 0x11000 up to 0x111ff.
bool contains_addr(const dl_phdr_info* info, uintptr_t addr) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (addr >= start && addr < start + ph.p_memsz) return true;
  }
  return false;
}

// The engine links SQLite only to write the coverage data file on the master, where nothing
// is routed; the application's sqlite3 module uses this same copy, and its database files
// must reach the worker's private copies, so it is patched like any other library.
bool shared_with_application(std::string_view path) { return base_name(path).starts_with("libsqlite3.so"); }

// Callback for dl_iterate_phdr, where a nonzero result would end the walk, so every path returns
// 0. It reads the dynamic section first, then decides whether the object is exempt, and only then
// rewrites slots.
int patch_object(dl_phdr_info* info, size_t, void* arg) {
  auto& st = *static_cast<PassState*>(arg);
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const uintptr_t base = info->dlpi_addr;
  const ElfW(Phdr)* dyn_ph = nullptr;
  const ElfW(Phdr)* relro = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC && dyn_ph == nullptr) dyn_ph = &info->dlpi_phdr[i];
    if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO && relro == nullptr) relro = &info->dlpi_phdr[i];
  }
  uintptr_t strtab = 0, symtab = 0, rela = 0, jmprel = 0;
  size_t relasz = 0, pltrelsz = 0;
  std::vector<size_t> needed;
  std::optional<size_t> soname;
  if (dyn_ph != nullptr) {
    // Some dynamic entries hold absolute addresses and others offsets from the base, so a value
    // below the base counts as an offset. With base 0x7f0000000000, 0x1200 becomes 0x7f0000001200,
    // while 0x7f0000001200 is left alone. With base 0 nothing changes.
    const auto adjust = [base](uintptr_t v) { return v < base ? v + base : v; };
    for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(base + dyn_ph->p_vaddr); d->d_tag != DT_NULL; ++d) {
      switch (d->d_tag) {
        case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
        case DT_STRTAB: strtab = adjust(d->d_un.d_ptr); break;
        case DT_SYMTAB: symtab = adjust(d->d_un.d_ptr); break;
        case DT_RELA: rela = adjust(d->d_un.d_ptr); break;
        case DT_RELASZ: relasz = d->d_un.d_val; break;
        case DT_JMPREL: jmprel = adjust(d->d_un.d_ptr); break;
        // Only the string table offset is kept, since DT_STRTAB may come later in the section than
        // the names that need it.
        case DT_NEEDED: needed.push_back(d->d_un.d_val); break;
        case DT_SONAME: soname = d->d_un.d_val; break;
        default: break;
      }
    }
  }
  const auto add_needed = [&] {
    if (strtab == 0) return;
    for (size_t off : needed) st.closure.insert(reinterpret_cast<const char*>(strtab + off));
  };
  // The hooks' own object, and what its loading brought in: the engine's own I/O.
  if (contains_addr(info, st.own_addr)) {
    // From here on the walk compares objects with the closure. This test comes before the seen
    // check, so each pass builds the closure anew.
    st.own_seen = true;
    add_needed();
    return 0;
  }
  if (st.own_seen && !shared_with_application(name)) {
    // Either name may match: the file name, or the soname the object declares, as a file can be
    // loaded under a name that differs from its soname.
    const bool in_closure = st.closure.contains(std::string(base_name(name))) ||
                            (soname && strtab != 0 && st.closure.contains(reinterpret_cast<const char*>(strtab + *soname)));
    if (in_closure) {
      // Carries the exemption on to the dependencies of a dependency, for objects that the walk
      // reaches later.
      add_needed();
      return 0;
    }
  }
  // The C library and the loader keep their own slots. The text is sought anywhere in the path, so
  // "/lib/x86_64-linux-gnu/libc.so.6" matches "libc.so".
  for (std::string_view skip : {"libc.so", "ld-linux", "libdl.so", "libpthread.so"}) {
    if (name.find(skip) != std::string::npos) return 0;
  }
  // Inserted before the tables are checked, so an object with nothing to patch is remembered too
  // and not examined again.
  if (!st.seen->insert({base, info->dlpi_phdr}).second) return 0;
  if (dyn_ph == nullptr || strtab == 0 || symtab == 0) return 0;
  uintptr_t relro_lo = 0, relro_hi = 0;  // whole pages the loader made read-only
  if (relro != nullptr) {
    relro_lo = (base + relro->p_vaddr) & ~(st.page - 1);
    // Both ends round down. With 0x1000 pages, a region from 0x3d80 to 0x5010 gives 0x3000 to
    // 0x5000: the last 0x10 bytes share a page with writable data, so that page is not counted as
    // read-only.
    relro_hi = (base + relro->p_vaddr + relro->p_memsz) & ~(st.page - 1);
  }
  size_t count = 0;
  const auto scan = [&](uintptr_t table, size_t size) {
    if (table == 0 || size == 0) return;
    const auto* rels = reinterpret_cast<const ElfW(Rela)*>(table);
    for (size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
      const uint32_t type = ELF64_R_TYPE(rels[i].r_info);
      // Besides GOT slots, plain words holding a function's address: tables of system calls
      // such as SQLite's, which would otherwise stat the shared file beside a private copy.
      const bool address_word = type == R_X86_64_64 && rels[i].r_addend == 0;
      // The remaining relocation types, and address words with an addend, do not hold the plain
      // address of a function and are left alone.
      if (type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT && !address_word) continue;
      const auto& sym = reinterpret_cast<const ElfW(Sym)*>(symtab)[ELF64_R_SYM(rels[i].r_info)];
      const char* sym_name = reinterpret_cast<const char*>(strtab + sym.st_name);
      // The whole name has to match, so "open" never takes the row for "open64". Every break below
      // ends the search for this relocation, since a name occurs in only one row.
      for (int h = 0; h < kFnCount; ++h) {
        if (std::strcmp(sym_name, kHooks[h].name) != 0) continue;
        // The real function was not found by dlsym, so the slot stays as it is; a replacement
        // there would call through null.
        if (g_real[h].load(std::memory_order_relaxed) == nullptr) break;
        auto* slot = reinterpret_cast<void**>(base + rels[i].r_offset);
        // Reached when an object is scanned again after g_seen was emptied. Leaving here spares
        // the mprotect call and keeps the slot from being counted twice.
        if (__atomic_load_n(slot, __ATOMIC_RELAXED) == kHooks[h].replacement) break;
        // mprotect needs a page-aligned address: with 0x1000 pages, a slot at 0x404018 lies in the
        // page at 0x404000.
        const uintptr_t page = reinterpret_cast<uintptr_t>(slot) & ~(st.page - 1);
        // The loader may have made the page read-only after relocation, and writing without this
        // call would then fault. A refusal costs only this slot; the scan goes on.
        if (::mprotect(reinterpret_cast<void*>(page), st.page, PROT_READ | PROT_WRITE) != 0) {
          st.refused.push_back(reinterpret_cast<uintptr_t>(slot));
          break;
        }
        // Other threads may be calling through the slot at this moment. The atomic store lets them
        // see either the old address or the new one, never a mixture.
        __atomic_store_n(slot, kHooks[h].replacement, __ATOMIC_RELEASE);
        // Protection returns only for pages wholly inside the read-only region. Other pages stay
        // writable because the program's ordinary data may share them.
        if (page >= relro_lo && page + st.page <= relro_hi) ::mprotect(reinterpret_cast<void*>(page), st.page, PROT_READ);
        ++count;
        break;
      }
    }
  };
  // Covers the slots of calls through the PLT; the second scan takes the remaining relocations,
  // including address words in data.
  scan(jmprel, pltrelsz);
  scan(rela, relasz);
  if (count != 0) st.patched.push_back({name, count});
  return 0;
}

// Never called: its address tells patch_object which loaded object contains the hooks.
void own_marker() {}

size_t run_pass() {
  PassState st{reinterpret_cast<uintptr_t>(&own_marker)};
  st.page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  st.seen = &g_seen;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* arg) {
        // Objects unloaded since the last pass: forget them all, patching again is harmless.
        if (info->dlpi_subs != g_subs) {
          g_subs = info->dlpi_subs;
          // A new object can land at the base and header address of an unloaded one, and its key
          // would then wrongly pass for patched.
          g_seen.clear();
        }
        return patch_object(info, size, arg);
      },
      &st);
  size_t total = 0;
  // Refusals and counts are gathered during the walk and logged here, once dl_iterate_phdr has
  // returned.
  for (uintptr_t slot : st.refused) log::warn(kFsHooksLog, "fs hooks: mprotect failed for GOT slot at {:#x}", slot);
  for (const auto& r : st.patched) {
    log::debug(kFsHooksLog, "fs hooks: patched {} entries in {}", r.count, r.name.empty() ? "<main>" : r.name);
    total += r.count;
  }
  // Adds only the slots rewritten in this pass, so a pass that finds nothing new adds 0.
  g_total.fetch_add(total, std::memory_order_acq_rel);
  return total;
}

}  // namespace

void install() {
  std::call_once(g_install_once, [] {
    // Every real address has to be stored before the pass begins, because a replacement can be
    // called as soon as its slot is written.
    for (int h = 0; h < kFnCount; ++h) g_real[h].store(::dlsym(RTLD_DEFAULT, kHooks[h].name), std::memory_order_release);
    std::lock_guard lock(g_patch_mu);
    // Set around the pass so that a dlopen made by this thread meanwhile does not start a second
    // one.
    t_patching = true;
    const size_t total = run_pass();
    t_patching = false;
    g_installed.store(true, std::memory_order_release);
    log::info(kFsHooksLog, "fs hooks: installed, {} GOT entries patched", total);
  });
}

// nullopt means the hooks are not installed, which differs from 0, installed with no slot patched.
std::optional<size_t> installed_count() {
  if (!g_installed.load(std::memory_order_acquire)) return std::nullopt;
  return g_total.load(std::memory_order_acquire);
}

// Works from the table alone, so it answers before install() too; an unknown name gives nullptr.
void* replacement_of(std::string_view name) {
  for (const HookEntry& h : kHooks) {
    if (name == h.name) return h.replacement;
  }
  return nullptr;
}

// Takes effect at once for every slot already patched, since replacements load the real address on
// each call. Returns the previous address so that the caller can put it back; an unknown name
// changes nothing and gives nullptr.
void* swap_real(std::string_view name, void* fn) {
  for (int h = 0; h < kFnCount; ++h) {
    if (name == kHooks[h].name) return g_real[h].exchange(fn);
  }
  return nullptr;
}

void patch_new_objects() {
  // The flag is tested before the lock because the mutex is recursive: a nested call on this
  // thread would get the lock and start a pass within a pass.
  if (!g_installed.load(std::memory_order_acquire) || t_patching) return;
  std::lock_guard lock(g_patch_mu);
  t_patching = true;
  try {
    run_pass();
  } catch (...) {
    // Without this reset, later calls on this thread would return early for good and newly loaded
    // libraries would stay unpatched.
    t_patching = false;
    throw;
  }
  t_patching = false;
}

}  // namespace vorn::j4::fs_trace
