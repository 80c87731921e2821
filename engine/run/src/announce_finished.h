// The master's end of its announcement: the key-value entry that vassal nodes wait on is
// rewritten with `finished` set, so that they stop waiting for this master.
#pragma once

#include <string_view>

namespace vorn::env {
struct RoleConfig;
}
namespace vorn::scheduler {
struct ParallelSession;
}

namespace vorn::run {

// Offline: nothing. Otherwise writes the entry (kind 2, key the parallel-session id, empty
// value, metadata the published announcement with `finished` true) unconditionally. Throws
// vorn::Error with the step's context ("cannot connect to KV during master startup",
// "cannot serialize job announce", "cannot announce session master") and the cause.
void announce_finished(const scheduler::ParallelSession& published, const env::RoleConfig& role,
                       std::string_view parallel_session_id);

}  // namespace vorn::run
