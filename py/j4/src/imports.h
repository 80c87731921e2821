// The standard-library objects the live session needs on its hot paths, fetched once when the
// session is created and held for its life: `ast` node classes and functions,
// collections.defaultdict and the extension-module loader class; the asyncio task classes when
// first asked for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "j4/bind/ref.h"

namespace vorn::j4 {

struct SessionImports {
  OwnedRef class_def;
  OwnedRef if_;
  OwnedRef try_;  // ast.Try, or (ast.Try, ast.TryStar) from 3.11: always an isinstance test
  OwnedRef with;
  OwnedRef async_with;
  OwnedRef for_;
  OwnedRef while_;
  OwnedRef match;
  OwnedRef assign;
  OwnedRef aug_assign;
  OwnedRef ann_assign;
  OwnedRef function_def;
  OwnedRef async_function_def;
  OwnedRef stmt;
  OwnedRef bool_op;
  OwnedRef named_expr;
  OwnedRef bin_op;
  OwnedRef unary_op;
  OwnedRef if_exp;
  OwnedRef compare;
  OwnedRef attribute;
  OwnedRef subscript;
  OwnedRef dict;
  OwnedRef set;
  OwnedRef list;
  OwnedRef tuple;
  OwnedRef dict_comp;
  OwnedRef list_comp;
  OwnedRef set_comp;
  OwnedRef generator_exp;
  OwnedRef name;
  OwnedRef call;
  OwnedRef constant;
  OwnedRef store;
  OwnedRef import_from;
  OwnedRef import;
  OwnedRef expr;
  // Statements not searched for class definitions (function bodies among them).
  OwnedRef simple_stmts;
  OwnedRef parse;
  OwnedRef load;
  OwnedRef fix_missing_locations;
  OwnedRef defaultdict;
  OwnedRef extension_loaders;  // (importlib.machinery.ExtensionFileLoader,)

  static constexpr int kFieldCount = 43;

  // Needs the interpreter lock. A failed import or lookup throws InternalError carrying the
  // Python error.
  static SessionImports create();

  // The fields in declaration order.
  const OwnedRef* fields() const { return &class_def; }

  // asyncio's two task classes (_CTask, _PyTask), looked up at the first call: a handle only
  // exists once asyncio is imported, and a process that never uses it does not pay for its
  // import (tens of milliseconds, in every process of a job). Null, warned about once, when
  // either is missing. Needs the interpreter lock.
  PyObject* asyncio_tasks() const;

 private:
  mutable OwnedRef asyncio_tasks_;
  mutable bool asyncio_looked_up_ = false;
};

}  // namespace vorn::j4
