/*
 * Copies the line ranges and exception entries of a live code object into plain records, so that
 * callers can work on them without Python objects. Both functions need the interpreter lock and
 * release their own references on every way out.
 */
#include "j4/bytecode_tables_py.h"

namespace vorn::j4 {

std::optional<std::vector<LineEntry>> decode_line_table(PyObject* code) {
  PyObject* lines = PyObject_CallMethod(code, "co_lines", nullptr);
  if (lines == nullptr) return std::nullopt;
  PyObject* it = PyObject_GetIter(lines);
  Py_DECREF(lines);
  if (it == nullptr) return std::nullopt;
  std::vector<LineEntry> out;
  bool ok = true;
  while (PyObject* item = PyIter_Next(it)) {
    PyObject* start = nullptr;
    PyObject* end = nullptr;
    PyObject* line = nullptr;
    LineEntry e;
    ok = PyArg_ParseTuple(item, "OOO", &start, &end, &line) != 0;
    if (ok) {
      // start, end and line are borrowed from item, so they are converted before it is released.
      // The pending error, not the returned number, tells whether a conversion failed.
      e.start = PyLong_AsSize_t(start);
      ok = !PyErr_Occurred();
    }
    if (ok) {
      e.end = PyLong_AsSize_t(end);
      ok = !PyErr_Occurred();
    }
    if (ok && line != Py_None) {
      e.lineno = PyLong_AsSize_t(line);
      ok = !PyErr_Occurred();
    }
    Py_DECREF(item);
    if (!ok) break;
    out.push_back(e);
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error.
  if (!ok || PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<std::vector<ExceptionTableEntry>> read_exception_table(PyObject* code) {
  PyObject* table = PyObject_GetAttrString(code, "co_exceptiontable");
  if (table == nullptr) return std::nullopt;
  char* buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(table, &buf, &len) != 0) {
    Py_DECREF(table);
    return std::nullopt;
  }
  // buf points into table, so decoding has to come before the release.
  auto entries = decode_exception_table({reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len)});
  Py_DECREF(table);
  if (!entries) PyErr_SetString(PyExc_SystemError, "co_exceptiontable cannot be decoded");
  return entries;
}

}  // namespace vorn::j4
