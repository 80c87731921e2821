// The coverage fixture of _j4_test: a real engine Python session over a temporary project,
// installed as the process's coverage session with process coverage and the module's probe
// switch, so that spans, probes and run contexts of this copy of the module can be driven from
// the tests. This copy of the module is what `j4_module()` returns; the tests put it in place of
// `vorn.sensor.j4` so that instrumented code calls its callbacks.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "env/ci_meta.h"
#include "env/workspace.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bytecode_instrumentor.h"
#include "j4/coverage_session.h"
#include "j4/hook_session.h"
#include "j4/imports.h"
#include "j4/j4_loader.h"
#include "j4/probe_j4.h"
#include "j4/probe_placement.h"
#include "j4/run_context_j4.h"
#include "j4/session_j4.h"
#include "j4/span_j4.h"
#include "tracer/trace_context.h"
#include "live/file_module.h"
#include "live/session.h"
#include "lpath/logical_root.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/span_flags.h"
#include "py_source/py_session.h"
#include "empty_binaries.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"

// Exposes the coverage engine to Python tests as plain functions that share one session object and
// one list of analysed modules. A test calls cov_install, passes source text to cov_module and
// gets back an index, by which cov_instrument, cov_ctor and cov_line_reads find the module again.
// The probed code then runs under a span from cov_start_span, and cov_collector copies what that
// span recorded into Python lists. Errors leave as C++ exceptions through py_entry:
// PyErrAlreadySet when a Python error is pending, InternalError for the fixture's own checks.
// Module indices are borrowed pointers underneath, so use them only before cov_drop.
extern "C" PyObject* PyInit_j4();

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;

using testing::EmptyBinaries;

class FixtureSession final : public CoverageSession {
 public:
  // The steps depend on each other: the directory must exist before write() can put the
  // configuration in it, and the configuration is in place before the workspace is created over
  // that directory.
  FixtureSession() : imports_(SessionImports::create()) {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and tmpl holds
    // the real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vorn-j4-cov-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw InternalError("mkdtemp failed");
    // Symbolic links are resolved once here, because the temporary directory may itself be reached
    // through a link and later paths are all built from dir_.
    dir_ = fs::canonical(tmpl);
    lpath::LogicalRootRegistry::init();
    write(".vorn/config.yaml", "project:\n  timezone: UTC\n");
    workspace_ = std::make_unique<env::Workspace>(env::Workspace::create(dir_, env::CiMeta{}));
    py_source::PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    // The project directory is also the import directory, so files written by add_module can be
    // found as imports of one another.
    cfg.venv.last_import_dirs = {dir_};
    cfg.venv.bin_exts = {"so"};
    // The session reports to the same process-wide GlobalCoverage instance that the functions
    // below use, and gets a raw pointer to the workspace, which must therefore outlive it.
    auto session = py_source::PySession::create(py_source::PySessionContext{
        live::SessionContext{"", {}, nullptr, false, false, &run::GlobalCoverage::instance()}, std::move(cfg),
        std::make_shared<EmptyBinaries>(), workspace_.get()});
    // The address is taken before the session is moved away on the next line; the local variable
    // must not be used after that.
    arena_ = &session->arena();
    auto [ref, lock] = py_source::PySessionRef::create(std::move(session));
    ref_.emplace(ref);
    lock_ = std::move(lock);
  }
  // The body runs before the members are destroyed, so the files go while the session still
  // exists. The error_code overload keeps a failed removal from throwing out of a destructor,
  // which would end the process.
  ~FixtureSession() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const py_source::PySessionRef& py_session() const override { return *ref_; }
  graph_serde::StableAlloc& arena() const override { return *arena_; }
  const SessionImports& imports() const override { return imports_; }

  // Writes the text below the project directory and has the session analyse it. The result is a
  // plain reference whose address cov_module keeps, so it is usable only while this session lives.
  py_source::PySourceModule& add_module(const std::string& rel, const std::string& text) {
    write(rel, text);
    // A deque does not move its elements on push_back, so the path string given to resolve_path
    // keeps its address and its text for the life of the fixture.
    abs_keep_.push_back((dir_ / rel).native());
    // The guard is held until the return, so the lookup and the checks on its result happen under
    // one hold of the session lock.
    py_source::PySessionLock::Guard g = lock_py_session(*ref_);
    py_source::ModuleResult r = g->get_module_by_path(workspace_->resolve_path(abs_keep_.back()), std::nullopt);
    // The error alternative is ruled out first, so that its text reaches the test instead of a
    // failed std::get below.
    if (const auto* e = std::get_if<live::ModuleError>(&r)) throw InternalError("analysis failed: " + e->text());
    py_source::PySourceModule* m = std::get<py_source::PyModuleRef>(r).as_source();
    if (m == nullptr) throw InternalError("not a source module: " + rel);
    return *m;
  }

 private:
  // ofstream does not create directories, so the parent comes first: ".vorn/config.yaml" needs
  // ".vorn". The stream is a temporary, closed at the end of its statement, so the text is written
  // out before the caller goes on.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }

  SessionImports imports_;
  fs::path dir_;
  // Declared before ref_ and lock_ and so destroyed after them, as the session holds a raw pointer
  // to it.
  std::unique_ptr<env::Workspace> workspace_;
  std::optional<py_source::PySessionRef> ref_;
  // Declared after ref_, so it is destroyed first.
  std::unique_ptr<py_source::PySessionLock> lock_;
  // Borrowed from the session; not freed here.
  graph_serde::StableAlloc* arena_ = nullptr;
  std::deque<std::string> abs_keep_;
};

// Never freed at exit: its Python references must not be dropped after the interpreter.
FixtureSession* g_session = nullptr;
// The position of an entry is the index that cov_module returns. Entries are only appended, so an
// index keeps its place when more modules are added.
std::deque<py_source::PySourceModule*> g_modules;

// Reports a missing session as an error with a hint, both before the first cov_install and after
// cov_drop, which sets g_session back to null.
FixtureSession& session() {
  if (g_session == nullptr) throw InternalError("cov_install() first");
  return *g_session;
}

// Builds the tables on first use and shares them between instrumentations. A null from create()
// means a Python error is pending; t then stays null, so the next call tries again.
const InjectImports& tables() {
  static InjectImports* t = nullptr;  // never freed: it holds Python references
  if (t == nullptr) {
    t = InjectImports::create().release();
    if (t == nullptr) throw PyErrAlreadySet();
  }
  return *t;
}

// j4_module() -> this copy of the extension module.
PyObject* j4_module(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    // One module object is kept for the whole process and each call returns a new reference to it,
    // so tests that patch it in several places get the same object.
    static PyObject* module = nullptr;
    if (module == nullptr) {
      // The init function uses multi-phase initialisation: it returns a module definition, not a
      // finished module. The module is then made from the definition and a spec, and its exec step
      // is run by hand, as the import system would do.
      auto* def = reinterpret_cast<PyModuleDef*>(check_py(PyInit_j4()));
      OwnedRef name = OwnedRef::steal(check_py(PyUnicode_FromString("vorn.sensor.j4.j4")));
      OwnedRef spec_mod = OwnedRef::steal(check_py(PyImport_ImportModule("importlib.machinery")));
      // The module takes its name from the spec; None stands in for the loader, since no import
      // machinery takes part.
      OwnedRef spec = OwnedRef::steal(
          check_py(PyObject_CallMethod(spec_mod.get(), "ModuleSpec", "OO", name.get(), Py_None)));
      module = check_py(PyModule_FromDefAndSpec(def, spec.get()));
      check_py(PyModule_ExecDef(module, def));
    }
    return Py_NewRef(module);
  });
}

// cov_install(line_coverage=False): the session, process coverage with the probe switch.
PyObject* cov_install(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    int line = 0;
    if (!PyArg_ParseTuple(args, "|p", &line)) throw PyErrAlreadySet();
    // Stored on every call, outside the branch below, so a second cov_install(True) turns line
    // coverage on without building a new session.
    INCREMENTAL_LINE_COVERAGE.store(line != 0);
    // After cov_drop this branch runs again and makes a fresh session. The session is made active
    // last, once process coverage has been installed.
    if (g_session == nullptr) {
      g_session = new FixtureSession();
      run::GlobalCoverage::instance().install_process_coverage(nullptr, false, true, switch_probe);
      set_active_coverage_session(g_session);
    }
    Py_RETURN_NONE;
  });
}

// cov_drop(): the session goes, its program graph with it; its link is cleared first.
PyObject* cov_drop(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    set_active_coverage_session(nullptr);
    // The global is null before the destructor starts, so session() cannot hand out a
    // half-destroyed object. A second cov_drop deletes null, which does nothing.
    delete std::exchange(g_session, nullptr);
    Py_RETURN_NONE;
  });
}

// cov_module(rel, text) -> (index, path) of the analysed module.
PyObject* cov_module(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* rel;
    const char* text;
    if (!PyArg_ParseTuple(args, "ss", &rel, &text)) throw PyErrAlreadySet();
    // If the analysis throws, nothing is appended and no index is used up. The first module gets
    // (0, path), the second (1, path).
    g_modules.push_back(&session().add_module(rel, text));
    const std::string path = g_modules.back()->file->source.path().string();
    return Py_BuildValue("(ns)", static_cast<Py_ssize_t>(g_modules.size() - 1), path.c_str());
  });
}

// cov_instrument(module, code) -> the probed code object.
PyObject* cov_instrument(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    Py_ssize_t index;
    PyObject* code;
    if (!PyArg_ParseTuple(args, "nO", &index, &code)) throw PyErrAlreadySet();
    // at() throws on an index out of range. A negative one is caught as well, because -1 becomes
    // the largest size_t.
    py_source::PySourceModule& m = *g_modules.at(static_cast<size_t>(index));
    // The probes are tied to the active session's link, so cov_install must have run before code
    // is instrumented.
    CoverageProbes probes(active_coverage_link(), *m.file);
    BytecodeInstrumentor instrumentor(tables(), probes, m.file->source.path().string(), true);
    // Instrumentation starts from the module's root unit, so code should be the module's own code
    // object. release() hands the new reference to the caller.
    return instrumentor.instrument(code, &m.root).release();
  });
}

// cov_ctor(module, code, line) -> the constructor code with its one probe, for the unit at the
// start of `line` (counted from 1).
PyObject* cov_ctor(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    Py_ssize_t index;
    PyObject* code;
    unsigned int line;
    if (!PyArg_ParseTuple(args, "nOI", &index, &code, &line)) throw PyErrAlreadySet();
    py_source::PySourceModule& m = *g_modules.at(static_cast<size_t>(index));
    const pgraph::SourceFile& source = m.file->source;
    pgraph::CodeUnit* unit = m.file->unit_at_pos(source.line_starts().at(line - 1));
    if (unit == nullptr) throw InternalError("no unit at that line");
    CoverageProbes probes(active_coverage_link(), *m.file);
    return instrument_ctor(tables(), probes, code, unit, unit->start.value, &source).release();
  });
}

// cov_start_span(typ, name, coverage) -> SpanJ4.
PyObject* cov_start_span(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* typ;
    const char* name;
    int coverage = 0;
    if (!PyArg_ParseTuple(args, "ssi", &typ, &name, &coverage)) throw PyErrAlreadySet();
    db::Span row = db::Span::create(typ, name);
    // The coverage value sits in the flag word from bit 5 up: 1 becomes 32 and 2 becomes 64. It
    // must not be negative, as the sign would spread over the upper bits.
    row.flags = static_cast<uint64_t>(coverage) << 5;
    return start_span_impl(session(), std::move(row), std::nullopt).release();
  });
}

// cov_finish_span(span, result=255) -> whether it was finished now.
PyObject* cov_finish_span(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* span;
    int result = 255;
    if (!PyArg_ParseTuple(args, "O|i", &span, &result)) throw PyErrAlreadySet();
    // The code is cut to its low 8 bits, so 256 would arrive as 0. Only the presence of a frame is
    // reported; the frame itself is dropped.
    auto frame = finish_span_impl(session(), arg_span(span, "span"), static_cast<uint8_t>(result), {});
    return PyBool_FromLong(frame.has_value());
  });
}

// cov_collector(span) -> {"units": [start lines], "hits": {module path: [probe index]},
// "called": ["typ:name"], "symbols", and the record's bits "line_reads", "processes_watched",
// "started_process"}: what the span's coverage span recorded.
PyObject* cov_collector(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    OwnedRef ref = attr_of(arg, "coverage_span");
    // A span without a coverage span gives None instead of a dictionary.
    if (ref.get() == Py_None) Py_RETURN_NONE;
    pgraph::CoverageSpan* span = coverage_span_of(ref.get(), "span");
    // Held until the return, so all the lists and bits below are copied under one hold of the
    // coverage lock.
    std::unique_lock lock = run::GlobalCoverage::instance().lock_coverage();
    OwnedRef units = OwnedRef::steal(check_py(PyList_New(0)));
    for (pgraph::CodeUnit* u : span->collector.units) {
      OwnedRef n = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(u->start_line)));
      check_py(PyList_Append(units.get(), n.get()));
    }
    // Sorted so that a test can compare the list without depending on the collector's iteration
    // order. Hits and symbols get the same treatment, while called spans keep the collector's
    // order.
    check_py(PyList_Sort(units.get()));
    // One flat list for all modules; the module key is not kept. Hits [3] in one module and [3, 5]
    // in another come out as [3, 3, 5].
    OwnedRef hits = OwnedRef::steal(check_py(PyList_New(0)));
    for (const auto& [module, list] : span->collector.probe_hits_by_mod) {
      for (uint32_t i : list) {
        OwnedRef n = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(i)));
        check_py(PyList_Append(hits.get(), n.get()));
      }
    }
    check_py(PyList_Sort(hits.get()));
    OwnedRef called = OwnedRef::steal(check_py(PyList_New(0)));
    for (const pgraph::CoverageSpan* c : span->collector.called_spans) {
      const std::string d = c->display();
      OwnedRef s = OwnedRef::steal(check_py(PyUnicode_FromString(d.c_str())));
      check_py(PyList_Append(called.get(), s.get()));
    }
    OwnedRef symbols = OwnedRef::steal(check_py(PyList_New(0)));
    for (const pgraph::SymbolCore* c : span->collector.symbols) {
      // The name is passed with its length, so it need not end in a null character.
      OwnedRef n = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(c->name.data(), static_cast<Py_ssize_t>(c->name.size()))));
      check_py(PyList_Append(symbols.get(), n.get()));
    }
    check_py(PyList_Sort(symbols.get()));
    // Returns a borrowed True or False; the "O" format below takes its own reference to each
    // value, which also lets the lists' OwnedRefs drop theirs on return.
    auto bit = [&](uint64_t b) { return (span->flags & b) != 0 ? Py_True : Py_False; };
    return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O,s:O}", "units", units.get(), "hits", hits.get(), "called",
                         called.get(), "symbols", symbols.get(), "line_reads", bit(pgraph::kSpanLineReads),
                         "processes_watched", bit(pgraph::kSpanProcessesWatched), "started_process",
                         bit(pgraph::kSpanStartedProcess));
  });
}

// cov_line_reads(module, line) -> sorted names of the values the unit starting at `line` (from
// 1) reads on recorded lines only.
PyObject* cov_line_reads(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    Py_ssize_t index;
    unsigned int line;
    if (!PyArg_ParseTuple(args, "nI", &index, &line)) throw PyErrAlreadySet();
    py_source::PySourceModule& m = *g_modules.at(static_cast<size_t>(index));
    // The line converts to a position as in cov_ctor: from 1 outside, from 0 in line_starts().
    pgraph::CodeUnit* unit = m.file->unit_at_pos(m.file->source.line_starts().at(line - 1));
    if (unit == nullptr) throw InternalError("no unit at that line");
    OwnedRef names = OwnedRef::steal(check_py(PyList_New(0)));
    for (const pgraph::SymbolCore* c : unit->line_reads) {
      OwnedRef n = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(c->name.data(), static_cast<Py_ssize_t>(c->name.size()))));
      check_py(PyList_Append(names.get(), n.get()));
    }
    check_py(PyList_Sort(names.get()));
    return names.release();
  });
}

// cov_task(worker, is_main, markers, flags=0) -> a RunContext child of the current one with
// that task.
PyObject* cov_task(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    int worker;
    int is_main;
    PyObject* markers;
    int flags = 0;
    if (!PyArg_ParseTuple(args, "ipO|i", &worker, &is_main, &markers, &flags)) throw PyErrAlreadySet();
    run::TaskContext::Markers list;
    // Accepts any iterable: a list or tuple is used as it is, anything else is copied into a list.
    // The string is the message of the TypeError raised for a non-iterable.
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(markers, "markers")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      // The items are borrowed from seq, which stays alive through the loop, and each must be a
      // str.
      list.emplace_back(PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(seq.get(), i)));
    }
    auto ctx = run::RunContext::create_from_current();
    // The flags are cut to their low 8 bits.
    ctx->set_task(run::TaskContext::create(worker, is_main != 0, 7, std::move(list), static_cast<uint8_t>(flags)));
    return ensure_py_object(ctx).release();
  });
}

// cov_violation(ctx, text): records an isolation violation on the context's task.
PyObject* cov_violation(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* ctx;
    const char* text;
    if (!PyArg_ParseTuple(args, "Os", &ctx, &text)) throw PyErrAlreadySet();
    OwnedRef ns = OwnedRef::steal(check_py(PyImport_ImportModule("types")));
    OwnedRef obj = OwnedRef::steal(check_py(PyObject_CallMethod(ns.get(), "SimpleNamespace", nullptr)));
    // read_bound finds a context through an object's vorn_run_context attribute, so ctx is hung on
    // a throwaway namespace to go through that same lookup.
    check_py(PyObject_SetAttrString(obj.get(), "vorn_run_context", ctx));
    auto rc = read_bound(obj.get());
    // The context must already carry a task, such as one made by cov_task.
    rc->task_ctx()->record_violation(text);
    Py_RETURN_NONE;
  });
}

// cov_stats(on) -> {counter: value} of the statistics installed now (on) or just removed.
PyObject* cov_stats(PyObject*, PyObject* on) {
  return py_entry([&]() -> PyObject* {
    run::GlobalCoverage& board = run::GlobalCoverage::instance();
    run::CoverageStats* st = board.stats();
    PyObject* out = nullptr;
    // The counters are copied before install_stats runs, so the result describes the statistics
    // installed on entry. With none installed, cov_stats(True) returns None; a later
    // cov_stats(False) returns what was counted in between.
    if (st != nullptr) {
      // The "K" format reads an unsigned long long from the variable arguments, so each counter is
      // cast to exactly that width.
      out = Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "probe_calls", (unsigned long long)st->probe_calls.load(),
                          "probe_already_off", (unsigned long long)st->probe_already_off.load(), "no_collector",
                          (unsigned long long)st->no_collector.load(), "first_hits",
                          (unsigned long long)st->first_hits.load(), "one_time", (unsigned long long)st->one_time.load(),
                          "while_loading", (unsigned long long)st->while_loading.load(), "already_hit",
                          (unsigned long long)st->already_hit.load());
    }
    board.install_stats(PyObject_IsTrue(on) == 1);
    if (out == nullptr) Py_RETURN_NONE;
    return out;
  });
}

// cov_reinstrument(): acts on the process-wide GlobalCoverage and not through session(), so it
// makes no check that cov_install has run.
PyObject* cov_reinstrument(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    run::GlobalCoverage::instance().reinstrument();
    Py_RETURN_NONE;
  });
}

// cov_switched_off() -> how many entries the process-wide switched_off() collection holds; the
// entries themselves are not exposed.
PyObject* cov_switched_off(PyObject*, PyObject*) {
  return py_entry([]() { return PyLong_FromSize_t(run::GlobalCoverage::instance().switched_off().size()); });
}

// cov_probe_state(probe) -> the state object of that probe. A null result becomes an exception
// through check_py.
PyObject* cov_probe_state(PyObject*, PyObject* probe) {
  return py_entry([&] { return check_py(probe_state(probe)); });
}

// cov_app_session(on): sets the process-wide flag from the truth value of any Python object.
PyObject* cov_app_session(PyObject*, PyObject* on) {
  return py_entry([&]() -> PyObject* {
    set_app_session_active(PyObject_IsTrue(on) == 1);
    Py_RETURN_NONE;
  });
}

// cov_otel_type(scope, name, op=None, statement=None) -> the type string built for such a span.
PyObject* cov_otel_type(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* scope;
    const char* name;
    const char* op = nullptr;
    const char* statement = nullptr;
    if (!PyArg_ParseTuple(args, "ss|zz", &scope, &name, &op, &statement)) throw PyErrAlreadySet();
    // The "z" format turns None into a null pointer, so None and a left-out argument both become
    // nullopt, while an empty string stays a present value.
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    const std::string t = build_otel_type(scope, name, opt(op), opt(statement));
    return PyUnicode_FromString(t.c_str());
  });
}

// cov_otel(otel_span) -> the SpanJ4 of start_otel_span for the span's kind.
PyObject* cov_otel(PyObject*, PyObject* otel) {
  return py_entry([&]() -> PyObject* {
    // The kind is read from the span itself, so a test sets it on the object and does not pass it
    // separately.
    return start_otel_span(session(), otel, get_otel_span_kind(otel)).release();
  });
}

// cov_finish_otel(span, result, otel_span) -> (otel_type, {attributes written}).
PyObject* cov_finish_otel(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* span;
    int result;
    PyObject* otel;
    if (!PyArg_ParseTuple(args, "OiO", &span, &result, &otel)) throw PyErrAlreadySet();
    // Filled by finish_otel_span through the pointer; it is how the test sees which attributes
    // were written.
    db::StrMap written;
    const std::string type =
        finish_otel_span(session(), arg_span(span, "span"), static_cast<uint8_t>(result), otel, &written);
    OwnedRef attrs = OwnedRef::steal(check_py(PyDict_New()));
    for (const auto& [k, v] : written) {
      OwnedRef value = OwnedRef::steal(check_py(PyUnicode_FromString(v.c_str())));
      // PyDict_SetItemString takes its own reference, so value still drops its own at the end of
      // each turn.
      check_py(PyDict_SetItemString(attrs.get(), k.c_str(), value.get()));
    }
    return Py_BuildValue("(sO)", type.c_str(), attrs.get());
  });
}

// cov_flag_word(fixture_scope, coverage, sub_span, self_timed) -> start_span's flag word.
PyObject* cov_flag_word(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    unsigned char scope, coverage;
    int sub, timed;
    // The "b" format checks the range 0 to 255 and raises OverflowError outside it, and it stores
    // an unsigned char; "p" stores an int, hence the two kinds of variable.
    if (!PyArg_ParseTuple(args, "bbpp", &scope, &coverage, &sub, &timed)) throw PyErrAlreadySet();
    return PyLong_FromUnsignedLongLong(span_flag_word(scope, coverage, sub != 0, timed != 0));
  });
}

// cov_set_result_code(span, code): the engine's own write of a result code to an open span.
PyObject* cov_set_result_code(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* span;
    unsigned char code;
    if (!PyArg_ParseTuple(args, "Ob", &span, &code)) throw PyErrAlreadySet();
    // The code is written without finish_span_impl, so the span still has to be finished
    // separately.
    live_span_of(arg_span(span, "span")).ref.set_result(code);
    Py_RETURN_NONE;
  });
}

// cov_watch_processes(): from now on the process counts the processes its code starts.
PyObject* cov_watch_processes(PyObject*, PyObject*) {
  // This table offers no function to undo the call, so a test that uses it affects those that run
  // later in the process.
  return py_entry([&]() -> PyObject* {
    watch_started_processes();
    Py_RETURN_NONE;
  });
}

// The function objects keep pointers into this table, so it must have static storage. The flag
// decides the second argument: null for METH_NOARGS, the object itself for METH_O, a tuple for
// METH_VARARGS. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"cov_watch_processes", cov_watch_processes, METH_NOARGS, nullptr},
    {"cov_otel", cov_otel, METH_O, nullptr},
    {"cov_flag_word", cov_flag_word, METH_VARARGS, nullptr},
    {"cov_set_result_code", cov_set_result_code, METH_VARARGS, nullptr},
    {"cov_finish_otel", cov_finish_otel, METH_VARARGS, nullptr},
    {"j4_module", j4_module, METH_NOARGS, nullptr},
    {"cov_install", cov_install, METH_VARARGS, nullptr},
    {"cov_drop", cov_drop, METH_NOARGS, nullptr},
    {"cov_module", cov_module, METH_VARARGS, nullptr},
    {"cov_instrument", cov_instrument, METH_VARARGS, nullptr},
    {"cov_ctor", cov_ctor, METH_VARARGS, nullptr},
    {"cov_start_span", cov_start_span, METH_VARARGS, nullptr},
    {"cov_finish_span", cov_finish_span, METH_VARARGS, nullptr},
    {"cov_collector", cov_collector, METH_O, nullptr},
    {"cov_line_reads", cov_line_reads, METH_VARARGS, nullptr},
    {"cov_task", cov_task, METH_VARARGS, nullptr},
    {"cov_violation", cov_violation, METH_VARARGS, nullptr},
    {"cov_reinstrument", cov_reinstrument, METH_NOARGS, nullptr},
    {"cov_stats", cov_stats, METH_O, nullptr},
    {"cov_switched_off", cov_switched_off, METH_NOARGS, nullptr},
    {"cov_probe_state", cov_probe_state, METH_O, nullptr},
    {"cov_app_session", cov_app_session, METH_O, nullptr},
    {"cov_otel_type", cov_otel_type, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the fixture's functions to the test module.
int add_coverage_fixture(PyObject* module) { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vorn::j4
