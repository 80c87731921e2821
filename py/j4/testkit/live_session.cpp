// _vorn_j4_testkit: a live session as the session classes build it, without the orchestration
// around it: the session context, the engine Python session, process coverage and a SessionJ4,
// with the shared session methods, plus what tests need to look inside. Test-only; built once
// per interpreter.
//
// Until the coverage probes of the module exist, code is instrumented with the kit's own probe:
// a module-level probe makes its code unit the run context's initialiser unit (as the real
// callback's collector lookup does) and switches itself off.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
#include "j4/dict_proxy.h"
#include "j4/ffi_code_object.h"
#include "j4/fs_policy_py.h"
#include "j4/pyobject_proxy.h"
#include "j4/session_init.h"
#include "j4/session_j4.h"
#include "j4/session_methods.h"
#include "live/module_state.h"
#include "lpath/logical_root.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "tracer/otel.h"

namespace vorn::j4::testkit {
namespace {

namespace fs = std::filesystem;

// ---- the kit's probe

struct KitProbe {
  PyObject_HEAD
  Trampoline trampoline;
  pgraph::CodeUnit* unit;
  uint8_t flags;
  long hits;
};

PyTypeObject* g_probe_type = nullptr;
std::mutex g_probe_lock;

PyType_Slot kProbeSlots[] = {{0, nullptr}};
PyType_Spec kProbeSpec = {"_vorn_j4_testkit.Probe", sizeof(KitProbe), 0, Py_TPFLAGS_DEFAULT, kProbeSlots};

Trampoline* probe_trampoline(PyObject* o) {
  return PyObject_TypeCheck(o, g_probe_type) ? &reinterpret_cast<KitProbe*>(o)->trampoline : nullptr;
}
const ProbeAccess kAccess{probe_trampoline, &g_probe_lock, nullptr};

class KitProbes final : public ProbeMaker {
 public:
  OwnedRef create(pgraph::CodeUnit* unit, uint32_t, uint8_t flags) override {
    OwnedRef p = OwnedRef::steal(check_py(g_probe_type->tp_alloc(g_probe_type, 0)));
    auto* o = reinterpret_cast<KitProbe*>(p.get());
    o->trampoline = Trampoline{};
    o->unit = unit;
    o->flags = flags;
    o->hits = 0;
    return p;
  }
  const ProbeAccess& access() const override { return kAccess; }
};

PyObject* probe_callback(PyObject* const* args, Py_ssize_t nargs, bool module_level) {
  return py_entry([&]() -> PyObject* {
    if (nargs != 1 || !PyObject_TypeCheck(args[0], g_probe_type)) throw InternalError("a probe callback takes its probe");
    auto* p = reinterpret_cast<KitProbe*>(args[0]);
    ++p->hits;
    if (module_level && p->unit != nullptr && SessionJ4::active())
      run::RunContext::current()->set_curr_initer_unit(p->unit);
    p->trampoline.set(false);
    Py_RETURN_NONE;
  });
}

PyObject* cb_module_level(PyObject*, PyObject* const* args, Py_ssize_t nargs) { return probe_callback(args, nargs, true); }
PyObject* cb_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs) { return probe_callback(args, nargs, false); }

// The engine's probe switch over the kit's probes: a probe is known by its counter cell,
// which the kit's probes do not give out, so nothing is switched.
void kit_switch(run::Probe, bool) {}

// ---- LiveSession

struct EngineLoad {
  std::thread thread;
  std::string result;  // "source:<name>", "binary:<name>" or "error:<text>"
};

struct LiveSessionObject {
  SessionObject head;
  std::shared_ptr<SessionCtx> ctx;
  std::shared_ptr<py::PySessionLock> py_lock;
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
    if (!board.is_installed()) board.install_process_coverage(nullptr, false, true, kit_switch);
    std::shared_ptr<py::PySessionLock> lock = build_py_session(ctx, &board);
    std::shared_ptr<SessionJ4> j4 = SessionJ4::create(lock);
    j4->set_probe_factory([](py::PySourceModule&) { return std::make_unique<KitProbes>(); });

    OwnedRef self = OwnedRef::steal(check_py(type->tp_alloc(type, 0)));
    auto* o = as_kit(self.get());
    new (&o->head.j4) std::shared_ptr<SessionJ4>(std::move(j4));
    new (&o->ctx) std::shared_ptr<SessionCtx>(std::move(ctx));
    new (&o->py_lock) std::shared_ptr<py::PySessionLock>(std::move(lock));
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

// module_info(hash) -> {"name", "state", "load_time_ns", "imports": [names]} of a source module.
PyObject* live_module_info(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    u128 hash = arg_u128(arg, "module_hash");
    py::PySourceModule& m = s.get_module_by_hash(hash);
    py::PySessionLock::Guard g = s.lock();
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

// module_hash(path) -> the content hash of the analysed module at an absolute path (analysing
// it first, as the session's load does), or None when it is no source module.
PyObject* live_module_hash(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    SessionJ4& s = session_of(self);
    std::string path(arg_str(arg, "path"));
    py::PySessionLock::Guard g = s.lock();
    py::ModuleResult r = g->get_module_by_path(g->workspace().resolve_path(path), std::nullopt);
    const auto* m = std::get_if<py::PyModuleRef>(&r);
    if (m == nullptr || !m->is_source()) Py_RETURN_NONE;
    return u128_object(module_hash_value(m->core().hash)).release();
  });
}

// resolve(obj) -> the name of the session module the object resolves to (cached by object).
PyObject* live_resolve(PyObject* self, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    py::PyModuleRef m = session_of(self).resolve_module_from_py(arg);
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
    std::shared_ptr<py::PySessionLock> lock = o->py_lock;
    EngineLoad* e = o->engine;
    e->result.clear();
    e->thread = std::thread([lock, e, name] {
      py::PySessionLock::Guard s = lock->lock();
      py::LoadResult r = s->loader().load_module(*s, name);
      if (const auto* m = std::get_if<py::PyModuleRef>(&r))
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

PyMethodDef kOwnMethods[] = {
    {"close", live_close, METH_NOARGS, nullptr},
    {"release_python_refs", live_release_python_refs, METH_NOARGS, nullptr},
    {"cached_modules", live_cached_modules, METH_NOARGS, nullptr},
    {"config_fingerprint", live_config_fingerprint, METH_NOARGS, nullptr},
    {"set_app_process", live_set_app_process, METH_O, nullptr},
    {"module_info", live_module_info, METH_O, nullptr},
    {"module_hash", live_module_hash, METH_O, nullptr},
    {"resolve", live_resolve, METH_O, nullptr},
    {"import_dirs", live_import_dirs, METH_NOARGS, nullptr},
    {"project_dirs", live_project_dirs, METH_NOARGS, nullptr},
    {"ensure_dir_in_path", live_ensure_dir_in_path, METH_O, nullptr},
    {"serve_request", live_serve_request, METH_O, nullptr},
    {"engine_load_start", live_engine_load_start, METH_O, nullptr},
    {"engine_load_join", live_engine_load_join, METH_NOARGS, nullptr},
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
    {"trace_callback_module_level", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cb_module_level)),
     METH_FASTCALL, nullptr},
    {"trace_callback_callable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cb_callable)),
     METH_FASTCALL, nullptr},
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
    if (g_probe_type == nullptr) g_probe_type = reinterpret_cast<PyTypeObject*>(check_py(PyType_FromSpec(&kProbeSpec)));
    check_py(add_object(m, "LiveSession", reinterpret_cast<PyObject*>(live_session_type())));
    check_py(add_object(m, "PyObjectProxy", reinterpret_cast<PyObject*>(pyobject_proxy_type())));
    check_py(add_object(m, "VornProxyBase", reinterpret_cast<PyObject*>(vorn_proxy_base_type())));
    for (PyMethodDef* def : {vorn_hook_class_def(), get_original_code_def(), vorn_r_expr_def(), vorn_r_dict_def(),
                             isolate_path_def(), share_path_def()}) {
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
