// _vorn_j4_testkit: a live session as the session classes build it, without the orchestration
// around it: the session context, the engine Python session, process coverage and a SessionJ4,
// with the shared session methods, plus what tests need to look inside. Test-only; built once
// per interpreter.
//
// Code is instrumented with the module's coverage probes, and process coverage is installed
// with their switch, as the session classes do.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/log.h"
#include "j4/ast_nodes.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/classes_j4.h"
#include "j4/coverage_session.h"
#include "j4/dict_proxy.h"
#include "j4/ffi_code_object.h"
#include "j4/fs_policy_py.h"
#include "j4/probe_j4.h"
#include "j4/pyobject_proxy.h"
#include "j4/session_init.h"
#include "j4/session_j4.h"
#include "j4/session_methods.h"
#include "live/file_module.h"
#include "live/module_state.h"
#include "live/session.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/deps_collector.h"
#include "lpath/logical_root.h"
#include "py_source/py_session.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "tracer/otel.h"

namespace vorn::j4::testkit {
namespace {

namespace fs = std::filesystem;

// ---- LiveSession

struct EngineLoad {
  std::thread thread;
  std::string result;  // "source:<name>", "binary:<name>" or "error:<text>"
};

struct LiveSessionObject {
  SessionObject head;
  std::shared_ptr<SessionCtx> ctx;
  std::shared_ptr<py_source::PySessionLock> py_lock;
  EngineLoad* engine;
};

LiveSessionObject* as_kit(PyObject* self) { return reinterpret_cast<LiveSessionObject*>(self); }

void join_engine(LiveSessionObject* o) {
  if (o->engine != nullptr && o->engine->thread.joinable()) {
    GilRelease release;
    o->engine->thread.join();
  }
}

PyObject* live_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    static const char* names[] = {"root", "offline", nullptr};
    PyObject* root_obj = nullptr;
    int offline = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p", const_cast<char**>(names), &root_obj, &offline))
      throw PyErrAlreadySet();
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(root_obj, &raw)) throw PyErrAlreadySet();
    OwnedRef bytes = OwnedRef::steal(raw);
    fs::path root(std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))));

    // Refused before anything of the process changes.
    SessionJ4::check_none_active();
    lpath::LogicalRootRegistry::init();
    auto ctx = std::make_shared<SessionCtx>(create_session_ctx(std::nullopt, root, env::RoleConfig{}));
    run::GlobalCoverage& board = run::GlobalCoverage::instance();
    if (!board.is_installed()) board.install_process_coverage(nullptr, false, true, switch_probe);
    std::shared_ptr<py_source::PySessionLock> lock = build_py_session(ctx, &board);
    std::shared_ptr<SessionJ4> j4 = SessionJ4::create(lock);

    OwnedRef self = OwnedRef::steal(check_py(type->tp_alloc(type, 0)));
    auto* o = as_kit(self.get());
    new (&o->head.j4) std::shared_ptr<SessionJ4>(std::move(j4));
    new (&o->ctx) std::shared_ptr<SessionCtx>(std::move(ctx));
    new (&o->py_lock) std::shared_ptr<py_source::PySessionLock>(std::move(lock));
    o->engine = nullptr;
    return self.release();
  });
}

void live_dealloc(PyObject* self) {
  auto* o = as_kit(self);
  PyTypeObject* tp = Py_TYPE(self);
  py_entry_unraisable(self, [&] { join_engine(o); });
  delete o->engine;
  o->head.j4.~shared_ptr();
  // The engine Python session refers to the context's workspace: it goes first.
  o->py_lock.~shared_ptr();
  o->ctx.~shared_ptr();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// close(): drops the session as its owner's destruction would.
PyObject* live_close(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    as_kit(self)->head.j4.reset();
    Py_RETURN_NONE;
  });
}

PyObject* live_release_python_refs(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    session_of(self).release_python_refs();
    Py_RETURN_NONE;
  });
}

PyObject* live_cached_modules(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* { return PyLong_FromSize_t(session_of(self).cached_modules()); });
}

PyObject* live_config_fingerprint(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* { return PyUnicode_FromString(session_of(self).config_fingerprint().c_str()); });
}

PyObject* live_set_app_process(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    session_of(self).set_app_process(PyObject_IsTrue(arg) == 1);
    Py_RETURN_NONE;
  });
}

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* probe_offsets_list(const pgraph::SourceModuleCore& module) {
  OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
  for (pgraph::SourceOffset o : module.probe_offsets) {
    OwnedRef n = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(o.value)));
    check_py(PyList_Append(list.get(), n.get()));
  }
  return list.release();
}

// module_info(hash) -> {"name", "state", "load_time_ns", "imports": [names]} of a source module.
PyObject* live_module_info(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    u128 hash = arg_u128(arg, "module_hash");
    py_source::PySourceModule& m = s.get_module_by_hash(hash);
    py_source::PySessionLock::Guard g = s.lock();
    const pgraph::ModuleCore& core = *m.core().inner;
    OwnedRef imports = OwnedRef::steal(check_py(PyList_New(0)));
    for (const pgraph::ModuleCore* imp : core.iter_imported()) {
      OwnedRef n = OwnedRef::steal(check_py(text(imp->name)));
      check_py(PyList_Append(imports.get(), n.get()));
    }
    OwnedRef immutable = OwnedRef::steal(check_py(PyList_New(0)));
    for (const auto& [name, sym] : m.file->scope.defs) {
      if ((sym->flags & live::kSymImmutable) == 0) continue;
      OwnedRef n = OwnedRef::steal(check_py(text(name)));
      check_py(PyList_Append(immutable.get(), n.get()));
    }
    check_py(PyList_Sort(immutable.get()));
    std::string state(live::module_state_name(m.file->state));
    return Py_BuildValue("{s:N,s:N,s:L,s:N,s:N}", "name", check_py(text(core.name)), "state", check_py(text(state)),
                         "load_time_ns", static_cast<long long>(core.load_time.count()), "imports", imports.release(),
                         "immutable", immutable.release());
  });
}

// The analysed source module at an absolute path (analysing it first, as the session's load
// does), or none.
std::optional<py_source::PyModuleRef> source_module_at(py_source::PySessionLock::Guard& g, const std::string& path) {
  py_source::ModuleResult r = g->get_module_by_path(g->workspace().resolve_path(path), std::nullopt);
  const auto* m = std::get_if<py_source::PyModuleRef>(&r);
  if (m == nullptr || !m->is_source()) return std::nullopt;
  return *m;
}

// module_hash(path) -> the content hash of the analysed module at an absolute path, or None
// when it is no source module.
PyObject* live_module_hash(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    std::string path(arg_str(arg, "path"));
    py_source::PySessionLock::Guard g = s.lock();
    const std::optional<py_source::PyModuleRef> m = source_module_at(g, path);
    if (!m) Py_RETURN_NONE;
    return u128_object(module_hash_value(m->core().hash)).release();
  });
}

// place_probes(path) -> the probe offsets the module at an absolute path has after the session
// placed the probes of its text without running it (as the master does for a changed module
// no process loaded), or None when they could not be placed.
PyObject* live_place_probes(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    std::string path(arg_str(arg, "path"));
    py_source::PySessionLock::Guard g = s.lock();
    const std::optional<py_source::PyModuleRef> m = source_module_at(g, path);
    if (!m) throw InternalError("no source module at that path");
    pgraph::SourceModuleCore& core = m->as_source()->core();
    if (!g->place_probes(core)) Py_RETURN_NONE;
    return probe_offsets_list(core);
  });
}

// probe_offsets(module_hash) -> the source offsets of the module's probes, by probe number.
PyObject* live_probe_offsets(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    py_source::PySourceModule& m = s.get_module_by_hash(arg_u128(arg, "module_hash"));
    py_source::PySessionLock::Guard g = s.lock();
    return probe_offsets_list(m.core());
  });
}

// resolve(obj) -> the name of the session module the object resolves to (cached by object).
PyObject* live_resolve(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    py_source::PyModuleRef m = session_of(self).resolve_module_from_py(arg);
    return text(m.name());
  });
}

PyObject* path_list(const std::vector<fs::path>& paths) {
  OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
  for (const fs::path& p : paths) {
    OwnedRef t = OwnedRef::steal(check_py(text(p.native())));
    check_py(PyList_Append(out.get(), t.get()));
  }
  return out.release();
}

// import_dirs() -> the session context's import directories.
PyObject* live_import_dirs(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* { return path_list(as_kit(self)->ctx->import_dirs); });
}

// ensure_dir_in_path(dir): puts a directory on sys.path and the context's import directories.
PyObject* live_ensure_dir_in_path(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    ensure_dir_in_path(as_kit(self)->ctx->import_dirs, fs::path(std::string(arg_str(arg, "dir"))));
    Py_RETURN_NONE;
  });
}

// project_dirs() -> the directories of the workspace's projects.
PyObject* live_project_dirs(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::vector<fs::path> dirs;
    for (const env::ProjectRef& p : as_kit(self)->ctx->workspace->projects) dirs.push_back(p->dir);
    return path_list(dirs);
  });
}

// serve_request(key): from now on the calling thread's run context serves a calling test's
// request whose span key is `key` (its own task, and a coverage scope naming the span).
PyObject* live_serve_request(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    (void)session_of(self);
    std::string key(arg_str(arg, "key"));
    std::shared_ptr<run::RunContext> rc = run::RunContext::current();
    rc->set_task(run::TaskContext::create(1, false, std::nullopt, {}, 0));
    // Kept for the process: the scope stays entered.
    static std::vector<live::CoverageFrame> frames;
    frames.push_back(rc->start_coverage(nullptr, false, tracer::format_coverage_scope(7, "test", key)));
    Py_RETURN_NONE;
  });
}

// engine_load_start(name): a thread that, as the engine does, takes the session lock and loads
// `name` through the live loader; engine_load_join() -> what it got.
PyObject* live_engine_load_start(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    auto* o = as_kit(self);
    std::string name(arg_str(arg, "name"));
    join_engine(o);
    if (o->engine == nullptr) o->engine = new EngineLoad();
    std::shared_ptr<py_source::PySessionLock> lock = o->py_lock;
    EngineLoad* e = o->engine;
    e->result.clear();
    e->thread = std::thread([lock, e, name] {
      py_source::PySessionLock::Guard s = lock->lock();
      py_source::LoadResult r = s->loader().load_module(*s, name);
      if (const auto* m = std::get_if<py_source::PyModuleRef>(&r))
        e->result = std::string(m->is_source() ? "source:" : "binary:") + std::string(m->name());
      else
        e->result = std::string("error:") + std::get<live::Error>(r).what();
    });
    Py_RETURN_NONE;
  });
}

PyObject* live_engine_load_join(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    auto* o = as_kit(self);
    if (o->engine == nullptr) throw InternalError("no engine load started");
    join_engine(o);
    return text(o->engine->result);
  });
}


// ---- coverage read back

// Start lines of the units of a collector, sorted, under the coverage lock.
PyObject* unit_lines(const pgraph::DepsCollector& c, bool recursive) {
  std::vector<uint32_t> lines;
  for (const pgraph::CodeUnit* u : recursive ? c.units_recursive : c.units) lines.push_back(u->start_line);
  std::sort(lines.begin(), lines.end());
  OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
  for (uint32_t n : lines) {
    OwnedRef v = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(n)));
    check_py(PyList_Append(out.get(), v.get()));
  }
  return out.release();
}

PyObject* collector_dict(const pgraph::DepsCollector& c) {
  std::unique_lock lock = run::GlobalCoverage::instance().lock_coverage();
  return Py_BuildValue("{s:N,s:N}", "units", check_py(unit_lines(c, false)), "recursive",
                       check_py(unit_lines(c, true)));
}

// Open collecting spans by number (the kit has no span objects).
std::vector<std::optional<live::StartedSpan>> g_collects;

// collect_start(name) -> n: a span with its own coverage opens on the calling thread's run
// context, as a test's does.
PyObject* live_collect_start(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    db::Span row = db::Span::create("test", std::string(arg_str(arg, "name")));
    row.flags = 1u << 5;  // coverage mode 1: a shared span
    std::shared_ptr<run::RunContext> rc = run::RunContext::current_owned();
    py_source::PySessionLock::Guard g = s.lock();
    g_collects.push_back(g->session().start_span(*rc, std::move(row), std::nullopt, std::nullopt, nullptr));
    return PyLong_FromSize_t(g_collects.size() - 1);
  });
}

// collect_finish(n) -> {"units": [start lines], "recursive": [start lines]} the span recorded.
PyObject* live_collect_finish(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    const size_t n = PyLong_AsSize_t(arg);
    if (n == static_cast<size_t>(-1) && PyErr_Occurred()) throw PyErrAlreadySet();
    if (n >= g_collects.size() || !g_collects[n]) throw InternalError("no such open collect");
    live::StartedSpan started = std::move(*g_collects[n]);
    g_collects[n].reset();
    std::shared_ptr<run::RunContext> rc = run::RunContext::current();
    {
      py_source::PySessionLock::Guard g = s.lock();
      (void)g->session().finish_span(*rc, started.ref, 1, {});
    }
    if (started.coverage == nullptr) throw InternalError("the span has no coverage");
    return collector_dict(started.coverage->collector);
  });
}

// unit_collector(module_hash, line) -> what the collector of the unit starting on `line`
// recorded, or None when it has none.
PyObject* live_unit_collector(PyObject* self, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* hash;
    unsigned int line;
    if (!PyArg_ParseTuple(args, "OI", &hash, &line)) throw PyErrAlreadySet();
    SessionJ4& s = session_of(self);
    py_source::PySourceModule& m = s.get_module_by_hash(arg_u128(hash, "module_hash"));
    pgraph::CodeUnit* unit = nullptr;
    {
      py_source::PySessionLock::Guard g = s.lock();
      const pgraph::SourceFile& source = m.file->source;
      if (line == 0 || line > source.num_lines()) throw InternalError("no such line");
      unit = m.file->unit_at_pos(source.line_starts()[line - 1]);
    }
    if (unit == nullptr) throw InternalError("no unit at that line");
    if (!unit->collector) Py_RETURN_NONE;
    return collector_dict(**unit->collector);
  });
}

PyObject* kit_probe_state(PyObject*, PyObject* probe) {
  return py_entry([&] { return check_py(probe_state(probe)); });
}

PyObject* kit_reinstrument(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    run::GlobalCoverage::instance().reinstrument();
    Py_RETURN_NONE;
  });
}

// app_coverage(): process coverage as an application without a coverage scope installs it: the
// main root reports a missing collector only while it serves a caller.
PyObject* kit_app_coverage(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    run::GlobalCoverage::instance().install_process_coverage(nullptr, true, false, switch_probe);
    Py_RETURN_NONE;
  });
}

PyMethodDef kOwnMethods[] = {
    {"close", live_close, METH_NOARGS, nullptr},
    {"release_python_refs", live_release_python_refs, METH_NOARGS, nullptr},
    {"cached_modules", live_cached_modules, METH_NOARGS, nullptr},
    {"config_fingerprint", live_config_fingerprint, METH_NOARGS, nullptr},
    {"set_app_process", live_set_app_process, METH_O, nullptr},
    {"module_info", live_module_info, METH_O, nullptr},
    {"module_hash", live_module_hash, METH_O, nullptr},
    {"place_probes", live_place_probes, METH_O, nullptr},
    {"probe_offsets", live_probe_offsets, METH_O, nullptr},
    {"resolve", live_resolve, METH_O, nullptr},
    {"import_dirs", live_import_dirs, METH_NOARGS, nullptr},
    {"project_dirs", live_project_dirs, METH_NOARGS, nullptr},
    {"ensure_dir_in_path", live_ensure_dir_in_path, METH_O, nullptr},
    {"serve_request", live_serve_request, METH_O, nullptr},
    {"engine_load_start", live_engine_load_start, METH_O, nullptr},
    {"engine_load_join", live_engine_load_join, METH_NOARGS, nullptr},
    {"collect_start", live_collect_start, METH_O, nullptr},
    {"collect_finish", live_collect_finish, METH_O, nullptr},
    {"unit_collector", live_unit_collector, METH_VARARGS, nullptr},
};

PyTypeObject* live_session_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static std::vector<PyMethodDef> methods;
  for (PyMethodDef* m = session_methods(); m->ml_name != nullptr; ++m) methods.push_back(*m);
  for (const PyMethodDef& m : kOwnMethods) methods.push_back(m);
  methods.push_back({nullptr, nullptr, 0, nullptr});
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(live_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(live_dealloc)},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_vorn_j4_testkit.LiveSession", sizeof(LiveSessionObject), 0, Py_TPFLAGS_DEFAULT, slots};
  type = reinterpret_cast<PyTypeObject*>(check_py(PyType_FromSpec(&spec)));
  return type;
}

// set_log_level(level): the lowest level of the engine's diagnostics that is printed.
PyObject* set_log_level(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    long level = PyLong_AsLong(arg);
    if (level == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
    log::set_min_level(static_cast<log::Level>(level));
    Py_RETURN_NONE;
  });
}

PyMethodDef kFunctions[] = {
    {"set_log_level", set_log_level, METH_O, nullptr},
    {"probe_state", kit_probe_state, METH_O, nullptr},
    {"reinstrument", kit_reinstrument, METH_NOARGS, nullptr},
    {"app_coverage", kit_app_coverage, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vorn_j4_testkit", nullptr, -1, kFunctions};

int add_object(PyObject* m, const char* name, PyObject* obj) {
  Py_INCREF(obj);
  if (PyModule_AddObject(m, name, obj) != 0) {
    Py_DECREF(obj);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace vorn::j4::testkit

PyMODINIT_FUNC PyInit__vorn_j4_testkit() {
  using namespace vorn::j4;
  using namespace vorn::j4::testkit;
  PyObject* m = PyModule_Create(&kModule);
  if (m == nullptr) return nullptr;
  int rc = py_entry_int([&] {
    check_py(add_object(m, "LiveSession", reinterpret_cast<PyObject*>(live_session_type())));
    check_py(add_object(m, "PyObjectProxy", reinterpret_cast<PyObject*>(pyobject_proxy_type())));
    check_py(add_object(m, "VornProxyBase", reinterpret_cast<PyObject*>(vorn_proxy_base_type())));
    for (PyMethodDef* def : {vorn_hook_class_def(), get_original_code_def(), vorn_r_expr_def(), vorn_r_dict_def(),
                             isolate_path_def(), share_path_def(), trace_callback_module_level_def(),
                             trace_callback_callable_def()}) {
      OwnedRef f = OwnedRef::steal(check_py(PyCFunction_NewEx(def, m, nullptr)));
      check_py(add_object(m, def->ml_name, f.get()));
    }
    return 0;
  });
  if (rc != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
