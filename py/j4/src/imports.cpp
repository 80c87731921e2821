/*
 * Fetches Python standard-library objects by name and gathers them in one SessionImports value.
 * create() does the eager part: the local helpers turn a failed import, lookup or tuple allocation
 * into an InternalError carrying the Python error's text, so a caller gets either a complete value
 * or an exception. asyncio_tasks() does the lazy part: it keeps its outcome in the mutable members
 * and logs a missing module or class instead of throwing.
 */
#include "j4/imports.h"

#include <initializer_list>
#include <string>

#include "base/log.h"
#include "j4/bind/internal_error.h"

namespace vorn::j4 {
namespace {

// A null result means a Python error is pending. Its text moves into the C++ exception, so callers
// have one kind of failure to handle.
OwnedRef import_module(const char* name) {
  OwnedRef m = OwnedRef::steal(PyImport_ImportModule(name));
  if (!m) throw InternalError(std::string("importing ") + name + " failed: " + take_py_err_text());
  return m;
}

OwnedRef attr(const OwnedRef& module, const char* name) {
  OwnedRef a = OwnedRef::steal(PyObject_GetAttrString(module.get(), name));
  if (!a) throw InternalError(std::string("reading ") + name + " failed: " + take_py_err_text());
  return a;
}

// PyTuple_SET_ITEM takes over a reference, so each item is cloned and the clone released into the
// slot, while the caller keeps its own. This is what lets create() pass r.try_ in and then
// overwrite it with the result.
OwnedRef tuple_of(std::initializer_list<const OwnedRef*> items) {
  OwnedRef t = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) throw InternalError("building a tuple failed: " + take_py_err_text());
  Py_ssize_t i = 0;
  for (const OwnedRef* item : items) PyTuple_SET_ITEM(t.get(), i++, item->clone().release());
  return t;
}

}  // namespace

SessionImports SessionImports::create() {
  SessionImports r;
  OwnedRef ast = import_module("ast");
  // The two arrays are parallel: rows[i] receives the ast attribute named names[i], so index 1
  // puts ast.If into if_. A new class needs an entry at the same position in both.
  OwnedRef* rows[] = {&r.class_def,  &r.if_,         &r.try_,        &r.with,         &r.async_with,
                      &r.for_,       &r.while_,      &r.match,       &r.assign,       &r.aug_assign,
                      &r.ann_assign, &r.function_def, &r.async_function_def, &r.stmt, &r.bool_op,
                      &r.named_expr, &r.bin_op,      &r.unary_op,    &r.if_exp,       &r.compare,
                      &r.attribute,  &r.subscript,   &r.dict,        &r.set,          &r.list,
                      &r.tuple,      &r.dict_comp,   &r.list_comp,   &r.set_comp,     &r.generator_exp,
                      &r.name,       &r.call,        &r.constant,    &r.store,        &r.import_from,
                      &r.import,     &r.expr};
  const char* names[] = {"ClassDef",  "If",        "Try",          "With",      "AsyncWith",        "For",
                         "While",     "Match",     "Assign",       "AugAssign", "AnnAssign",        "FunctionDef",
                         "AsyncFunctionDef", "stmt", "BoolOp",     "NamedExpr", "BinOp",            "UnaryOp",
                         "IfExp",     "Compare",   "Attribute",    "Subscript", "Dict",             "Set",
                         "List",      "Tuple",     "DictComp",     "ListComp",  "SetComp",          "GeneratorExp",
                         "Name",      "Call",      "Constant",     "Store",     "ImportFrom",       "Import",
                         "Expr"};
  // Catches an entry added to one array only. Two entries in swapped order still compile and would
  // put the wrong class into a field.
  static_assert(std::size(rows) == 37 && std::size(names) == 37);
  for (size_t i = 0; i < std::size(rows); ++i) *rows[i] = attr(ast, names[i]);

  const char* simple[] = {"FunctionDef", "Import", "ImportFrom", "Assign", "AnnAssign", "AugAssign", "Pass",
                          "Expr", "AsyncFunctionDef", "Assert", "Raise", "Delete", "Break", "Continue"};
  r.simple_stmts = OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(simple))));
  if (!r.simple_stmts) throw InternalError("building a tuple failed: " + take_py_err_text());
  for (size_t i = 0; i < std::size(simple); ++i) {
    // If a lookup throws midway, the tuple is freed with its remaining slots null, which tuple
    // deallocation accepts.
    PyTuple_SET_ITEM(r.simple_stmts.get(), static_cast<Py_ssize_t>(i), attr(ast, simple[i]).release());
  }

  r.parse = attr(ast, "parse");
  r.fix_missing_locations = attr(ast, "fix_missing_locations");
  r.load = attr(ast, "Load");
  r.defaultdict = attr(import_module("collections"), "defaultdict");
  OwnedRef loader = attr(import_module("importlib.machinery"), "ExtensionFileLoader");
  r.extension_loaders = tuple_of({&loader});

  // Asked of the running interpreter, not of the headers the module was built against.
  OwnedRef sys = import_module("sys");
  OwnedRef version = attr(sys, "version_info");
  // The items are borrowed from version, which outlives both reads. PyLong_AsLong reports failure
  // as -1, itself a legal value, so the PyErr_Occurred check after both reads decides.
  long major = PyLong_AsLong(PyTuple_GetItem(version.get(), 0));
  long minor = PyLong_AsLong(PyTuple_GetItem(version.get(), 1));
  if (PyErr_Occurred()) throw InternalError("reading sys.version_info failed: " + take_py_err_text());
  // 3.10 keeps the single class, 3.11 gets the pair, and 4.0 gets it too through the major test
  // although its minor is 0. ast.TryStar does not exist before 3.11, so an unconditional lookup
  // would throw there.
  if (major > 3 || (major == 3 && minor >= 11)) {
    OwnedRef try_star = attr(ast, "TryStar");
    r.try_ = tuple_of({&r.try_, &try_star});
  }
  return r;
}

PyObject* SessionImports::asyncio_tasks() const {
  if (asyncio_looked_up_) return asyncio_tasks_.get();
  // Set before the import, so a failure is remembered as well: later calls return null without
  // importing or warning again.
  asyncio_looked_up_ = true;
  // The only tolerated failure: without the task classes each task step's handle gets its own
  // run context.
  OwnedRef tasks = OwnedRef::steal(PyImport_ImportModule("asyncio.tasks"));
  // Each lookup runs only if the one before it succeeded, so none starts with an error pending and
  // the warning shows the first failure.
  OwnedRef c_task = tasks ? OwnedRef::steal(PyObject_GetAttrString(tasks.get(), "_CTask")) : OwnedRef();
  OwnedRef py_task = c_task ? OwnedRef::steal(PyObject_GetAttrString(tasks.get(), "_PyTask")) : OwnedRef();
  if (py_task) {
    asyncio_tasks_ = tuple_of({&c_task, &py_task});
  } else {
    log::warn("j4",
              "Importing the asyncio task types failed, an asyncio task step's handle gets its own RunContext: {}",
              take_py_err_text());
  }
  return asyncio_tasks_.get();
}

}  // namespace vorn::j4
