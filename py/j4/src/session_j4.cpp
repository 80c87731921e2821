#include "j4/session_j4.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "j4/bind/entry.h"
#include "j4/bind/args.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/coverage_session.h"
#include "j4/fs_trace.h"
#include "j4/j4_loader.h"
#include "j4/probe_placement.h"
#include "j4/py_err.h"
#include "live/session_config.h"
#include "pgraph/coverage_hooks.h"
#include "pgraph/deps_collector.h"
#include "pgraph/span_flags.h"
#include "py_source/py_session.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "tracer/logger.h"
#include "tracer/tracer.h"

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSessionJ4Log = "j4::session";

// The process's session: a weak slot, so that it never keeps a session alive and reads as
// empty once the session is gone.
std::mutex g_slot_mu;
std::weak_ptr<SessionJ4> g_slot;
bool g_slot_set = false;  // a live session holds the slot

// The text of a str object; a Python error otherwise.
std::string repr_of(PyObject* obj) {
  OwnedRef r = OwnedRef::steal(PyObject_Repr(obj));
  if (!r) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  return str_value(r.get()).value_or("<unrepresentable object>");
}

std::string hex_of(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  }
  return out;
}

uint8_t name_flags(std::string_view name) {
  if (name.empty()) return pgraph::kModNoImportName;
  if (name == "__main__") return pgraph::kModMain;
  return 0;
}

// Sets `exc` as the pending error again and throws.
[[noreturn]] void restore_py_exc(OwnedRef exc) {
  PyObject* e = exc.get();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
  throw PyErrAlreadySet();
}

// Raises the thread's import-scan depth for a scope, so resolution's file reads are not traced.
struct ImportScan {
  ImportScan() { fs_trace::enter_import_scan(); }
  ~ImportScan() {
    if (active) fs_trace::leave_import_scan();
  }
  void leave() {
    if (std::exchange(active, false)) fs_trace::leave_import_scan();
  }
  bool active = true;
};

// The held session-lock guards of `lock_session`, per thread (the proxies pair the calls).
thread_local std::vector<py_source::PySessionLock::Guard> t_held;

}  // namespace

pgraph::ModuleHash module_hash_of(u128 value) {
  pgraph::ModuleHash h;
  for (size_t i = 0; i < 16; ++i) h.bytes[15 - i] = static_cast<uint8_t>(value >> (8 * i));
  return h;
}

// ---------------------------------------------------------------- construction and slot

std::shared_ptr<SessionJ4> SessionJ4::active() {
  std::lock_guard lock(g_slot_mu);
  return g_slot.lock();
}

std::shared_ptr<SessionJ4> SessionJ4::require_active() {
  std::shared_ptr<SessionJ4> s = active();
  if (!s) throw InternalError("SessionJ4 not installed");
  return s;
}

void SessionJ4::check_none_active() {
  std::lock_guard lock(g_slot_mu);
  if (g_slot_set) raise_py(PyExc_RuntimeError, "vorn: a session is already active in this process");
}

SessionJ4::SessionJ4(std::shared_ptr<py_source::PySessionLock> py_session)
    : py_lock_(std::move(py_session)), py_ref_(py_lock_.get()) {}

std::shared_ptr<SessionJ4> SessionJ4::create(std::shared_ptr<py_source::PySessionLock> py_session) {
  check_none_active();
  std::shared_ptr<SessionJ4> s(new SessionJ4(std::move(py_session)));

  // 1. The immutable types.
  {
    OwnedRef mod = OwnedRef::steal(check_py(PyImport_ImportModule("vorn.sensor.immutable_types")));
    OwnedRef list = OwnedRef::steal(check_py(PyObject_CallMethod(mod.get(), "get_immutable_types", nullptr)));
    if (PyUnicode_Check(list.get())) raise_py(PyExc_TypeError, "get_immutable_types() returned a str, not a sequence");
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(list.get(), "get_immutable_types() must return a sequence")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      s->immutable_types_.push_back(OwnedRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i)));
  }
  // 2-3. Configuration and the project settings of the root project.
  {
    py_source::PySessionLock::Guard g = s->lock();
    s->arena_ = &g->arena();
    s->config_ = g->live->config;
    const env::Workspace& ws = g->workspace();
    const env::ProjectRef& p = ws.current_project ? ws.current_project
                                                  : (ws.projects.empty() ? env::ProjectRef() : ws.projects.back());
    if (p) {
      s->detect_new_overrides_ = p->config.detect_new_overrides;
      s->hires_registry_tracking_ = p->config.hires_registry_tracking;
      s->fs_trace_ = p->config.fs_trace;
    }
  }
  s->fingerprint_ = fmt::format("v6:overrides={},registry={}", s->detect_new_overrides_ ? 1 : 0,
                                s->hires_registry_tracking_ ? 1 : 0);
  // 5-9. Objects fetched once.
  s->imports_ = SessionImports::create();
  s->inject_imports_ = InjectImports::create();
  if (!s->inject_imports_) throw PyErrAlreadySet();
  s->injector_defs_ = InjectorDefs::create();
  // 10. The interpreter's layout facts.
  const int minor = PY_MINOR_VERSION;
  if (minor < 10 || minor > 14) throw InternalError(fmt::format("Unsupported Python version 3.{}", minor));
  s->abi_ = VersionedAbi::for_minor(minor);

  // Everything that could fail is done: now the process-wide switches.
  {
    std::lock_guard lock(g_slot_mu);
    if (g_slot_set) raise_py(PyExc_RuntimeError, "vorn: a session is already active in this process");
    g_slot = s;
    g_slot_set = true;
  }
  INCREMENTAL_LINE_COVERAGE.store(s->config_ && s->config_->run.incremental_line_coverage, std::memory_order_release);
  fs_trace::set_logging(s->fs_trace_);
  if (s->fs_trace_ && !fs_trace::installed_count()) fs_trace::install();
  set_active_hook_session(s.get());
  set_active_proxy_session(s.get());
  attach_coverage_session(s);
  {
    py_source::PySessionLock::Guard g = s->lock();
    g->probe_placer = [weak = std::weak_ptr<SessionJ4>(s)](py_source::PySourceModule& m) {
      std::shared_ptr<SessionJ4> self = weak.lock();
      return self != nullptr && self->place_probes(m);
    };
  }
  return s;
}

SessionJ4::~SessionJ4() {
  log::debug(kSessionJ4Log, "Dropping SessionJ4");
  // The opcode tables release their references directly: under the interpreter lock only.
  if (inject_imports_ && Py_IsInitialized()) {
    if (holds_gil()) {
      inject_imports_.reset();
    } else {
      GilGuard gil;
      inject_imports_.reset();
    }
  } else {
    (void)inject_imports_.release();  // the interpreter is gone: nothing to release into
  }
  if (active_hook_session() == this) set_active_hook_session(nullptr);
  if (active_proxy_session() == this) set_active_proxy_session(nullptr);
  detach_coverage_session(this);
  std::lock_guard lock(g_slot_mu);
  // The weak slot already reads as empty; a new session may be built from now on.
  if (g_slot.expired()) g_slot_set = false;
}

py_source::PySessionLock::Guard SessionJ4::lock() const { return lock_py_session(py_session()); }

void SessionJ4::release_python_refs() {
  if (module_cache_busy_) throw InternalError("module_cache is in use");
  std::unordered_map<PyObject*, CachedModule> modules;
  std::unordered_map<PyObject*, TaggedValue> elems;
  std::unordered_map<PyTypeObject*, ProxyClass> classes;
  modules.swap(module_cache_);
  elems.swap(registry_elems_);
  classes.swap(dict_proxy_classes_);
  // Released here, after the maps are empty: a finaliser may come back into the session.
}

// ---------------------------------------------------------------- import hook and resolution

void SessionJ4::install_hooks(PyObject* import_hook) {
  OwnedRef builtins = OwnedRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) throw InternalError("Cannot import builtins: " + take_py_err_text());
  OwnedRef original = OwnedRef::steal(PyObject_GetAttrString(builtins.get(), "__import__"));
  if (!original) throw InternalError("Cannot read builtins.__import__: " + take_py_err_text());
  if (original_import_) throw InternalError("Failed to set original_import");
  original_import_ = std::move(original);
  if (PyObject_SetAttrString(builtins.get(), "__import__", import_hook) != 0)
    throw InternalError("Cannot set builtins.__import__: " + take_py_err_text());
}

void SessionJ4::uninstall_hooks() {
  OwnedRef builtins = OwnedRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) throw InternalError("Cannot import builtins: " + take_py_err_text());
  if (!original_import_) throw InternalError("original_import not set");
  if (PyObject_SetAttrString(builtins.get(), "__import__", original_import_.get()) != 0)
    throw InternalError("Cannot set builtins.__import__: " + take_py_err_text());
}

OwnedRef SessionJ4::import_hook(PyObject* args, PyObject* kwargs) {
  if (!original_import_) throw InternalError("original_import not set");
  OwnedRef result = OwnedRef::steal(check_py(PyObject_Call(original_import_.get(), args, kwargs)));
  // Named submodules only where the statement's own import was one to record.
  if (record_import(result.get())) record_named_submodules(args, kwargs, result.get());
  return result;
}

namespace {

// An argument of `__import__(name, globals, locals, fromlist, level)`, by position or keyword.
PyObject* import_arg(PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* key) {
  if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > pos) return PyTuple_GET_ITEM(args, pos);
  if (kwargs != nullptr && PyDict_Check(kwargs)) return PyDict_GetItemString(kwargs, key);
  return nullptr;
}

// sys.modules[name] when it is a module; borrowed.
PyObject* loaded_module(PyObject* name) {
  PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (m == nullptr) PyErr_Clear();
  return m != nullptr && PyModule_Check(m) ? m : nullptr;
}

}  // namespace

// `__import__` hands back the top-level package for `import a.b.c` and the package for `from
// pkg import sub`: the statement ran the submodule's import too, and a change breaking that
// import breaks the importer's. An already loaded submodule gets no import of its own to record.
// Called only where `record_import` recorded the statement itself.
void SessionJ4::record_named_submodules(PyObject* args, PyObject* kwargs, PyObject* result) noexcept {
  try {
    if (result == nullptr || !PyModule_Check(result)) return;
    PyObject* fromlist = import_arg(args, kwargs, 3, "fromlist");
    const bool has_fromlist = fromlist != nullptr && fromlist != Py_None && PyObject_IsTrue(fromlist) == 1;
    PyErr_Clear();
    if (!has_fromlist) {
      PyObject* name = import_arg(args, kwargs, 0, "name");
      PyObject* level = import_arg(args, kwargs, 4, "level");
      const bool absolute = level == nullptr || (PyLong_Check(level) && PyLong_AsLong(level) == 0);
      PyErr_Clear();
      if (name == nullptr || !absolute || !PyUnicode_Check(name) || PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1) < 0)
        return;
      if (PyObject* m = loaded_module(name)) record_import(m);
      return;
    }
    OwnedRef pkg_name = OwnedRef::steal(PyObject_GetAttrString(result, "__name__"));
    if (!pkg_name || !PyUnicode_Check(pkg_name.get())) {
      PyErr_Clear();
      return;
    }
    OwnedRef names = OwnedRef::steal(PySequence_Fast(fromlist, "fromlist"));
    if (!names) {
      PyErr_Clear();
      return;
    }
    auto record_child = [&](PyObject* child) {
      if (!PyUnicode_Check(child)) return;
      OwnedRef full = OwnedRef::steal(PyUnicode_FromFormat("%U.%U", pkg_name.get(), child));
      if (!full) {
        PyErr_Clear();
        return;
      }
      if (PyObject* m = loaded_module(full.get())) record_import(m);
    };
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(names.get(), i);
      if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, "*") == 0) {
        // A star import of a package imports the submodules its `__all__` names.
        OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(result, "__all__"));
        OwnedRef seq = all ? OwnedRef::steal(PySequence_Fast(all.get(), "__all__")) : OwnedRef();
        if (!seq) {
          PyErr_Clear();
          continue;
        }
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); ++j)
          record_child(PySequence_Fast_GET_ITEM(seq.get(), j));
      } else {
        record_child(item);
      }
    }
  } catch (...) {
    PyErr_Clear();
  }
}

bool SessionJ4::record_import(PyObject* module) noexcept {
  bool recording = false;
  try {
    std::shared_ptr<run::RunContext> rc = run::RunContext::current();
    pgraph::CodeUnit* initer = rc->initer_unit();
    if (initer == nullptr && !in_module_body()) return false;
    recording = true;
    py_source::PyModuleRef target = resolve_module_from_py(module);
    if (target.is_source()) {
      try {
        record_outside_import(target);
      } catch (...) {
        PyErr_Clear();
      }
    }
    if (initer == nullptr) return true;
    py_source::PySessionLock::Guard g = lock();
    py_source::PySession* owner = target.is_source() ? target.as_source()->session : target.as_binary()->session;
    pgraph::SourceModuleCore* from = initer->module;
    if (owner == nullptr || from == nullptr || from->inner == nullptr) return true;
    owner->live->pgraph.add_import(*from->inner, target.core());
  } catch (...) {
    PyErr_Clear();
  }
  return recording;
}

// The importing code is a module body ("<module>"): the frame of the import statement, since
// the hook is a C function and pushes no frame of its own.
bool SessionJ4::in_module_body() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  PyCodeObject* code = PyFrame_GetCode(frame);
  const bool body = PyUnicode_CompareWithASCIIString(code->co_name, "<module>") == 0;
  Py_DECREF(code);
  return body;
}

// A module outside the project whose body imports a project module (a test helper running
// `import pkg`) reads it with code no probe sees: the edge from that module lets a change of
// the project module reach whatever imports the helper.
void SessionJ4::record_outside_import(const py_source::PyModuleRef& target) {
  if (!in_module_body()) return;
  PyObject* globals = PyEval_GetGlobals();
  if (globals == nullptr || !PyDict_Check(globals)) return;
  PyObject* name = PyDict_GetItemString(globals, "__name__");
  if (name == nullptr) return;
  PyObject* importer = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (importer == nullptr) return;
  OwnedRef keep = OwnedRef::borrow(importer);
  py_source::PyModuleRef from = resolve_module_from_py(importer);
  if (from.is_source()) return;
  log::debug(kSessionJ4Log, "Project module {} imported by the body of {}, outside the project", target.core().name,
             from.core().name);
  py_source::PySessionLock::Guard g = lock();
  py_source::PySession* owner = target.as_source()->session;
  if (owner == nullptr || &from.core() == &target.core()) return;
  owner->live->pgraph.add_import(from.core(), target.core());
}

void SessionJ4::mark_preloaded(const std::vector<u128>& module_hashes) {
  py_source::PySessionLock::Guard g = lock();
  std::vector<pgraph::SourceModuleCore*> modules;
  std::vector<std::string_view> names;
  for (u128 h : module_hashes) {
    py_source::PySourceModule* m = g->get_source_module_by_hash(module_hash_of(h));
    if (m == nullptr) continue;
    modules.push_back(&m->core());
    names.push_back(m->name());
  }
  if (modules.empty()) return;
  log::warn(kSessionJ4Log,
            "Project modules imported before the session started, instrumented in place: {}. Their import-time code "
            "ran unrecorded, so a change to a function of one of them reaches the import-time code of all",
            fmt::join(names, ", "));
  auto cov = run::GlobalCoverage::instance().lock_coverage();
  pgraph::assume_unrecorded_import_calls(modules, g->arena());
}

bool SessionJ4::should_instrument(PyObject* spec) noexcept {
  try {
    if (OwnedRef loader = attr_or_null(spec, "loader")) {
      int r = PyObject_IsInstance(loader.get(), imports_.extension_loaders.get());
      if (r > 0) return false;
      if (r < 0) PyErr_Clear();
    }
    OwnedRef origin = attr_or_null(spec, "origin");
    if (!origin) return false;
    auto decide = [&](PyObject* text) {
      std::optional<std::string> s = str_value(text);
      if (!s || !fs::path(*s).is_absolute()) return false;
      py_source::PySessionLock::Guard g = lock();
      return g->should_instrument_path(*s);
    };
    if (PyUnicode_Check(origin.get())) return decide(origin.get());
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(origin.get()));
    if (!it) {
      PyErr_Clear();
      return false;
    }
    for (;;) {
      OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            return false;
          }
          PyErr_Clear();
        }
        return false;
      }
      if (PyUnicode_Check(item.get())) return decide(item.get());
    }
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

void SessionJ4::register_package(std::string_view name, const fs::path& path) {
  std::optional<live::Error> err;
  {
    py_source::PySessionLock::Guard g = lock();
    err = g->register_package(name, path);
  }
  if (err) throw live::SessionError::other(*err);
}

py_source::PyModuleRef SessionJ4::resolve_module_from_py(PyObject* obj) {
  {
    if (module_cache_busy_) throw InternalError("module_cache is in use");
    auto it = module_cache_.find(obj);
    if (it != module_cache_.end()) {
      if (it->second.module) return *it->second.module;
      raise_py(PyExc_ImportError, "Module cannot be resolved (cached)");
    }
  }
  std::optional<py_source::PyModuleRef> result;
  OwnedRef error_type, error_value, error_tb;
  try {
    if (OwnedRef spec = attr_or_null(obj, "__spec__")) {
      result = resolve_module_from_spec(spec.get());
    } else if (OwnedRef name_obj = attr_or_null(obj, "__name__"); name_obj && str_value(name_obj.get())) {
      std::string name = *str_value(name_obj.get());
      py_source::ModuleResult r = [&] {
        py_source::PySessionLock::Guard g = lock();
        return g->get_module_by_name(pgraph::ModuleInit{name, g->live->root_env, name_flags(name)});
      }();
      if (const auto* e = std::get_if<live::ModuleError>(&r)) {
        log::warn(kSessionJ4Log, "Cannot resolve live python module by name {}: {}", repr_of(obj), e->text());
        raise_py(PyExc_ImportError, e->text());
      }
      result = std::get<py_source::PyModuleRef>(r);
    } else {
      if (PyModule_Check(obj))
        log::error(kSessionJ4Log, "Module does not have __spec__ or __name__, cannot resolve: {}", repr_of(obj));
      else
        log::debug(kSessionJ4Log, "Imported object is not a module, cannot resolve: {}", repr_of(obj));
      raise_py(PyExc_ImportError, "vorn: Module does not have __spec__ or __name__, cannot resolve");
    }
  } catch (const PyErrAlreadySet&) {
    // Cached as a failure below, then raised again.
  }
  // The entry holds the object: its address cannot go to another object while cached.
  module_cache_busy_ = true;
  module_cache_.insert_or_assign(obj, CachedModule{OwnedRef::borrow(obj), result});
  module_cache_busy_ = false;
  if (!result) throw PyErrAlreadySet();
  return *result;
}

py_source::PyModuleRef SessionJ4::resolve_module_from_spec(PyObject* spec) {
  OwnedRef origin_obj = attr_of(spec, "origin");
  OwnedRef fspath = OwnedRef::steal(check_py(PyOS_FSPath(origin_obj.get())));
  OwnedRef bytes;
  if (!PyUnicode_FSConverter(fspath.get(), &bytes)) throw PyErrAlreadySet();
  fs::path origin(std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
  OwnedRef name_obj = attr_of(spec, "name");
  std::string name = utf8_text(name_obj.get());

  py_source::PySessionLock::Guard g = lock();
  const pgraph::ModuleInit init{name, g->live->root_env, name_flags(name)};
  if (origin.extension() == ".so") {
    py_source::ModuleResult r = g->get_module_by_name(init);
    if (const auto* m = std::get_if<py_source::PyModuleRef>(&r)) {
      lpath::LogicalPath lp = m->core().logical_path();
      if (lp.root->is_project())
        log::debug(kSessionJ4Log, "Resolved project binary module {} to module {} [{}]", origin.native(), name, lp.display());
      return *m;
    }
  }
  py_source::ModuleResult r = g->get_module_by_spec(origin, init);
  if (const auto* e = std::get_if<live::ModuleError>(&r)) raise_py(PyExc_ImportError, e->text());
  return std::get<py_source::PyModuleRef>(r);
}

py_source::PySourceModule& SessionJ4::get_module_by_hash(u128 module_hash) {
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    m = g->get_source_module_by_hash(module_hash_of(module_hash));
  }
  if (m == nullptr) raise_py(PyExc_ImportError, "no source module with hash=" + hex_of(module_hash));
  return *m;
}

// ---------------------------------------------------------------- module load tracking

void SessionJ4::inject_ast_hooks(PyObject* tree, u128 module_hash) { j4::inject_ast_hooks(*this, tree, module_hash); }

bool SessionJ4::wants_ast_hooks(u128 module_hash) {
  if (detect_new_overrides_) return true;
  if (!hires_registry_tracking_) return false;
  py_source::PySessionLock::Guard g = lock();
  py_source::PySourceModule* m = g->get_source_module_by_hash(module_hash_of(module_hash));
  // An unknown hash: the pass reports it.
  return m == nullptr || !m->file->registry_elements.empty();
}

OwnedRef SessionJ4::instrument_module_code(PyObject* code, u128 module_hash) {
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    m = g->get_source_module_by_hash(module_hash_of(module_hash));
    if (m != nullptr && probe_factory_) {
      // Probes carry the reads resolved by now; a module run before its uses are resolved has
      // none, while another process's analysis of it may record line reads.
      if (!m->uses_resolved && !m->code_instrumented) {
        log::debug(kSessionJ4Log, "{} runs before its uses are resolved: its line reads are not recorded", m->name());
        pgraph::line_reads_lost();
      }
      m->code_instrumented = true;
    }
  }
  if (m == nullptr) {
    log::warn(kSessionJ4Log, "no source module for hash={}; leaving code uninstrumented", hex_of(module_hash));
    return OwnedRef::borrow(code);
  }
  if (!probe_factory_) {
    log::debug(kSessionJ4Log, "no coverage probes in this session; leaving {} uninstrumented", m->name());
    return OwnedRef::borrow(code);
  }
  std::unique_ptr<ProbeMaker> probes = probe_factory_(*m);
  std::string path = m->file->source.path().string();
  try {
    BytecodeInstrumentor inst(*inject_imports_, *probes, path, m->file->instrument_flag);
    return inst.instrument(code, &m->root);
  } catch (...) {
    set_py_err_from_current_exception();
    OwnedRef exc = take_py_exc();
    std::string file = "<unknown>";
    if (OwnedRef f = attr_or_null(code, "co_filename")) file = str_value(f.get()).value_or("<unknown>");
    log::error(kSessionJ4Log, "Error instrumenting module {}: {}", file, py_exception_text(exc.get()));
    // The code tree, for the report.
    std::function<void(PyObject*, const std::string&)> dump = [&](PyObject* c, const std::string& label) {
      long first = 0;
      if (OwnedRef l = attr_or_null(c, "co_firstlineno")) {
        first = PyLong_AsLong(l.get());
        if (first == -1 && PyErr_Occurred()) {
          PyErr_Clear();
          first = 0;
        }
      }
      log::info(kSessionJ4Log, "{} CPython CodeObject: File \"{}\", Line {}", label, file, first);
      OwnedRef consts = attr_or_null(c, "co_consts");
      if (!consts || !PyTuple_Check(consts.get())) return;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(item)) dump(item, fmt::format("{}.{}", label, i));
      }
    };
    dump(code, "");
    restore_py_exc(std::move(exc));
  }
}

bool SessionJ4::place_probes(py_source::PySourceModule& module) {
  if (!probe_factory_) return false;
  const u128 hash = module_hash_value(module.core().inner->hash);
  GilGuard gil;
  // The tree pass changes the code, and with it where the loader's probes go.
  if (wants_ast_hooks(hash)) return false;
  std::vector<pgraph::SourceOffset>& offsets = module.core().probe_offsets;
  const size_t before = offsets.size();
  const std::string path = module.file->source.path().string();
  try {
    const std::string& text = module.file->source.text();
    OwnedRef builtins = OwnedRef::steal(check_py(PyImport_ImportModule("builtins")));
    OwnedRef compile = attr_of(builtins.get(), "compile");
    OwnedRef source = OwnedRef::steal(check_py(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    OwnedRef file = OwnedRef::steal(check_py(PyUnicode_DecodeFSDefault(path.c_str())));
    // As the loader compiles a module no tree pass rewrites.
    OwnedRef code = OwnedRef::steal(
        check_py(PyObject_CallFunction(compile.get(), "OOsii", source.get(), file.get(), "exec", 0, 1)));
    std::unique_ptr<ProbeMaker> probes = probe_factory_(module);
    BytecodeInstrumentor inst(*inject_imports_, *probes, path, module.file->instrument_flag);
    // The instrumented copy is dropped at once: only the probes' offsets stay.
    OwnedRef instrumented = inst.instrument(code.get(), &module.root);
    return offsets.size() > before;
  } catch (...) {
    std::string why = "unknown error";
    try {
      throw;
    } catch (const PyErrAlreadySet&) {
      why = take_py_err_text();
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    PyErr_Clear();
    offsets.resize(before);
    log::debug(kSessionJ4Log, "Cannot place the probes of {} without loading it: {}", path, why);
    return false;
  }
}

ModuleLoad SessionJ4::start_module_load(PyObject* module_or_spec) {
  ImportScan scan;
  // 1. The name.
  OwnedRef name_obj = attr_or_null(module_or_spec, "__name__");
  if (!name_obj) name_obj = attr_of(module_or_spec, "name");
  std::string name = utf8_text(name_obj.get());
  // 2. Resolution.
  const bool is_module = PyModule_Check(module_or_spec) || PyObject_HasAttrString(module_or_spec, "__spec__");
  py_source::PyModuleRef ref = is_module ? resolve_module_from_py(module_or_spec) : resolve_module_from_spec(module_or_spec);
  // 3-5. The module starts executing.
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    ref.core().load_time = std::chrono::nanoseconds(0);
    m = ref.as_source();
    if (m == nullptr) {
      log::error(kSessionJ4Log, "Module {} is not a source module, path={}", name, ref.core().logical_path().display());
      raise_py(PyExc_ImportError, "Module is not a source module");
    }
    auto cov = run::GlobalCoverage::instance().lock_coverage();
    m->start_exec(name);
  }
  const bool is_main = (m->core().inner->flags & pgraph::kModMain) != 0;
  // 7. Imports while serving a test's request are reported.
  if (app_process_ && !is_main) warn_request_import(name, *m);
  // 8. The span.
  db::Span row = db::Span::create(is_main ? "main" : "py.import", std::string(m->name()));
  row.flags = pgraph::kSpanSelfTimed | (app_process_ ? 0x10000u : 0u);
  std::shared_ptr<LiveSpan> span = start_span_impl(std::move(row));
  log::trace(kSessionJ4Log, "starting module exec: {}", m->name());
  // 10. The body's file accesses are its own.
  scan.leave();
  if (!is_main) fs_trace::push_import_exec(std::string(m->name()));
  return ModuleLoad{m, std::move(span), module_hash_value(m->core().inner->hash)};
}

void SessionJ4::warn_request_import(std::string_view name, py_source::PySourceModule& module) {
  std::optional<std::string> key = run::RunContext::current()->find_request_caller_span_key();
  if (!key) return;
  std::string file = module.file->source.path().string();
  long line = 1;
  OwnedRef frame = OwnedRef::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame && frame.get() != Py_None) {
    OwnedRef code = attr_of(frame.get(), "f_code");
    OwnedRef fname = attr_of(code.get(), "co_filename");
    std::string f = utf8_text(fname.get());
    bool take = false;
    if (fs::path(f).is_absolute()) {
      py_source::PySessionLock::Guard g = lock();
      take = g->should_instrument_path(f);
    }
    if (take) {
      OwnedRef lineno = attr_of(frame.get(), "f_lineno");
      line = PyLong_AsLong(lineno.get());
      if (line == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
      file = std::move(f);
      break;
    }
    frame = attr_of(frame.get(), "f_back");
  }
  std::string message = fmt::format(
      "Import of {} started during request {} at {}:{}. Consider loading it during startup, or filter this warning if "
      "intentional.",
      name, *key, file, line);
  OwnedRef errors = OwnedRef::steal(check_py(PyImport_ImportModule("vorn.sensor.errors")));
  OwnedRef category = attr_of(errors.get(), "VornRequestImportWarning");
  OwnedRef scoped = OwnedRef::steal(check_py(PyImport_ImportModule("vorn.integ.scoped_warnings")));
  OwnedRef r = OwnedRef::steal(check_py(PyObject_CallMethod(scoped.get(), "collect_warning", "Os#s#l", category.get(),
                                                            message.data(), static_cast<Py_ssize_t>(message.size()),
                                                            file.data(), static_cast<Py_ssize_t>(file.size()), line)));
}

void SessionJ4::finish_module_load(LiveSpan& span, PyObject* mod_dict, u128 module_hash) {
  ImportScan scan;
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    m = g->get_source_module_by_hash(module_hash_of(module_hash));
    if (m == nullptr) throw InternalError("finish_module_load: no source module for hash=" + hex_of(module_hash));
    std::optional<live::FinishedSpan> done = finish_span_impl(span, 255, {});
    if (!done) {
      log::warn(kSessionJ4Log, "Finished module load whose import span was already finished");
      run::RunContext::current()->leave_coverage();
    } else {
      m->core().inner->load_time += done->frame.self_elapsed();
    }
  }
  std::optional<std::vector<live::Symbol*>> immutable;
  if (mod_dict != nullptr) {
    OwnedRef dict = attr_or_null(mod_dict, "__dict__");
    immutable = collect_immutable(*m, dict ? dict.get() : mod_dict);
  }
  const bool is_main = (m->core().inner->flags & pgraph::kModMain) != 0;
  py_source::PySessionLock::Guard g = lock();
  g->live->add_file_module_ref(m->core());
  if (!is_main) fs_trace::pop_import_exec();
  auto cov = run::GlobalCoverage::instance().lock_coverage();
  m->file->finish_load(std::move(immutable));
  std::shared_ptr<run::RunContext> rc = run::RunContext::current();
  if (rc->is_caller() && rc->initer_unit() == nullptr)
    if (pgraph::DepsCollector* c = rc->read_current_collector()) c->aggregate_module_initers(m->core());
}

bool SessionJ4::is_immutable(PyObject* value) {
  if (PyCallable_Check(value)) return true;
  if (value == Py_None || PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value) ||
      PyComplex_Check(value) || PyTuple_Check(value) || PyFrozenSet_Check(value) || PyModule_Check(value))
    return true;
  if (OwnedRef params = attr_or_null(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__dataclass_params__")) {
    if (OwnedRef frozen = attr_or_null(params.get(), "frozen")) {
      int t = PyObject_IsTrue(frozen.get());
      if (t >= 0) return t == 1;
      PyErr_Clear();
    }
  }
  for (const OwnedRef& type : immutable_types_) {
    int r = PyObject_IsInstance(value, type.get());
    if (r > 0) return true;
    if (r < 0) PyErr_Clear();
  }
  return false;
}

std::vector<live::Symbol*> SessionJ4::collect_immutable(py_source::PySourceModule& module, PyObject* dict) {
  // The candidates, taken under the lock; their values are read without it.
  std::vector<live::Symbol*> candidates;
  {
    py_source::PySessionLock::Guard g = lock();
    std::vector<live::Scope*> scopes{&module.file->scope};
    for (size_t i = 0; i < scopes.size(); ++i) {
      for (auto& [_, sym] : scopes[i]->defs) {
        const bool value = sym->binding.get<live::SymbolBinding::Value>() != nullptr ||
                           sym->binding.get<live::SymbolBinding::ExternalAttr>() != nullptr;
        if (value && (sym->flags & live::kSymImmutable) == 0) candidates.push_back(sym);
      }
      for (live::Scope* c : scopes[i]->children)
        if (c->kind == live::kScopeClass) scopes.push_back(c);
    }
  }
  std::vector<live::Symbol*> out;
  for (live::Symbol* sym : candidates) {
    // The chain of scopes from the module scope down to the symbol's.
    std::vector<live::Scope*> chain;
    for (live::Scope* s = sym->scope; s != nullptr && s != &module.file->scope; s = s->outer_scope()) chain.push_back(s);
    OwnedRef value;
    auto lookup = [&](PyObject* holder, std::string_view name) -> OwnedRef {
      OwnedRef key = OwnedRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!key) return {};
      if (PyDict_Check(holder)) {
        OwnedRef v = OwnedRef::borrow(PyDict_GetItemWithError(holder, key.get()));
        if (!v && !PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "Name not found in module dict");
        return v;
      }
      // A class attribute as it is stored along the MRO, as inspect.getattr_static reads it:
      // a descriptor's __get__ (user code plain pytest would not run here) is never called.
      if (PyType_Check(holder)) {
        OwnedRef v = OwnedRef::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(holder), key.get()));
        if (!v && !PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "Name not found in class dicts");
        return v;
      }
      PyErr_SetString(PyExc_AttributeError, "The class scope's name is bound to no class");
      return {};
    };
    bool ok = true;
    if (chain.empty()) {
      value = lookup(dict, sym->name());
    } else {
      value = lookup(dict, chain.back()->name);
      for (size_t i = chain.size() - 1; value && i > 0; --i) value = lookup(value.get(), chain[i - 1]->name);
      if (value) value = lookup(value.get(), sym->name());
    }
    ok = static_cast<bool>(value);
    if (!ok) {
      PyErr_Clear();
      if (sym->flags & live::kSymDefined)
        log::warn(kSessionJ4Log, "Cannot find source-code symbol {} in live module dict", sym->full_name());
      else
        log::debug(kSessionJ4Log, "Cannot find source-code symbol {} in live module dict", sym->full_name());
      continue;
    }
    if (is_immutable(value.get())) out.push_back(sym);
  }
  return out;
}

// ---------------------------------------------------------------- spans

std::shared_ptr<LiveSpan> SessionJ4::start_span_impl(db::Span row) {
  std::shared_ptr<run::RunContext> rc = run::RunContext::current();
  py_source::PySessionLock::Guard g = lock();
  live::StartedSpan started = g->live->start_span(*rc, std::move(row), std::nullopt, std::nullopt, nullptr);
  return std::make_shared<LiveSpan>(LiveSpan{std::move(started.ref), started.coverage});
}

std::optional<live::FinishedSpan> SessionJ4::finish_span_impl(LiveSpan& span, uint8_t result, const db::StrMap& attribs) {
  std::shared_ptr<run::RunContext> rc = run::RunContext::current();
  py_source::PySessionLock::Guard g = lock();
  return g->live->finish_span(*rc, span.ref, result, attribs);
}

// ---------------------------------------------------------------- logging bridge

void SessionJ4::log(PyObject* record, std::optional<std::string_view> exc_dump) {
  OwnedRef name_obj = attr_of(record, "name");
  std::string name = utf8_text(name_obj.get());
  OwnedRef level_obj = attr_of(record, "levelno");
  long level = PyLong_AsLong(level_obj.get());
  if (level == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
  if (level < 0 || level > 255) raise_py(PyExc_OverflowError, "levelno out of range for an unsigned 8-bit level");

  std::string message;
  if (OwnedRef m = OwnedRef::steal(PyObject_CallMethod(record, "getMessage", nullptr))) {
    OwnedRef s = OwnedRef::steal(PyObject_Str(m.get()));
    if (s && str_value(s.get())) {
      message = *str_value(s.get());
    } else {
      message = fmt::format("<unprintable {} object>", Py_TYPE(m.get())->tp_name);
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "str() of a log message failed");
      PyErr_WriteUnraisable(record);
    }
  } else {
    OwnedRef exc = take_py_exc();
    OwnedRef msg = attr_of(record, "msg");
    auto text = [](PyObject* o) {
      OwnedRef s = OwnedRef::steal(PyObject_Str(o));
      std::optional<std::string> t = str_value(s.get());
      if (!t) PyErr_Clear();
      return t.value_or("<unprintable>");
    };
    message = fmt::format("[Formatting failed: {}] {}", text(exc.get()), text(msg.get()));
  }
  if (exc_dump) {
    message += '\n';
    message += *exc_dump;
  }
  db::Log row = tracer::create_log(name, static_cast<uint8_t>(level), std::move(message), {});
  row.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  GilRelease release;
  tracer::Logger::handle_log(row);
  tracer::Tracer::instance().sender().send_log(std::move(row));
}

// ---------------------------------------------------------------- HookSession

live::FileModule& SessionJ4::module_by_hash(u128 module_hash) { return *get_module_by_hash(module_hash).file; }

ClassSymbol SessionJ4::class_symbol(live::FileModule& module, pgraph::SymbolCore* symbol) {
  py_source::PySessionLock::Guard g = lock();
  auto it = module.session->symbols.find(symbol);
  if (it == module.session->symbols.end()) return ClassSymbol::Missing;
  const live::Scope* body = it->second->child_scope;
  if (body == nullptr || body->kind != live::kScopeClass) return ClassSymbol::NotClass;
  return body->is_test ? ClassSymbol::TestScope : ClassSymbol::Class;
}

OwnedRef SessionJ4::instrument_ctor(live::FileModule& module, pgraph::CodeUnit* unit, PyObject* code) {
  if (!probe_factory_) return OwnedRef::borrow(code);
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    m = g->get_source_module_by_hash(module.core->inner->hash);
  }
  if (m == nullptr) return OwnedRef::borrow(code);
  std::unique_ptr<ProbeMaker> probes = probe_factory_(*m);
  return j4::instrument_ctor(*inject_imports_, *probes, code, unit, unit->start.value,
                             &module.source);
}

bool SessionJ4::write_collector(const std::function<void(pgraph::DepsCollector&)>& action) {
  // Every instantiation of a hooked class comes here: the session lock is taken only when a
  // collector has to be made, as on the probes' path.
  PySessionLockable session_lock(py_ref_);
  return run::RunContext::write_current_collector(session_lock, *arena_, action);
}

void SessionJ4::record_instantiation(pgraph::CodeUnit* unit) {
  try {
    (void)write_collector([unit](pgraph::DepsCollector& c) { c.add_callee(unit); });
  } catch (...) {
    log::error(kSessionJ4Log, "Cannot record an instantiation");
  }
}

// ---------------------------------------------------------------- ProxySession

void SessionJ4::wrap_registry_elem(OwnedRef value, u128 module_hash, uint64_t local_index) {
  const pgraph::ModuleHash h = module_hash_of(module_hash);
  const live::RegistryElement* e = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    if (local_index <= UINT32_MAX) e = g->live->get_registry_element(h, static_cast<uint32_t>(local_index));
    if (e != nullptr && (PyUnicode_Check(value.get()) || PyLong_Check(value.get()) || value.get() == Py_None ||
                         value.get() == Py_Ellipsis)) {
      g->live->registry_element_ignored(h, static_cast<uint32_t>(local_index));
      return;
    }
  }
  if (e == nullptr) {
    log::error(kSessionJ4Log, "wrap_registry_elem: unknown module_hash={} local_index={}", h.display(), local_index);
    return;
  }
  PyObject* key = value.get();
  registry_elems_.insert_or_assign(key, TaggedValue{std::move(value), e});
}

bool SessionJ4::should_proxy_dict(PyObject* dict) {
  if (registry_elems_.empty()) return false;
  OwnedRef values = OwnedRef::steal(check_py(PyDict_Values(dict)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i)
    if (registry_elems_.contains(PyList_GET_ITEM(values.get(), i))) return true;
  return false;
}

void SessionJ4::record_registry_element_access(PyObject* value) {
  auto it = registry_elems_.find(value);
  if (it == registry_elems_.end()) return;
  record_registry_read(*it->second.element, false);
}

void SessionJ4::record_registry_read(const live::RegistryElement& element, bool whole) {
  try {
    // A module body building its registry reads its own values: not a use.
    std::shared_ptr<run::RunContext> rc = run::RunContext::current();
    if (pgraph::CodeUnit* initer = rc->initer_unit(); initer != nullptr && (initer->flags & pgraph::kUnitHasRegistry))
      return;
    pgraph::CodeUnit* unit = whole ? element.container : element.unit;
    const bool recorded = write_collector([unit, whole](pgraph::DepsCollector& c) {
      whole ? c.add_recursive_callee(unit) : c.add_callee(unit);
    });
    if (recorded || !rc->reports_missing_collector()) return;
    std::string pos;
    {
      py_source::PySessionLock::Guard g = lock();
      pos = g->format_pos(*element.container->module, element.container->start);
    }
    log::warn(kSessionJ4Log, "{}: Cannot record registry access: no active collector", pos);
  } catch (...) {
    log::error(kSessionJ4Log, "Cannot record a registry read");
  }
}

void SessionJ4::record_registry_full_access(PyObject* dict) {
  try {
    OwnedRef values = OwnedRef::steal(check_py(PyDict_Values(dict)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      auto it = registry_elems_.find(PyList_GET_ITEM(values.get(), i));
      if (it == registry_elems_.end()) continue;
      record_registry_read(*it->second.element, true);
      return;
    }
  } catch (...) {
    PyErr_Clear();
  }
}

PyObject* SessionJ4::dict_proxy_class(PyTypeObject* registry_type) {
  auto it = dict_proxy_classes_.find(registry_type);
  return it == dict_proxy_classes_.end() ? nullptr : it->second.cls.get();
}

void SessionJ4::set_dict_proxy_class(PyTypeObject* registry_type, OwnedRef cls) {
  PyObject* key = reinterpret_cast<PyObject*>(registry_type);
  dict_proxy_classes_.insert_or_assign(registry_type, ProxyClass{OwnedRef::borrow(key), std::move(cls)});
}

void SessionJ4::lock_session() { t_held.push_back(lock()); }

void SessionJ4::unlock_session() {
  if (t_held.empty()) throw InternalError("session lock released but not held");
  t_held.pop_back();
}

ReadRecording SessionJ4::record_symbol_reads(std::span<live::Symbol* const> symbols) {
  bool recorded = write_collector([symbols](pgraph::DepsCollector& c) {
    for (live::Symbol* s : symbols) c.add_symbol_read(s->core);
  });
  if (recorded) return ReadRecording::Recorded;
  return run::RunContext::current()->reports_missing_collector() ? ReadRecording::MissingReported
                                                                 : ReadRecording::NoCollector;
}

}  // namespace vorn::j4
