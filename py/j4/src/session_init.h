// Preparation shared by both Python session classes. So far: the interpreter's stacks in the
// tracer's all-thread backtrace dumps.
#pragma once

#include <optional>
#include <string>

namespace vorn::j4 {

// The interpreter's dump of every thread's stack, as `_Py_DumpTracebackThreads` has it.
using TracebackDumpFn = const char* (*)(int fd, void* interp, void* current_tstate);

// Runs `dump` into an anonymous in-memory file and returns its text, at most
// `kMaxTracebackText` bytes; a problem is logged as a warning and gives none. Takes no
// interpreter lock: the interpreter may be stuck.
inline constexpr size_t kMaxTracebackText = size_t{1} << 20;
std::optional<std::string> collect_python_tracebacks(TracebackDumpFn dump);

// Once per process: registers a tracer collector logging the interpreter's stacks, when the
// interpreter exports its dump function (a warning otherwise).
void install_python_traceback_collector();

}  // namespace vorn::j4
