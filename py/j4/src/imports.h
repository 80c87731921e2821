// The standard-library objects the live session needs on its hot paths, fetched once when the
// session is created and held for its life: `ast` node classes and functions,
// collections.defaultdict, the extension-module loader class and the asyncio task classes.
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
  OwnedRef asyncio_tasks;      // (_CTask, _PyTask), or empty when either is missing

  static constexpr int kFieldCount = 44;

  // Needs the interpreter lock. A failed import or lookup (other than the asyncio task
  // classes, which are only warned about) throws InternalError carrying the Python error.
  static SessionImports create();

  // The fields in declaration order.
  const OwnedRef* fields() const { return &class_def; }
};

}  // namespace vorn::j4
