/*
 * Walks one module's syntax tree and rebinds class names to the result of a hook call. visit_mod
 * starts the walk, visit_body steps through one statement list, and visit_stmt chooses the nested
 * lists to descend into, so the two recurse into each other through visit_field. Each hook goes in
 * during the walk, which is why visit_stmt tells visit_body how far to move on. The import follows
 * at the end, once the walk has shown whether a class exists.
 */
#include "j4/ctor_injector.h"

#include "base/log.h"
#include "j4/ast_nodes.h"
#include "j4/bind/internal_error.h"
#include "j4/imports.h"

namespace vorn::j4 {

// The class flag is not reset here and the hash is fixed at construction, so an instance serves
// one module: on a second one, a class found earlier would still bring in the import.
void CtorInjector::visit_mod(PyObject* module) {
  const AstNames& n = AstNames::get();
  OwnedRef body = get_attr(module, n.body);
  visit_body(body.get());
  if (!class_found_) return;
  OwnedRef import = parse_statement(imports_, "from vorn.sensor.j4 import __vorn_hook_class__\n", true);
  // Behind the docstring, other leading expression statements and the leading from-imports
  // (future imports among them).
  Py_ssize_t at = 0;
  const Py_ssize_t len = PyList_Size(body.get());
  if (len < 0) throw PyErrAlreadySet();
  // A future import must stay ahead of ordinary statements, or the module no longer compiles. For
  // a docstring, a future import and then `import os`, the loop stops at 2 and the hook import
  // lands before `import os`.
  for (; at < len; ++at) {
    OwnedRef stmt = OwnedRef::steal(check_py(PySequence_GetItem(body.get(), at)));
    if (!is_instance(stmt.get(), imports_.import_from.get()) && !is_instance(stmt.get(), imports_.expr.get())) break;
  }
  insert_import_at(body.get(), at, import.get());
}

void CtorInjector::visit_body(PyObject* statements) {
  Py_ssize_t i = 0;
  for (;;) {
    // Statements inserted by this pass count: the length is taken again each time.
    const Py_ssize_t len = PyList_Size(statements);
    if (len < 0) throw PyErrAlreadySet();
    if (i >= len) return;
    // For [class A, x = 1] the first visit inserts a hook at 1 and returns 2, so the next visit
    // sees x = 1, now at index 2, and not the hook.
    i += visit_stmt(statements, i);
  }
}

void CtorInjector::visit_field(PyObject* node, PyObject* field) {
  OwnedRef list = get_attr(node, field);
  visit_body(list.get());
}

Py_ssize_t CtorInjector::visit_stmt(PyObject* statements, Py_ssize_t i) {
  const AstNames& n = AstNames::get();
  const SessionImports& im = imports_;
  OwnedRef stmt = OwnedRef::steal(check_py(PySequence_GetItem(statements, i)));
  PyObject* s = stmt.get();
  OwnedRef lineno = get_attr(s, n.lineno);
  // Only the check matters, the number is dropped: a line that is no int, is negative or is too
  // large ends the pass before the object is used in a new node.
  if (PyLong_AsUnsignedLong(lineno.get()) == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
    throw PyErrAlreadySet();
  }

  if (is_instance(s, im.simple_stmts.get())) return 1;
  if (is_instance(s, im.class_def.get())) {
    visit_field(s, n.body);  // nested classes are hooked inside the class body
    class_found_ = true;
    // The nested visit above changed the class's own body list, not this one, so i + 1 is still
    // the place right behind the class.
    insert_hook(statements, i + 1, s, lineno.get());
    return 2;
  }
  if (is_instance(s, im.if_.get())) {
    visit_field(s, n.body);
    visit_field(s, n.orelse);
  } else if (is_instance(s, im.try_.get())) {
    visit_field(s, n.body);
    OwnedRef handlers = get_attr(s, n.handlers);
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(handlers.get(), "handlers must be a sequence")));
    // Hooks go into the handlers' bodies and not into the handler list, so its size holds during
    // the loop.
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.get()); ++k) {
      visit_field(PySequence_Fast_GET_ITEM(seq.get(), k), n.body);
    }
    visit_field(s, n.orelse);
    visit_field(s, n.finalbody);
  } else if (is_instance(s, im.with.get())) {
    visit_field(s, n.body);
  } else if (is_instance(s, im.for_.get()) || is_instance(s, im.while_.get())) {
    visit_field(s, n.body);
    visit_field(s, n.orelse);
  } else if (is_instance(s, im.match.get())) {
    OwnedRef cases = get_attr(s, n.cases);
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(cases.get(), "cases must be a sequence")));
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.get()); ++k) {
      visit_field(PySequence_Fast_GET_ITEM(seq.get(), k), n.body);
    }
  } else {
    // Nothing below such a statement is visited, so classes inside it get no hook; the walk goes
    // on behind it.
    log::warn("j4", "Unsupported AST node type: {}", Py_TYPE(s)->tp_name);
  }
  return 1;
}

void CtorInjector::insert_hook(PyObject* statements, Py_ssize_t index, PyObject* class_def, PyObject* lineno) {
  const AstNames& n = AstNames::get();
  const SessionImports& im = imports_;
  OwnedRef name = get_attr(class_def, n.name);
  if (!PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "class name must be a str, not %.100s", Py_TYPE(name.get())->tp_name);
    throw PyErrAlreadySet();
  }
  // The text belongs to the name object, which must stay alive until the name nodes are built.
  const char* id = PyUnicode_AsUTF8(name.get());
  if (id == nullptr) throw PyErrAlreadySet();

  // The target and the argument need separate nodes, since one is compiled as a store and the
  // other as a load.
  OwnedRef target = name_node(im, id, im.store.get());
  OwnedRef func = name_node(im, "__vorn_hook_class__", im.load.get());
  OwnedRef arg_cls = name_node(im, id, im.load.get());
  OwnedRef hash = u128_object(module_hash_);
  OwnedRef arg_hash = call_with(im.constant.get(), {hash.get()});
  OwnedRef arg_line = call_with(im.constant.get(), {lineno});
  OwnedRef args = OwnedRef::steal(check_py(PyList_New(0)));
  for (PyObject* a : {arg_cls.get(), arg_hash.get(), arg_line.get()}) check_py(PyList_Append(args.get(), a));
  OwnedRef keywords = OwnedRef::steal(check_py(PyList_New(0)));
  OwnedRef call = call_with(im.call.get(), {func.get(), args.get(), keywords.get()});
  OwnedRef targets = OwnedRef::steal(check_py(PyList_New(0)));
  check_py(PyList_Append(targets.get(), target.get()));
  OwnedRef assign = call_with(im.assign.get(), {targets.get(), call.get()});

  // On the class statement's own line: that line already ran when the class was bound, so
  // tracers see no new line (the class's last line may be a method body that never runs).
  OwnedRef zero = OwnedRef::steal(check_py(PyLong_FromLong(0)));
  set_attr(assign.get(), n.lineno, lineno);
  set_attr(assign.get(), n.end_lineno, lineno);
  set_attr(assign.get(), n.col_offset, zero.get());
  set_attr(assign.get(), n.end_col_offset, zero.get());
  // Gives the call, name and constant nodes the positions of the assignment, so it has to run
  // after the four attributes above are set; nodes without a line do not compile.
  call_with(im.fix_missing_locations.get(), {assign.get()});
  check_py(PyList_Insert(statements, index, assign.get()));
}

}  // namespace vorn::j4
