/*
 * Builds the Python object that stands for an application process and forwards its methods to the
 * engine's application session. app_new checks the keyword arguments, and construct does the rest
 * in a fixed order: root directory, session context, engine session, process coverage, process
 * span, entry module, and last the object itself, which g_active then publishes. The engine
 * reaches the Python session through AppLangJ4, made by a factory that construct hands over.
 * Several methods give the interpreter lock up around an engine call and build Python objects only
 * after taking it back. is_entrypoint_in_repo stands apart and needs no session.
 */
#include "j4/app_session_j4.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "env/role_config.h"
#include "env/workspace.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/coverage_session.h"
#include "j4/j4_loader.h"
#include "j4/lib.h"
#include "j4/probe_j4.h"
#include "j4/py_err.h"
#include "j4/run_context_j4.h"
#include "j4/session_init.h"
#include "j4/session_j4.h"
#include "j4/session_methods.h"
#include "j4/span_j4.h"
#include "j4/test_session_j4.h"
#include "j4/test_session_j4_methods.h"
#include "live/file_module.h"
#include "live/session_config.h"
#include "live/symbol.h"
#include "pgraph/coverage_span.h"
#include "py_infra/span_result.h"
#include "run/app_session.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"
#include "tracer/otel.h"
#include "tracer/runtime_debug.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"
#include "tracer/tracer_config.h"

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kAppSessionJ4Log = "j4::app_session";

// The head has to stay the first member: the method tables shared with the other session classes
// are joined into this type and get a pointer to this same object.
struct AppObject {
  SessionObject head;
  PyObject* span;         // the process's "subproc" SpanJ4, owned
  run::AppSession* app;   // lives for the rest of the process
};

// Borrowed pointer, kept valid by the extra reference construct takes. It is stored with release
// order after the fields are filled and loaded with acquire order, so a reader that sees it also
// sees a complete object.
std::atomic<const AppObject*> g_active{nullptr};

AppObject* as_app(PyObject* self) { return reinterpret_cast<AppObject*>(self); }

// ---- the engine's view of the Python session ----

// The engine Python session as the application session reaches it. The lock gives the
// interpreter lock up while it waits (the holder may be loading a module through it).
class AppLangJ4 final : public run::AppLangSession, public pgraph::SymbolModuleLookup {
 public:
  // ref_ is made from lock_.get(), which works only because lock_ is declared before ref_: members
  // are initialised in the order of declaration, not in the order of this list.
  AppLangJ4(std::shared_ptr<py_source::PySessionLock> lock, std::string fallback_profile)
      : lock_(std::move(lock)), ref_(lock_.get()), fallback_profile_(std::move(fallback_profile)) {}

  void lock() override {
    py_source::PySessionLock::Guard g = lock_py_session(ref_);
    guards_.push_back(std::move(g));  // under the lock just taken
  }
  // Destroying the newest guard is what gives the lock back. Every call needs an earlier lock(),
  // since popping an empty vector is undefined.
  void unlock() override { guards_.pop_back(); }
  live::Session& live() override { return current().session(); }
  void add_known_module_hashes(std::span<const pgraph::ModuleHash> hashes) override {
    known_.reserve(known_.size() + hashes.size());
    known_.insert(hashes.begin(), hashes.end());
  }
  std::string fallback_profile() override { return fallback_profile_; }
  std::optional<fs::path> abs_path(const lpath::LogicalPath& path) override {
    return current().workspace().try_abs_path(path);
  }
  const pgraph::SymbolModuleLookup& symbol_modules() override { return *this; }
  // The caller must hold the lock, as the session is reached through the newest guard. A symbol
  // the live session does not know, or one without a module, gives null.
  pgraph::SourceModuleCore* declaring_module(const pgraph::SymbolCore& symbol) const override {
    const live::Session& s = guards_.back()->session();
    auto it = s.symbols.find(&symbol);
    if (it == s.symbols.end() || it->second->module == nullptr) return nullptr;
    return it->second->module->core;
  }

  const std::shared_ptr<py_source::PySessionLock>& shared() const { return lock_; }

 private:
  // Turns a call made without lock() into an InternalError instead of a read from an empty vector.
  py_source::PySession& current() {
    if (guards_.empty()) throw InternalError("the app session's Python session is not locked");
    return *guards_.back();
  }

  std::shared_ptr<py_source::PySessionLock> lock_;
  py_source::PySessionRef ref_;
  std::string fallback_profile_;
  // Has no mutex of its own: the Python session's lock protects it, so lock() takes the guard into
  // a local first and touches the vector only afterwards.
  std::vector<py_source::PySessionLock::Guard> guards_;
  std::unordered_set<pgraph::ModuleHash> known_;
};

// The launcher runs in a process a test started, whose standard error is the test's to read:
// until the tracer gives the process the console level of a process other than pytest's,
// records below that level are not printed there either.
void quiet_until_traced() {
  if (tracer::Tracer::current() != nullptr) return;
  log::set_min_level(static_cast<log::Level>(tracer::TracerConfig::create().secondary_console_level));
}

// ---- small Python helpers ----

OwnedRef import(const char* name) { return OwnedRef::steal(check_py(PyImport_ImportModule(name))); }

// A str or os.PathLike as a path; the Python error otherwise.
fs::path path_of(PyObject* obj) {
  // The converter hands back a new bytes object in the file system encoding. The owner below frees
  // it, and raw stays readable until then. The length is passed explicitly, so the copy does not
  // depend on a terminator.
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(obj, &raw)) throw PyErrAlreadySet();
  OwnedRef bytes = OwnedRef::steal(raw);
  return fs::path(std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))));
}

// Goes through errno so that Python picks the matching OSError subclass: a current directory that
// was deleted gives ENOENT and so a FileNotFoundError.
fs::path current_dir() {
  try {
    return fs::current_path();
  } catch (const fs::filesystem_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw PyErrAlreadySet();
  }
}

// `sys.argv` as texts: a str or a non-str element is a TypeError.
std::vector<std::string> read_argv() {
  OwnedRef sys = import("sys");
  OwnedRef argv = attr_of(sys.get(), "argv");
  // A str is itself a sequence, so without this test "ab" would pass as the two arguments "a" and
  // "b".
  if (PyUnicode_Check(argv.get())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw PyErrAlreadySet();
  }
  OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(argv.get(), "sys.argv must be a sequence")));
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    // A borrowed item: seq keeps it alive for the length of the loop, and the text is copied out
    // before the next round.
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(item)->tp_name);
      throw PyErrAlreadySet();
    }
    out.push_back(utf8_text(item));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// Bytes that are not valid UTF-8 become replacement characters, so a directory name in another
// encoding still gives a usable text. Goes through Python, so the caller must hold the interpreter
// lock.
std::string lossy(const fs::path& p) {
  OwnedRef s = OwnedRef::steal(PyUnicode_DecodeUTF8(p.native().data(), static_cast<Py_ssize_t>(p.native().size()),
                                                    "replace"));
  if (!s) throw PyErrAlreadySet();
  return utf8_text(s.get());
}

// The Python error has to be set before the throw, as PyErrAlreadySet only tells the caller that
// one is pending.
[[noreturn]] void raise_engine(const Error& e) { to_py_err(live::SessionError::other(e)).raise(); throw PyErrAlreadySet(); }

// Only None means absent: an empty str comes back as a present, empty text.
std::optional<std::string> opt_str(PyObject* obj, const char* name) {
  if (obj == Py_None) return std::nullopt;
  return std::string(arg_str(obj, name));
}

// ---- construction ----

struct AppArgs {
  // Absent for code that has no module or script, such as code given with -c. The kind then serves
  // as the application name and no entry module is loaded.
  std::optional<std::string> entrypoint;
  // Tells whether the entry point is a dotted module name or a script path. It decides the start
  // directory, the import directories and how the module is looked up.
  bool is_module = false;
  // Used only to find another root when the start directory lies in no project.
  fs::path entry_path;
  std::string kind;
  // When present it replaces the entry point both as the source of the application name and as the
  // name the module is looked up by.
  std::optional<std::string> entry_module;
};

// The order of the steps matters: the import directories must be complete before the factory
// copies them, the engine session must exist before its span can start, and the object is
// published only when nothing can fail any more. An error in any step leaves as a C++ exception
// with the Python error set, before there is an object to clean up.
OwnedRef construct(PyTypeObject* tp, const AppArgs& a) {
  quiet_until_traced();
  // 1-5. Directories, arguments, label, root.
  const fs::path cwd = current_dir();
  // A bare script name has an empty parent: the current directory.
  fs::path start = (a.is_module || !a.entrypoint) ? cwd : fs::path(*a.entrypoint).parent_path();
  if (start.empty()) start = cwd;
  const std::vector<std::string> argv = read_argv();
  // Without an entry point the arguments make the label: kind "command" with argv "-c", "x" gives
  // "command -c x".
  const std::string label = a.entrypoint ? *a.entrypoint : a.kind + " " + join(argv);
  fs::path root = start;
  // Covers a start directory outside any project. With entry_path "/repo/app.py" the root becomes
  // "/repo", and a directory is taken as it is. A bare file name has no parent, so the root then
  // stays at the start directory.
  if (!env::dir_has_project(start)) {
    // The error code form does not throw: a path that is missing or cannot be read counts as no
    // directory, and its parent is tried next.
    std::error_code ec;
    if (fs::is_directory(a.entry_path, ec)) {
      root = a.entry_path;
    } else if (a.entry_path.has_parent_path()) {
      root = a.entry_path.parent_path();
    }
    log::info(kAppSessionJ4Log, "No project at {}, rooting entry {} at {}", start.native(), label, root.native());
  }
  // 6-7. Role and context.
  // The test session said it if the services cannot be used.
  env::RoleConfig role = load_remote_role_or_offline(true);
  // An application process creates no job: no product version.
  auto ctx = std::make_shared<SessionCtx>(create_session_ctx(std::nullopt, root, std::move(role), false));
  // 8. The application name and sys.path.
  std::string app_name;
  const std::string args_text = join(argv);
  if (!a.entrypoint) {
    log::info(kAppSessionJ4Log, "Running {} without an entry module", label);
    // Code given with -c: the interpreter puts the current directory first on the path only
    // after start-up, when the import directories are already read.
    ensure_dir_in_path(ctx->import_dirs, cwd);
    app_name = a.kind;
  } else {
    std::string raw;
    if (a.is_module) {
      log::info(kAppSessionJ4Log, "Running main module {} argv={}", *a.entrypoint, args_text);
      ensure_dir_in_path(ctx->import_dirs, cwd);
      // An explicit module name wins over the entry point. Either way app_name_from_raw shortens
      // it below.
      raw = a.entry_module ? *a.entry_module : *a.entrypoint;
    } else {
      const fs::path parent = fs::path(*a.entrypoint).parent_path();
      ensure_dir_in_path(ctx->import_dirs, cwd);
      // The relative part of the result views into the path: keep it alive past the log line.
      const std::string root_path = fs::absolute(root).lexically_normal().native();
      auto found = ctx->workspace->resolve_project_path(root_path);
      // The root need not lie in a known project, as the fallback above can leave it at the start
      // directory. A script is refused here, before any engine session is made.
      if (!found) {
        PyErr_SetString(PyExc_NotImplementedError, "VORN: Running main script outside project, instrumentation disabled");
        throw PyErrAlreadySet();
      }
      log::info(kAppSessionJ4Log, "Running main script {} (project {}, rel {}) argv={}", parent.native(),
                found->first->dir.native(), found->second, args_text);
      ensure_dir_in_path(ctx->import_dirs, parent.empty() ? cwd : parent);
      raw = a.entry_module ? *a.entry_module : script_raw_name(*a.entrypoint);
    }
    app_name = app_name_from_raw(raw);
  }
  // 9. The engine's application session, which builds the Python session.
  // The engine keeps the factory: it holds what it needs by value.
  auto made = std::make_shared<std::shared_ptr<py_source::PySessionLock>>();
  run::AppSessionSettings settings;
  settings.make_lang = [made, ctx, fallback = ctx->ci.profile](
                           live::SessionContext live_ctx) -> std::unique_ptr<run::AppLangSession> {
    // A copy, so that the context's own configuration stays as it is. The import directories are
    // taken from the context because the steps above added the current and the script's directory
    // to them.
    py_source::PySessionConfig cfg = ctx->py_config;
    cfg.venv.last_import_dirs = ctx->import_dirs;
    std::unique_ptr<py_source::PySession> session;
    {
      GilGuard gil;  // the builtins come through the live loader
      session = py_source::PySession::create(
          py_source::PySessionContext{std::move(live_ctx), std::move(cfg), ctx->loader, ctx->workspace.get()});
    }
    auto* lock = new py_source::PySessionLock(std::move(session));
    // The session goes before the context whose workspace it refers to.
    *made = std::shared_ptr<py_source::PySessionLock>(lock, [ctx](py_source::PySessionLock* l) { delete l; });
    return std::make_unique<AppLangJ4>(*made, fallback);
  };
  // Moves the configuration out of the context: neither the factory nor the steps below may read
  // ctx->config after this.
  live::SessionContext live_ctx{"", {}, std::move(ctx->config), false, true, &run::GlobalCoverage::instance()};
  std::optional<run::AppSession::Created> created;
  try {
    // The engine works without the interpreter lock here, and the factory it calls takes the lock
    // back just while it builds the Python session. The release ends with the try block, so the
    // handler below holds the lock again when it sets the Python error.
    GilRelease release;
    created.emplace(run::AppSession::create(std::move(live_ctx), label, app_name, a.kind, std::move(settings)));
  } catch (const Error& e) {
    // Written straight to standard error and flushed, not logged, so the console level set by
    // quiet_until_traced cannot hide it.
    const std::string line = fmt::format("VORN: Failed to start app session: {:#}\n", e);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    raise_engine(e);
  }
  run::AppSession& app = created->session;
  pgraph::CoverageSpan& cov_span = created->span;
  // 10-11. Process coverage.
  std::optional<std::string> scope;
  // The environment is read only when the engine's span has a coverage scope. The value then goes
  // two ways: its presence turns the second argument below to false, and the process span is
  // started with it.
  if (cov_span.coverage_scope) scope = tracer::read_env_coverage_scope();
  run::GlobalCoverage::instance().install_process_coverage(run::TaskContext::from_process_env(), !scope.has_value(),
                                                           false, switch_probe);
  // 12-13. Handlers.
  static std::once_flag thread_tracer;
  // The flag is static, so a second construction in the same process does not install the thread
  // tracer again.
  std::call_once(thread_tracer, [] { tracer::install_thread_tracer(); });
  ctx->crash_handler->register_signals({SIGILL, SIGSEGV, SIGBUS, SIGABRT});
  install_python_traceback_collector();
  // 14. The live session.
  std::shared_ptr<SessionJ4> live = SessionJ4::create(*made);
  live->set_app_process(true);
  // 15. The process span.
  db::Span row = db::Span::create("subproc", std::string(cov_span.name));
  row.flags = cov_span.flags;
  std::shared_ptr<run::RunContext> rc = run::RunContext::current_owned();
  std::optional<live::StartedSpan> started;
  {
    // The Python session's lock is held for this block only and taken anew for each later step, so
    // other threads can get at the session between them. The started span lives in an optional
    // outside the block to outlast the guard.
    py_source::PySessionLock::Guard g = live->lock();
    started.emplace(g->session().start_span(*rc, std::move(row), std::nullopt, scope, nullptr));
  }
  OwnedRef span = wrap_span(std::make_shared<LiveSpan>(LiveSpan{std::move(started->ref), &cov_span}));
  // 16. Installed packages.
  {
    py_source::PySessionLock::Guard g = live->lock();
    g->preload();
  }
  // 17. The entry module.
  if (a.entrypoint) {
    // Set inside the lambda by whichever lookup runs, so that the error message below can name
    // what was really searched for.
    std::string looked_up;
    py_source::ModuleResult r = [&] {
      py_source::PySessionLock::Guard g = live->lock();
      // A known name is looked up as that name, so -m pkg.tool finds "pkg.tool". A script without
      // one is found by its absolute path and gets the name "__main__". Both carry the same main
      // module flag.
      if (a.entry_module || a.is_module) {
        looked_up = a.entry_module ? *a.entry_module : *a.entrypoint;
        return g->get_module_by_name(pgraph::ModuleInit{looked_up, g->live->root_env, pgraph::kModMain});
      }
      looked_up = *a.entrypoint;
      return g->get_module_by_spec(fs::absolute(*a.entrypoint),
                                   pgraph::ModuleInit{"__main__", g->live->root_env, pgraph::kModMain});
    }();
    if (const auto* e = std::get_if<live::ModuleError>(&r)) {
      PyErr_SetString(PyExc_ImportError,
                      fmt::format("VORN: Cannot load entry module/script {}: {}", looked_up, e->text()).c_str());
      throw PyErrAlreadySet();
    }
    // A module without Python source gives null here: construction goes on and the engine is
    // simply told of no entry module.
    if (py_source::PySourceModule* m = std::get<py_source::PyModuleRef>(r).as_source()) {
      // The Python session's guard ended with the lambda above, so the engine is called with
      // neither that lock nor the interpreter lock held.
      GilRelease release;
      app.set_entry_module(m->file->core);
    }
  }
  // 18. The object.
  AppObject* obj = PyObject_New(AppObject, tp);
  if (obj == nullptr) throw PyErrAlreadySet();
  // PyObject_New runs no C++ constructors, so the shared pointer has to be built in place: a plain
  // assignment would first release whatever garbage the memory holds. app_dealloc has the matching
  // destructor call.
  new (&obj->head.j4) std::shared_ptr<SessionJ4>(std::move(live));
  obj->span = span.release();
  obj->app = &app;
  set_app_session_active(true);
  // Comes after every field is filled, since another thread may follow the pointer as soon as it
  // is stored.
  g_active.store(obj, std::memory_order_release);
  // The object is never freed while the process runs: the process span and the engine
  // session belong to it.
  Py_INCREF(obj);
  // Hands out the reference PyObject_New made. The one added above has no matching release.
  return OwnedRef::steal(reinterpret_cast<PyObject*>(obj));
}

// All the work happens in tp_new, so Python never sees a half-built object. All five keywords are
// required, even those that may be None, and only entrypoint and entry_module may be None.
PyObject* app_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0) {
      PyErr_SetString(PyExc_TypeError, "AppSessionJ4() takes no positional arguments");
      throw PyErrAlreadySet();
    }
    static const char* names[] = {"entrypoint", "is_module", "entry_path", "kind", "entry_module"};
    PyObject* v[5] = {};
    // Null when the call had no keywords at all: the loop is then skipped and the check below
    // reports "entrypoint" as missing.
    if (kwargs != nullptr) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      // The keys and values are borrowed: the caller's dictionary keeps the ones put in v alive
      // until they are converted below.
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        bool known = false;
        for (size_t i = 0; i < 5; ++i) {
          if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            v[i] = value;
            known = true;
          }
        }
        if (!known) {
          PyErr_Format(PyExc_TypeError, "AppSessionJ4() got an unexpected keyword argument '%S'", key);
          throw PyErrAlreadySet();
        }
      }
    }
    for (size_t i = 0; i < 5; ++i) {
      if (v[i] == nullptr) {
        PyErr_Format(PyExc_TypeError, "AppSessionJ4() missing required keyword argument: '%s'", names[i]);
        throw PyErrAlreadySet();
      }
    }
    AppArgs a;
    a.entrypoint = opt_str(v[0], "entrypoint");
    a.is_module = arg_bool(v[1], "is_module");
    a.entry_path = fs::path(std::string(arg_str(v[2], "entry_path")));
    a.kind = std::string(arg_str(v[3], "kind"));
    a.entry_module = opt_str(v[4], "entry_module");
    // Before the process span starts: what it starts and the engine does not follow is the test's.
    watch_started_processes();
    return construct(tp, a).release();
  });
}

// ---- methods ----

run::AppSession& app_of(PyObject* self) { return *as_app(self)->app; }

// Ends the process span with the given result first and closes the engine session after it,
// because the span belongs to that session. A wrong argument type is refused before either is
// touched.
PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[1];
    if (!parse_args(ParamSpec{"close()", {"process_result"}}, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    PyTypeObject* result_type = py_infra::span_result_type();
    if (result_type == nullptr) throw PyErrAlreadySet();
    if (!PyObject_TypeCheck(a[0], result_type)) {
      PyErr_Format(PyExc_TypeError, "argument 'process_result': '%.200s' object cannot be converted to 'SpanResult'",
                   Py_TYPE(a[0])->tp_name);
      throw PyErrAlreadySet();
    }
    std::optional<uint8_t> result = py_infra::span_result_from_python(a[0]);
    if (!result) throw PyErrAlreadySet();
    (void)finish_span_impl(require_coverage_session(), as_app(self)->span, *result, db::StrMap{});
    GilRelease release;
    app_of(self).close();
    Py_RETURN_NONE;
  });
}

PyObject* before_fork(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    {
      GilRelease release;
      app_of(self).before_fork();
    }
    Py_RETURN_NONE;
  });
}

// Unlike the other two fork methods, this one keeps the interpreter lock during the engine call.
PyObject* after_fork_in_parent(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    app_of(self).after_fork_in_parent();
    Py_RETURN_NONE;
  });
}

PyObject* after_fork_in_child(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    {
      GilRelease release;
      app_of(self).after_fork_in_child();
    }
    Py_RETURN_NONE;
  });
}

// Sends the coverage gathered so far and leaves the process span open, so unlike close it can be
// called again and again.
PyObject* flush(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    {
      GilRelease release;
      app_of(self).send_pending_coverage();
    }
    Py_RETURN_NONE;
  });
}

PyObject* get_autoload_paths(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::optional<std::vector<std::string>> paths;
    {
      GilRelease release;
      paths = app_of(self).get_autoload_paths();
    }
    // No answer from the engine becomes None, which callers can tell from an empty list.
    if (!paths) Py_RETURN_NONE;
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    // The list takes its own reference, so the temporary str may go at the end of the statement.
    for (const std::string& p : *paths) check_py(PyList_Append(list.get(), str_lossy(p).get()));
    return list.release();
  });
}

PyObject* profile(PyObject* self, void*) {
  return py_entry([&]() -> PyObject* {
    std::optional<std::string> p;
    {
      GilRelease release;
      p = app_of(self).profile();
    }
    if (!p) Py_RETURN_NONE;
    return str_lossy(*p).release();
  });
}

// Gives a pair of a number and a list: 4 with the values 0 and 8 becomes (4, [0, 8]). The "O"
// format adds a reference to the list, so the local owner can drop its own.
PyObject* parallel_config(PyObject* self, void*) {
  return py_entry([&]() -> PyObject* {
    const scheduler::ParallelConfig c = app_of(self).parallel_config();
    const auto [w, firsts] = c.to_tuple();
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    for (uint64_t f : firsts) {
      OwnedRef v = OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(f)));
      check_py(PyList_Append(list.get(), v.get()));
    }
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(w), list.get());
  });
}

// Returns the span with a flag that tells whether the request bound the process to a master.
// Server and consumer spans start a request in the engine, with the task and scope read from the
// baggage. Other kinds take the path shared with the other sessions and always report False.
PyObject* start_otel_span_app(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[2];
    if (!parse_args(ParamSpec{"start_otel_span()", {"otel_span", "py_baggage"}}, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    // Checked before the kind is known, so baggage of a wrong type fails for every kind, while
    // None is refused only for server and consumer spans.
    if (a[1] != Py_None && !PyObject_TypeCheck(a[1], &PyDictProxy_Type)) {
      PyErr_Format(PyExc_TypeError, "argument 'py_baggage' must be mappingproxy, not %.200s", Py_TYPE(a[1])->tp_name);
      throw PyErrAlreadySet();
    }
    CoverageSession& s = require_coverage_session();
    const std::string kind = get_otel_span_kind(a[0]);
    if (kind != "server" && kind != "consumer") {
      OwnedRef span = start_otel_span(s, a[0], kind);
      return check_py(PyTuple_Pack(2, span.get(), Py_False));
    }
    if (a[1] == Py_None) {
      PyErr_SetString(PyExc_ValueError, "baggage in otel server/consumer span");
      throw PyErrAlreadySet();
    }
    std::optional<std::string> rc_text;
    OwnedRef value = OwnedRef::steal(PyObject_GetItem(a[1], str_lossy("vorn.run_context").get()));
    if (!value) {
      // A missing key just means that the caller sent no run context, and the request starts
      // without task and scope. Other lookup errors go on to Python.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrAlreadySet();
      PyErr_Clear();
    } else {
      OwnedRef text = OwnedRef::steal(check_py(PyObject_Str(value.get())));
      rc_text = utf8_text(text.get());
    }
    const std::string scope_name = read_scope_short_name(a[0]);
    std::optional<std::string> task, cov_scope;
    bool rebound = false;
    run::AppSession& app = app_of(self);
    if (rc_text) {
      auto [master, t, c] = tracer::parse_run_context(*rc_text);
      task = std::move(t);
      cov_scope = std::move(c);
      // The master is bound before the request starts, so the new request already runs under it.
      // Without a master in the text the flag stays false.
      if (master) {
        GilRelease release;
        rebound = app.bind_request_master(*master);
      }
    }
    tracer::SpanRef ref = [&] {
      GilRelease release;  // the request takes the Python session's lock
      return app.start_request(kind, scope_name, task, cov_scope);
    }();
    // A request span carries no coverage span pointer, unlike the process span made in construct.
    OwnedRef span = wrap_span(std::make_shared<LiveSpan>(LiveSpan{std::move(ref), nullptr}));
    return check_py(PyTuple_Pack(2, span.get(), rebound ? Py_True : Py_False));
  });
}

// Undoes construct by hand: the span reference, then the shared pointer that was built in place,
// then the memory. An instance of a heap type owns a reference to its type, which is dropped last
// and through tp, as self is gone by then. The engine session is left alone.
void app_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  AppObject* obj = as_app(self);
  Py_CLEAR(obj->span);
  obj->head.j4.~shared_ptr();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The cast goes through a plain function pointer because these functions take the argument array,
// its length and the keyword names, not the two arguments PyCFunction declares.
#define FAST(name, fn, sig) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, sig}

PyTypeObject* g_type = nullptr;

// Answers in two stages. An entry point inside an installed-package directory is never the
// repository's, even when the virtual environment lies within it: /repo/.venv/bin/tool gives
// False. Otherwise the script's directory, or the current one for a module, must lie in a project.
PyObject* is_entrypoint_in_repo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[2];
    if (!parse_args(ParamSpec{"is_entrypoint_in_repo()", {"entrypoint", "is_module"}}, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    const bool is_module = arg_bool(a[1], "is_module");
    quiet_until_traced();
    // No entry point: code given with -c, which belongs to the repository when the current
    // directory does.
    if (a[0] == Py_None) return PyBool_FromLong(env::dir_has_project(current_dir()) ? 1 : 0);
    const std::string entry(arg_str(a[0], "entrypoint"));
    // 1. The installed-package directories.
    OwnedRef sysconfig = import("sysconfig");
    std::vector<fs::path> installed;
    for (const char* key : {"scripts", "purelib", "platlib"}) {
      OwnedRef p = OwnedRef::steal(check_py(PyObject_CallMethod(sysconfig.get(), "get_path", "s", key)));
      installed.push_back(path_of(p.get()));
    }
    // 2. The candidate.
    std::optional<fs::path> candidate;
    if (!is_module) {
      candidate = fs::path(entry);
    } else {
      // "pkg.sub.tool" is cut to "pkg", and a name without a dot stays whole. Asking find_spec for
      // a dotted name would import the parent packages, which this question must not do.
      const std::string top = entry.substr(0, entry.find('.'));
      OwnedRef util = import("importlib.util");
      OwnedRef spec = OwnedRef::steal(check_py(PyObject_CallMethod(util.get(), "find_spec", "s", top.c_str())));
      // A module that is not found, or one without an origin such as a namespace package, leaves
      // no candidate, so only the current directory decides.
      if (spec.get() != Py_None) {
        OwnedRef origin = attr_of(spec.get(), "origin");
        if (origin.get() != Py_None) candidate = path_of(origin.get());
      }
    }
    // 3. Installed: whole components from the front.
    if (candidate) {
      for (const fs::path& dir : installed)
        if (env::path_below(candidate->native(), dir.native())) Py_RETURN_FALSE;
    }
    // 4-5. The directory that must lie in a project.
    fs::path dir;
    if (is_module) {
      dir = current_dir();
    } else {
      const fs::path p(entry);
      // An empty path or a bare root names no script, so there is no directory to ask about.
      if (p.empty() || p == p.root_path()) Py_RETURN_FALSE;
      dir = p.parent_path();
    }
    return PyBool_FromLong(env::dir_has_project(dir) ? 1 : 0);
  });
}

// Kept in static storage, since a Python function made from it holds a pointer to this record, not
// a copy.
PyMethodDef kEntryDef = FAST("is_entrypoint_in_repo", is_entrypoint_in_repo,
                             "is_entrypoint_in_repo(entrypoint, is_module)\n--\n\n");

}  // namespace

// "shop.api.web.main" first loses ".main" and then keeps two components, giving "api.web". A plain
// "main" has no dot in front and stays as it is.
std::string app_name_from_raw(std::string_view raw) {
  std::string name(raw);
  if (name.ends_with(".main")) name.resize(name.size() - 5);
  size_t dots = 0;
  for (char c : name) dots += c == '.';
  if (dots >= 2) {
    const size_t last = name.rfind('.');
    // Searching from just before the last dot finds the one ahead of it: in "a.b.c" the dots are
    // at 3 and 1, so the text from 2 on, "b.c", is kept. The count above makes sure that both
    // exist.
    const size_t second = name.rfind('.', last - 1);
    name = name.substr(second + 1);
  }
  return name;
}

// "/srv/api/run.py" gives "api.run", while "run.py" and "/run.py" give just "run". A main.py in
// the same directory gives "api.main", which app_name_from_raw then cuts to "api". Needs the
// interpreter lock, as lossy decodes through Python.
std::string script_raw_name(const std::string& script_path) {
  const fs::path p(script_path);
  const std::string stem = p.has_stem() && !p.filename().empty() ? p.stem().string() : "__main__";
  const fs::path parent_name = p.parent_path().filename();
  if (parent_name.empty()) return stem;
  return lossy(parent_name) + "." + stem;
}

const void* active_app_session_j4() { return g_active.load(std::memory_order_acquire); }

PyMethodDef* is_entrypoint_in_repo_def() { return &kEntryDef; }

PyTypeObject* app_session_j4_type() {
  // This table and the ones below are static because the type keeps pointers into them, and the
  // joined tables are built just once. The all-null row ends each table.
  static PyMethodDef own[] = {
      FAST("close", close, "close($self, process_result)\n--\n\n"),
      {"before_fork", before_fork, METH_NOARGS, "before_fork($self)\n--\n\n"},
      {"after_fork_in_parent", after_fork_in_parent, METH_NOARGS, "after_fork_in_parent($self)\n--\n\n"},
      {"after_fork_in_child", after_fork_in_child, METH_NOARGS, "after_fork_in_child($self)\n--\n\n"},
      FAST("start_otel_span", start_otel_span_app, "start_otel_span($self, otel_span, py_baggage)\n--\n\n"),
      {"get_autoload_paths", get_autoload_paths, METH_NOARGS, "get_autoload_paths($self)\n--\n\n"},
      {"flush", flush, METH_NOARGS, "flush($self)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  // Its own members, then the ones every session class shares.
  static PyMethodDef* methods =
      join_method_tables({own, session_methods(), session_span_methods(), run_context_methods()});
  static PyGetSetDef own_getset[] = {
      {"parallel_config", parallel_config, nullptr, nullptr, nullptr},
      {"profile", profile, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyGetSetDef* getset = join_getset_tables({own_getset, shared_config_getset()});
  static PyType_Slot slots[] = {
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_new, reinterpret_cast<void*>(app_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(app_dealloc)},
      {Py_tp_doc, const_cast<char*>("AppSessionJ4(*, entrypoint, is_module, entry_path, kind, entry_module)\n--\n\n")},
      {0, nullptr},
  };
  // Without the base type flag Python code cannot subclass this type, so each instance has exactly
  // the AppObject layout that construct fills.
  static PyType_Spec spec = {"AppSessionJ4", sizeof(AppObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return type_from_spec(&g_type, &spec);
}

#undef FAST

}  // namespace vorn::j4
