// The Python class SpanResult: one shared instance per span outcome. Includes Python.h, so
// every extension build compiles span_result.cpp against its own interpreter's headers.
//
// Python numbers are the engine's outcome codes, except that the engine's 12 (skipped after
// an error) has no member of its own: it is shown as SKIPPED_AUTO (11), like the engine's 11.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

namespace vorn::py_infra {

// The type, created with its thirteen members on first use; nullptr with the Python error
// set when creation fails. Needs the interpreter lock.
PyTypeObject* span_result_type();

// A new reference to the member of an engine outcome code; ValueError above 13.
PyObject* span_result_to_python(uint8_t engine_value);

// The number of a member (instances of the class only); TypeError set and none otherwise.
std::optional<uint8_t> span_result_from_python(PyObject* obj);

}  // namespace vorn::py_infra
