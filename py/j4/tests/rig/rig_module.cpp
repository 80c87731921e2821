// _vorn_j4_rig: the interpreter-facing pieces of the bytecode probes, reachable from the
// unittest files of this folder. Test-only; built once per interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "analysed.h"
#include "j4/bind/internal_error.h"
#include "j4/bytecode_instrumentor.h"
#include "j4/bytecode_tables.h"
#include "j4/bytecode_tables_py.h"
#include "j4/ffi_code_object.h"
#include "j4/probe_placement.h"
#include "j4/versioned_abi.h"
#include "rig_hooks.h"
#include "rig_fs.h"
#include "rig_loader.h"
#include "rig_proxies.h"

namespace {

using namespace vorn::j4;

PyObject* to_bytes(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// A list of one tuple per record; nullptr with the error of the first failing conversion.
template <typename Record, typename ToTuple>
PyObject* to_list(const std::vector<Record>& records, ToTuple to_tuple) {
  PyObject* out = PyList_New(0);
  if (out == nullptr) return nullptr;
  for (const auto& r : records) {
    PyObject* t = to_tuple(r);
    // Covers both failures: a null tuple, which must not reach PyList_Append, and a failed append,
    // where the tuple still has to be dropped. Py_XDECREF accepts either.
    if (t == nullptr || PyList_Append(out, t) != 0) {
      Py_XDECREF(t);
      Py_DECREF(out);
      return nullptr;
    }
    // The list holds its own reference after the append, so this one is given up.
    Py_DECREF(t);
  }
  return out;
}

// ---- opcode table

PyObject* opcode_table(PyObject*, PyObject*) {
  auto t = InjectImports::create();
  if (!t) return nullptr;
  // The list index is the opcode: entry i holds the jump kind and the number of cache entries of
  // opcode i. An opcode is one byte, hence 256 entries. PyList_SET_ITEM takes over each new tuple.
  PyObject* ops = PyList_New(256);
  if (ops == nullptr) return nullptr;
  for (int i = 0; i < 256; ++i) {
    PyList_SET_ITEM(ops, i, Py_BuildValue("(ii)", static_cast<int>(t->op_info[i].jump), t->op_info[i].caches));
  }
  // "N" hands `ops` over to the dict, while "O" adds references to the two callbacks, because `t`
  // drops its own when it goes out of scope.
  return Py_BuildValue(
      "{s:N,s:O,s:O,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "op_info",
      ops, "cb_module_level", t->cb_module_level, "cb_callable", t->cb_callable, "minor", t->minor,
      "EXTENDED_ARG", t->EXTENDED_ARG, "NOP", t->NOP, "JUMP_FORWARD", t->JUMP_FORWARD, "LOAD_CONST",
      t->LOAD_CONST, "POP_TOP", t->POP_TOP, "CALL_FUNCTION", t->CALL_FUNCTION, "CALL", t->CALL, "PRECALL",
      t->PRECALL, "CACHE", t->CACHE, "PUSH_NULL", t->PUSH_NULL, "RESUME", t->RESUME, "RETURN_GENERATOR",
      t->RETURN_GENERATOR, "END_FOR", t->END_FOR, "END_SEND", t->END_SEND, "CLEANUP_THROW", t->CLEANUP_THROW,
      "NOP_OPCODE", NOP_OPCODE, "JUMP_FORWARD_OPCODE", JUMP_FORWARD_OPCODE, "INSTRUMENTED_JUMP_FORWARD_OPCODE",
      INSTRUMENTED_JUMP_FORWARD_OPCODE);
}

PyObject* opt_opcode(PyObject*, PyObject* args) {
  PyObject* opmap;
  const char* name;
  if (!PyArg_ParseTuple(args, "Os", &opmap, &name)) return nullptr;
  int op = get_opt_opcode(opmap, name);
  // A negative result means that the lookup failed, and null passes the pending Python error on.
  return op < 0 ? nullptr : PyLong_FromLong(op);
}

// ---- table codecs

PyObject* varint_be(PyObject*, PyObject* args) {
  unsigned long long value;
  int mark;
  // "K" does not check for overflow: a larger integer is cut to its low 64 bits, and -1 arrives as
  // the highest 64-bit value. "p" takes the truth value of any object.
  if (!PyArg_ParseTuple(args, "Kp", &value, &mark)) return nullptr;
  return to_bytes(write_varint_be(value, mark != 0));
}

PyObject* encode_exceptions(PyObject*, PyObject* arg) {
  std::vector<ExceptionTableEntry> entries;
  // A list or tuple comes back as itself and any other iterable as a new list, so the items can be
  // read by index. They are borrowed from seq, which has to live until the loop is over.
  PyObject* seq = PySequence_Fast(arg, "entries must be a sequence");
  if (seq == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    ExceptionTableEntry e;
    // Each entry must itself be a tuple of four integers. On a bad one the error is set already,
    // and only seq has to be released.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "nnnn", &e.start, &e.end, &e.target, &e.other)) {
      Py_DECREF(seq);
      return nullptr;
    }
    entries.push_back(e);
  }
  Py_DECREF(seq);
  return to_bytes(encode_exception_table(entries));
}

PyObject* decode_exceptions(PyObject*, PyObject* arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) != 0) return nullptr;
  // A heap copy of exactly the input's length, so that ASan sees any overread.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(view.buf),
                            static_cast<const uint8_t*>(view.buf) + view.len);
  // The buffer is released before decoding, so the error return below has nothing left to clean
  // up.
  PyBuffer_Release(&view);
  auto entries = decode_exception_table(copy);
  if (!entries) {
    raise_internal_error("truncated exception table");
    return nullptr;
  }
  return to_list(*entries, [](const ExceptionTableEntry& e) {
    return Py_BuildValue("(nnnn)", e.start, e.end, e.target, e.other);
  });
}

// Reads (start, end, line) tuples for the line table encoders. None as the line leaves lineno
// empty, for code that belongs to no line. An empty result means that a Python error is set, while
// an empty sequence gives an empty vector.
std::optional<std::vector<LineEntry>> line_entries(PyObject* arg) {
  std::vector<LineEntry> entries;
  PyObject* seq = PySequence_Fast(arg, "entries must be a sequence");
  if (seq == nullptr) return std::nullopt;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    LineEntry e;
    PyObject* line;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "nnO", &e.start, &e.end, &line)) {
      Py_DECREF(seq);
      return std::nullopt;
    }
    if (line != Py_None) {
      // Negative numbers and objects that are not integers fail here. The error return is also a
      // possible size_t value, so PyErr_Occurred decides.
      e.lineno = PyLong_AsSize_t(line);
      if (PyErr_Occurred()) {
        Py_DECREF(seq);
        return std::nullopt;
      }
    }
    entries.push_back(e);
  }
  Py_DECREF(seq);
  return entries;
}

// The encoder is a template argument, so that each instantiation has the plain signature a method
// table needs and the argument parsing is written once for both table formats.
template <Bytes (*Encode)(int64_t, std::span<const LineEntry>)>
PyObject* encode_lines(PyObject*, PyObject* args) {
  long long first;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "LO", &first, &list)) return nullptr;
  auto entries = line_entries(list);
  if (!entries) return nullptr;
  return to_bytes(Encode(first, *entries));
}

PyObject* decode_lines(PyObject*, PyObject* code) {
  auto entries = decode_line_table(code);
  if (!entries) return nullptr;
  return to_list(*entries, [](const LineEntry& e) {
    // "N" below takes over a reference, so both branches must give a new one, None included.
    PyObject* line = e.lineno ? PyLong_FromSize_t(*e.lineno) : Py_NewRef(Py_None);
    return Py_BuildValue("(nnN)", e.start, e.end, line);
  });
}

// ---- interpreter facts

PyObject* is_interned(PyObject*, PyObject* s) {
  // Checked first because the interned state is a field of str objects, and reading it from
  // another object would look at unrelated memory.
  if (!PyUnicode_Check(s)) {
    PyErr_SetString(PyExc_TypeError, "is_interned() takes a str");
    return nullptr;
  }
  auto abi = VersionedAbi::for_minor(PY_MINOR_VERSION);
  if (!abi) return nullptr;
  return PyBool_FromLong(abi->is_interned(s));
}

// Offsets inside interpreter structures, for tests to compare with. The offset of the executed
// code exists from Python 3.11 on; older interpreters report None for it.
PyObject* layout(PyObject*, PyObject*) {
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* code_offset = PyLong_FromSize_t(kExecutedCodeOffset);
#else
  PyObject* code_offset = Py_NewRef(Py_None);
#endif
  return Py_BuildValue("{s:N,s:n}", "executed_code_offset", code_offset, "str_state_offset",
                       static_cast<Py_ssize_t>(offsetof(PyASCIIObject, state)));
}

PyObject* refusals(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(Trampoline::refusals()); }

// ---- Probe: a test probe that holds one trampoline

struct ProbeObject {
  // Must come first, since the interpreter treats a pointer to the probe as a pointer to this
  // header.
  PyObject_HEAD
  Trampoline trampoline;
  // Set when the instrumentor made the probe: the unit's ordinal (-1 without analysis), the
  // source offset (the line without analysis), the flags, and the line it stands for.
  long unit = -1;
  uint32_t pos = 0;
  uint8_t flags = 0;
  long line = 0;
  long hits = 0;          // callback calls
  const char* kind = "";  // the callback that was called last
};

// Created by the first module initialisation and kept for the life of the process; creating,
// parsing and checking probes all rely on it being set.
PyTypeObject* probe_type = nullptr;

ProbeObject* as_probe(PyObject* o) { return reinterpret_cast<ProbeObject*>(o); }

PyObject* probe_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self != nullptr) {
    ProbeObject* p = as_probe(self);
    // tp_alloc returns zeroed memory and runs no constructor, so the initialisers in the struct
    // have no effect here. Without these lines unit would be 0 instead of -1 and kind a null
    // pointer instead of an empty string. A new field with a default needs a line here too.
    p->trampoline = Trampoline{};
    p->unit = -1;
    p->pos = 0;
    p->flags = 0;
    p->line = 0;
    p->hits = 0;
    p->kind = "";
  }
  return self;
}

// attach(code, offset): the trampoline of the probe block whose head is at `offset`.
PyObject* probe_attach(PyObject* self, PyObject* args) {
  PyObject* code;
  Py_ssize_t offset;
  if (!PyArg_ParseTuple(args, "On", &code, &offset)) return nullptr;
  // Tested before the cast to size_t, which would turn -1 into a huge offset.
  if (offset < 0) {
    PyErr_SetString(PyExc_ValueError, "negative offset");
    return nullptr;
  }
  PyObject* co_code = PyObject_GetAttrString(code, "co_code");
  if (co_code == nullptr) return nullptr;
  auto t = Trampoline::create(code, co_code, static_cast<size_t>(offset));
  Py_DECREF(co_code);  // the code object keeps it
  if (!t) return nullptr;
  // Assigned after success alone, so a failed attach leaves the probe's earlier trampoline in
  // place.
  as_probe(self)->trampoline = *t;
  Py_RETURN_NONE;
}

PyObject* probe_set(PyObject* self, PyObject* on) {
  // The result is -1 when the object's own truth test raises, and that error is passed on.
  int v = PyObject_IsTrue(on);
  if (v < 0) return nullptr;
  return PyBool_FromLong(as_probe(self)->trampoline.set(v != 0));
}

PyObject* probe_addresses(PyObject* self, PyObject*) {
  const Trampoline& t = as_probe(self)->trampoline;
  // Both addresses are returned as integers, for comparison on the Python side; a null pointer
  // shows as 0.
  return Py_BuildValue("(KK)", reinterpret_cast<unsigned long long>(t.code_bytes),
                       reinterpret_cast<unsigned long long>(t.live));
}

PyObject* probe_is_null(PyObject* self, PyObject*) { return PyBool_FromLong(as_probe(self)->trampoline.is_null()); }

// (unit ordinal or -1, pos, flags, line)
PyObject* probe_info(PyObject* self, PyObject*) {
  const ProbeObject* p = as_probe(self);
  // The format must match the types as passed: flags is promoted to int and read by "i", while pos
  // needs the cast to fit "k".
  return Py_BuildValue("(lkil)", p->unit, static_cast<unsigned long>(p->pos), p->flags, p->line);
}

// (callback calls, kind of the last callback: "callable", "module_level" or "")
PyObject* probe_hits(PyObject* self, PyObject*) {
  return Py_BuildValue("(ls)", as_probe(self)->hits, as_probe(self)->kind);
}

// Whether the probe's block is armed, as co_code shows it.
PyObject* probe_armed(PyObject* self, PyObject*) {
  const Trampoline& t = as_probe(self)->trampoline;
  // A block counts as armed while its first byte is NOP_OPCODE. A null trampoline has no byte to
  // read and counts as not armed. probe_callback uses the same test.
  return PyBool_FromLong(t.code_bytes != nullptr && *t.code_bytes == NOP_OPCODE);
}

PyMethodDef kProbeMethods[] = {
    {"attach", probe_attach, METH_VARARGS, nullptr},
    {"set", probe_set, METH_O, nullptr},
    {"addresses", probe_addresses, METH_NOARGS, nullptr},
    {"is_null", probe_is_null, METH_NOARGS, nullptr},
    {"info", probe_info, METH_NOARGS, nullptr},
    {"armed", probe_armed, METH_NOARGS, nullptr},
    {"hits", probe_hits, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kProbeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_methods, kProbeMethods},
    {0, nullptr},
};

// Without the base type flag Python code cannot subclass Probe, so an object of this type has
// exactly the ProbeObject layout.
PyType_Spec kProbeSpec = {"_vorn_j4_rig.Probe", sizeof(ProbeObject), 0, Py_TPFLAGS_DEFAULT, kProbeSlots};

Trampoline* probe_trampoline(PyObject* o) {
  // An object that is not a Probe gives null instead of being cast, since guard() accepts a tuple
  // of any objects.
  return PyObject_TypeCheck(o, probe_type) ? &as_probe(o)->trampoline : nullptr;
}

// Shared by both ProbeAccess values in this module, the one in guard() and kRigAccess.
std::mutex g_rig_lock;
size_t g_released = 0;

// Adds to a running total that is not reset, so a test has to compare released() before and after.
void count_released(std::span<PyObject* const> probes) { g_released += probes.size(); }

// guard(code, probes): the weak reference that nulls the probes' trampolines when code goes.
PyObject* guard(PyObject*, PyObject* args) {
  PyObject* code;
  PyObject* probes;
  if (!PyArg_ParseTuple(args, "OO!", &code, &PyTuple_Type, &probes)) return nullptr;
  std::vector<PyObject*> list;
  // The pointers are borrowed from the tuple, which the caller's arguments keep alive during this
  // call.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(probes); ++i) list.push_back(PyTuple_GET_ITEM(probes, i));
  if (!guard_code_object(code, list, ProbeAccess{probe_trampoline, &g_rig_lock, count_released})) return nullptr;
  Py_RETURN_NONE;
}

PyObject* released(PyObject*, PyObject*) { return PyLong_FromSize_t(g_released); }

// ---- probe callbacks: native, like the module's own, so that tracers see no extra frames

// Switched-off entry probes of callables, held until rearm() (a null trampoline, its code
// object gone, is skipped there).
std::vector<ProbeObject*> g_switched_off;

// Counts the call, notes which callback it was and switches the probe off, so that its block stays
// quiet until something sets it again. Callable entry probes are also queued, and rearm() turns
// those back on.
PyObject* probe_callback(const char* kind, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"probe", nullptr};
  PyObject* probe;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!", const_cast<char**>(names), probe_type, &probe)) return nullptr;
  // Nothing is allocated here: tests that time the collector's runs by allocations see the
  // program as it would run unprobed.
  ProbeObject* p = as_probe(probe);
  ++p->hits;
  p->kind = kind;
  // Has to run before set(false), which disarms the block: a probe that is already off is then not
  // queued a second time. Both flags must be present; a probe with PROBE_ENTRY alone masks to a
  // different value and stays off.
  if (p->trampoline.code_bytes != nullptr && *p->trampoline.code_bytes == NOP_OPCODE &&
      (p->flags & (PROBE_ENTRY | PROBE_CALLABLE)) == (PROBE_ENTRY | PROBE_CALLABLE)) {
    // The queue owns this reference, so the probe survives until rearm() even if its code object
    // goes first.
    Py_INCREF(probe);
    g_switched_off.push_back(p);  // re-armed by rearm(), as the engine does after a collection
  }
  p->trampoline.set(false);
  Py_RETURN_NONE;
}

// rearm() -> the number of entry probes switched on again.
PyObject* rearm(PyObject*, PyObject*) {
  size_t n = 0;
  std::vector<ProbeObject*> off;
  // Emptying the shared queue first means that a probe switched off while this loop runs goes into
  // the next round instead of changing the vector being walked.
  off.swap(g_switched_off);
  for (ProbeObject* p : off) {
    // Only successful switches are counted, so the result can be smaller than the number of queued
    // probes.
    n += p->trampoline.set(true) ? 1 : 0;
    Py_DECREF(reinterpret_cast<PyObject*>(p));
  }
  return PyLong_FromSize_t(n);
}

// The two callbacks differ in nothing but the kind they record, which hits() reports.
PyObject* cb_module_level(PyObject*, PyObject* args, PyObject* kwargs) {
  return probe_callback("module_level", args, kwargs);
}

PyObject* cb_callable(PyObject*, PyObject* args, PyObject* kwargs) { return probe_callback("callable", args, kwargs); }

// ---- instrumentation with the test probe

const ProbeAccess kRigAccess{probe_trampoline, &g_rig_lock, count_released};

// Makes the Probe objects that the instrumentor places in code. It keeps a plain pointer to the
// source, so the source must outlive it; null means that there is no analysis.
class RigProbes final : public ProbeMaker {
 public:
  explicit RigProbes(const vorn::pgraph::SourceFile* source) : source_(source) {}

  OwnedRef create(vorn::pgraph::CodeUnit* unit, uint32_t pos, uint8_t flags) override {
    // Called directly with null arguments, which probe_new ignores. check_py turns a failed
    // allocation into an exception.
    OwnedRef p = OwnedRef::steal(check_py(probe_new(probe_type, nullptr, nullptr)));
    ProbeObject* o = as_probe(p.get());
    o->unit = unit != nullptr ? static_cast<long>(unit->ordinal) : -1;
    o->pos = pos;
    o->flags = flags;
    // With a source, pos is an offset and is converted to its line. Without one it is taken as the
    // line unchanged, so the probes made by inject() report the index they were given.
    o->line = source_ != nullptr ? static_cast<long>(source_->get_line_col(vorn::pgraph::SourceOffset(pos)).line)
                                 : static_cast<long>(pos);
    return p;
  }
  const ProbeAccess& access() const override { return kRigAccess; }

 private:
  const vorn::pgraph::SourceFile* source_;
};

const InjectImports* tables() {
  // Never freed: its references must not be dropped after the interpreter is gone.
  static InjectImports* t = nullptr;
  // When creation fails, t stays null and the next call tries again; callers must test the result.
  if (t == nullptr) t = InjectImports::create().release();
  return t;
}

// Runs `fn`, turning the instrumentor's exceptions into the Python error.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  // C++ exceptions must not escape into the interpreter's C code. PyErrAlreadySet is caught first,
  // because its Python error is already set and must not be replaced by an internal one.
  try {
    return fn();
  } catch (const PyErrAlreadySet&) {
    return nullptr;
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
    return nullptr;
  }
}

// instrument(code, bodies=True, source=None) -> (new code, tree mismatches). With `source`
// (the module's text) the code objects are paired with the analysed tree of that text.
PyObject* instrument(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"code", "bodies", "source", nullptr};
  PyObject* code;
  int bodies = 1;
  const char* source = nullptr;
  Py_ssize_t source_len = 0;
  // "z#" passes the length along, so the source text may contain NUL characters, and it accepts
  // None for no analysis.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pz#", const_cast<char**>(names), &code, &bodies, &source,
                                   &source_len)) {
    return nullptr;
  }
  const InjectImports* t = tables();
  if (t == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    std::optional<vorn::py_source::testing::Analysed> analysed;
    // The text is parsed for the minor version of the running interpreter, the same one that
    // compiled `code`, so that tree and code objects can be paired.
    if (source != nullptr) analysed.emplace(std::string(source, static_cast<size_t>(source_len)),
                                            vorn::py_source::PyVersion{3, static_cast<uint8_t>(t->minor)});
    // Declared after `analysed` and so destroyed before it, because the probes' maker points into
    // its source.
    RigProbes probes(analysed ? &analysed->source : nullptr);
    BytecodeInstrumentor instrumentor(*t, probes, "<rig>", bodies != 0);
    OwnedRef out = instrumentor.instrument(code, analysed ? &*analysed->root : nullptr);
    return Py_BuildValue("(Nn)", out.release(), static_cast<Py_ssize_t>(instrumentor.tree_mismatches()));
  });
}

// inject(code, offsets, callable) -> new code with one test probe per offset.
PyObject* inject(PyObject*, PyObject* args) {
  PyObject* code;
  PyObject* offsets;
  int callable;
  if (!PyArg_ParseTuple(args, "OO!p", &code, &PyList_Type, &offsets, &callable)) return nullptr;
  const InjectImports* t = tables();
  if (t == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    RigProbes probes(nullptr);
    std::vector<Injection> injections;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(offsets); ++i) {
      // A negative offset or one that is not an integer sets an error, which is told from a valid
      // value by PyErr_Occurred.
      size_t off = PyLong_AsSize_t(PyList_GET_ITEM(offsets, i));
      if (PyErr_Occurred()) return nullptr;
      // The index is passed as pos, so info() shows which offset a probe belongs to: for offsets
      // [4, 10] the probes have pos 0 and 1. With flags 0 they are not queued for rearm() after a
      // hit.
      injections.push_back({{}, probes.create(nullptr, static_cast<uint32_t>(i), 0), off});
    }
    OwnedRef co_code = attr_of(code, "co_code");
    // The bytes are copied because co_code is an immutable object that others may share.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(co_code.get())),
                               reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(co_code.get())) +
                                   PyBytes_GET_SIZE(co_code.get()));
    OwnedRef consts = attr_of(code, "co_consts");
    std::vector<OwnedRef> list;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
      list.push_back(OwnedRef::borrow(PyTuple_GET_ITEM(consts.get(), i)));
    }
    return instrument_injections(*t, kRigAccess, code, bytes, std::move(list), std::move(injections), callable != 0)
        .release();
  });
}

// inject_locations(code) -> [(line, offset)]
PyObject* inject_locations(PyObject*, PyObject* code) {
  const InjectImports* t = tables();
  if (t == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    RigProbes probes(nullptr);
    BytecodeInstrumentor instrumentor(*t, probes, "<rig>", true);
    OwnedRef co_code = attr_of(code, "co_code");
    // Only a view, so co_code must stay alive until the locations have been found.
    std::span<const uint8_t> bytes(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(co_code.get())),
                                   static_cast<size_t>(PyBytes_GET_SIZE(co_code.get())));
    auto entries = decode_line_table(code);
    if (!entries) return nullptr;
    std::vector<size_t> handlers;
    // Objects that merely carry code attributes are accepted as well; exception handlers are
    // looked up for real code objects alone, and the list stays empty for others.
    if (PyCode_Check(code)) handlers = exception_handlers(*t, code);
    return to_list(instrumentor.find_inject_locations(bytes, *entries, handlers),
                   [](const InjectPoint& p) { return Py_BuildValue("(nn)", p.line, p.offset); });
  });
}

PyObject* code_tree(PyObject*, PyObject* code) {
  return guarded([&]() -> PyObject* {
    std::string out;
    dump_code_tree_to(code, "0", out);
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

PyObject* linecol_range(PyObject*, PyObject* code) {
  return guarded([&]() -> PyObject* {
    LineColRange r = get_code_linecol_range(code);
    return Py_BuildValue("(LLLL)", static_cast<long long>(r.line), static_cast<long long>(r.col),
                         static_cast<long long>(r.end_line), static_cast<long long>(r.end_col));
  });
}

PyObject* ctor(PyObject*, PyObject* code) {
  const InjectImports* t = tables();
  if (t == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    RigProbes probes(nullptr);
    // Passes no unit, offset 0 and no source, where hook_ctor passes on what the analysis
    // supplied.
    return instrument_ctor(*t, probes, code, nullptr, 0, nullptr).release();
  });
}

// The class hooks' constructor instrumentation, with test probes.
OwnedRef hook_ctor(PyObject* code, vorn::pgraph::CodeUnit* unit, const vorn::pgraph::SourceFile* source) {
  // Fails by throwing instead of returning null, since it is called from C++ through
  // RigHookSession::instrument_ctor. Without a unit the offset is 0.
  const InjectImports* t = tables();
  if (t == nullptr) throw PyErrAlreadySet();
  RigProbes probes(source);
  return instrument_ctor(*t, probes, code, unit, unit != nullptr ? unit->start.value : 0, source);
}

PyObject* decode_locations(PyObject*, PyObject* args) {
  long long first;
  Py_buffer view;
  if (!PyArg_ParseTuple(args, "Ly*", &first, &view)) return nullptr;
  // Copied to its exact length for the same reason as in decode_exceptions, and the buffer is
  // released before decoding.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(view.buf), static_cast<const uint8_t*>(view.buf) + view.len);
  PyBuffer_Release(&view);
  auto units = decode_location_table_py311(first, copy);
  if (!units) {
    raise_internal_error("truncated location table");
    return nullptr;
  }
  // Gives a new reference for a missing value too, as "N" takes one over for each of the four
  // fields.
  auto opt = [](const std::optional<int64_t>& v) { return v ? PyLong_FromLongLong(*v) : Py_NewRef(Py_None); };
  return to_list(*units, [&](const Position& p) {
    return Py_BuildValue("(NNNN)", opt(p.line), opt(p.end_line), opt(p.col), opt(p.end_col));
  });
}

PyObject* encode_locations(PyObject*, PyObject* args) {
  long long first;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "LO!", &first, &PyList_Type, &list)) return nullptr;
  std::vector<Position> units;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    // The size is checked here because PyTuple_GET_ITEM below checks neither type nor bounds.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
      PyErr_SetString(PyExc_TypeError, "positions are 4-tuples");
      return nullptr;
    }
    std::optional<int64_t> v[4];
    for (int j = 0; j < 4; ++j) {
      PyObject* x = PyTuple_GET_ITEM(item, j);
      // None leaves the slot empty: (5, 5, None, None) sets the first two values and leaves the
      // last two without one.
      if (x == Py_None) continue;
      v[j] = PyLong_AsLongLong(x);
      // -1 is both a valid value and the error return, so the pending error is what decides.
      if (PyErr_Occurred()) return nullptr;
    }
    units.push_back({v[0], v[1], v[2], v[3]});
  }
  return to_bytes(encode_location_table_py311(first, units));
}

// The functions that take keywords are cast through void (*)() and flagged METH_KEYWORDS. The
// Python names differ from the C++ ones in places, such as instrument_ctor for ctor, and the null
// entry ends the table.
PyMethodDef kMethods[] = {
    {"opcode_table", opcode_table, METH_NOARGS, nullptr},
    {"get_opt_opcode", opt_opcode, METH_VARARGS, nullptr},
    {"write_varint_be", varint_be, METH_VARARGS, nullptr},
    {"encode_exception_table", encode_exceptions, METH_O, nullptr},
    {"decode_exception_table", decode_exceptions, METH_O, nullptr},
    {"encode_line_table_py311", encode_lines<encode_line_table_py311>, METH_VARARGS, nullptr},
    {"encode_line_table_py39_310", encode_lines<encode_line_table_py39_310>, METH_VARARGS, nullptr},
    {"decode_line_table", decode_lines, METH_O, nullptr},
    {"is_interned", is_interned, METH_O, nullptr},
    {"layout", layout, METH_NOARGS, nullptr},
    {"refusals", refusals, METH_NOARGS, nullptr},
    {"guard", guard, METH_VARARGS, nullptr},
    {"released", released, METH_NOARGS, nullptr},
    {"instrument", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(instrument)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"inject", inject, METH_VARARGS, nullptr},
    {"rearm", rearm, METH_NOARGS, nullptr},
    {"trace_callback_module_level", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cb_module_level)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"trace_callback_callable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cb_callable)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"inject_locations", inject_locations, METH_O, nullptr},
    {"code_tree", code_tree, METH_O, nullptr},
    {"linecol_range", linecol_range, METH_O, nullptr},
    {"instrument_ctor", ctor, METH_O, nullptr},
    {"encode_location_table_py311", encode_locations, METH_VARARGS, nullptr},
    {"decode_location_table_py311", decode_locations, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps its state in globals, here the probe type, the release
// count and the queue of switched-off probes, so it does not support separate copies per
// sub-interpreter.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vorn_j4_rig", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__vorn_j4_rig() {
  PyObject* m = PyModule_Create(&kModule);
  if (m == nullptr) return nullptr;
  // A repeated initialisation reuses the type, so probes made earlier still pass the type checks.
  if (probe_type == nullptr) {
    probe_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kProbeSpec));
    if (probe_type == nullptr) {
      Py_DECREF(m);
      return nullptr;
    }
  }
  // PyModule_AddObject takes over a reference on success only. This extra one is for the module,
  // while the global keeps its own, and the failure branch has to drop it by hand.
  Py_INCREF(probe_type);
  if (PyModule_AddObject(m, "Probe", reinterpret_cast<PyObject*>(probe_type)) != 0) {
    Py_DECREF(probe_type);
    Py_DECREF(m);
    return nullptr;
  }
  // Runs in order and stops at the first failure, whose Python error is then reported by the
  // import. hook_ctor is handed over here because the class hooks need this file's probes.
  if (vorn::j4::rig::add_proxy_names(m) != 0 || vorn::j4::rig::add_hook_names(m, hook_ctor) != 0 ||
      vorn::j4::rig::add_fs_names(m) != 0 || vorn::j4::rig::add_loader_names(m) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
