// Process-level helpers: a process id that stays right across fork, the process tree below
// a pid as text, and killing every descendant of the own process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sysinfo.h"

namespace vorn::infra {

// The own process id, cached; a forked child sees its own id without calling anything else
// (the first call registers the after-fork hook).
int32_t get_current_pid();

// Registers `init_forked_child` as the after-fork child hook, once per process.
void register_fork_handlers();

// Runs in the child right after every fork: refreshes the cached pid and re-seeds the
// calling thread's fast random generator with (its next output) XOR (the new pid).
void init_forked_child();

// The process tree below `root` as text, one line per process, indented two spaces per level:
// "  pid=1 ppid=none state=Sleeping wchan=do_wait name=init\n".
std::string describe_process_tree(uint32_t root, const SysRoots& roots = {});

// Sends SIGKILL to every descendant of the own process and returns how many it signalled.
size_t kill_descendant_processes();

// The descendants of `own_pid` in `snapshot` (found to a fixed point, so the order of the
// snapshot does not matter), sorted, without the ids of the own threads.
std::vector<uint32_t> find_descendants(const std::vector<ProcessInfo>& snapshot, uint32_t own_pid,
                                       const std::vector<uint32_t>& own_tids);

}  // namespace vorn::infra
