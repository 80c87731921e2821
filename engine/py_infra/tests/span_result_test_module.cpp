// A test module around SpanResult: the class itself and the two conversions.
#include "py_infra/span_result.h"

namespace {

PyObject* from_engine(PyObject*, PyObject* arg) {
  long v = PyLong_AsLong(arg);
  // -1 is also a proper result of PyLong_AsLong, so only a pending error tells a failed
  // conversion.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  // Checked before narrowing: 256 would otherwise be cut to 0 and come back as NOT_SET.
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "not a byte");
    return nullptr;
  }
  return vorn::py_infra::span_result_to_python(static_cast<uint8_t>(v));
}

PyObject* to_engine(PyObject*, PyObject* arg) {
  auto v = vorn::py_infra::span_result_from_python(arg);
  if (!v) return nullptr;
  return PyLong_FromLong(*v);
}

PyMethodDef kMethods[] = {
    {"from_engine", from_engine, METH_O, nullptr},
    {"to_engine", to_engine, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vorn_py_infra_test", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__vorn_py_infra_test() {
  PyObject* m = PyModule_Create(&kModule);
  if (m == nullptr) return nullptr;
  PyTypeObject* tp = vorn::py_infra::span_result_type();
  // PyModule_AddObject takes over a reference only when it succeeds, so on failure the type's
  // count is untouched and just the module is released.
  if (tp == nullptr || PyModule_AddObject(m, "SpanResult", reinterpret_cast<PyObject*>(tp)) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  Py_INCREF(tp);  // PyModule_AddObject took the reference the type table keeps
  return m;
}
