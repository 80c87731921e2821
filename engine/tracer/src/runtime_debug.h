// Backtraces of every thread of the process. Each thread captures its own stack in a
// SIGUSR1 handler and writes the raw return addresses into a socket; the dumping thread
// reads, symbolises and prints them to a private copy of stderr and, while telemetry is
// sending, ships them as log rows written straight to the database.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/telemetry.h"

namespace vorn::tracer {

class Tracer;

// Saves a copy of stderr, warms up the stack walker and installs the SIGUSR1 handler.
// Throws vorn::Error "Cannot set SIGUSR1 handler".
void install_thread_tracer();
// The SIGUSR1 handler: answers a request placed for the calling thread.
void dump_thread_backtrace(int sig, siginfo_t* info, void* context);
// Called in registration order at every dump, under the collectors' lock.
void add_debug_collector(std::function<void()> collector);
// Dumps every other thread's backtrace, after the collectors' output.
void log_all_backtraces();
// One text of the dump: to the saved stderr, and as a row into `logs` when a tracer is given.
void debug_write(std::string_view text, Tracer* tracer, std::vector<db::Log>& logs);
// The text of one thread's answer: one line per symbol, inlined calls included.
std::string format_backtrace(std::span<const uint64_t> addresses);

}  // namespace vorn::tracer
