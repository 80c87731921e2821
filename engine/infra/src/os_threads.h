// Kernel thread ids of the own process and signals aimed at one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::infra {

// The kernel thread id of the calling thread.
int32_t gettid();

// The ids of every thread of the own process ("/proc/self/task"), in directory order.
std::vector<uint32_t> get_current_process_tids();

// tgkill(pid, tid, signal); a failure is logged as a warning and otherwise ignored.
void send_signal_to_thread(int32_t pid, int32_t tid, int32_t signal);

}  // namespace vorn::infra
