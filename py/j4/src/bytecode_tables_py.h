// The line ranges of a live code object, from its own co_lines().
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "j4/bytecode_tables.h"

namespace vorn::j4 {

// nullopt with the Python error of the call, the iteration or a conversion.
std::optional<std::vector<LineEntry>> decode_line_table(PyObject* code);

}  // namespace vorn::j4
