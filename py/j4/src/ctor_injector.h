// The class-hook syntax-tree pass: after every class statement it reaches (module level and
// nested in class bodies and compound statements, never in function bodies) it inserts
// `N = __vorn_hook_class__(N, <module hash>, <line of the class statement>)`, and it imports
// the hook into modules where it found a class. The tree is edited in place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "base/u128.h"

namespace vorn::j4 {

struct SessionImports;

class CtorInjector {
 public:
  CtorInjector(u128 module_hash, const SessionImports& imports) : module_hash_(module_hash), imports_(imports) {}

  // Both throw PyErrAlreadySet with the first failing node operation's error; insertions made
  // before it stay in the tree. Need the interpreter lock.
  void visit_mod(PyObject* module);
  void visit_body(PyObject* statements);

  bool class_found() const { return class_found_; }

 private:
  // Visits statements[i]; returns how far to advance (2 past an inserted hook statement).
  Py_ssize_t visit_stmt(PyObject* statements, Py_ssize_t i);
  void visit_field(PyObject* node, PyObject* field);
  void insert_hook(PyObject* statements, Py_ssize_t index, PyObject* class_def, PyObject* lineno);

  u128 module_hash_;
  const SessionImports& imports_;
  bool class_found_ = false;
};

}  // namespace vorn::j4
