/*
 * Backs the Python class SpanResult with thirteen shared objects, built once together with their
 * type. span_result_type() creates them on first call, and both conversions go through it, so the
 * table is filled before it is read. Engine codes become members by slot lookup, and members
 * become numbers by reading the stored byte. The table keeps a reference to each member, so
 * callers get the same objects again and again.
 */
#include "py_infra/span_result.h"

#include <array>
#include <string>

namespace vorn::py_infra {

namespace {

struct PySpanResult {
  PyObject_HEAD
  uint8_t value;
};

struct Member {
  const char* name;
  uint8_t number;
};

// Slot order of the shared instances: numbers 0 to 11, then 13.
constexpr std::array<Member, 13> kMembers = {{
    {"NOT_SET", 0},
    {"OK", 1},
    {"FAILED", 2},
    {"ERROR", 3},
    {"SKIPPED_IN_CODE", 4},
    {"KILLED", 5},
    {"XPASS", 6},
    {"XFAIL", 7},
    {"SKIPPED_BY_CONFIG", 8},
    {"INTERNAL_ERROR", 9},
    {"OK_FLAKY", 10},
    {"SKIPPED_AUTO", 11},
    {"TIMEOUT", 13},
}};

// Closes the gap at 12: numbers 0 to 11 are their own slots and 13 lands in slot 12. A 12 would
// also give slot 12, so callers must map it away first.
constexpr size_t slot_of(uint8_t number) { return number == 13 ? 12 : number; }

PyTypeObject* g_type = nullptr;
std::array<PyObject*, 13> g_members{};

PyObject* span_result_repr(PyObject* self) {
  uint8_t v = reinterpret_cast<PySpanResult*>(self)->value;
  return PyUnicode_FromFormat("SpanResult.%s", kMembers[slot_of(v)].name);
}

PyObject* span_result_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<PySpanResult*>(self)->value); }

PyObject* span_result_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering and foreign types get NotImplemented, which leaves the answer to the other operand or
  // to Python's default.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, g_type)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = reinterpret_cast<PySpanResult*>(self)->value == reinterpret_cast<PySpanResult*>(other)->value;
  if (equal == (op == Py_EQ)) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

void span_result_dealloc(PyObject* self) {
  // Instances of a heap type hold a reference to it, so the type is read before the memory is
  // freed and released after.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(span_result_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(span_result_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(span_result_int)},
    {Py_tp_dealloc, reinterpret_cast<void*>(span_result_dealloc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "vorn.sensor.j4.SpanResult",
    sizeof(PySpanResult),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,  // members only come from the table
    kSlots,
};

// Builds the type and its members; on failure nothing is kept and the error stays set.
PyTypeObject* create_type() {
  PyObject* type = PyType_FromSpec(&kSpec);
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  std::array<PyObject*, 13> members{};
  for (size_t i = 0; i < kMembers.size(); ++i) {
    PySpanResult* obj = PyObject_New(PySpanResult, tp);
    // PyObject_New leaves `value` unset, so the comma expression stores the number before the
    // member becomes visible on the type.
    if (obj == nullptr || (obj->value = kMembers[i].number,
                           PyObject_SetAttrString(type, kMembers[i].name, reinterpret_cast<PyObject*>(obj)) != 0)) {
      Py_XDECREF(reinterpret_cast<PyObject*>(obj));
      for (PyObject* m : members) Py_XDECREF(m);
      Py_DECREF(type);
      return nullptr;
    }
    members[i] = reinterpret_cast<PyObject*>(obj);
  }
  g_members = members;
  return tp;
}

}  // namespace

PyTypeObject* span_result_type() {
  // The interpreter lock makes this once-initialisation; the type and its members then live
  // until the interpreter ends.
  if (g_type == nullptr) g_type = create_type();
  return g_type;
}

PyObject* span_result_to_python(uint8_t engine_value) {
  if (engine_value > 13) {
    PyErr_Format(PyExc_ValueError, "invalid span result %d", static_cast<int>(engine_value));
    return nullptr;
  }
  if (span_result_type() == nullptr) return nullptr;
  // 12 has no member and shares 11's, so a round trip through Python turns 12 into 11.
  uint8_t number = engine_value == 12 ? 11 : engine_value;
  PyObject* member = g_members[slot_of(number)];
  Py_INCREF(member);
  return member;
}

std::optional<uint8_t> span_result_from_python(PyObject* obj) {
  PyTypeObject* tp = span_result_type();
  if (tp == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(obj, tp)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'SpanResult'", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  return reinterpret_cast<PySpanResult*>(obj)->value;
}

}  // namespace vorn::py_infra
