// The live session's side of a module load: syntax-tree hooks, instrumented code and probes,
// the load's span and the module's immutable values.
#include "j4/session_j4.h"
#include "j4/session_j4_internal.h"

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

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

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;
using session_detail::hex_of;
using session_detail::kSessionJ4Log;

// Sets `exc` as the pending error again and throws.
[[noreturn]] void restore_py_exc(OwnedRef exc) {
  // PyErr_SetObject takes its own references to the type and value, so `exc` may drop its
  // reference as the throw unwinds.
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
  // Ends the scan before the scope does. The exchange finds `active` true once, so the destructor
  // does not lower the depth a second time; when an exception comes before this call, the
  // destructor does it.
  void leave() {
    if (std::exchange(active, false)) fs_trace::leave_import_scan();
  }
  bool active = true;
};

}  // namespace

// ---------------------------------------------------------------- module load tracking

void SessionJ4::inject_ast_hooks(PyObject* tree, u128 module_hash) { j4::inject_ast_hooks(*this, tree, module_hash); }

// With override detection on, every module gets the tree pass. With registry tracking alone, a
// known module gets it only if its file has registry elements. place_probes asks the same question
// to learn whether the plain source is what will be compiled.
bool SessionJ4::wants_ast_hooks(u128 module_hash) {
  if (detect_new_overrides_) return true;
  if (!hires_registry_tracking_) return false;
  py_source::PySessionLock::Guard g = lock();
  py_source::PySourceModule* m = g->get_source_module_by_hash(module_hash_of(module_hash));
  // An unknown hash: the pass reports it.
  return m == nullptr || !m->file->registry_elements.empty();
}

// Hands back the same code object, with a new reference, when the hash is unknown or the session
// has no probes; otherwise an instrumented copy. If instrumentation fails, the code tree is logged
// and the error raised again.
OwnedRef SessionJ4::instrument_module_code(PyObject* code, u128 module_hash) {
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    m = g->get_source_module_by_hash(module_hash_of(module_hash));
    if (m != nullptr && probe_factory_) {
      // Probes carry the reads resolved by now; a module run before its uses are resolved has
      // none, while another process's analysis of it may record line reads.
      if (!m->uses_resolved && !m->code_instrumented) {
        // The test reads code_instrumented before it is set below, so a module instrumented a
        // second time does not report its line reads as lost again. place_probes leaves the flag
        // alone, as its code is not run.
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
    // The C++ exception becomes a Python error and is then taken off the thread, because the
    // attribute reads of the report must run with no error pending. It is put back once the report
    // is written.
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
        // -1 is both a possible value and PyLong_AsLong's error result, so only PyErr_Occurred
        // tells them apart.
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

// Finds the probe offsets of a module without running it, by compiling its source and
// instrumenting the result. True means offsets were added. False covers a session without probes,
// a module that needs the tree pass, a failure, and code that gave no new offsets.
bool SessionJ4::place_probes(py_source::PySourceModule& module) {
  if (!probe_factory_) return false;
  const u128 hash = module_hash_value(module.core().inner->hash);
  GilGuard gil;
  // The tree pass changes the code, and with it where the loader's probes go.
  if (wants_ast_hooks(hash)) return false;
  std::vector<pgraph::SourceOffset>& offsets = module.core().probe_offsets;
  // The vector belongs to the module and is filled through the probe maker. Its old size tells
  // afterwards whether anything was added, and marks where to cut after a failure.
  const size_t before = offsets.size();
  const std::string path = module.file->source.path().string();
  try {
    const std::string& text = module.file->source.text();
    OwnedRef builtins = OwnedRef::steal(check_py(PyImport_ImportModule("builtins")));
    OwnedRef compile = attr_of(builtins.get(), "compile");
    // Given bytes, compile applies the source's own encoding declaration. The 0 and 1 after "exec"
    // are its flags and dont_inherit arguments: future statements in force in the calling code do
    // not affect the result.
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
      // Rethrown to sort it by type: a Python error has its text in the interpreter, a C++ one in
      // what().
      throw;
    } catch (const PyErrAlreadySet&) {
      why = take_py_err_text();
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    PyErr_Clear();
    // Drops the offsets of the failed attempt. With 3 offsets before and 12 added until the error,
    // the vector goes from 15 back to 3, so no half-placed set remains.
    offsets.resize(before);
    log::debug(kSessionJ4Log, "Cannot place the probes of {} without loading it: {}", path, why);
    return false;
  }
}

// Resolves the module, marks it as executing, opens its span and returns what finish_module_load
// needs: the span and the hash. File reads made up to the end of the scan count as resolution,
// later ones as the module body's.
ModuleLoad SessionJ4::start_module_load(PyObject* module_or_spec) {
  ImportScan scan;
  // 1. The name.
  OwnedRef name_obj = attr_or_null(module_or_spec, "__name__");
  // A module has `__name__`, a bare spec has `name`. With neither, this read fails and the load
  // stops before any state has changed.
  if (!name_obj) name_obj = attr_of(module_or_spec, "name");
  std::string name = utf8_text(name_obj.get());
  // 2. Resolution.
  const bool is_module = PyModule_Check(module_or_spec) || PyObject_HasAttrString(module_or_spec, "__spec__");
  // A module goes through the cache of resolve_module_from_py. A bare spec is resolved directly,
  // and its outcome is not cached.
  py_source::PyModuleRef ref = is_module ? resolve_module_from_py(module_or_spec) : resolve_module_from_spec(module_or_spec);
  // 3-5. The module starts executing.
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    // finish_module_load adds the span's time to load_time, so a module loaded again must start
    // from zero or the two loads would be summed.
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
  // The main module is not pushed. finish_module_load tests the same flag before it pops, and the
  // two tests must stay equal or the stack of executing imports gets out of step.
  if (!is_main) fs_trace::push_import_exec(std::string(m->name()));
  return ModuleLoad{m, std::move(span), module_hash_value(m->core().inner->hash)};
}

void SessionJ4::warn_request_import(std::string_view name, py_source::PySourceModule& module) {
  std::optional<std::string> key = run::RunContext::current()->find_request_caller_span_key();
  if (!key) return;
  std::string file = module.file->source.path().string();
  long line = 1;
  OwnedRef frame = OwnedRef::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  // Walks from the innermost frame outwards and stops at the first project file. Frames such as
  // "<frozen importlib._bootstrap>" have no absolute path and are passed over. The outermost
  // frame's f_back is None, and a thread without a frame starts with null, so both end the loop.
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
  // The s# format takes a pointer and a Py_ssize_t length, hence the casts. A Python error from
  // this call goes through check_py and makes start_module_load fail.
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
    // The span may have been finished elsewhere. Coverage is then left by hand here, and load_time
    // gets nothing added, as no elapsed time is returned.
    if (!done) {
      log::warn(kSessionJ4Log, "Finished module load whose import span was already finished");
      run::RunContext::current()->leave_coverage();
    } else {
      m->core().inner->load_time += done->frame.self_elapsed();
    }
  }
  // Stays empty when there is no dict to examine, which finish_load can tell from a list with no
  // symbols in it. The lock is not held here: collect_immutable takes it itself and reads Python
  // values without it.
  std::optional<std::vector<live::Symbol*>> immutable;
  if (mod_dict != nullptr) {
    // mod_dict may be a module, whose `__dict__` is used, or the dict itself: a plain dict has no
    // `__dict__` attribute.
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
  // Applies only to a caller context with no initializer running. The module's initializers then
  // go straight to the collector now active, if there is one.
  if (rc->is_caller() && rc->initer_unit() == nullptr)
    if (pgraph::DepsCollector* c = rc->read_current_collector()) c->aggregate_module_initers(m->core());
}

// The test is shallow: a tuple holding a list passes. Subclasses of the listed types pass too, and
// so does bool as a subclass of int. The callable check comes first and covers functions, classes
// and instances with `__call__`.
bool SessionJ4::is_immutable(PyObject* value) {
  if (PyCallable_Check(value)) return true;
  if (value == Py_None || PyUnicode_Check(value) || PyLong_Check(value) || PyFloat_Check(value) ||
      PyComplex_Check(value) || PyTuple_Check(value) || PyFrozenSet_Check(value) || PyModule_Check(value))
    return true;
  if (OwnedRef params = attr_or_null(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__dataclass_params__")) {
    if (OwnedRef frozen = attr_or_null(params.get(), "frozen")) {
      int t = PyObject_IsTrue(frozen.get());
      // For a dataclass the frozen flag settles it both ways: an instance of a class that is not
      // frozen gives false here, even if its type is among immutable_types_.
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
    // The list grows while it is walked, so it is indexed; an iterator would be invalidated by
    // push_back. For a class B inside a class A it becomes module, A, B. Function scopes are left
    // out, as their names have no value in the module's dict.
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
    // Returns an owned value, or nothing with a Python error set. Callers test only for the
    // missing value, and the error is cleared once after the walk.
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
      // Reached when the name of a class now holds something else, for example after a decorator
      // replaced the class with an instance.
      PyErr_SetString(PyExc_AttributeError, "The class scope's name is bound to no class");
      return {};
    };
    bool ok = true;
    if (chain.empty()) {
      value = lookup(dict, sym->name());
    } else {
      // The chain is innermost first, so it is read from the back. For X in A.B it is [B, A]: A
      // comes from the module dict, the loop runs once and finds B in A, then X is read from B.
      // With a single class the loop does not run.
      value = lookup(dict, chain.back()->name);
      for (size_t i = chain.size() - 1; value && i > 0; --i) value = lookup(value.get(), chain[i - 1]->name);
      if (value) value = lookup(value.get(), sym->name());
    }
    ok = static_cast<bool>(value);
    if (!ok) {
      PyErr_Clear();
      // A missing symbol, such as one removed with `del`, does not fail the load. It is left out
      // of the result, and kSymDefined only decides how loudly that is logged.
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

}  // namespace vorn::j4
