/*
 * Turns pytest and interpreter state into engine inputs, and engine results back into Python
 * objects, for a test session's life from preload to shutdown. Before loading, the scope read from
 * pytest's early configuration is stored in the Python session ahead of its preload, and later the
 * entries of sys.path join the module environment. The rest converts records to tuples, builds
 * task contexts per worker and supplies the method and attribute tables that session classes take.
 * The Python session is shared state reached through its lock, so Python values are converted
 * before the lock is taken wherever that conversion may run Python code.
 */
#include "j4/test_session_j4_methods.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "env/project_config.h"
#include "j4/bind/gil.h"
#include "j4/coverage_session.h"
#include "live/session_config.h"
#include "log_collector/collector.h"
#include "lpath/logical_root.h"
#include "py_source/session_paths.h"
#include "run/run_context.h"
#include "run/task_context.h"
#include "tracer/crash_handler.h"
#include "tracer/otel.h"
#include "tracer/tracer.h"

namespace vorn::j4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTestSessionJ4MethodsLog = "vorn::j4::test_session";

// The length is passed along, so the view needs no terminating null. The bytes must be UTF-8,
// since the Python call decodes them strictly.
OwnedRef text(std::string_view s) {
  return OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

// Accepts str, bytes or an object with `__fspath__`. Bytes are taken as they are, with their
// explicit size, while a str goes through py_text.
fs::path os_path(PyObject* obj) {
  OwnedRef p = OwnedRef::steal(check_py(PyOS_FSPath(obj)));
  if (PyBytes_Check(p.get())) return fs::path(std::string(PyBytes_AS_STRING(p.get()), PyBytes_GET_SIZE(p.get())));
  return fs::path(py_text(p.get()));
}

// On Linux a missing file reads "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The project whose settings the live session follows: the current one, else the outermost.
const env::ProjectConfig& project_settings(const env::Workspace& ws) {
  // Static because the function returns a reference, which must stay valid after the call when no
  // project is found. Otherwise the reference points into a project's own settings, which
  // project_flag reads while still holding the session lock.
  static const env::ProjectConfig defaults;
  const env::ProjectRef& p = ws.current_project ? ws.current_project
                                                : (ws.projects.empty() ? env::ProjectRef() : ws.projects.back());
  return p ? p->config : defaults;
}

// A sequence of path-like items but a str.
std::vector<fs::path> path_sequence(PyObject* seq) {
  // A str is itself a sequence, so without this check "ab" would quietly become the two paths "a"
  // and "b".
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw PyErrAlreadySet();
  }
  // Gives back a list or tuple as it is and copies any other iterable into a list. The items
  // fetched below are borrowed from it, so `fast` has to live until the loop ends.
  OwnedRef fast = OwnedRef::steal(check_py(PySequence_Fast(seq, "sys.path must be a sequence")));
  std::vector<fs::path> out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(os_path(PySequence_Fast_GET_ITEM(fast.get(), i)));
  return out;
}

// The invocation directory when it is not the rootdir (None when they are the same or either
// is unknown, as for a config that is not pytest's).
std::optional<std::string> invocation_dir_off_root(PyObject* early_config) {
  // Reads an attribute as its str() text. A failure at any step counts as "unknown", and the
  // Python error is cleared so that it does not surface in a later, unrelated call. The text is
  // copied out because the UTF-8 buffer belongs to `s`, which dies on return.
  auto text_of_attr = [](PyObject* obj, const char* name) -> std::optional<std::string> {
    OwnedRef v = OwnedRef::steal(PyObject_GetAttrString(obj, name));
    if (!v) {
      PyErr_Clear();
      return std::nullopt;
    }
    OwnedRef s = OwnedRef::steal(PyObject_Str(v.get()));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (c == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(c);
  };
  OwnedRef params = OwnedRef::steal(PyObject_GetAttrString(early_config, "invocation_params"));
  if (!params) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> dir = text_of_attr(params.get(), "dir");
  std::optional<std::string> root = text_of_attr(early_config, "rootpath");
  // The comparison is between texts, not resolved paths. With dir "/repo/sub" and rootpath "/repo"
  // the result is "/repo/sub"; with "/repo" for both it is nullopt, and select_scope_from then
  // asks for testpaths.
  if (!dir || !root || *dir == *root) return std::nullopt;
  return dir;
}

}  // namespace

// ---- preload ----

py_source::SelectScope select_scope_from(PyObject* early_config) {
  OwnedRef ns = attr_of(early_config, "known_args_namespace");
  py_source::SelectScope scope;

  OwnedRef args = OwnedRef::steal(PyObject_GetAttrString(ns.get(), "file_or_dir"));
  if (!args) {
    // Only a missing attribute means "no arguments". Another error, such as one raised by a
    // property, goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet();
    PyErr_Clear();  // no collection arguments: no paths
  } else {
    Py_ssize_t n = PyObject_Length(args.get());
    if (n < 0) throw PyErrAlreadySet();
    if (n == 0) {
      // As pytest: the ini's testpaths only when run from the rootdir; elsewhere the current
      // directory is the one argument.
      std::optional<std::string> here = invocation_dir_off_root(early_config);
      if (here) {
        // A list of one, so that the loop below reads command-line arguments, this directory and
        // testpaths in the same way.
        args = OwnedRef::steal(check_py(Py_BuildValue("[s]", here->c_str())));
      } else {
        args = OwnedRef::steal(check_py(PyObject_CallMethod(early_config, "getini", "s", "testpaths")));
      }
    }
    OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(args.get())));
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()))) scope.test_selectors.push_back(py_text(item.get()));
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) throw PyErrAlreadySet();
  }

  OwnedRef ignore = attr_of(ns.get(), "ignore");
  if (OwnedRef it = OwnedRef::steal(PyObject_GetIter(ignore.get()))) {
    // Asked twice per item: first on the given spelling, which saves a file system lookup for a
    // path already kept, then on the resolved one. Given "/repo/a" and "/repo/b/../a", both real
    // directories without links, the second passes the first test, resolves to "/repo/a" and is
    // dropped by the second test.
    auto contains = [&](const fs::path& p) {
      for (const fs::path& q : scope.ignored_paths) {
        if (q == p) return true;
      }
      return false;
    };
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()))) {
      fs::path p = os_path(item.get());
      if (contains(p)) continue;
      std::error_code ec;
      fs::path real = fs::canonical(p, ec);
      if (ec) {
        log::warn(kTestSessionJ4MethodsLog, "Cannot determine real path of ignored: {}: {}", p.string(), os_error_text(ec));
        // A failed canonical() returns an empty path, so the given spelling is put back. A path
        // that does not exist yet is thus still ignored.
        real = p;
      }
      if (!contains(real)) scope.ignored_paths.push_back(std::move(real));
    }
    // Unlike a value that cannot be iterated at all, an iteration that breaks off midway is an
    // error for the caller.
    if (PyErr_Occurred()) throw PyErrAlreadySet();
  } else {
    PyErr_Clear();  // None, or anything else that cannot be iterated: nothing ignored
  }

  OwnedRef mode = attr_of(ns.get(), "importmode");
  // None is tested first so that py_text never sees it. "prepend" and "append" both give true;
  // only "importlib" gives false.
  scope.insert_test_dirs = mode.get() == Py_None || py_text(mode.get()) != "importlib";

  // Which files hold tests: `python_files`, and the doctest plugin's options when it is loaded
  // (without them a doctest's file is out of scope and its selected tests never collected).
  OwnedRef globs = OwnedRef::steal(PyObject_CallMethod(early_config, "getini", "s", "python_files"));
  // Reading the globs is best effort: items that are not str are skipped, an error ends the
  // reading, and what was found up to then counts. An empty result leaves the scope's own
  // python_files in place.
  if (globs) {
    std::vector<std::string> found;
    if (OwnedRef it = OwnedRef::steal(PyObject_GetIter(globs.get()))) {
      while (OwnedRef item = OwnedRef::steal(PyIter_Next(it.get())))
        if (PyUnicode_Check(item.get())) found.push_back(py_text(item.get()));
    }
    if (PyErr_Occurred()) PyErr_Clear();
    if (!found.empty()) scope.python_files = std::move(found);
  } else {
    PyErr_Clear();  // an unknown ini name: pytest's defaults stand
  }
  if (OwnedRef dm = OwnedRef::steal(PyObject_GetAttrString(ns.get(), "doctestmodules"))) {
    // PyObject_IsTrue returns -1 on an error, which the comparison turns into false; the pending
    // exception is cleared just below.
    scope.doctest_modules = PyObject_IsTrue(dm.get()) == 1;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  // A missing attribute adds no glob at all. An attribute that is present but None or empty ends
  // up with the default pattern, because nothing was pushed.
  if (OwnedRef dg = OwnedRef::steal(PyObject_GetAttrString(ns.get(), "doctestglob"))) {
    if (OwnedRef it = OwnedRef::steal(PyObject_GetIter(dg.get()))) {
      while (OwnedRef item = OwnedRef::steal(PyIter_Next(it.get())))
        if (PyUnicode_Check(item.get())) scope.doctest_globs.push_back(py_text(item.get()));
    }
    if (PyErr_Occurred()) PyErr_Clear();
    if (scope.doctest_globs.empty()) scope.doctest_globs.push_back("test*.txt");  // the plugin's default
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return scope;
}

// The scope is stored before preload() starts. The two steps take the lock separately, so it is
// free for a moment between them.
void preload_session(SessionJ4& session, py_source::SelectScope scope) {
  {
    py_source::PySessionLock::Guard g = session.lock();
    g->set_select_scope(std::move(scope));
  }
  py_source::PySessionLock::Guard g = session.lock();
  g->preload();
}

// ---- load ----

void add_sys_path_dirs(SessionJ4& session) {
  OwnedRef sys = OwnedRef::steal(check_py(PyImport_ImportModule("sys")));
  OwnedRef path = attr_of(sys.get(), "path");
  // Converted before the engine Python session is locked: no Python code runs under it.
  std::vector<fs::path> entries = path_sequence(path.get());

  // The error is only noted under the lock and raised after the guard is gone, because building
  // the OSError creates Python objects.
  std::error_code failed;
  {
    py_source::PySessionLock::Guard g = session.lock();
    if (g->live->root_env == nullptr) throw InternalError("the Python session has no module environment");
    lpath::LogicalRootRef fs_root = lpath::LogicalRootRegistry::get().fs_root();
    for (const fs::path& entry : entries) {
      std::error_code ec;
      // Skips the empty entry, which Python reads as the current directory, as well as missing
      // directories and plain files such as zip archives.
      if (entry.empty() || !fs::is_directory(entry, ec)) continue;
      fs::path abs = fs::absolute(entry, ec);
      if (ec) {
        failed = ec;
        // Stops at the first failure; directories added by earlier rounds stay in the environment.
        break;
      }
      lpath::LogicalPath lp = g->workspace().resolve_path(abs.native());
      // Resolving to the file system root means that no more specific root claimed the directory,
      // so it is reported and left out.
      if (lp.root == fs_root) {
        log::warn(kTestSessionJ4MethodsLog, "sys.path grew an unclassified dir after session start: {}", abs.string());
        continue;
      }
      if (py_source::session_detail::env_has_dir(*g->live->root_env, lp)) continue;
      g->live->pgraph.add_env_import_dir(*g->live->root_env, pgraph::ImportDir{fs::path(lp.rel_path), lp.root});
    }
  }
  if (failed) {
    // PyErr_SetFromErrno reads errno, so it is set right before. The number also picks the
    // exception class: ENOENT, for one, raises FileNotFoundError.
    errno = failed.value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw PyErrAlreadySet();
  }
}

// ---- log tailing, telemetry ----

std::vector<std::string> tail_patterns(PyObject* patterns) {
  // Whatever Python error the conversion raised comes out as a TypeError, with the first error's
  // text after the argument name; its own type is not kept.
  try {
    return text_sequence(patterns);
  } catch (const PyErrAlreadySet&) {
    OwnedRef exc = take_py_exc();
    PyErr_Format(PyExc_TypeError, "argument 'patterns': %S", exc.get());
    throw PyErrAlreadySet();
  }
}

// The patterns are C++ strings by now, so no Python object is touched while the interpreter lock
// is released.
void tail_logs(std::vector<std::string> patterns) {
  GilRelease release;
  log_collector::start_global(std::move(patterns));
}

void flush_telemetry() { tracer::Tracer::instance().sender().flush(std::nullopt); }

// Zero is no signal number, so it can stand for "none"; the Python method turns it into None.
int received_signal() { return tracer::CrashHandler::received_signal().value_or(0); }

// ---- collect filter, vassal collection ----

OwnedRef collect_filter_tuple(const CollectFilter& f) {
  OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
  for (const std::string& p : f.paths) check_py(PyList_Append(list.get(), text(p).get()));
  // "O" adds a reference to the shared True or False, while "N" takes over the one released by
  // `list`. A set filter with the path "a.py" gives (True, ["a.py"]).
  return OwnedRef::steal(check_py(Py_BuildValue("(ON)", f.filter ? Py_True : Py_False, list.release())));
}

// The order of the tuple is the order of the struct's fields. Count 4, no reports, 1 deselected, 9
// tests, 10 collected, 9 scheduled and no page give (4, None, 1, 9, 10, 9, None). The casts matter
// because "K" reads an unsigned long long from the variable arguments.
OwnedRef vassal_collect_tuple(const VassalCollect& c) {
  OwnedRef reports = OwnedRef::borrow(Py_None);
  // None stands for "no reports handed out"; reports that are present but empty become b""
  // instead.
  if (c.failed_reports) {
    reports = OwnedRef::steal(check_py(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(c.failed_reports->data()), static_cast<Py_ssize_t>(c.failed_reports->size()))));
  }
  OwnedRef url = c.job_url.empty() ? OwnedRef::borrow(Py_None) : text(c.job_url);
  return OwnedRef::steal(
      check_py(Py_BuildValue("(KOKKKKO)", static_cast<unsigned long long>(c.count), reports.get(),
                             static_cast<unsigned long long>(c.deselected), static_cast<unsigned long long>(c.tests),
                             static_cast<unsigned long long>(c.collected), static_cast<unsigned long long>(c.scheduled),
                             url.get())));
}

// ---- run contexts, settings ----

namespace {

// The shared pointer keeps the run context alive for the whole call. The lock covers only the
// building of the result: both callers convert it to Python objects after the guard is gone.
tracer::PropagateContext propagate_context(SessionJ4& session, bool with_run_context) {
  std::shared_ptr<run::RunContext> rc = run::RunContext::current();
  py_source::PySessionRef ref = session.py_session();
  PySessionLockable lockable(ref);
  py_source::PySessionLock::Guard g = session.lock();  // reentrant: the context's read takes it again
  return rc->create_propagate_context(lockable, g->session(), with_run_context);
}

PyObject* get_subproc_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* flag = nullptr;
    if (!parse_args({"get_subproc_init()", {"with_run_context"}}, args, nargs, kwnames, &flag)) throw PyErrAlreadySet();
    bool with_run_context = arg_bool(flag, "with_run_context");
    tracer::SubprocInit init = propagate_context(session_of(self), with_run_context).into_subproc_init();
    OwnedRef env = OwnedRef::steal(check_py(PyDict_New()));
    for (const auto& [k, v] : init.env) check_py(PyDict_SetItem(env.get(), text(k).get(), text(v).get()));
    OwnedRef fds = OwnedRef::steal(check_py(PyList_New(0)));
    for (int32_t fd : init.fds) {
      OwnedRef n = OwnedRef::steal(check_py(PyLong_FromLong(fd)));
      check_py(PyList_Append(fds.get(), n.get()));
    }
    // "O" adds references of its own, so `env` and `fds` can drop theirs on return. One variable
    // A=1 and descriptor 5 give ({"A": "1"}, [5]).
    return Py_BuildValue("(OO)", env.get(), fds.get());
  });
}

PyObject* format_run_context(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::optional<std::string> s = propagate_context(session_of(self), true).format_run_context();
    // None tells Python that there is no run context to format.
    if (!s) return py_none();
    return text(*s).release();
  });
}

PyObject* get_config_fingerprint(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* { return text(session_of(self).config_fingerprint()).release(); });
}

// The field is a template argument because a getter in the table is a plain function pointer; each
// flag gets its own instance. The value is read under the session lock.
template <bool env::ProjectConfig::*Field>
PyObject* project_flag(PyObject* self, void*) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    py_source::PySessionLock::Guard g = s.lock();
    return PyBool_FromLong(project_settings(g->workspace()).*Field ? 1 : 0);
  });
}

// The flag lives in the configuration the engine reads too; this is its only writer.
std::atomic_ref<bool> forward_flag(SessionJ4& s) {
  // The result is a view of the flag inside the shared configuration, not a copy, so a store
  // changes the configuration itself. The const_cast is needed because the session hands its
  // configuration out as const.
  const live::SessionConfig* config = s.config().get();
  if (config == nullptr) throw InternalError("the live session has no configuration");
  return std::atomic_ref<bool>(const_cast<live::SessionConfig*>(config)->run.forward_pytest_reports);
}

PyObject* get_forward(PyObject* self, void*) {
  return py_entry([&]() -> PyObject* { return PyBool_FromLong(forward_flag(session_of(self)).load() ? 1 : 0); });
}

int set_forward(PyObject* self, PyObject* value, void*) {
  return py_entry_int([&]() -> int {
    // Python calls a setter with a null value for `del session.forward_pytest_reports`.
    if (value == nullptr) {
      PyErr_SetString(PyExc_TypeError, "can't delete attribute");
      throw PyErrAlreadySet();
    }
    bool forward = arg_bool(value, "forward");
    forward_flag(session_of(self)).store(forward);
    return 0;
  });
}

// CPython calls the function with the signature that its METH_ flags announce, not with
// PyCFunction's. An entry wrapped here therefore has to keep METH_FASTCALL | METH_KEYWORDS in step
// with the function's parameters.
template <class F>
PyCFunction fast(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Python takes the part of each docstring before "--" as the signature shown by inspect. The null
// entry ends the table and has to stay last.
PyMethodDef kRunContextMethods[] = {
    {"get_subproc_init", fast(get_subproc_init), METH_FASTCALL | METH_KEYWORDS,
     "get_subproc_init($self, with_run_context)\n--\n\n"},
    {"format_run_context", format_run_context, METH_NOARGS, "format_run_context($self)\n--\n\n"},
    {"get_config_fingerprint", get_config_fingerprint, METH_NOARGS, "get_config_fingerprint($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only: assigning to it raises AttributeError.
PyGetSetDef kSharedGetset[] = {
    {"collect_caches", project_flag<&env::ProjectConfig::collect_caches>, nullptr, nullptr, nullptr},
    {"distributed_coverage", project_flag<&env::ProjectConfig::distributed_coverage>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kTestGetset[] = {
    {"forward_pytest_reports", get_forward, set_forward, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::vector<std::shared_ptr<run::TaskContext>> early_init_tasks(run::WorkerRange range, uint64_t workers_per_node) {
  // Checked before the loop because the remainder below would divide by zero.
  if (workers_per_node == 0) throw InternalError("start_early_init: the parallel settings have 0 workers per node");
  std::vector<std::shared_ptr<run::TaskContext>> tasks;
  // `end` is exclusive, and an empty range gives no tasks. For workers 4 to 7 (first 4, end 8)
  // with 2 per node, 4 and 6 are main workers, and 5 and 7 are not.
  for (uint64_t n = range.first; n < range.end; ++n) {
    // The task context takes a 32-bit number, so the limit is tested before the cast; 2147483647
    // itself still passes.
    if (n > static_cast<uint64_t>(INT32_MAX)) throw InternalError(fmt::format("worker number {} out of range", n));
    tasks.push_back(
        run::TaskContext::create(static_cast<int32_t>(n), n % workers_per_node == 0, std::nullopt, {}, 0));
  }
  return tasks;
}

// These three hand out the static tables themselves, not copies, so a change made through one
// pointer shows for every user of that table.
PyMethodDef* run_context_methods() { return kRunContextMethods; }
PyGetSetDef* shared_config_getset() { return kSharedGetset; }
PyGetSetDef* test_config_getset() { return kTestGetset; }

}  // namespace vorn::j4
