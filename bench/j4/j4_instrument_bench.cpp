// Probe placement and blocks over every code object of the standard library's top-level
// modules, against compiling their sources, in one embedded interpreter. The two run on
// the same files in the same process; their ratio is the cost of instrumenting an import.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "j4/bind/internal_error.h"
#include "j4/probe_placement.h"

namespace {

using namespace vorn::j4;

struct ProbeObject {
  // The object header has to come first, since the code casts between PyObject* and ProbeObject*.
  PyObject_HEAD
  Trampoline trampoline;
};

// Set by world(), which must therefore run before any probe is created.
PyTypeObject* probe_type = nullptr;

// Valid only for objects of probe_type, as the cast is unchecked.
Trampoline* probe_trampoline(PyObject* o) { return &reinterpret_cast<ProbeObject*>(o)->trampoline; }

const ProbeAccess kAccess{probe_trampoline};

class Probes final : public ProbeMaker {
 public:
  // The code unit and both numbers are ignored, so every probe starts out identical.
  OwnedRef create(vorn::pgraph::CodeUnit*, uint32_t, uint8_t) override {
    PyObject* p = check_py(PyType_GenericAlloc(probe_type, 0));
    // The allocator hands back zeroed memory without running C++ initialisers, so the trampoline's
    // default state is assigned explicitly.
    reinterpret_cast<ProbeObject*>(p)->trampoline = Trampoline{};
    return OwnedRef::steal(p);
  }
  const ProbeAccess& access() const override { return kAccess; }
};

// codes and sources run in parallel: entry i of both comes from the same file.
struct World {
  InjectImports* tables = nullptr;
  std::vector<OwnedRef> codes;    // module code objects
  std::vector<OwnedRef> sources;  // (bytes, path) tuples for compile()
  OwnedRef compile;
};

World& world() {
  // Built on first use and never deleted, so its Python references are not released during static
  // destruction. The interpreter stays up for later benchmarks.
  static World* w = [] {
    auto* w = new World;
    Py_Initialize();
    // Placeholder modules go into sys.modules before the import tables are created, so importing
    // these names finds them there without searching for a real package.
    PyRun_SimpleString(
        "import sys, types\n"
        "for name in ('vorn', 'vorn.sensor', 'vorn.sensor.j4'):\n"
        "    sys.modules[name] = types.ModuleType(name)\n"
        "sys.modules['vorn.sensor.j4'].trace_callback_callable = lambda probe: None\n"
        "sys.modules['vorn.sensor.j4'].trace_callback_module_level = lambda probe: None\n");
    static PyType_Slot slots[] = {{0, nullptr}};
    // The basic size covers the whole ProbeObject; the generic allocator uses it to leave room for
    // the trampoline behind the header.
    static PyType_Spec probe_spec = {"bench.Probe", sizeof(ProbeObject), 0, Py_TPFLAGS_DEFAULT, slots};
    probe_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&probe_spec));
    w->tables = InjectImports::create().release();
    PyObject* globals = PyDict_New();
    // A file that fails to compile is skipped before its source is appended, which keeps the two
    // lists aligned.
    PyRun_String(
        "import glob, os, sysconfig\n"
        "sources, codes = [], []\n"
        "for path in sorted(glob.glob(os.path.join(sysconfig.get_paths()['stdlib'], '*.py'))):\n"
        "    data = open(path, 'rb').read()\n"
        "    try:\n"
        "        codes.append(compile(data, path, 'exec', dont_inherit=True))\n"
        "    except (SyntaxError, ValueError):\n"
        "        continue\n"
        "    sources.append((data, path))\n",
        Py_file_input, globals, globals);
    if (PyErr_Occurred()) PyErr_Print();
    PyObject* codes = PyDict_GetItemString(globals, "codes");
    PyObject* sources = PyDict_GetItemString(globals, "sources");
    for (Py_ssize_t i = 0; codes != nullptr && i < PyList_GET_SIZE(codes); ++i) {
      // List items are borrowed references, and the lists go away with globals below, so World
      // needs references of its own.
      w->codes.push_back(OwnedRef::borrow(PyList_GET_ITEM(codes, i)));
      w->sources.push_back(OwnedRef::borrow(PyList_GET_ITEM(sources, i)));
    }
    OwnedRef builtins = OwnedRef::steal(PyImport_ImportModule("builtins"));
    w->compile = OwnedRef::steal(PyObject_GetAttrString(builtins.get(), "compile"));
    Py_DECREF(globals);
    return w;
  }();
  return *w;
}

void BM_Compile_Stdlib(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (const OwnedRef& s : w.sources) {
      // The code object is released at the end of each pass, so its destruction is timed along
      // with compilation.
      OwnedRef code = OwnedRef::steal(PyObject_CallFunction(w.compile.get(), "OOs", PyTuple_GET_ITEM(s.get(), 0),
                                                            PyTuple_GET_ITEM(s.get(), 1), "exec"));
      benchmark::DoNotOptimize(code.get());
    }
  }
  state.counters["modules"] = static_cast<double>(w.sources.size());
}
BENCHMARK(BM_Compile_Stdlib)->Unit(benchmark::kMillisecond);

void BM_Instrument_Stdlib(benchmark::State& state) {
  World& w = world();
  Probes probes;
  for (auto _ : state) {
    for (const OwnedRef& code : w.codes) {
      // A new instrumentor per module, so its setup counts towards the measured cost.
      BytecodeInstrumentor instrumentor(*w.tables, probes, "", true);
      try {
        OwnedRef out = instrumentor.instrument(code.get(), nullptr);
        benchmark::DoNotOptimize(out.get());
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        // A Python error left pending would disturb later calls into the interpreter.
        PyErr_Clear();
        return;
      }
    }
  }
  // Equals the count reported by BM_Compile_Stdlib, so the two times can be divided directly.
  state.counters["modules"] = static_cast<double>(w.codes.size());
}
BENCHMARK(BM_Instrument_Stdlib)->Unit(benchmark::kMillisecond);

}  // namespace
