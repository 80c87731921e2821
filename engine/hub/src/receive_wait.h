// How long this process's hubs have waited for something to read: the time a master spends
// blocked on its clients (local and remote alike), for the job's timeline.
#pragma once

#include <chrono>

namespace vorn::hub {

// The sum of the hubs' receive waits in this process so far.
std::chrono::nanoseconds receive_wait();

namespace detail {
void add_receive_wait(std::chrono::nanoseconds d);
}  // namespace detail

}  // namespace vorn::hub
