// SpanType: the span-type texts the plugin opens spans with.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4 {

// The class "vorn.sensor.j4.j4.SpanType" with its twelve texts; null with the Python error set on failure.
PyTypeObject* span_type_type();

}  // namespace vorn::j4
