// Small helpers over the interpreter's own `ast` node objects for the syntax-tree passes:
// attribute names interned once per process, checked attribute access and node construction.
// Every failing Python operation throws PyErrAlreadySet with the interpreter's error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "base/u128.h"
#include "j4/bind/ref.h"

namespace vorn::j4 {

struct SessionImports;

// Attribute names of node fields, interned on first use and never freed.
struct AstNames {
  PyObject *body, *orelse, *handlers, *finalbody, *cases, *items, *context_expr, *decorator_list, *values, *value,
      *left, *right, *operand, *elts, *comparators, *func, *args, *keywords, *generators, *iter, *name, *lineno,
      *end_lineno, *col_offset, *end_col_offset, *names;

  // Needs the interpreter lock; throws PyErrAlreadySet when a name cannot be made.
  static const AstNames& get();
};

OwnedRef get_attr(PyObject* obj, PyObject* name);
void set_attr(PyObject* obj, PyObject* name, PyObject* value);
bool is_instance(PyObject* obj, PyObject* cls);
// A `lineno`-like attribute as an unsigned 32-bit integer; anything else fails with the
// interpreter's conversion error.
uint32_t read_u32(PyObject* node, PyObject* name);
// cls(*args)
OwnedRef call_with(PyObject* cls, std::initializer_list<PyObject*> args);
// Name(id, ctx()) with the context class `ctx`.
OwnedRef name_node(const SessionImports& imports, const char* id, PyObject* ctx);
// The first statement of `ast.parse(text)`, after `ast.fix_missing_locations` (applied to the
// parsed module or to the statement, as `fix_module` says).
OwnedRef parse_statement(const SessionImports& imports, const char* text, bool fix_module);
// Inserts the import statement `import` into `body` at `at`, located on the line of the
// statement it goes in front of (the last statement's line at the end), columns 0 to 0, with
// its names: on a line that runs anyway, so tracers see no line the module did not have.
void insert_import_at(PyObject* body, Py_ssize_t at, PyObject* import);
// An integer object holding the unsigned 128-bit value.
OwnedRef u128_object(u128 value);

}  // namespace vorn::j4
