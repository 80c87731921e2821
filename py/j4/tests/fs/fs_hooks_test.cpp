// The file hooks in real processes. Installation is for the life of a process, so every test
// that installs runs in a forked child whose gtest failures become its exit status.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"

extern "C" {
// Defined in a separate library, so that the tests can make file calls from a shared object's code
// as well as from the program's own.
int vorn_probe_open(const char* path, int flags, int mode);
int vorn_probe_stat_mode(const char* path);
// Declared by glibc's headers no more; still exported (the compatibility stat entries).
int __xstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstatat(int ver, int fd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int ver, int fd, const char* path, struct stat64* buf, int flags);
}

namespace {

// Takes ownership of a malloc'd C string: copies it, frees it and returns the copy. A null pointer
// gives an empty string, and free(nullptr) does nothing.
std::string take(char* p) {
  std::string s = p != nullptr ? p : "";
  std::free(p);
  return s;
}

// Keeps the whole lines that begin with `prefix`, in their order and without the newline. A last
// line with no newline counts too.
std::vector<std::string> lines_of(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Access events logged since the last call.
std::vector<std::string> fs_lines() {
  // The prefix "DEBUG fs " also matches the "DEBUG fs hooks:" lines about patched entries, so a
  // second filter drops those. Taking the log empties it, which is why tests call this function
  // and ignore the result after set-up: events of the fixtures are then gone before the first
  // comparison.
  std::vector<std::string> out;
  for (std::string& l : lines_of(take(vorn_fs_host_take_log()), "DEBUG fs ")) {
    if (!l.starts_with("DEBUG fs hooks:")) out.push_back(std::move(l));
  }
  return out;
}
// Drains the violations of the task that is current for the process. With no task the list is
// empty, so a worker test has to call this before Rules::leave().
std::vector<std::string> violations() { return lines_of(take(vorn_fs_host_take_violations()), "vorn: "); }

// Runs `body` in a forked child; its failures fail the test. Waits at most 60 s.
void in_child(const std::function<void()>& body) {
  // Text still buffered at the fork would exist in both processes and be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A fatal assertion only returns from `body`, so the child's result is read from gtest's own
    // failure state below.
    body();
    // _exit runs no exit handlers and flushes no stdio buffers, so the child's failure messages
    // have to be flushed by hand.
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // 6000 polls 10 ms apart make the 60 s. A blocking waitpid would hang the whole test run along
  // with a stuck child.
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A child ended by a signal has no exit status of its own, so the raw status is shown
      // instead.
      ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught or ignored, so the blocking waitpid after it returns and leaves no
  // zombie.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  FAIL() << "child did not finish within 60 s";
}

// A file that cannot be opened reads as "", the same as an empty file. Under a non-main worker the
// read may land on that worker's copy, so checks of the real files come after Rules::leave().
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow a final symbolic link, so a link counts as existing even when its target
// is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The temporary stream is closed at the end of the statement, so the text has been handed to the
// system when this returns. An existing file is truncated first, which shows in the log as an open
// with "wct".
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A scratch directory, removed with everything below it.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vorn_fs_hooks_XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // A fork copies this object too. Only the process that created the directory removes it, so a
    // child's copy cannot delete files its parent still uses.
    if (getpid() == owner) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  pid_t owner = getpid();
};

// The permissions column of the /proc/self/maps line that covers `addr`.
std::string perms_at(const void* addr) {
  // Each line starts like "7f10a000-7f10c000 r--p": the range includes its start and excludes its
  // end. An address that no mapping covers gives "", which matches no expected permissions.
  std::ifstream maps("/proc/self/maps");
  const auto a = reinterpret_cast<uintptr_t>(addr);
  for (std::string line; std::getline(maps, line);) {
    uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  return "";
}

TEST(FsHooks, InstallPatchesMainAndLibrariesButNeverItsOwnObjectOrTheCLibrary) {
  in_child([] {
    // The host reports -1 while there is no installed count, which tells "not installed" from
    // "installed with 0 entries".
    EXPECT_EQ(vorn_fs_host_installed_count(), -1);
    const long n = vorn_fs_host_install();
    EXPECT_GT(n, 0);
    const std::string log = take(vorn_fs_host_take_log());
    EXPECT_NE(log.find("INFO fs hooks: installed, " + std::to_string(n) + " GOT entries patched"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" entries in <main>"), std::string::npos) << log;
    EXPECT_NE(log.find("libvorn_fs_probe.so"), std::string::npos) << log;
    // The log names the objects whose entries were patched, so an object that was left alone must
    // not appear in it at all.
    for (const char* never : {"libvorn_fs_host", "libc.so", "ld-linux"}) EXPECT_EQ(log.find(never), std::string::npos) << never;
    // A second installation patches nothing and logs nothing.
    EXPECT_EQ(vorn_fs_host_install(), n);
    EXPECT_EQ(take(vorn_fs_host_take_log()), "");
  });
}

TEST(FsHooks, EngineIoThroughItsOwnRuntimeIsNotTraced) {
  in_child([] {
    TempDir d;
    // Logging is switched on before the installation, and the log is then emptied, so the
    // comparisons below see only the two writes.
    vorn_fs_host_set_logging(1);
    vorn_fs_host_install();
    fs_lines();
    // The host's std::ofstream runs on the host's own C++ runtime: never through a patched slot.
    ASSERT_EQ(vorn_fs_host_own_write((d / "own.txt").c_str(), "x"), 0);
    // The write itself succeeded, so an empty list means that it went past the hooks, not that
    // nothing was written.
    EXPECT_EQ(fs_lines(), std::vector<std::string>{});
    // The program's goes through the shared libstdc++, which is patched.
    write_file(d / "theirs.txt", "x");
    EXPECT_EQ(fs_lines(), std::vector<std::string>{"DEBUG fs open wct w=- " + (d / "theirs.txt")});
  });
}

// One call of each replaced function, from the program and from a library: its result and
// errno as the C library gives them, and the access event it records.
struct Call {
  // Shown by SCOPED_TRACE when an expectation about this call fails.
  const char* label;
  // Returns 0 or more on success and -1 on failure, leaving errno as the call set it.
  std::function<long()> run;
  std::vector<std::string> events;  // after "DEBUG fs "
  int err = 0;                      // expected errno of a failing call
};

// The calls run in table order and build on one another: creat makes the c1 that freopen opens
// again, the first unlink removes the u1 that the second one misses, and rmdir removes the m1 that
// mkdir made. Moving or dropping an entry can therefore break a later one.
TEST(FsHooks, EveryReplacementCallsTheRealFunctionAndRecordsItsAccess) {
  in_child([] {
    TempDir d;
    const std::string D = d.path;
    // All fixtures are made before the installation, so none of these calls reaches a hook or the
    // log.
    write_file(d / "f", "hello");
    for (const char* name : {"u1", "u2", "r1", "ra1", "rb1"}) write_file(d / name, "");
    ::mkdir((d / "sub").c_str(), 0755);
    ::mkdir((d / "d1").c_str(), 0755);
    ::symlink("f", (d / "link").c_str());
    // Base for the *at calls. They pass a bare name such as "f", yet their expected events hold
    // the absolute path, so the hooks have to resolve the descriptor to its directory.
    const int dfd = ::open(D.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    vorn_fs_host_set_logging(1);
    vorn_fs_host_install();
    fs_lines();

    struct stat st {};
    struct stat64 st64 {};
    char buf[64];
    // Reduces a descriptor to 0 or -1 and closes it when valid. After a failed open no further
    // call is made, so errno still holds that open's error.
    const auto fd_ok = [](int fd) { return fd >= 0 ? (::close(fd), 0L) : -1L; };
    const auto file_ok = [](FILE* f) { return f != nullptr ? (std::fclose(f), 0L) : -1L; };
    // Builds a whole log line as fs_lines() returns it, prefix included. "w=-" stands for no
    // worker. The kind lists the access: O_RDWR | O_APPEND gives "rwa", O_WRONLY | O_CREAT |
    // O_TRUNC gives "wct", and "-" is used for stat and access calls.
    const auto ev = [&](const std::string& op, const std::string& kind, const std::string& name) {
      return "DEBUG fs " + op + " " + kind + " w=- " + D + "/" + name;
    };
    // An empty event list is an expectation too: failed calls and plain opens or stats of a
    // directory must log nothing. freopen entries expect two events, because the /dev/null stream
    // they reuse is itself opened through a patched fopen.
    const std::vector<Call> calls = {
        {"open", [&] { return fd_ok(::open((d / "f").c_str(), O_RDONLY)); }, {ev("open", "r", "f")}},
        {"open64", [&] { return fd_ok(::open64((d / "n1").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)); },
         {ev("open", "wct", "n1")}},
        {"openat", [&] { return fd_ok(::openat(dfd, "f", O_RDWR | O_APPEND)); }, {ev("open", "rwa", "f")}},
        {"openat64", [&] { return fd_ok(::openat64(dfd, "f", O_RDONLY)); }, {ev("open", "r", "f")}},
        {"open O_DIRECTORY", [&] { return fd_ok(::open((d / "sub").c_str(), O_RDONLY | O_DIRECTORY)); }, {}},
        {"open missing", [&] { return fd_ok(::open((d / "missing").c_str(), O_RDONLY)); }, {}, ENOENT},
        {"openat bad fd", [&] { return fd_ok(::openat(9999, "f", O_RDONLY)); }, {}, EBADF},
        {"creat", [&] { return fd_ok(::creat((d / "c1").c_str(), 0644)); }, {ev("open", "wct", "c1")}},
        {"creat64", [&] { return fd_ok(::creat64((d / "c2").c_str(), 0644)); }, {ev("open", "wct", "c2")}},
        {"fopen", [&] { return file_ok(std::fopen((d / "f").c_str(), "r")); }, {ev("open", "r", "f")}},
        {"fopen64", [&] { return file_ok(::fopen64((d / "f").c_str(), "a+")); }, {ev("open", "rwca", "f")}},
        {"fopen missing", [&] { return file_ok(std::fopen((d / "missing").c_str(), "r")); }, {}, ENOENT},
        {"freopen", [&] { return file_ok(std::freopen((d / "c1").c_str(), "w", std::fopen("/dev/null", "r"))); },
         {"DEBUG fs open r w=- /dev/null", ev("open", "wct", "c1")}},
        {"freopen64", [&] { return file_ok(::freopen64((d / "c2").c_str(), "r+", std::fopen("/dev/null", "r"))); },
         {"DEBUG fs open r w=- /dev/null", ev("open", "rw", "c2")}},
        {"stat", [&] { return long{::stat((d / "f").c_str(), &st)}; }, {ev("stat", "-", "f")}},
        {"stat directory", [&] { return long{::stat((d / "sub").c_str(), &st)}; }, {}},
        {"stat not a directory", [&] { return long{::stat((d / "f/x").c_str(), &st)}; }, {}, ENOTDIR},
        {"stat64", [&] { return long{::stat64((d / "f").c_str(), &st64)}; }, {ev("stat", "-", "f")}},
        {"lstat", [&] { return long{::lstat((d / "link").c_str(), &st)}; }, {ev("lstat", "-", "link")}},
        {"lstat64", [&] { return long{::lstat64((d / "link").c_str(), &st64)}; }, {ev("lstat", "-", "link")}},
        {"fstatat", [&] { return long{::fstatat(dfd, "f", &st, 0)}; }, {ev("stat", "-", "f")}},
        {"fstatat64", [&] { return long{::fstatat64(dfd, "f", &st64, 0)}; }, {ev("stat", "-", "f")}},
        {"__xstat", [&] { return long{__xstat(1, (d / "f").c_str(), &st)}; }, {ev("stat", "-", "f")}},
        {"__xstat64", [&] { return long{__xstat64(1, (d / "f").c_str(), &st64)}; }, {ev("stat", "-", "f")}},
        {"__lxstat", [&] { return long{__lxstat(1, (d / "link").c_str(), &st)}; }, {ev("lstat", "-", "link")}},
        {"__lxstat64", [&] { return long{__lxstat64(1, (d / "link").c_str(), &st64)}; }, {ev("lstat", "-", "link")}},
        {"__fxstatat", [&] { return long{__fxstatat(1, dfd, "f", &st, 0)}; }, {ev("stat", "-", "f")}},
        {"__fxstatat64", [&] { return long{__fxstatat64(1, dfd, "f", &st64, 0)}; }, {ev("stat", "-", "f")}},
        {"access", [&] { return long{::access((d / "f").c_str(), R_OK)}; }, {ev("access", "-", "f")}},
        {"faccessat", [&] { return long{::faccessat(dfd, "f", R_OK, 0)}; }, {ev("access", "-", "f")}},
        {"unlink", [&] { return long{::unlink((d / "u1").c_str())}; }, {ev("unlink", "w", "u1")}},
        {"unlink missing", [&] { return long{::unlink((d / "u1").c_str())}; }, {}, ENOENT},
        {"unlinkat", [&] { return long{::unlinkat(dfd, "u2", 0)}; }, {ev("unlink", "w", "u2")}},
        {"unlinkat AT_REMOVEDIR", [&] { return long{::unlinkat(dfd, "d1", AT_REMOVEDIR)}; }, {ev("rmdir", "w", "d1")}},
        {"rename", [&] { return long{::rename((d / "r1").c_str(), (d / "r2").c_str())}; },
         {ev("rename_from", "w", "r1"), ev("rename_to", "w", "r2")}},
        {"renameat", [&] { return long{::renameat(dfd, "ra1", dfd, "ra2")}; },
         {ev("rename_from", "w", "ra1"), ev("rename_to", "w", "ra2")}},
        {"renameat2", [&] { return long{::renameat2(dfd, "rb1", dfd, "rb2", 0)}; },
         {ev("rename_from", "w", "rb1"), ev("rename_to", "w", "rb2")}},
        {"mkdir", [&] { return long{::mkdir((d / "m1").c_str(), 0755)}; }, {ev("mkdir", "w", "m1")}},
        {"mkdirat", [&] { return long{::mkdirat(dfd, "m2", 0755)}; }, {ev("mkdir", "w", "m2")}},
        {"rmdir", [&] { return long{::rmdir((d / "m1").c_str())}; }, {ev("rmdir", "w", "m1")}},
        {"opendir", [&] {
           // opendir succeeds here, but reading a directory is not an access event, so the list
           // below is empty.
           DIR* dir = ::opendir((d / "sub").c_str());
           return dir != nullptr ? (::closedir(dir), 0L) : -1L;
         }, {}},
        {"readlink", [&] { return long{::readlink((d / "link").c_str(), buf, sizeof buf)}; },
         {ev("readlink", "r", "link")}},
        {"readlinkat", [&] { return long{::readlinkat(dfd, "link", buf, sizeof buf)}; }, {ev("readlink", "r", "link")}},
        {"truncate", [&] { return long{::truncate((d / "f").c_str(), 5)}; }, {ev("truncate", "wt", "f")}},
        {"truncate64", [&] { return long{::truncate64((d / "f").c_str(), 5)}; }, {ev("truncate", "wt", "f")}},
        {"symlink", [&] { return long{::symlink("f", (d / "s1").c_str())}; }, {ev("symlink", "wc", "s1")}},
        {"symlinkat", [&] { return long{::symlinkat("f", dfd, "s2")}; }, {ev("symlink", "wc", "s2")}},
        {"link", [&] { return long{::link((d / "f").c_str(), (d / "l1").c_str())}; }, {ev("link", "wc", "l1")}},
        {"linkat", [&] { return long{::linkat(dfd, "f", dfd, "l2", 0)}; }, {ev("link", "wc", "l2")}},
        {"open from a library", [&] { return fd_ok(vorn_probe_open((d / "f").c_str(), O_RDONLY, 0)); },
         {ev("open", "r", "f")}},
        {"stat from a library", [&] { return vorn_probe_stat_mode((d / "f").c_str()) >= 0 ? 0L : -1L; },
         {ev("stat", "-", "f")}},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.label);
      // An arbitrary value that no expected error equals. A replacement that fails without passing
      // on the C library's errno would leave it in place and be noticed.
      errno = 12345;
      const long r = c.run();
      // Saved at once, since the gtest macros and strerror may change errno.
      const int err = errno;
      if (c.err == 0) {
        EXPECT_GE(r, 0) << strerror(err);
      } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, c.err) << strerror(err);
      }
      std::vector<std::string> want = c.events;
      // Reading the lines also empties the log, so each entry is compared with its own events
      // only.
      EXPECT_EQ(fs_lines(), want);
    }
    EXPECT_EQ(read_file(d / "f"), "hello");  // truncated to its own length, appended nothing
    ::close(dfd);
  });
}

// Four stats give two lines. The first carries the import name, the one inside the scan is silent,
// and the one after the scan is plain again. The last names mod.py, which this test never creates,
// and adds nothing.
TEST(FsHooks, ImportStackAndScanShapeTheEvents) {
  in_child([] {
    TempDir d;
    write_file(d / "data.txt", "");
    vorn_fs_host_set_logging(1);
    vorn_fs_host_install();
    fs_lines();
    struct stat st {};
    vorn_fs_host_push_import("pkg.mod");
    ::stat((d / "data.txt").c_str(), &st);
    vorn_fs_host_pop_import();
    vorn_fs_host_pop_import();  // on an empty stack: nothing
    vorn_fs_host_enter_scan();
    ::stat((d / "data.txt").c_str(), &st);
    vorn_fs_host_leave_scan();
    vorn_fs_host_leave_scan();  // never below zero
    ::stat((d / "data.txt").c_str(), &st);
    ::stat((d / "mod.py").c_str(), &st);
    EXPECT_EQ(fs_lines(), (std::vector<std::string>{"DEBUG fs stat - w=- " + (d / "data.txt") + " import=pkg.mod",
                                                    "DEBUG fs stat - w=- " + (d / "data.txt")}));
  });
}

// The worker field reads "7m" for worker 7 as the main one and "12" for worker 12 as a non-main
// one. No rules are registered, and the events keep the path as given.
TEST(FsHooks, EventsNameTheWorker) {
  in_child([] {
    TempDir d;
    write_file(d / "data.txt", "");
    vorn_fs_host_set_logging(1);
    vorn_fs_host_install();
    struct stat st {};
    vorn_fs_host_set_task(7, 1);
    // The first vorn_fs_host_set_task also installs the process coverage, so the log is emptied
    // only after it.
    fs_lines();
    ::stat((d / "data.txt").c_str(), &st);
    vorn_fs_host_set_task(12, 0);
    ::stat((d / "data.txt").c_str(), &st);
    EXPECT_EQ(fs_lines(), (std::vector<std::string>{"DEBUG fs stat - w=7m " + (d / "data.txt"),
                                                    "DEBUG fs stat - w=12 " + (d / "data.txt")}));
  });
}

// Rules of a worker test: isolate the .db files of iso/, share everything below shared/. The
// fixtures are made before the test becomes worker 3 (`become(3, false)`).
struct Rules {
  TempDir d;
  Rules() {
    ::mkdir((d / "iso").c_str(), 0755);
    ::mkdir((d / "shared").c_str(), 0755);
    // Set by the host only when a registration fails. The second argument is the policy: 0
    // isolates, 1 shares.
    char* err = nullptr;
    EXPECT_EQ(vorn_fs_host_register((d / "iso/*.db").c_str(), 0, &err), 0) << (err ? err : "");
    EXPECT_EQ(vorn_fs_host_register((d / "shared/**").c_str(), 1, &err), 0) << (err ? err : "");
  }
  // A new task for the process: violations are those recorded since.
  static void become(int worker, bool is_main) { vorn_fs_host_set_task(worker, is_main ? 1 : 0); }
  // A negative worker number clears the task. From here on paths mean the real files again, so
  // what a worker did can be checked by name. Violations that were not drained before are no
  // longer reachable through violations().
  static void leave() { vorn_fs_host_set_task(-1, 0); }
  // The full expected text for a path that no rule covers. The worker name jw03 is fixed, so this
  // fits only tests that become worker 3.
  static std::string unruled(const std::string& op, const std::string& path) {
    return "vorn: " + op + " on " + path +
           " under parallel worker jw03 has no path policy. Register it with vorn.integ.fs.share_path(pattern) or "
           "vorn.integ.fs.isolate_path(pattern).";
  }
};

// Worker 3 keeps using the name iso/a.db, while its writes land in iso/jw03_a.db: the prefix goes
// on the file name and the directory stays the same.
TEST(FsHooks, NonMainWorkerWritesItsCopyAndReadsItOnceItExists) {
  in_child([] {
    Rules w;
    const TempDir& d = w.d;
    write_file(d / "iso/a.db", "shared");
    // No worker test calls vorn_fs_host_install itself. The process coverage is installed by the
    // first change of task, and the calls below depend on the hooks being active after it.
    Rules::become(3, false);
    // No copy yet: reads see the shared file; after a write, the copy.
    EXPECT_EQ(read_file(d / "iso/a.db"), "shared");
    write_file(d / "iso/a.db", "mine");
    EXPECT_EQ(read_file(d / "iso/a.db"), "mine");
    // Through a directory descriptor, from a library, relative to the working directory.
    const int isofd = ::open((d / "iso").c_str(), O_RDONLY | O_DIRECTORY);
    ::close(::openat(isofd, "b.db", O_WRONLY | O_CREAT, 0644));
    ::close(isofd);
    ::close(vorn_probe_open((d / "iso/c.db").c_str(), O_WRONLY | O_CREAT, 0644));
    // The pattern is absolute, so a bare "rel.db" matches it only after being joined to the
    // working directory.
    ASSERT_EQ(::chdir((d / "iso").c_str()), 0);
    write_file("rel.db", "r");
    EXPECT_EQ(violations(), std::vector<std::string>{});
    Rules::leave();
    // Without a task the plain name reaches the real file, which must still hold its first text.
    EXPECT_EQ(read_file(d / "iso/a.db"), "shared");
    EXPECT_EQ(read_file(d / "iso/jw03_a.db"), "mine");
    for (const char* name : {"b.db", "c.db", "rel.db"}) {
      EXPECT_TRUE(exists(d / ("iso/jw03_" + std::string(name)))) << name;
      EXPECT_FALSE(exists(d / ("iso/" + std::string(name)))) << name;
    }
  });
}

TEST(FsHooks, PoliciesDecideOnTheCanonicalLocation) {
  in_child([] {
    Rules w;
    const TempDir& d = w.d;
    // Made while the process has no task, so that the link itself is neither rerouted nor
    // reported.
    ASSERT_EQ(::symlink((d / "iso").c_str(), (d / "shared/to_iso").c_str()), 0);
    Rules::become(3, false);
    // The raw text matches shared/'s "**"; the file lies outside it.
    write_file(d / "shared/../escaped.txt", "x");
    // A link inside shared/ to iso/: the file is isolated, its copy named from the caller's text.
    write_file(d / "shared/to_iso/x.db", "x");
    // A relative unruled path is reported where it lies.
    ASSERT_EQ(::chdir(d.path.c_str()), 0);
    write_file("plain.txt", "x");
    write_file(d / "shared/ok.txt", "x");
    write_file(d / "module.py", "x");  // sources are never routed
    // Only two of the five writes are reported, each under its absolute path without "..". The
    // linked x.db is isolated, ok.txt is shared, and module.py needs no rule.
    EXPECT_EQ(violations(), (std::vector<std::string>{Rules::unruled("open", d / "escaped.txt"),
                                                      Rules::unruled("open", d / "plain.txt")}));
    Rules::leave();
    // The link was followed: the copy lies in iso/, not beside the link in shared/.
    EXPECT_TRUE(exists(d / "iso/jw03_x.db"));
    EXPECT_FALSE(exists(d / "iso/x.db"));
  });
}

// With one end isolated and the other shared, a rename would move a private copy to where other
// workers see it. It is refused before anything moves, while renames with both ends on one side go
// through.
TEST(FsHooks, RenameAcrossTheIsolationBoundaryIsRefused) {
  in_child([] {
    Rules w;
    const TempDir& d = w.d;
    write_file(d / "shared/s1", "");
    Rules::become(3, false);
    write_file(d / "iso/a.db", "a");  // the copy jw03_a.db
    // Cleared so that EACCES below can only come from this rename.
    errno = 0;
    EXPECT_EQ(::rename((d / "iso/a.db").c_str(), (d / "shared/a.db").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    // The message holds the paths as the caller gave them, not the name of the copy.
    EXPECT_EQ(violations(), std::vector<std::string>{"vorn: rename " + (d / "iso/a.db") + " -> " + (d / "shared/a.db") +
                                                     " under parallel worker jw03 crosses an isolation boundary"});
    // Both ends are isolated, so both are rerouted: jw03_a.db becomes jw03_b.db. This also shows
    // that the refused rename left the copy in place.
    EXPECT_EQ(::rename((d / "iso/a.db").c_str(), (d / "iso/b.db").c_str()), 0);
    EXPECT_EQ(::rename((d / "shared/s1").c_str(), (d / "shared/s2").c_str()), 0);
    Rules::leave();
    EXPECT_TRUE(exists(d / "iso/jw03_b.db"));
    EXPECT_FALSE(exists(d / "iso/jw03_a.db"));
    EXPECT_TRUE(exists(d / "shared/s2"));
  });
}

// Neither the main worker nor a process without a task is rerouted, and neither needs a rule:
// unruled.txt causes no violation.
TEST(FsHooks, MainWorkerAndThreadsWithoutATaskUseTheRealFiles) {
  in_child([] {
    Rules w;
    const TempDir& d = w.d;
    Rules::become(0, true);
    write_file(d / "iso/m.db", "x");
    write_file(d / "unruled.txt", "x");
    EXPECT_EQ(violations(), std::vector<std::string>{});
    Rules::leave();
    write_file(d / "iso/n.db", "x");
    EXPECT_TRUE(exists(d / "iso/m.db"));
    EXPECT_TRUE(exists(d / "iso/n.db"));
    // The name a copy for worker 0 would have had.
    EXPECT_FALSE(exists(d / "iso/jw00_m.db"));
  });
}

TEST(FsHooks, ObjectsLoadedLaterArePatchedAndTheirRelroStaysReadOnly) {
  in_child([] {
    TempDir d;
    write_file(d / "f", "x");
    vorn_fs_host_set_logging(1);
    vorn_fs_host_install();
    fs_lines();
    // Loaded after the installation, so its slots can only have been patched in the course of, or
    // after, this dlopen. RTLD_NOW binds its functions at load time.
    void* late = ::dlopen(VORN_FS_PROBE_LATE, RTLD_NOW);
    ASSERT_NE(late, nullptr) << dlerror();
    auto probe_open = reinterpret_cast<int (*)(const char*, int, int)>(::dlsym(late, "vorn_probe_open"));
    // Gives the address of the library's own slot for `open`, so the test can inspect both its
    // content and its page.
    auto slot_of = reinterpret_cast<void** (*)()>(::dlsym(late, "vorn_probe_open_slot"));
    ASSERT_TRUE(probe_open && slot_of);
    // open's and stat's slots: 2 where the linker made calls go through the GOT (ld.bfd with
    // full RELRO), 3 where it kept a PLT slot for open beside its GOT entry (lld).
    const std::string log = take(vorn_fs_host_take_log());
    const bool two = log.find("DEBUG fs hooks: patched 2 entries in " VORN_FS_PROBE_LATE) != std::string::npos;
    const bool three = log.find("DEBUG fs hooks: patched 3 entries in " VORN_FS_PROBE_LATE) != std::string::npos;
    EXPECT_TRUE(two || three) << log;
    ::close(probe_open((d / "f").c_str(), O_RDONLY, 0));
    EXPECT_EQ(fs_lines(), std::vector<std::string>{"DEBUG fs open r w=- " + (d / "f")});
    void** slot = slot_of();
    // The slot must hold something other than the `open` a default lookup finds, which shows that
    // the replacement is in it.
    EXPECT_NE(*slot, ::dlsym(RTLD_DEFAULT, "open"));
    // Patching has to make the page writable for a moment. "r--p" shows that the protection was
    // put back afterwards.
    EXPECT_EQ(perms_at(slot), "r--p");
  });
}

// Every page of an object's PT_GNU_RELRO, by the object's file name.
struct RelroPages {
  // A part of the file name, looked for with strstr, so a version suffix such as ".so.0" does no
  // harm.
  const char* name;
  std::vector<uintptr_t> pages;
};

// SQLite makes its file calls from its own code, so the copy appears under the worker's name only
// if the library's slots were patched when it was loaded.
TEST(FsHooks, SqliteLoadedAfterInstallationWritesTheWorkersCopy) {
  in_child([] {
    Rules w;
    const TempDir& d = w.d;
    Rules::become(3, false);
    void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Open = int (*)(const char*, void**, int, const char*);
    using Exec = int (*)(void*, const char*, void*, void*, char**);
    using Close = int (*)(void*);
    auto open_v2 = reinterpret_cast<Open>(::dlsym(lib, "sqlite3_open_v2"));
    auto exec = reinterpret_cast<Exec>(::dlsym(lib, "sqlite3_exec"));
    auto close = reinterpret_cast<Close>(::dlsym(lib, "sqlite3_close"));
    ASSERT_TRUE(open_v2 && exec && close);
    void* db = nullptr;
    ASSERT_EQ(open_v2((d / "iso/app.db").c_str(), &db, 0x2 | 0x4, nullptr), 0);  // read-write, create
    auto errmsg = reinterpret_cast<const char* (*)(void*)>(::dlsym(lib, "sqlite3_errmsg"));
    ASSERT_EQ(exec(db, "create table t(x); insert into t values (1);", nullptr, nullptr, nullptr), 0) << errmsg(db);
    // Closed while the worker is still set, so that file calls made during the close are routed
    // like the earlier ones.
    close(db);
    Rules::leave();
    EXPECT_TRUE(exists(d / "iso/jw03_app.db"));
    EXPECT_FALSE(exists(d / "iso/app.db"));
    // Its GOT is patched and the loader's read-only pages are read-only again.
    RelroPages relro{"libsqlite3.so", {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
          auto* r = static_cast<RelroPages*>(arg);
          // Returning 0 lets dl_iterate_phdr go on to the next object; any other value would end
          // the walk.
          if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, r->name) == nullptr) return 0;
          const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_GNU_RELRO) continue;
            // Both ends are rounded down to a page, as the loader does, because a partly covered
            // last page stays writable. With 4096-byte pages, 0x3d50 to 0x5010 gives the pages
            // 0x3000 and 0x4000.
            const uintptr_t lo = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
            const uintptr_t hi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
            for (uintptr_t p = lo; p < hi; p += page) r->pages.push_back(p);
          }
          return 0;
        },
        &relro);
    // Without this, a library that was not found would make the loop below pass with nothing
    // checked.
    ASSERT_FALSE(relro.pages.empty());
    for (uintptr_t p : relro.pages) EXPECT_EQ(perms_at(reinterpret_cast<void*>(p)), "r--p") << std::hex << p;
  });
}

// Eight threads in stat and open while another registers rules and the test forks: the
// children never inherit the policy lock held, and every thread sees a consistent table.
TEST(FsHooks, ThreadsInFileCallsWhileRulesAreRegisteredAndTheProcessForks) {
  in_child([] {
    TempDir d;
    write_file(d / "f.db", "x");
    char* err = nullptr;
    ASSERT_EQ(vorn_fs_host_register((d / "iso/*.db").c_str(), 0, &err), 0);
    // Covers f.db and the threads' own files, so their calls cause no violations. It also matches
    // iso/x.db, for which the forked children still expect the isolate policy.
    ASSERT_EQ(vorn_fs_host_register((d / "**").c_str(), 1, &err), 0);
    vorn_fs_host_set_task(5, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop changes it while the threads run; the rest
      // outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        struct stat st {};
        const std::string mine = d / ("t" + std::to_string(t));
        while (!stop.load()) {
          ::stat((d / "f.db").c_str(), &st);
          ::close(::open(mine.c_str(), O_WRONLY | O_CREAT, 0644));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        char* e = nullptr;
        vorn_fs_host_register((d / ("r" + std::to_string(i % 50) + "/**")).c_str(), i % 2, &e);
        std::free(e);
      }
    });
    for (int i = 0; i < 30; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Only async-signal-safe work in a child of a threaded parent, plus the policy lookup.
        const int p = vorn_fs_host_policy((d / "iso/x.db").c_str());
        _exit(p == 0 ? 0 : 1);
      }
      int status = 0;
      bool done = false;
      // 3000 polls 10 ms apart allow a child 30 s, half of what in_child grants the whole test, so
      // one hung child is still reported by its number.
      for (int k = 0; k < 3000 && !done; ++k) {
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      EXPECT_TRUE(done) << "child " << i << " hung";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Set before the joins, since the eight file threads loop until they see it.
    stop = true;
    for (auto& t : threads) t.join();
    // Read only after the joins, when no thread can add a violation any more.
    EXPECT_EQ(violations(), std::vector<std::string>{});
  });
}

}  // namespace
