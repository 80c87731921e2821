// Process-level helpers: a process id that stays right across fork, the process tree below
// a pid as text, and killing every descendant of the own process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::infra {

// The own process id, cached; a forked child sees its own id without calling anything else
// (the first call registers the after-fork hook).
int32_t get_current_pid();

// Registers `init_forked_child` as the after-fork child hook, once per process.
void register_fork_handlers();

// Runs in the child right after every fork: refreshes the cached pid and re-seeds the
// calling thread's fast random generator with (its next output) XOR (the new pid).
void init_forked_child();

}  // namespace vorn::infra
