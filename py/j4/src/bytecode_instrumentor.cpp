/*
 * Collects what bytecode injection needs to know about the running interpreter: opcode numbers,
 * inline cache counts and jump kinds from the `dis` module, plus two callbacks from
 * vorn.sensor.j4. InjectImports::create drives the helpers in order and returns null as soon as
 * one fails. Optional opcodes are stored as 0 when absent, and a check per Python version then
 * insists on those that version must have. The shared opcode variables are written last, so a
 * failed run leaves them untouched.
 */
#include "j4/bytecode_instrumentor.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "j4/versioned_abi.h"

namespace vorn::j4 {

namespace {

// Owned reference released at scope end.
struct Ref {
  PyObject* p = nullptr;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Null is allowed, so the result of a call can be wrapped first and tested afterwards. The
  // reference is dropped directly, which needs the interpreter lock.
  ~Ref() { Py_XDECREF(p); }
  explicit operator bool() const { return p != nullptr; }
};

// An integer from 0 to 255; -1 with a Python error otherwise.
int to_byte(PyObject* v, const char* what) {
  long n = PyLong_AsLong(v);
  // -1 may be a real value; without a pending error it falls through to the range check, which
  // reports it.
  if (n == -1 && PyErr_Occurred()) return -1;
  if (n < 0 || n > 255) {
    PyErr_Format(PyExc_OverflowError, "%s: %ld is not a byte", what, n);
    return -1;
  }
  return static_cast<int>(n);
}

// A small non-negative integer, or -1 for anything else (no error kept).
long small_index(PyObject* v) {
  if (!PyLong_Check(v)) return -1;
  long n = PyLong_AsLong(v);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return n;
}

int required_opcode(PyObject* opmap, const char* name) {
  PyObject* v = PyDict_GetItemString(opmap, name);  // borrowed
  if (v == nullptr) {
    PyErr_Format(PyExc_KeyError, "dis.opmap has no %s", name);
    return -1;
  }
  return to_byte(v, name);
}

// Handles both shapes of the cache table: a dict from opcode name to count, or a sequence whose
// position is the opcode. If opmap gives CALL the number 53 and the dict holds CALL: 3,
// op_info[53].caches becomes 3.
bool read_caches(PyObject* dis, PyObject* opmap, InjectImports& t) {
  Ref entries(PyObject_GetAttrString(dis, "_inline_cache_entries"));
  if (!entries) return false;
  if (PyDict_Check(entries.p)) {
    PyObject* name;
    PyObject* count;
    Py_ssize_t pos = 0;
    while (PyDict_Next(entries.p, &pos, &name, &count)) {
      PyObject* op = PyDict_GetItemWithError(opmap, name);
      if (op == nullptr) {
        // A missing key returns null without setting an error, so the KeyError is set here; an
        // error from the lookup itself is kept.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        return false;
      }
      size_t opcode = PyLong_AsSize_t(op);
      if (opcode == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
      int caches = to_byte(count, "inline cache count");
      if (caches < 0) return false;
      if (opcode >= 256) {
        raise_internal_error(fmt::format("opcode {} of the inline cache table is not a byte", opcode));
        return false;
      }
      t.op_info[opcode].caches = static_cast<uint8_t>(caches);
    }
    return true;
  }
  Ref it(PyObject_GetIter(entries.p));
  if (!it) return false;
  size_t i = 0;
  while (PyObject* item = PyIter_Next(it.p)) {
    Ref owned(item);
    int caches = to_byte(item, "inline cache count");
    if (caches < 0) return false;
    // Checked before the write, because op_info is indexed by a single byte; a 257th entry is
    // refused.
    if (i >= 256) {
      raise_internal_error(fmt::format("opcode {} of the inline cache table is not a byte", i));
      return false;
    }
    t.op_info[i++].caches = static_cast<uint8_t>(caches);
  }
  // PyIter_Next returns null both at the end and on failure; only the pending error tells which.
  return !PyErr_Occurred();
}

// hasjrel / hasjabs: opcodes outside 0..255 (pseudo-instructions of 3.12+) are skipped.
bool read_jumps(PyObject* dis, const char* attr, PyObject* opname, bool absolute, InjectImports& t) {
  Ref list(PyObject_GetAttrString(dis, attr));
  if (!list) return false;
  Ref it(PyObject_GetIter(list.p));
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it.p)) {
    Ref owned(item);
    long op = small_index(item);
    if (op < 0 || op > 255) continue;
    if (absolute) {
      t.op_info[op].jump = JumpKind::Absolute;
      continue;
    }
    if (op >= PyList_GET_SIZE(opname)) {
      raise_internal_error(fmt::format("opcode {} has no name in dis.opname", op));
      return false;
    }
    const char* name = PyUnicode_AsUTF8(PyList_GET_ITEM(opname, op));
    if (name == nullptr) return false;
    // The `dis` list says that a jump is relative but not which way it goes, so the direction is
    // taken from the opcode's name.
    bool backward = std::strstr(name, "BACKWARD") != nullptr || std::strcmp(name, "END_ASYNC_FOR") == 0;
    t.op_info[op].jump = backward ? JumpKind::RelBackward : JumpKind::RelForward;
  }
  return !PyErr_Occurred();
}

// Returns a new reference, or null when the import or the attribute lookup fails. InjectImports
// owns the result and releases it in its destructor.
PyObject* callback(const char* name) {
  Ref module_name(PyUnicode_FromString("vorn.sensor.j4"));
  if (!module_name) return nullptr;
  Ref module(PyImport_Import(module_name.p));
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.p, name);
}

}  // namespace

// Returns 0 when the name cannot be looked up, clearing the error, and -1 with an error set when
// the value found is not a byte. Callers therefore test for a negative result and treat 0 as
// absent.
int get_opt_opcode(PyObject* opmap, const char* name) {
  Ref v(PyMapping_GetItemString(opmap, name));
  if (!v) {
    PyErr_Clear();
    return 0;
  }
  return to_byte(v.p, name);
}

InjectImports::~InjectImports() {
  Py_XDECREF(cb_module_level);
  Py_XDECREF(cb_callable);
}

std::unique_ptr<InjectImports> InjectImports::create() {
  std::unique_ptr<InjectImports> t(new InjectImports());
  Ref version(PySys_GetObject("version_info") ? PySequence_GetItem(PySys_GetObject("version_info"), 1) : nullptr);
  if (!version) {
    // A missing version_info sets no error by itself, while a failed item lookup does; that one is
    // kept.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "sys.version_info is missing");
    return nullptr;
  }
  long minor = PyLong_AsLong(version.p);
  if (minor == -1 && PyErr_Occurred()) return nullptr;
#ifdef Py_GIL_DISABLED
  // Probe bytes are written without a lock and the object layout differs.
  raise_not_implemented(fmt::format("free-threaded Python 3.{}", minor));
  return nullptr;
#endif
  t->minor = static_cast<uint8_t>(minor);

  Ref dis_name(PyUnicode_FromString("dis"));
  if (!dis_name) return nullptr;
  Ref dis(PyImport_Import(dis_name.p));
  if (!dis) return nullptr;
  Ref opmap(PyObject_GetAttrString(dis.p, "opmap"));
  if (!opmap) return nullptr;
  if (!PyDict_Check(opmap.p)) {
    PyErr_SetString(PyExc_TypeError, "dis.opmap is not a dict");
    return nullptr;
  }
  Ref opname_attr(PyObject_GetAttrString(dis.p, "opname"));
  if (!opname_attr) return nullptr;
  // A str is a sequence too: it would be split into one-character strings, each of which passes
  // the name check below.
  if (PyUnicode_Check(opname_attr.p)) {
    PyErr_SetString(PyExc_TypeError, "dis.opname is a str, not a list of names");
    return nullptr;
  }
  Ref opname(PySequence_List(opname_attr.p));
  if (!opname) return nullptr;
  // read_jumps later reads these entries as text without checking their type, so they are all
  // checked here.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(opname.p); ++i) {
    if (!PyUnicode_Check(PyList_GET_ITEM(opname.p, i))) {
      PyErr_SetString(PyExc_TypeError, "dis.opname holds a name that is not a str");
      return nullptr;
    }
  }

  // The inline cache table is read only from 3.11 on.
  if (minor > 10 && !read_caches(dis.p, opmap.p, *t)) return nullptr;
  if (!read_jumps(dis.p, "hasjrel", opname.p, false, *t)) return nullptr;
  if (!read_jumps(dis.p, "hasjabs", opname.p, true, *t)) return nullptr;

  struct Named {
    const char* name;
    uint8_t* field;
  };
  for (auto [name, field] : {Named{"EXTENDED_ARG", &t->EXTENDED_ARG}, Named{"NOP", &t->NOP},
                             Named{"JUMP_FORWARD", &t->JUMP_FORWARD}, Named{"LOAD_CONST", &t->LOAD_CONST},
                             Named{"POP_TOP", &t->POP_TOP}}) {
    // These five are needed on every version, so a missing one fails at once instead of being
    // stored as 0.
    int op = required_opcode(opmap.p, name);
    if (op < 0) return nullptr;
    *field = static_cast<uint8_t>(op);
  }

  t->cb_module_level = callback("trace_callback_module_level");
  if (t->cb_module_level == nullptr) return nullptr;
  t->cb_callable = callback("trace_callback_callable");
  if (t->cb_callable == nullptr) return nullptr;

  for (auto [name, field] :
       {Named{"CALL_FUNCTION", &t->CALL_FUNCTION}, Named{"CALL", &t->CALL}, Named{"PRECALL", &t->PRECALL},
        Named{"CACHE", &t->CACHE}, Named{"RESUME", &t->RESUME}, Named{"RETURN_GENERATOR", &t->RETURN_GENERATOR},
        Named{"PUSH_NULL", &t->PUSH_NULL}, Named{"END_FOR", &t->END_FOR}, Named{"END_SEND", &t->END_SEND},
        Named{"CLEANUP_THROW", &t->CLEANUP_THROW}, Named{"MAKE_CELL", &t->MAKE_CELL},
        Named{"COPY_FREE_VARS", &t->COPY_FREE_VARS}}) {
    int op = get_opt_opcode(opmap.p, name);
    if (op < 0) return nullptr;
    *field = static_cast<uint8_t>(op);
  }
  int instrumented_jump = get_opt_opcode(opmap.p, "INSTRUMENTED_JUMP_FORWARD");
  if (instrumented_jump < 0) return nullptr;

  if (minor < 10 || minor > 14) {
    raise_not_implemented(fmt::format("Unsupported Python version 3.{}", minor));
    return nullptr;
  }
  // Relies on 0 standing for an absent opcode, so an opcode whose real number is 0 must not be
  // listed. CACHE is looked up above but is in none of the lists.
  auto require = [&](std::initializer_list<Named> ops) {
    for (auto [name, field] : ops) {
      if (*field == 0) {
        raise_internal_error(fmt::format("Python 3.{} has no opcode {}", minor, name));
        return false;
      }
    }
    return true;
  };
  // 3.10 needs only CALL_FUNCTION, 3.11 adds the PRECALL and CALL pair, and 3.12 to 3.14 share the
  // last list; the range check above keeps other versions out of that branch.
  bool ok = minor == 10   ? require({{"CALL_FUNCTION", &t->CALL_FUNCTION}})
            : minor == 11 ? require({{"CALL", &t->CALL},
                                     {"PRECALL", &t->PRECALL},
                                     {"RESUME", &t->RESUME},
                                     {"RETURN_GENERATOR", &t->RETURN_GENERATOR},
                                     {"PUSH_NULL", &t->PUSH_NULL}})
                          : require({{"CALL", &t->CALL},
                                     {"RESUME", &t->RESUME},
                                     {"RETURN_GENERATOR", &t->RETURN_GENERATOR},
                                     {"PUSH_NULL", &t->PUSH_NULL},
                                     {"END_FOR", &t->END_FOR},
                                     {"END_SEND", &t->END_SEND},
                                     {"CLEANUP_THROW", &t->CLEANUP_THROW}});
  if (!ok) return nullptr;

  NOP_OPCODE = t->NOP;
  JUMP_FORWARD_OPCODE = t->JUMP_FORWARD;
  INSTRUMENTED_JUMP_FORWARD_OPCODE = static_cast<uint8_t>(instrumented_jump);
  PROBE_HEAD_OPCODES[NOP_OPCODE] = true;
  PROBE_HEAD_OPCODES[JUMP_FORWARD_OPCODE] = true;
  // Without this test an absent opcode would mark entry 0 as a probe head.
  if (instrumented_jump != 0) PROBE_HEAD_OPCODES[instrumented_jump] = true;
  return t;
}

}  // namespace vorn::j4
