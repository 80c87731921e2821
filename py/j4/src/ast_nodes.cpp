/*
 * Small helpers for reading, building and changing Python ast nodes through the C API. AstNames
 * keeps the attribute names as ready-made str objects, which get_attr, set_attr and the larger
 * helpers use instead of C strings. Each failing Python call leaves as PyErrAlreadySet with the
 * Python error set, and new objects come back as owned references. All of it must run under the
 * interpreter lock.
 */
#include "j4/ast_nodes.h"

#include <vector>

#include "j4/bind/internal_error.h"
#include "j4/imports.h"

namespace vorn::j4 {

const AstNames& AstNames::get() {
  static AstNames* names = nullptr;  // made under the interpreter lock, kept for the process
  if (names == nullptr) {
    auto* n = new AstNames();
    // Goes in step with texts: entry i there fills the member at entry i here. A new name has to
    // be added at the same place in both, as the assertion below compares only the lengths.
    PyObject** slots[] = {&n->body,       &n->orelse,     &n->handlers,       &n->finalbody,  &n->cases,
                          &n->items,      &n->context_expr, &n->decorator_list, &n->values,   &n->value,
                          &n->left,       &n->right,      &n->operand,        &n->elts,       &n->comparators,
                          &n->func,       &n->args,       &n->keywords,       &n->generators, &n->iter,
                          &n->name,       &n->lineno,     &n->end_lineno,     &n->col_offset, &n->end_col_offset,
                          &n->names};
    const char* texts[] = {"body",   "orelse", "handlers", "finalbody",  "cases",       "items",    "context_expr",
                           "decorator_list", "values", "value",  "left",       "right",       "operand",  "elts",
                           "comparators",    "func",   "args",   "keywords",   "generators",  "iter",     "name",
                           "lineno",         "end_lineno",       "col_offset", "end_col_offset",
                           "names"};
    static_assert(std::size(slots) == std::size(texts));
    for (size_t i = 0; i < std::size(slots); ++i) {
      *slots[i] = PyUnicode_InternFromString(texts[i]);
      if (*slots[i] == nullptr) {
        // Only the entries before i hold a reference. The static pointer is still null at this
        // point, so the next call tries again from the start.
        for (size_t j = 0; j < i; ++j) Py_DECREF(*slots[j]);
        delete n;
        throw PyErrAlreadySet();
      }
    }
    names = n;
  }
  return *names;
}

OwnedRef get_attr(PyObject* obj, PyObject* name) { return OwnedRef::steal(check_py(PyObject_GetAttr(obj, name))); }

void set_attr(PyObject* obj, PyObject* name, PyObject* value) { check_py(PyObject_SetAttr(obj, name, value)); }

bool is_instance(PyObject* obj, PyObject* cls) { return check_py(PyObject_IsInstance(obj, cls)) != 0; }

uint32_t read_u32(PyObject* node, PyObject* name) {
  OwnedRef v = get_attr(node, name);
  unsigned long n = PyLong_AsUnsignedLong(v.get());
  // The largest unsigned long is also the error result, so only a pending Python error tells a
  // failure from a real value. A negative number fails here too.
  if (n == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyErrAlreadySet();
  if (n > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value does not fit an unsigned 32-bit integer");
    throw PyErrAlreadySet();
  }
  return static_cast<uint32_t>(n);
}

OwnedRef call_with(PyObject* cls, std::initializer_list<PyObject*> args) {
  OwnedRef tuple = OwnedRef::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
  Py_ssize_t i = 0;
  // The tuple takes over the reference it is given, and the arguments are only borrowed from the
  // caller, so each one needs a reference of its own.
  for (PyObject* a : args) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(a));
  return OwnedRef::steal(check_py(PyObject_Call(cls, tuple.get(), nullptr)));
}

// Makes a fresh context object for each node by calling the class ctx without arguments.
OwnedRef name_node(const SessionImports& imports, const char* id, PyObject* ctx) {
  OwnedRef text = OwnedRef::steal(check_py(PyUnicode_InternFromString(id)));
  OwnedRef context = call_with(ctx, {});
  return call_with(imports.name.get(), {text.get(), context.get()});
}

// The text must hold at least one statement, or taking the first one fails with an IndexError.
// fix_module chooses whether missing positions are filled in from the module down or only from the
// statement down. The statement has its own reference and outlives the module.
OwnedRef parse_statement(const SessionImports& imports, const char* text, bool fix_module) {
  OwnedRef source = OwnedRef::steal(check_py(PyUnicode_FromString(text)));
  OwnedRef module = call_with(imports.parse.get(), {source.get()});
  if (fix_module) call_with(imports.fix_missing_locations.get(), {module.get()});
  OwnedRef body = get_attr(module.get(), AstNames::get().body);
  OwnedRef first = OwnedRef::steal(check_py(PySequence_GetItem(body.get(), 0)));
  if (!fix_module) call_with(imports.fix_missing_locations.get(), {first.get()});
  return first;
}

void insert_import_at(PyObject* body, Py_ssize_t at, PyObject* import) {
  const AstNames& n = AstNames::get();
  const Py_ssize_t len = PySequence_Size(body);
  if (len < 0) throw PyErrAlreadySet();
  OwnedRef line;
  if (at < len) {
    OwnedRef next = OwnedRef::steal(check_py(PySequence_GetItem(body, at)));
    line = get_attr(next.get(), n.lineno);
    // A decorated definition starts running on its first decorator's line.
    OwnedRef decorators = OwnedRef::steal(PyObject_GetAttr(next.get(), n.decorator_list));
    if (!decorators) {
      // Statements that cannot be decorated have no such attribute, which is no error here: the
      // line read above stands.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet();
      PyErr_Clear();
    } else if (PyObject_Length(decorators.get()) > 0) {
      OwnedRef first = OwnedRef::steal(check_py(PySequence_GetItem(decorators.get(), 0)));
      line = get_attr(first.get(), n.lineno);
    } else if (PyErr_Occurred()) {
      // A length of -1 is not greater than zero, so a failed length call ends up in this branch
      // and must not pass for an empty list.
      throw PyErrAlreadySet();
    }
  } else if (len > 0) {
    OwnedRef last = OwnedRef::steal(check_py(PySequence_GetItem(body, len - 1)));
    line = get_attr(last.get(), n.lineno);
  }
  if (line) {
    OwnedRef zero = OwnedRef::steal(check_py(PyLong_FromLong(0)));
    OwnedRef names = get_attr(import, n.names);
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(names.get(), "names must be a sequence")));
    // The pointers are borrowed: the caller holds the import and seq holds its names. The names
    // need the same position as the import, as each is a node with a position of its own.
    std::vector<PyObject*> nodes{import};
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) nodes.push_back(PySequence_Fast_GET_ITEM(seq.get(), i));
    for (PyObject* node : nodes) {
      set_attr(node, n.lineno, line.get());
      set_attr(node, n.end_lineno, line.get());
      set_attr(node, n.col_offset, zero.get());
      set_attr(node, n.end_col_offset, zero.get());
    }
  }
  check_py(PyList_Insert(body, at, import));
}

// Puts the number together from two 64-bit halves: high 1 and low 2 give (1 << 64) | 2, which is
// 18446744073709551618.
OwnedRef u128_object(u128 value) {
  OwnedRef hi = OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(u128_hi(value))));
  OwnedRef lo = OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(u128_lo(value))));
  OwnedRef shift = OwnedRef::steal(check_py(PyLong_FromLong(64)));
  OwnedRef high = OwnedRef::steal(check_py(PyNumber_Lshift(hi.get(), shift.get())));
  return OwnedRef::steal(check_py(PyNumber_Or(high.get(), lo.get())));
}

}  // namespace vorn::j4
