// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions whose parameters are all
// required: positional-or-keyword, or keyword-only for the keyword-only constructors. Every
// error names the function and the parameter as the text signature spells it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/u128.h"
#include "j4/bind/ref.h"

namespace vorn::j4 {

struct ParamSpec {
  const char* function;  // as shown in messages: "name()"
  std::initializer_list<const char*> names;
  bool keyword_only = false;
  // Parameters from this index on may be left out (their slot stays null); -1: all required.
  Py_ssize_t optional_from = -1;
};

// Fills out[i] with a borrowed reference to parameter i. On failure sets TypeError and
// returns false. out must have room for spec.names.size() entries.
bool parse_args(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// Converters: throw PyErrAlreadySet with TypeError "argument '<name>' must be <type>, not <type>".
std::string_view arg_str(PyObject* obj, const char* name);
bool arg_bool(PyObject* obj, const char* name);
int64_t arg_int(PyObject* obj, const char* name);
// Non-negative ints of 128 and 64 bits; out of range: OverflowError "argument '<name>' must be
// between 0 and 2**128 - 1" (or 2**64 - 1).
u128 arg_u128(PyObject* obj, const char* name);
uint64_t arg_u64(PyObject* obj, const char* name);

// Lenient reads that never leave an error set: the text of a str (none for null, another type
// or an undecodable str), and an attribute (null when it cannot be read).
std::optional<std::string> str_value(PyObject* obj);
OwnedRef attr_or_null(PyObject* obj, const char* name);

}  // namespace vorn::j4
