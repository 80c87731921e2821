// The line ranges of a live code object, from its own co_lines().
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "j4/bytecode_tables.h"

namespace vorn::j4 {

// nullopt with the Python error of the call, the iteration or a conversion.
std::optional<std::vector<LineEntry>> decode_line_table(PyObject* code);

// The entries of the code object's co_exceptiontable (3.11+); nullopt with the Python error
// of the read, or a SystemError for a table that cannot be decoded.
std::optional<std::vector<ExceptionTableEntry>> read_exception_table(PyObject* code);

}  // namespace vorn::j4
