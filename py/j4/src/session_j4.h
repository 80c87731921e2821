// The live Python session of a test or application process: one per process, owned (shared)
// by its Python session object. It holds the engine Python session, the Python objects fetched
// once, the instrumentation tables and the caches of resolved modules, tagged registry values
// and generated proxy classes. The import hook, module-load tracking and the logging bridge are
// its operations; the class hooks and the proxies reach it as their active session.
//
// Lifetime: the owner holds a `std::shared_ptr<SessionJ4>`; the process slot holds a weak one
// and is cleared when the session goes, so module-level hooks called later fail with
// "SessionJ4 not installed" and late callbacks find nothing. Holders that may outlive the
// session (spans, probes, hooks) keep a `std::weak_ptr`. The session shares the engine Python
// session's lock object, which therefore outlives every span and probe that holds the session.
//
// Locks: the interpreter lock, then the engine Python session lock (always through
// `lock_py_session`), then the coverage lock. The session lock is never held across Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/u128.h"
#include "db/telemetry.h"
#include "j4/bind/ref.h"
#include "j4/bytecode_instrumentor.h"
#include "j4/classes_j4.h"
#include "j4/hook_session.h"
#include "j4/imports.h"
#include "j4/probe_blocks.h"
#include "j4/proxy_session.h"
#include "j4/versioned_abi.h"
#include "live/session.h"
#include "py_source/py_session_types.h"

namespace vorn::live {
struct SessionConfig;
}

namespace vorn::j4 {

// Read by the probe callbacks; written when a session is built.
inline std::atomic<bool> INCREMENTAL_LINE_COVERAGE{false};

// An open span of the live session (the engine side of a `SpanJ4`).
struct LiveSpan {
  tracer::SpanRef ref;
  pgraph::CoverageSpan* coverage = nullptr;  // the span's collector, if it has one
};

// What `start_module_load` opened.
struct ModuleLoad {
  py_source::PySourceModule* module = nullptr;
  std::shared_ptr<LiveSpan> span;
  u128 hash = 0;
};

// Makes the probes of one module's code (the coverage probes of the session, or a test's own).
using ProbeFactory = std::function<std::unique_ptr<ProbeMaker>(py_source::PySourceModule& module)>;

class SessionJ4 final : public HookSession, public ProxySession, public std::enable_shared_from_this<SessionJ4> {
 public:
  // Builds the session over the engine Python session and makes it the process's active one.
  // Throws PyErrAlreadySet with the Python error that stopped it (nothing of the process is
  // changed then), RuntimeError (PyErrAlreadySet) when another session is alive, InternalError
  // for an unsupported interpreter. Needs the interpreter lock.
  static std::shared_ptr<SessionJ4> create(std::shared_ptr<py_source::PySessionLock> py_session);
  // The process's live session, or null (none built yet, or it is gone).
  static std::shared_ptr<SessionJ4> active();
  // The active session; throws InternalError "SessionJ4 not installed" when there is none.
  static std::shared_ptr<SessionJ4> require_active();
  // RuntimeError (PyErrAlreadySet) when a session is alive: owners call this before they change
  // anything process-wide.
  static void check_none_active();

  ~SessionJ4() override;
  SessionJ4(const SessionJ4&) = delete;
  SessionJ4& operator=(const SessionJ4&) = delete;

  // ---- state
  py_source::PySessionRef py_session() const { return py_source::PySessionRef(py_lock_.get()); }
  const std::shared_ptr<py_source::PySessionLock>& py_session_lock() const { return py_lock_; }
  py_source::PySessionLock::Guard lock() const;
  const std::shared_ptr<const live::SessionConfig>& config() const { return config_; }
  const std::string& config_fingerprint() const { return fingerprint_; }
  const InjectImports& inject_imports() const { return *inject_imports_; }
  std::span<const OwnedRef> immutable_types() const { return immutable_types_; }
  bool fs_trace() const { return fs_trace_; }
  // The probes of instrumented code; none: module code is left uninstrumented.
  void set_probe_factory(ProbeFactory f) { probe_factory_ = std::move(f); }
  // An application process: module loads open sub-spans and warn about imports during requests.
  void set_app_process(bool on) { app_process_ = on; }
  bool app_process() const { return app_process_; }
  // The lock the run layer takes around collector creation; the engine Python session lock is
  // held already whenever it is taken here.
  std::recursive_mutex& unit_lock() { return unit_lock_; }
  // Empties the three caches, releasing their keys and values (the test session calls this
  // before its final report).
  void release_python_refs();
  size_t cached_modules() const { return module_cache_.size(); }

  // ---- import hook and module resolution
  void install_hooks(PyObject* import_hook);
  void uninstall_hooks();
  // Calls the saved import function with the arguments, then records the result.
  OwnedRef import_hook(PyObject* args, PyObject* kwargs);
  // False when no module body or import-time unit is running: nothing is recorded there.
  bool record_import(PyObject* module) noexcept;
  void record_named_submodules(PyObject* args, PyObject* kwargs, PyObject* result) noexcept;
  // Project modules already imported when the session started (by pytest itself, a `.pth`
  // file, sitecustomize, an early plugin): their import-time code ran unrecorded, so each of
  // their module-level units is taken to have called every function of those modules.
  void mark_preloaded(const std::vector<u128>& module_hashes);
  bool should_instrument(PyObject* spec) noexcept;
  void register_package(std::string_view name, const std::filesystem::path& path);
  py_source::PyModuleRef resolve_module_from_py(PyObject* obj);
  py_source::PyModuleRef resolve_module_from_spec(PyObject* spec);
  py_source::PySourceModule& get_module_by_hash(u128 module_hash);

  // ---- module load tracking
  void inject_ast_hooks(PyObject* tree, u128 module_hash);
  // Whether `inject_ast_hooks` would change the module's tree: the loader compiles the source
  // directly otherwise (a parsed tree costs as much again as compiling).
  bool wants_ast_hooks(u128 module_hash);
  OwnedRef instrument_module_code(PyObject* code, u128 module_hash);
  // Compiles and instruments the module's current text as its loader would, without running
  // it: its source module gets the probes a load gives it (the hits of an older text are
  // placed on them). false, with its probes as they were, where that cannot be known (a tree
  // pass applies, no coverage probes) or compiling fails. Takes the interpreter lock.
  bool place_probes(py_source::PySourceModule& module);
  ModuleLoad start_module_load(PyObject* module_or_spec);
  // `mod_dict` null: the body failed (FailedExec).
  void finish_module_load(LiveSpan& span, PyObject* mod_dict, u128 module_hash);
  // Whether a module-level value counts as immutable. Python errors of the checks are dropped.
  bool is_immutable(PyObject* value);

  // ---- spans: the engine side; `SpanJ4` wraps these
  std::shared_ptr<LiveSpan> start_span_impl(db::Span row);
  // None when the span was finished before.
  std::optional<live::FinishedSpan> finish_span_impl(LiveSpan& span, uint8_t result, const db::StrMap& attribs);

  // ---- logging bridge
  void log(PyObject* record, std::optional<std::string_view> exc_dump);

  // ---- HookSession
  const SessionImports& imports() const override { return imports_; }
  const InjectorDefs& injector_defs() const override { return injector_defs_; }
  bool detect_new_overrides() const override { return detect_new_overrides_; }
  bool hires_registry_tracking() const override { return hires_registry_tracking_; }
  live::FileModule& module_by_hash(u128 module_hash) override;
  ClassSymbol class_symbol(live::FileModule& module, pgraph::SymbolCore* symbol) override;
  OwnedRef instrument_ctor(live::FileModule& module, pgraph::CodeUnit* unit, PyObject* code) override;
  void record_instantiation(pgraph::CodeUnit* unit) override;

  // ---- ProxySession
  void wrap_registry_elem(OwnedRef value, u128 module_hash, uint64_t local_index) override;
  bool should_proxy_dict(PyObject* dict) override;
  void record_registry_element_access(PyObject* value) override;
  void record_registry_full_access(PyObject* dict) override;
  PyObject* dict_proxy_class(PyTypeObject* registry_type) override;
  void set_dict_proxy_class(PyTypeObject* registry_type, OwnedRef cls) override;
  PyObject* defaultdict_type() override { return imports_.defaultdict.get(); }
  void lock_session() override;
  void unlock_session() override;
  const VersionedAbi& abi() const override { return *abi_; }
  ReadRecording record_symbol_reads(std::span<live::Symbol* const> symbols) override;

 private:
  // Whether the import statement now running is in a module body.
  static bool in_module_body();
  void record_outside_import(const py_source::PyModuleRef& target);
  explicit SessionJ4(std::shared_ptr<py_source::PySessionLock> py_session);
  // Runs `action` on the current collector under the session and coverage locks; false when
  // there is none.
  bool write_collector(const std::function<void(pgraph::DepsCollector&)>& action);
  // Records a read of a registry element (`whole`: its registry, recursively); warns when the
  // run context must report that nothing records. Never fails.
  void record_registry_read(const live::RegistryElement& element, bool whole);
  std::vector<live::Symbol*> collect_immutable(py_source::PySourceModule& module, PyObject* dict);
  void warn_request_import(std::string_view name, py_source::PySourceModule& module);

  // A cache entry holds its key object, so the address cannot be reused while it is there.
  struct CachedModule {
    OwnedRef key;
    std::optional<py_source::PyModuleRef> module;  // none: resolving failed
  };
  struct TaggedValue {
    OwnedRef key;
    const live::RegistryElement* element;
  };
  struct ProxyClass {
    OwnedRef key;
    OwnedRef cls;
  };

  std::shared_ptr<py_source::PySessionLock> py_lock_;
  py_source::PySessionRef py_ref_;
  // The engine Python session's arena (it lives as long as that session); collectors are made
  // in it under the session lock.
  graph_serde::StableAlloc* arena_ = nullptr;
  std::shared_ptr<const live::SessionConfig> config_;
  std::vector<OwnedRef> immutable_types_;
  std::string fingerprint_;
  bool detect_new_overrides_ = false;
  bool hires_registry_tracking_ = false;
  bool fs_trace_ = false;
  bool app_process_ = false;
  std::unique_ptr<InjectImports> inject_imports_;
  std::unique_ptr<VersionedAbi> abi_;
  SessionImports imports_;
  InjectorDefs injector_defs_;
  OwnedRef original_import_;
  ProbeFactory probe_factory_;
  std::recursive_mutex unit_lock_;
  std::unordered_map<PyObject*, CachedModule> module_cache_;
  bool module_cache_busy_ = false;
  std::unordered_map<PyObject*, TaggedValue> registry_elems_;
  std::unordered_map<PyTypeObject*, ProxyClass> dict_proxy_classes_;
};

// The module hash of the engine form.
pgraph::ModuleHash module_hash_of(u128 value);

}  // namespace vorn::j4
