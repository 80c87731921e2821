/*
 * Turns the raw arguments of a fast call into native values. parse_args sorts positional and
 * keyword arguments into one slot per parameter, and the converters then check an object's type
 * and read its value. Parsing reports failure by returning false, the strict converters by
 * throwing with a Python error set, and the two lenient readers at the end by an empty result.
 */
#include "j4/bind/args.h"

#include "j4/bind/internal_error.h"
#include "j4/bind/ref.h"

namespace vorn::j4 {
namespace {

void type_error_for(PyObject* obj, const char* name, const char* expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", name, expected, Py_TYPE(obj)->tp_name);
}

}  // namespace

bool parse_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const auto count = static_cast<Py_ssize_t>(spec.names.size());
  const char* const* names = spec.names.begin();
  // Null means "not given yet"; both the duplicate check and the required check below rely on it.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
  if (spec.keyword_only && nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%s takes 0 positional arguments but %zd were given", spec.function, nargs);
    return false;
  }
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd were given", spec.function, count,
                 nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t found = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", spec.function, key);
      return false;
    }
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.function, names[found]);
      return false;
    }
    // Keyword values follow the positional ones in args. For names a and b and a call f(1, b=2),
    // nargs is 1 and k is 0, so args[1] lands in out[1].
    out[found] = args[nargs + k];
  }
  // With three names and optional_from 2, only slots 0 and 1 are checked and slot 2 may stay null.
  const Py_ssize_t required = spec.optional_from < 0 ? count : spec.optional_from;
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s missing required %sargument '%s'", spec.function,
                   spec.keyword_only ? "keyword-only " : "", names[i]);
      return false;
    }
  }
  return true;
}

std::string_view arg_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    type_error_for(obj, name, "str");
    throw PyErrAlreadySet();
  }
  Py_ssize_t size = 0;
  // The returned view points into a buffer owned by the str object, so it is valid only while obj
  // lives. A str with lone surrogates has no UTF-8 form and fails here.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) throw PyErrAlreadySet();
  return {data, static_cast<size_t>(size)};
}

bool arg_bool(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    type_error_for(obj, name, "bool");
    throw PyErrAlreadySet();
  }
  return obj == Py_True;
}

int64_t arg_int(PyObject* obj, const char* name) {
  // bool is a subclass of int, so True passes and is read as 1.
  if (!PyLong_Check(obj)) {
    type_error_for(obj, name, "int");
    throw PyErrAlreadySet();
  }
  long long v = PyLong_AsLongLong(obj);
  // -1 is also a legal value; only a pending error tells the two apart.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' does not fit in 64 bits", name);
    throw PyErrAlreadySet();
  }
  return v;
}

namespace {

void range_error(const char* name, const char* range) {
  PyErr_Clear();
  PyErr_Format(PyExc_OverflowError, "argument '%s' must be between 0 and %s", name, range);
  throw PyErrAlreadySet();
}

}  // namespace

u128 arg_u128(PyObject* obj, const char* name) {
  if (!PyLong_Check(obj)) {
    type_error_for(obj, name, "int");
    throw PyErrAlreadySet();
  }
  OwnedRef shift = OwnedRef::steal(check_py(PyLong_FromLong(64)));
  // The value is read as two 64-bit halves: 2**64 + 5 gives high 1 and low 5. For 2**128 the shift
  // leaves 2**64, which no longer fits and ends in the range error.
  OwnedRef high = OwnedRef::steal(check_py(PyNumber_Rshift(obj, shift.get())));
  // Negative numbers shift to -1, which the unsigned conversion refuses.
  const unsigned long long hi = PyLong_AsUnsignedLongLong(high.get());
  if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) range_error(name, "2**128 - 1");
  // The mask variant keeps the low 64 bits instead of failing on large values; the range was
  // already settled by the high half.
  const unsigned long long lo = PyLong_AsUnsignedLongLongMask(obj);
  return u128_from_halves(hi, lo);
}

uint64_t arg_u64(PyObject* obj, const char* name) {
  if (!PyLong_Check(obj)) {
    type_error_for(obj, name, "int");
    throw PyErrAlreadySet();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) range_error(name, "2**64 - 1");
  return v;
}

std::optional<std::string> str_value(PyObject* obj) {
  // Null is accepted so that the result of attr_or_null can be passed on without a test.
  if (obj == nullptr || !PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(n));
}

OwnedRef attr_or_null(PyObject* obj, const char* name) {
  OwnedRef r = OwnedRef::steal(PyObject_GetAttrString(obj, name));
  if (!r) PyErr_Clear();
  return r;
}

}  // namespace vorn::j4
