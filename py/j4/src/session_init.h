// Preparation shared by both Python session classes: the session context (interpreter,
// workspace and projects, settings) from which the engine Python session is built, the
// directories of editable installs, `sys.path` additions, and the interpreter's stacks in the
// tracer's all-thread backtrace dumps.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time_fmt.h"
#include "env/ci_meta.h"
#include "env/role_config.h"
#include "env/workspace.h"
#include "live/session_config.h"
#include "py_source/py_session_types.h"
#include "tracer/crash_handler.h"

namespace vorn::pgraph {
class GlobalCoverage;
}  // namespace vorn::pgraph

namespace vorn::j4 {

// Run-flag overrides: unset, off or on.
inline constexpr uint8_t kFlagUnset = 2;

struct SessionCtx {
  py_source::PySessionConfig py_config;  // pytest root and interpreter description
  std::vector<std::filesystem::path> import_dirs;  // distinct absolute sys.path directories, in order
  std::shared_ptr<live::SessionConfig> config;     // not shared with anyone yet
  std::unique_ptr<env::Workspace> workspace;
  env::CiMeta ci;
  bool nice_cap = false;
  // skip_redundant, work stealing, incremental_line_coverage and four more, in that order.
  std::array<uint8_t, 7> run_flag_overrides{kFlagUnset, kFlagUnset, kFlagUnset, kFlagUnset,
                                            kFlagUnset, kFlagUnset, kFlagUnset};
  std::shared_ptr<tracer::CrashHandler> crash_handler = std::make_shared<tracer::CrashHandler>();  // not registered
  UtcTime start_time{};  // the epoch: the engine fills it
  std::shared_ptr<py_source::PyBinaryLoader> loader;
};

// The session context of the process for `root` (the pytest root of a test session). Throws
// PyErrAlreadySet with the Python error of a failed interpreter access (OSError for I/O).
// Without `product_version` the configuration's version stays empty: only a process that
// creates or joins a job reads it, and its lookup imports importlib.metadata (some 80 ms in
// an application process, where nothing else has). Needs the interpreter lock.
SessionCtx create_session_ctx(std::optional<uint8_t> console_level, const std::filesystem::path& root,
                              env::RoleConfig role, bool product_version = true);

// The engine Python session built from the context; the session keeps the context (whose
// workspace it refers to) alive. Needs the interpreter lock (the builtins come through the
// live loader).
std::shared_ptr<py_source::PySessionLock> build_py_session(std::shared_ptr<SessionCtx> ctx, pgraph::GlobalCoverage* coverage);

// The engine Python session built from `py` (the bootstrap's parts of it: the job, the master
// address, the shared settings), under its lock; the session keeps `ctx` (whose workspace `py`
// refers to) alive. Needs the interpreter lock.
std::shared_ptr<py_source::PySessionLock> py_session_over(py_source::PySessionContext py, std::shared_ptr<SessionCtx> ctx);

// Makes the parent directory of every target of an editable-install finder's `MAPPING` a
// project directory; a finder of another kind is skipped. Throws PyErrAlreadySet / OSError.
void register_editable_targets(env::Workspace& workspace, PyObject* modules, PyObject* finder);

// Puts the canonical `dir` at the front of `sys.path` and of `import_dirs` unless it is there.
void ensure_dir_in_path(std::vector<std::filesystem::path>& import_dirs, const std::filesystem::path& dir);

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
