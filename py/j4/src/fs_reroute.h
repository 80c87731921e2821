// Path policies of parallel workers: which absolute paths every worker shares and which each
// worker gets a private copy of ("jw03_out.db" beside "out.db" for worker 3), and the seeding
// of a starting worker's copies.
//
// The process table is created by the first registration (with the built-in shared patterns)
// and only grows; it is read under a shared lock by file hooks on any thread. A fork takes it
// exclusively in a pthread_atfork prepare, so a child never inherits it held.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "j4/path_pattern.h"

namespace vorn::j4::fs_reroute {

enum class Policy : uint8_t { Isolate = 0, Share = 1 };
std::string_view policy_name(Policy policy);

struct Rule {
  PathPattern pattern;
  Policy policy;
  // Throws vorn::Error "bad path pattern {:?}: {}" (a ValueError for Python).
  static Rule create(std::string_view pattern, Policy policy);
};

inline constexpr std::string_view kBuiltinShared[] = {
    "/var/log/**", "/var/lib/libuuid/**", "/dev/**", "/proc/**", "/sys/**", "/tmp/pytest-of-*/**",
    "/tmp/pytest_vorn_*/**",
};

class PolicyTable {
 public:
  // Registration steps 1-5 (no hooks): throws vorn::Error with the ValueError text.
  void add(std::string_view pattern, Policy policy);
  std::optional<Policy> policy_for(std::string_view path) const;
  // Copies the existing files that isolate rules cover to the worker's copy names, through
  // the C library directly. Throws vorn::Error on a walk or copy failure.
  void seed(int32_t worker) const;

  // Whether any user rule isolates (reads need no lookup otherwise); no lock.
  bool has_isolate() const { return has_isolate_.load(std::memory_order_acquire); }

  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  // The child's only thread has a new thread id, which the rwlock's writer check would not
  // recognise: the lock is made afresh instead.
  void reset_in_child();

 private:
  std::optional<Policy> lookup(std::string_view path) const;  // under the lock

  mutable std::shared_mutex mu_;
  bool present_ = false;
  std::vector<Rule> builtin_;
  std::vector<Rule> user_;
  std::atomic<bool> has_isolate_{false};
};

// The process table; never destroyed (file hooks run until the last thread exits).
PolicyTable& policies();

// Adds a rule to the process table and installs the file hooks.
void register_rule(std::string_view pattern, Policy policy);
std::optional<Policy> policy_for(std::string_view path);
bool any_isolate_rule();
void seed_isolated_copies(int32_t worker);

// Appends every existing path the pattern matches, in walk order: directories sorted by
// name, depth first, each directory entered once per pattern position (by device and inode,
// so links to ancestors end); /proc, /sys and /dev are never entered. Throws vorn::Error when
// a directory that must be listed cannot be read.
void expand_into(const PathPattern& pattern, std::vector<std::string>& out);

}  // namespace vorn::j4::fs_reroute
