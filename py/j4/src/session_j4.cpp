/*
 * Builds the process's one live session over the engine Python session, publishes it through a
 * weak slot and to the hook, proxy and coverage layers, and serves their calls until it is
 * destroyed. Creation first does the work that can fail and only then touches process-wide state;
 * destruction undoes the registrations and frees the slot last. In between, class hooks and
 * registry proxies report instantiations, registry reads and symbol reads, which end up as edges
 * in the current run context's dependency collector. Spans go to the engine session under its
 * lock, while log records go to the tracer with the interpreter lock released.
 */
#include "j4/session_j4.h"
#include "j4/session_j4_internal.h"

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

namespace session_detail {

// Takes the lowest four bits each round and inserts their digit at the front, so the digits come
// out most significant first: 0x2f yields "f", then "2f". There is no padding, so the length
// varies with the value; zero needs its own case because the loop would leave an empty string.
std::string hex_of(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  }
  return out;
}

}  // namespace session_detail

namespace {

namespace fs = std::filesystem;
using session_detail::kSessionJ4Log;

// The process's session: a weak slot, so that it never keeps a session alive and reads as
// empty once the session is gone.
std::mutex g_slot_mu;
std::weak_ptr<SessionJ4> g_slot;
// Kept apart from the weak pointer because that one reads as empty as soon as destruction starts.
// The flag stays true until the destructor has detached the old session from the process, so no
// new one can be built in that gap.
bool g_slot_set = false;  // a live session holds the slot


// The held session-lock guards of `lock_session`, per thread (the proxies pair the calls).
thread_local std::vector<py_source::PySessionLock::Guard> t_held;

}  // namespace

// Writes the value big-endian, whatever the machine's byte order: the lowest byte goes to index 15
// and the highest to index 0. For 0x0102, bytes[15] is 0x02, bytes[14] is 0x01 and the rest are
// zero.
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

// Tests the flag rather than the weak pointer, so a session still being torn down counts as
// active. The answer can be outdated once the mutex is released, which is why `create` tests again
// when it takes the slot.
void SessionJ4::check_none_active() {
  std::lock_guard lock(g_slot_mu);
  if (g_slot_set) raise_py(PyExc_RuntimeError, "vorn: a session is already active in this process");
}

SessionJ4::SessionJ4(std::shared_ptr<py_source::PySessionLock> py_session)
    : py_lock_(std::move(py_session)), py_ref_(py_lock_.get()) {}

std::shared_ptr<SessionJ4> SessionJ4::create(std::shared_ptr<py_source::PySessionLock> py_session) {
  // Refuses early, before the imports below run any Python code.
  check_none_active();
  std::shared_ptr<SessionJ4> s(new SessionJ4(std::move(py_session)));

  // 1. The immutable types.
  {
    OwnedRef mod = OwnedRef::steal(check_py(PyImport_ImportModule("vorn.sensor.immutable_types")));
    OwnedRef list = OwnedRef::steal(check_py(PyObject_CallMethod(mod.get(), "get_immutable_types", nullptr)));
    // A str is itself a sequence, so PySequence_Fast would accept it and split it into
    // one-character strings; it has to be rejected explicitly.
    if (PyUnicode_Check(list.get())) raise_py(PyExc_TypeError, "get_immutable_types() returned a str, not a sequence");
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(list.get(), "get_immutable_types() must return a sequence")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      s->immutable_types_.push_back(OwnedRef::borrow(PySequence_Fast_GET_ITEM(seq.get(), i)));
  }
  // 2-3. Configuration and the project settings of the root project.
  {
    // The guard ends with this block, so the session lock is not held while the later steps import
    // Python modules.
    py_source::PySessionLock::Guard g = s->lock();
    s->arena_ = &g->arena();
    s->config_ = g->live->config;
    const env::Workspace& ws = g->workspace();
    // Prefers the current project, then the last one in the list. With no project at all the
    // reference is empty and the three settings keep their default of false.
    const env::ProjectRef& p = ws.current_project ? ws.current_project
                                                  : (ws.projects.empty() ? env::ProjectRef() : ws.projects.back());
    if (p) {
      s->detect_new_overrides_ = p->config.detect_new_overrides;
      s->hires_registry_tracking_ = p->config.hires_registry_tracking;
      s->fs_trace_ = p->config.fs_trace;
    }
  }
  // The text depends on the two settings that it spells out; with new overrides detected and
  // registry tracking off it reads "v6:overrides=1,registry=0".
  s->fingerprint_ = fmt::format("v6:overrides={},registry={}", s->detect_new_overrides_ ? 1 : 0,
                                s->hires_registry_tracking_ ? 1 : 0);
  // 5-9. Objects fetched once.
  s->imports_ = SessionImports::create();
  s->inject_imports_ = InjectImports::create();
  // A null result means that a Python error is already set, so it is passed on as it stands.
  if (!s->inject_imports_) throw PyErrAlreadySet();
  s->injector_defs_ = InjectorDefs::create();
  // 10. The interpreter's layout facts.
  const int minor = PY_MINOR_VERSION;
  // Accepts 3.10 to 3.14, both included. The minor version is a macro of the Python headers, so it
  // is fixed when this code is compiled.
  if (minor < 10 || minor > 14) throw InternalError(fmt::format("Unsupported Python version 3.{}", minor));
  s->abi_ = VersionedAbi::for_minor(minor);

  // Everything that could fail is done: now the process-wide switches.
  {
    std::lock_guard lock(g_slot_mu);
    // Python code run since the first check may have built another session, so the test and the
    // claim happen under one hold of the mutex. On failure the mutex is released before `s` is
    // destroyed; this matters because the destructor locks it too.
    if (g_slot_set) raise_py(PyExc_RuntimeError, "vorn: a session is already active in this process");
    g_slot = s;
    g_slot_set = true;
  }
  INCREMENTAL_LINE_COVERAGE.store(s->config_ && s->config_->run.incremental_line_coverage, std::memory_order_release);
  fs_trace::set_logging(s->fs_trace_);
  // File tracing is installed once per process: a later session finds a non-zero count and just
  // sets the logging switch.
  if (s->fs_trace_ && !fs_trace::installed_count()) fs_trace::install();
  set_active_hook_session(s.get());
  set_active_proxy_session(s.get());
  attach_coverage_session(s);
  {
    py_source::PySessionLock::Guard g = s->lock();
    // The callback is stored in the engine session, which this session owns, so a strong pointer
    // here would form a cycle and neither would be freed. Once the session is gone the callback
    // returns false.
    g->probe_placer = [weak = std::weak_ptr<SessionJ4>(s)](py_source::PySourceModule& m) {
      std::shared_ptr<SessionJ4> self = weak.lock();
      return self != nullptr && self->place_probes(m);
    };
  }
  return s;
}

// Also runs for a session that `create` gave up on halfway, so no step may assume that this object
// was ever registered or holds the slot.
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
  // The comparison protects another session's registration: an object that failed during `create`
  // must not clear pointers it never set.
  if (active_hook_session() == this) set_active_hook_session(nullptr);
  if (active_proxy_session() == this) set_active_proxy_session(nullptr);
  detach_coverage_session(this);
  std::lock_guard lock(g_slot_mu);
  // The weak slot already reads as empty; a new session may be built from now on.
  if (g_slot.expired()) g_slot_set = false;
}

py_source::PySessionLock::Guard SessionJ4::lock() const { return lock_py_session(py_session()); }

void SessionJ4::release_python_refs() {
  // Checked before any swap, so a refused call leaves all three caches as they were.
  if (module_cache_busy_) throw InternalError("module_cache is in use");
  std::unordered_map<PyObject*, CachedModule> modules;
  std::unordered_map<PyObject*, TaggedValue> elems;
  std::unordered_map<PyTypeObject*, ProxyClass> classes;
  modules.swap(module_cache_);
  elems.swap(registry_elems_);
  classes.swap(dict_proxy_classes_);
  // Released here, after the maps are empty: a finaliser may come back into the session.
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
  // -1 is both PyLong_AsLong's error result and a possible value, so the error state decides. A
  // genuine -1 falls through to the range check, which keeps the narrowing to eight bits below
  // lossless.
  if (level == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
  if (level < 0 || level > 255) raise_py(PyExc_OverflowError, "levelno out of range for an unsigned 8-bit level");

  std::string message;
  if (OwnedRef m = OwnedRef::steal(PyObject_CallMethod(record, "getMessage", nullptr))) {
    OwnedRef s = OwnedRef::steal(PyObject_Str(m.get()));
    if (s && str_value(s.get())) {
      message = *str_value(s.get());
    } else {
      message = fmt::format("<unprintable {} object>", Py_TYPE(m.get())->tp_name);
      // PyErr_WriteUnraisable reports the current exception, so one is set here if the failed
      // conversion left none.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "str() of a log message failed");
      PyErr_WriteUnraisable(record);
    }
  } else {
    // The formatting error is taken out of the interpreter first, because the attribute read and
    // str() calls that follow must not run with an exception pending. Its text and the raw `msg`
    // then form the substitute message.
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
  // From here on only C++ data is used. Being declared last, this object is destroyed first, so
  // the interpreter lock is held again when the Python references above are dropped.
  GilRelease release;
  // Must come before the send, which moves the row away.
  tracer::Logger::handle_log(row);
  tracer::Tracer::instance().sender().send_log(std::move(row));
}

// ---------------------------------------------------------------- HookSession

live::FileModule& SessionJ4::module_by_hash(u128 module_hash) { return *get_module_by_hash(module_hash).file; }

// Classifies the symbol by the scope it opens: a symbol unknown to the module is Missing, one with
// no child scope or a scope of another kind is NotClass, and a class scope is split by its test
// flag.
ClassSymbol SessionJ4::class_symbol(live::FileModule& module, pgraph::SymbolCore* symbol) {
  py_source::PySessionLock::Guard g = lock();
  auto it = module.session->symbols.find(symbol);
  if (it == module.session->symbols.end()) return ClassSymbol::Missing;
  const live::Scope* body = it->second->child_scope;
  if (body == nullptr || body->kind != live::kScopeClass) return ClassSymbol::NotClass;
  return body->is_test ? ClassSymbol::TestScope : ClassSymbol::Class;
}

// Returns the code unchanged when no probe factory is set or the module's hash is unknown to the
// engine session. The session lock covers just the lookup and is released before the probes are
// made and the code is rewritten.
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
    // The exception stops here so that a recording failure does not break the instantiation being
    // observed.
    log::error(kSessionJ4Log, "Cannot record an instantiation");
  }
}

// ---------------------------------------------------------------- ProxySession

void SessionJ4::wrap_registry_elem(OwnedRef value, u128 module_hash, uint64_t local_index) {
  const pgraph::ModuleHash h = module_hash_of(module_hash);
  const live::RegistryElement* e = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    // An index beyond 32 bits skips the lookup and ends in the error below; narrowing it would
    // pick a wrong element, as 4294967296 would become 0.
    if (local_index <= UINT32_MAX) e = g->live->get_registry_element(h, static_cast<uint32_t>(local_index));
    // Such objects are often shared across the interpreter (None, small integers, interned
    // strings), so their address does not identify one registry element. Booleans are included,
    // since bool is a subclass of int.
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
  // The address is read before `value` is moved from, because the order in which call arguments
  // are evaluated is not fixed. Tagging the same object again replaces its element.
  PyObject* key = value.get();
  registry_elems_.insert_or_assign(key, TaggedValue{std::move(value), e});
}

// One tagged value is enough. Values are matched by identity, not equality, and the empty-cache
// test avoids building a list of values when nothing is tagged.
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

// A whole read adds the registry's container unit recursively; a single read adds just the
// element's own unit.
void SessionJ4::record_registry_read(const live::RegistryElement& element, bool whole) {
  try {
    // A module body building its registry reads its own values: not a use.
    std::shared_ptr<run::RunContext> rc = run::RunContext::current();
    // The test looks at the flag of the unit being initialised and does not compare registries, so
    // while such a unit runs, reads of other registries are skipped as well.
    if (pgraph::CodeUnit* initer = rc->initer_unit(); initer != nullptr && (initer->flags & pgraph::kUnitHasRegistry))
      return;
    pgraph::CodeUnit* unit = whole ? element.container : element.unit;
    const bool recorded = write_collector([unit, whole](pgraph::DepsCollector& c) {
      whole ? c.add_recursive_callee(unit) : c.add_callee(unit);
    });
    // Without a collector the read is dropped silently unless the run context asks for a report.
    if (recorded || !rc->reports_missing_collector()) return;
    std::string pos;
    {
      // The lock is needed to format the position and is released before the warning is logged.
      py_source::PySessionLock::Guard g = lock();
      pos = g->format_pos(*element.container->module, element.container->start);
    }
    log::warn(kSessionJ4Log, "{}: Cannot record registry access: no active collector", pos);
  } catch (...) {
    log::error(kSessionJ4Log, "Cannot record a registry read");
  }
}

// Stops at the first tagged value, because a whole read already covers that element's entire
// container. Untagged values are passed over, and a dict with none records nothing.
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

// The pointer is borrowed from the cache: it holds no reference of its own, and replacing the
// entry or calling `release_python_refs` drops the cache's reference.
PyObject* SessionJ4::dict_proxy_class(PyTypeObject* registry_type) {
  auto it = dict_proxy_classes_.find(registry_type);
  return it == dict_proxy_classes_.end() ? nullptr : it->second.cls.get();
}

void SessionJ4::set_dict_proxy_class(PyTypeObject* registry_type, OwnedRef cls) {
  PyObject* key = reinterpret_cast<PyObject*>(registry_type);
  dict_proxy_classes_.insert_or_assign(registry_type, ProxyClass{OwnedRef::borrow(key), std::move(cls)});
}

// The guard is kept in a per-thread stack, so the matching `unlock_session` must run on the same
// thread; on another thread it would find its own stack, and throws if that is empty. Guards are
// released in reverse order.
void SessionJ4::lock_session() { t_held.push_back(lock()); }

void SessionJ4::unlock_session() {
  if (t_held.empty()) throw InternalError("session lock released but not held");
  t_held.pop_back();
}

// Adds all the symbols in one collector access. When there is no collector, the result tells the
// caller whether the run context wants that reported.
ReadRecording SessionJ4::record_symbol_reads(std::span<live::Symbol* const> symbols) {
  bool recorded = write_collector([symbols](pgraph::DepsCollector& c) {
    for (live::Symbol* s : symbols) c.add_symbol_read(s->core);
  });
  if (recorded) return ReadRecording::Recorded;
  return run::RunContext::current()->reports_missing_collector() ? ReadRecording::MissingReported
                                                                 : ReadRecording::NoCollector;
}

}  // namespace vorn::j4
