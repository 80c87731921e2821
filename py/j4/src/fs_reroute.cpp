/*
 * Expands path patterns against the file system, holds the process-wide table of share and isolate
 * rules, and copies existing files to a worker's private names. Registration creates the table,
 * adds a rule and installs the file hooks; lookups then load the published table pointer and
 * search the rules under a shared lock. Seeding walks the disk for each isolate rule and puts what
 * it finds through that same lookup, so a file is copied only when isolation is its final policy.
 */
#include "j4/fs_reroute.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "j4/fs_trace.h"
#include "run/task_context.h"

namespace vorn::j4::fs_reroute {

namespace {

constexpr std::string_view kFsRerouteLog = "vorn_j4::fs_reroute";

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- the walk

struct DirKey {
  dev_t dev;
  ino_t ino;
  size_t at;  // pattern position
  bool operator<(const DirKey& o) const { return std::tie(dev, ino, at) < std::tie(o.dev, o.ino, o.at); }
};

struct Entry {
  std::string name;
  bool is_dir;
};

// Directories the walk never enters: pseudo file systems whose trees are endless or huge.
struct Excluded {
  std::vector<std::pair<dev_t, ino_t>> dirs;
  std::vector<dev_t> devices;
  Excluded() {
    struct stat root {};
    const bool have_root = ::stat("/", &root) == 0;
    for (const char* d : {"/proc", "/sys", "/dev"}) {
      struct stat st {};
      if (::stat(d, &st) != 0) continue;
      dirs.emplace_back(st.st_dev, st.st_ino);
      // A device is excluded whole only when it differs from the root's. Where `/dev` is a plain
      // directory on the root file system, adding its device would shut the walk out of that
      // entire file system.
      if (have_root && st.st_dev != root.st_dev) devices.push_back(st.st_dev);
    }
  }
  bool contains(const struct stat& st) const {
    return std::find(devices.begin(), devices.end(), st.st_dev) != devices.end() ||
           std::find(dirs.begin(), dirs.end(), std::pair{st.st_dev, st.st_ino}) != dirs.end();
  }
};

[[noreturn]] void walk_error(int err, std::string_view dir) {
  throw io_error_from_errno(err, fmt::format("reading directory {}", debug_str(dir)));
}

// Entries of an open directory, sorted; takes the descriptor.
std::vector<Entry> list_dir(UniqueFd fd, std::string_view dir) {
  // `closedir` closes the descriptor it was given, while `fstatat` below still needs `fd`, so the
  // stream gets a duplicate of its own.
  const int dup_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) walk_error(errno, dir);
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    walk_error(err, dir);
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) walk_error(err, dir);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Links are followed, so a link to a directory can be descended into; a dangling one stays in
    // the list as a non-directory.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd.get(), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::string(name), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

void expand_into(const PathPattern& pattern, std::vector<std::string>& out) {
  using Kind = PathPattern::Kind;
  const auto& comps = pattern.components();
  if (comps.size() < 2 || !comps[0].text.empty()) return;  // absolute patterns only
  const size_t last = comps.size() - 1;
  const Excluded excluded;
  std::set<DirKey> visited;
  std::unordered_set<std::string> emitted;
  auto emit = [&](std::string path) {
    if (emitted.insert(path).second) out.push_back(std::move(path));
  };
  struct Frame {
    std::string dir;
    size_t at;
  };
  // Component 0 is the empty text before the leading slash, so matching starts in `/` at component
  // 1.
  std::vector<Frame> stack{{"/", 1}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    UniqueFd fd(::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      // Literal components are pushed without checking that they exist, so a missing path here
      // just means no match. Other errors, such as a denied permission, end the walk with an
      // exception.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      walk_error(errno, f.dir);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) walk_error(errno, f.dir);
    if (excluded.contains(st) || !visited.insert(DirKey{st.st_dev, st.st_ino, f.at}).second) continue;
    const PathPattern::Component& c = comps[f.at];
    // Frames are pushed in reverse so that the stack pops them in name order.
    std::vector<Frame> next;
    if (c.kind == Kind::Literal) {
      if (f.at == last) {
        struct stat target {};
        if (::fstatat(fd.get(), c.text.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) emit(join(f.dir, c.text));
      } else {
        next.push_back(Frame{join(f.dir, c.text), f.at + 1});
      }
    } else {
      const bool any_dirs = c.kind == Kind::AnyDirs;
      if (any_dirs && f.at != last) next.push_back(Frame{f.dir, f.at + 1});
      for (Entry& e : list_dir(std::move(fd), f.dir)) {
        if (!any_dirs && !PathPattern::component_matches(c, e.name)) continue;
        std::string path = join(f.dir, e.name);
        if (f.at == last) emit(path);
        // `**` keeps its position while descending, even as the last component, so a trailing `**`
        // yields entries at every depth; any other component moves on by one.
        if (e.is_dir && (any_dirs || f.at != last)) next.push_back(Frame{std::move(path), any_dirs ? f.at : f.at + 1});
      }
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// ---- rules and the table

std::string_view policy_name(Policy policy) { return policy == Policy::Isolate ? "Isolate" : "Share"; }

Rule Rule::create(std::string_view pattern, Policy policy) {
  try {
    return Rule{PathPattern::compile(pattern), policy};
  } catch (const Error& e) {
    throw Error(fmt::format("bad path pattern {}: {}", debug_str(pattern), e.message()));
  }
}

void PolicyTable::add(std::string_view pattern, Policy policy) {
  if (pattern.empty() || pattern.front() != '/')
    throw Error(fmt::format("path policy pattern must be absolute: {}", pattern));
  log::info(kFsRerouteLog, "fs_reroute: {} {}", pattern, policy_name(policy));
  // Compiling before taking the lock means that a bad pattern throws with the table unchanged.
  Rule rule = Rule::create(pattern, policy);
  std::unique_lock lock(mu_);
  if (!present_) {
    for (std::string_view p : kBuiltinShared) builtin_.push_back(Rule::create(p, Policy::Share));
    present_ = true;
  }
  // Set under the lock and before the rule is stored: a thread that sees the flag early then waits
  // in `policy_for` until the rule is in place.
  if (policy == Policy::Isolate) has_isolate_.store(true, std::memory_order_release);
  user_.push_back(std::move(rule));
}

std::optional<Policy> PolicyTable::lookup(std::string_view path) const {
  if (!present_) return std::nullopt;
  for (const Rule& r : builtin_) {
    if (r.pattern.matches(path)) return Policy::Share;
  }
  for (const Rule& r : user_) {
    if (r.pattern.matches(path)) return r.policy;
  }
  return std::nullopt;
}

std::optional<Policy> PolicyTable::policy_for(std::string_view path) const {
  std::shared_lock lock(mu_);
  return lookup(path);
}

namespace {

// Contents and permission bits of `from` into `to`, replacing it.
void copy_file(const std::string& from, const std::string& to) {
  try {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw io_error_from_errno(errno, "open");
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw io_error_from_errno(errno, "stat");
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!out) throw io_error_from_errno(errno, "open");
    // The mode given to `open` is cut by the umask and ignored when the file already exists, so
    // the bits are set explicitly.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw io_error_from_errno(errno, "chmod");
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw io_error_from_errno(errno, "read");
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw io_error_from_errno(errno, "write");
        done += w;
      }
    }
  } catch (const Error&) {
    throw Error::wrap(fmt::format("seeding {} from {}", debug_str(to), debug_str(from)));
  }
}

}  // namespace

void PolicyTable::seed(int32_t worker) const {
  // Held for the whole walk and copying, so registrations wait until seeding ends. The loop calls
  // `lookup` rather than `policy_for`, which would lock `mu_` a second time on this thread.
  std::shared_lock lock(mu_);
  if (!present_) return;
  std::vector<std::string> found;
  for (const Rule& rule : user_) {
    if (rule.policy != Policy::Isolate) continue;
    found.clear();
    expand_into(rule.pattern, found);
    for (const std::string& p : found) {
      if (!utf8_valid(p)) continue;
      const bool is_copy = run::is_isolated_copy(file_name(p));
      if (is_copy || lookup(p) != Policy::Isolate) continue;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      copy_file(p, run::isolated_path(worker, p));
    }
  }
}

namespace {
// Published once made, so that lookups before any registration create nothing.
std::atomic<PolicyTable*> g_table{nullptr};
}  // namespace

void PolicyTable::reset_in_child() {
  mu_.~shared_mutex();
  new (&mu_) std::shared_mutex();
}

PolicyTable& policies() {
  static PolicyTable* const table = [] {
    auto* t = new PolicyTable();  // file hooks may ask it during exit
    pthread_atfork([] { policies().lock_for_fork(); }, [] { policies().unlock_after_fork(); },
                   [] { policies().reset_in_child(); });
    g_table.store(t, std::memory_order_release);
    return t;
  }();
  return *table;
}

void register_rule(std::string_view pattern, Policy policy) {
  // The rule goes in first, so the first hooked call already finds it; if `add` throws, this call
  // installs no hooks.
  policies().add(pattern, policy);
  fs_trace::install();
}

std::optional<Policy> policy_for(std::string_view path) {
  const PolicyTable* t = g_table.load(std::memory_order_acquire);
  return t == nullptr ? std::nullopt : t->policy_for(path);
}

bool any_isolate_rule() {
  const PolicyTable* t = g_table.load(std::memory_order_acquire);
  return t != nullptr && t->has_isolate();
}

void seed_isolated_copies(int32_t worker) {
  if (const PolicyTable* t = g_table.load(std::memory_order_acquire)) t->seed(worker);
}

}  // namespace vorn::j4::fs_reroute
