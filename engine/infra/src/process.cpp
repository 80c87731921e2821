/*
 * Keeps a cached process id correct across fork and works on process trees taken from a snapshot
 * of the process list. The first request for the pid installs the fork hook, which rewrites the
 * same atomic in the child. Printing walks down from a root through a parent-to-children map;
 * killing first collects the descendants with a pure function over the snapshot, then signals
 * them.
 */
#include "infra/process.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/fast_rand.h"
#include "base/log.h"
#include "base/utf8.h"
#include "infra/os_threads.h"

namespace vorn::infra {

namespace {

// 0 until read. Changes only from 0 to the pid, or in the single-threaded child after fork.
std::atomic<int32_t> g_current_pid{0};
std::once_flag g_fork_handlers_once;

}  // namespace

int32_t get_current_pid() {
  int32_t pid = g_current_pid.load(std::memory_order_relaxed);
  if (pid != 0) [[likely]]
    return pid;
  // The hook must be in place before the pid is cached; otherwise a fork between the two steps
  // would leave the child with its parent's id.
  register_fork_handlers();
  pid = static_cast<int32_t>(getpid());
  // Relaxed order is enough: threads racing here store the same value, and no other data depends
  // on it.
  g_current_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

void register_fork_handlers() {
  std::call_once(g_fork_handlers_once, [] {
    int rc = pthread_atfork(nullptr, nullptr, &init_forked_child);
    check(rc == 0, "pthread_atfork failed");
  });
}

void init_forked_child() {
  auto pid = static_cast<int32_t>(getpid());
  g_current_pid.store(pid, std::memory_order_relaxed);
  // The child inherits a copy of the generator's state; without the pid mixed in, it would repeat
  // the parent's sequence.
  fast_rand::reseed(fast_rand::next_u64() ^ static_cast<uint64_t>(static_cast<uint32_t>(pid)));
}

std::string describe_process_tree(uint32_t root, const SysRoots& roots) {
  std::vector<ProcessInfo> snapshot = list_processes(roots);
  // The pointers refer into `snapshot`, which must stay unchanged while this map is in use.
  std::unordered_map<uint32_t, const ProcessInfo*> by_pid;
  std::unordered_map<uint32_t, std::vector<uint32_t>> children;
  for (const ProcessInfo& p : snapshot) {
    by_pid.emplace(p.pid, &p);
    if (p.ppid) children[*p.ppid].push_back(p.pid);
  }
  std::string out;
  // A pid met twice (a cycle in a torn snapshot) is printed once, so the walk always ends.
  std::set<uint32_t> seen;
  std::vector<std::pair<uint32_t, size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [pid, depth] = stack.back();
    stack.pop_back();
    std::string indent(depth * 2, ' ');
    auto it = by_pid.find(pid);
    // Only the root can be missing, as child pids come from the snapshot itself.
    if (it == by_pid.end()) {
      fmt::format_to(std::back_inserter(out), "{}pid={}: no such process\n", indent, pid);
      continue;
    }
    if (!seen.insert(pid).second) continue;
    const ProcessInfo& p = *it->second;
    std::string wchan;
    try {
      // Read after the snapshot, so the process may be gone by now; the error text then takes the
      // value's place.
      wchan = read_file(fmt::format("{}/{}/wchan", roots.proc, pid));
    } catch (const IoError& e) {
      wchan = fmt::format("unreadable: {}", e);
    }
    fmt::format_to(std::back_inserter(out), "{}pid={} ppid={} state={} wchan={} name={}\n", indent, p.pid,
                   p.ppid ? fmt::to_string(*p.ppid) : std::string("none"), process_state_name(p.state), wchan,
                   utf8_lossy(p.name));
    auto kids = children.find(pid);
    if (kids == children.end()) continue;
    // Pushed in reverse so that the stack pops children in snapshot order, each followed by its
    // own subtree.
    for (auto c = kids->second.rbegin(); c != kids->second.rend(); ++c) stack.emplace_back(*c, depth + 1);
  }
  return out;
}

std::vector<uint32_t> find_descendants(const std::vector<ProcessInfo>& snapshot, uint32_t own_pid,
                                       const std::vector<uint32_t>& own_tids) {
  std::set<uint32_t> own_threads(own_tids.begin(), own_tids.end());
  std::set<uint32_t> tree{own_pid};
  std::set<uint32_t> victims;
  // Repeats until a pass adds nothing. With own pid 10 and the snapshot listing 30 (parent 20)
  // before 20 (parent 10), the first pass adds 20, the second 30, and the third ends the loop.
  for (bool added = true; added;) {
    added = false;
    for (const ProcessInfo& p : snapshot) {
      if (!p.ppid || !tree.contains(*p.ppid) || tree.contains(p.pid)) continue;
      tree.insert(p.pid);
      added = true;
      // An own thread's id still joins the tree, so processes recorded under it are found, but it
      // is never a victim itself.
      if (!own_threads.contains(p.pid)) victims.insert(p.pid);
    }
  }
  return {victims.begin(), victims.end()};
}

size_t kill_descendant_processes() {
  std::vector<ProcessInfo> snapshot = list_processes();
  std::vector<uint32_t> victims =
      find_descendants(snapshot, static_cast<uint32_t>(getpid()), get_current_process_tids());
  for (uint32_t pid : victims) {
    log::warn("infra", "Kill descendant pid {}", pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  return victims.size();
}

}  // namespace vorn::infra
