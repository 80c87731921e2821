/*
 * Walks a module's syntax tree in place and swaps registry values, and the expressions holding
 * them, for calls to two helper functions. The constructor builds a map from source position to
 * element index, and the walk removes each entry it matches, so what is left at the end was not
 * met in the tree. A visited node is pushed, its children are handled, and pop then reads the mark
 * that mark_enclosing may have set on its entry meanwhile, so children are finished before their
 * parent is wrapped. The helpers' import goes in after the walk and is not visited itself.
 */
#include "j4/registry_injector.h"

#include <cmath>

#include "base/log.h"
#include "j4/ast_nodes.h"
#include "j4/bind/internal_error.h"
#include "j4/imports.h"
#include "live/file_module.h"

namespace vorn::j4 {
namespace {

// Gives an owned reference, so a node stays alive after its slot in the list has been overwritten
// with its replacement.
OwnedRef item(PyObject* list, Py_ssize_t i) { return OwnedRef::steal(check_py(PySequence_GetItem(list, i))); }

Py_ssize_t length(PyObject* list) {
  const Py_ssize_t n = PySequence_Size(list);
  if (n < 0) throw PyErrAlreadySet();
  return n;
}

void copy_attr(PyObject* to, PyObject* to_name, PyObject* from, PyObject* from_name) {
  OwnedRef v = get_attr(from, from_name);
  set_attr(to, to_name, v.get());
}

// Compares the type itself, so an instance of a subclass does not match.
bool exact(PyObject* node, const OwnedRef& cls) { return reinterpret_cast<PyObject*>(Py_TYPE(node)) == cls.get(); }

// A constant that can never be a registry entry of its own: str, int (bool too), float,
// complex, None or Ellipsis, each by type or subtype.
bool plain_constant_value(PyObject* v) {
  // Bytes are not in the list, so a value such as b'x' does not rule a dict out.
  return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) || v == Py_None ||
         v == Py_Ellipsis;
}

std::string path_of(const live::FileModule& m) { return m.source.path().string(); }

}  // namespace

void fix_wrapper_locations(PyObject* wrapper, PyObject* wrapped) {
  const AstNames& n = AstNames::get();
  for (PyObject* name : {n.lineno, n.end_lineno, n.col_offset, n.end_col_offset}) copy_attr(wrapper, name, wrapped, name);
}

void fix_pre_injected_locations(PyObject* inserted, PyObject* wrapped) {
  const AstNames& n = AstNames::get();
  copy_attr(inserted, n.lineno, wrapped, n.lineno);
  // The end is copied from the start too: a value spanning 5:4 to 7:9 gives the inserted node 5:4
  // to 5:4.
  copy_attr(inserted, n.end_lineno, wrapped, n.lineno);
  copy_attr(inserted, n.col_offset, wrapped, n.col_offset);
  copy_attr(inserted, n.end_col_offset, wrapped, n.col_offset);
}

void fix_post_injected_locations(PyObject* inserted, PyObject* wrapped) {
  const AstNames& n = AstNames::get();
  // For a value spanning 5:4 to 7:9, both ends become 7:9.
  copy_attr(inserted, n.lineno, wrapped, n.end_lineno);
  copy_attr(inserted, n.end_lineno, wrapped, n.end_lineno);
  copy_attr(inserted, n.col_offset, wrapped, n.end_col_offset);
  copy_attr(inserted, n.end_col_offset, wrapped, n.end_col_offset);
}

RegistryInjector::RegistryInjector(const SessionImports& imports, const live::FileModule& module, u128 module_hash)
    : imports_(imports), module_(module), module_hash_(module_hash) {
  for (size_t i = 0; i < module.registry_elements.size(); ++i) {
    // The position has to come out in the interpreter's terms, as handle_registry looks it up by
    // lineno and col_offset. The element's index in registry_elements is the number later written
    // into the tree, so it depends on that order.
    const auto lc = module.source.get_line_col(pgraph::SourceOffset(module.registry_elements[i].key_offset));
    known_[LineCol{lc.line, lc.col}] = static_cast<uint32_t>(i);  // a later element replaces an earlier one
  }
}

void RegistryInjector::handle_module(PyObject* module_tree) {
  const AstNames& n = AstNames::get();
  const size_t initial = known_.size();
  OwnedRef body = get_attr(module_tree, n.body);
  visit_body(body.get());
  // Matched positions were erased on the way: with five known and three matched this reports 2/5.
  // The line shown belongs to one of the leftovers, not necessarily the first in the source, as
  // the map has no order.
  if (!known_.empty()) {
    log::warn("j4", "{}:{}: registry expressions found by source analysis were not identified in the syntax tree ({}/{})",
              path_of(module_), known_.begin()->first.line, known_.size(), initial);
  }
  if (!wrapped_) return;
  insert_import(body.get());
  // Fills in location attributes only where they are absent, so the ones copied in pop and
  // handle_registry stay.
  call_with(imports_.fix_missing_locations.get(), {module_tree});
}

// Puts the import after a docstring and the run of imports that follows it, which keeps any
// __future__ import ahead of it, as Python demands. A docstring, two imports and a class give
// index 3. Nothing skipped here can hold a wrapped expression, so the helpers are bound before
// their first use.
void RegistryInjector::insert_import(PyObject* body) {
  OwnedRef import = parse_statement(imports_, "from vorn.sensor.j4 import _vorn_r_dict, _vorn_r_expr\n", false);
  const Py_ssize_t len = length(body);
  Py_ssize_t at = 0;
  if (len > 0) {
    OwnedRef first = item(body, 0);
    if (is_instance(first.get(), imports_.expr.get())) {
      OwnedRef value = get_attr(first.get(), AstNames::get().value);
      if (is_instance(value.get(), imports_.constant.get())) {
        OwnedRef constant = get_attr(value.get(), AstNames::get().value);
        if (PyUnicode_Check(constant.get())) at = 1;  // a docstring
      }
    }
  }
  for (; at < len; ++at) {
    OwnedRef stmt = item(body, at);
    if (!is_instance(stmt.get(), imports_.import_from.get()) && !is_instance(stmt.get(), imports_.import.get())) break;
  }
  insert_import_at(body, at, import.get());
}

void RegistryInjector::visit_body(PyObject* statements) {
  const Py_ssize_t len = length(statements);  // taken once
  for (Py_ssize_t i = 0; i < len; ++i) {
    OwnedRef stmt = item(statements, i);
    OwnedRef out = visit(stmt.get());
    check_py(PySequence_SetItem(statements, i, out.get()));
  }
}

void RegistryInjector::visit_field(PyObject* node, PyObject* field) {
  OwnedRef v = get_attr(node, field);
  // An absent optional child is None, such as the value of an annotation without an assignment.
  if (v.get() == Py_None) return;
  OwnedRef out = visit(v.get());
  // visit returns the very node it was given when nothing replaces it, so identity tells whether a
  // write is needed.
  if (out.get() != v.get()) set_attr(node, field, out.get());
}

void RegistryInjector::visit_list(PyObject* list) {
  const Py_ssize_t len = length(list);
  for (Py_ssize_t i = 0; i < len; ++i) {
    OwnedRef v = item(list, i);
    OwnedRef out = visit(v.get());
    if (out.get() != v.get()) check_py(PySequence_SetItem(list, i, out.get()));
  }
}

void RegistryInjector::visit_list_field(PyObject* node, PyObject* field) {
  OwnedRef list = get_attr(node, field);
  visit_list(list.get());
}

// Each branch pushes the node before entering its children, so that mark_enclosing finds the whole
// chain of holders on the stack, and the single pop at the end matches that push. Kinds without a
// branch, such as loops, return, lambda and await, come back as they are with nothing below them
// visited.
OwnedRef RegistryInjector::visit(PyObject* node) {
  const AstNames& n = AstNames::get();
  const SessionImports& im = imports_;
  if (exact(node, im.assign) || exact(node, im.aug_assign) || exact(node, im.ann_assign) || exact(node, im.expr) ||
      exact(node, im.named_expr)) {
    push(node);
    visit_field(node, n.value);
  } else if (exact(node, im.if_)) {
    push(node);
    // The test is not entered, here or in the conditional expression below.
    visit_list_field(node, n.body);
    visit_list_field(node, n.orelse);
  } else if (exact(node, im.with) || exact(node, im.async_with)) {
    push(node);
    OwnedRef items = get_attr(node, n.items);
    const Py_ssize_t len = length(items.get());
    // With items, like exception handlers and call keywords, are neither statements nor
    // expressions. They are not pushed, so no wrapper call is put around them, only around what
    // their fields hold.
    for (Py_ssize_t i = 0; i < len; ++i) visit_field(item(items.get(), i).get(), n.context_expr);
    visit_list_field(node, n.body);
  } else if (is_instance(node, im.try_.get())) {
    push(node);
    visit_list_field(node, n.body);
    OwnedRef handlers = get_attr(node, n.handlers);
    const Py_ssize_t len = length(handlers.get());
    for (Py_ssize_t i = 0; i < len; ++i) visit_list_field(item(handlers.get(), i).get(), n.body);
    visit_list_field(node, n.orelse);
    visit_list_field(node, n.finalbody);
  } else if (exact(node, im.class_def)) {
    push(node);
    visit_list_field(node, n.body);
  } else if (exact(node, im.function_def) || exact(node, im.async_function_def)) {
    push(node);
    visit_list_field(node, n.decorator_list);  // the body is not entered
  } else if (exact(node, im.bool_op)) {
    push(node);
    visit_list_field(node, n.values);
  } else if (exact(node, im.bin_op)) {
    push(node);
    visit_field(node, n.left);
    visit_field(node, n.right);
  } else if (exact(node, im.unary_op)) {
    push(node);
    visit_field(node, n.operand);
  } else if (exact(node, im.if_exp)) {
    push(node);
    visit_field(node, n.body);
    visit_field(node, n.orelse);
  } else if (exact(node, im.dict)) {
    push(node);
    visit_dict(node);
  } else if (exact(node, im.set) || exact(node, im.list) || exact(node, im.tuple)) {
    push(node);
    visit_list_field(node, n.elts);
  } else if (exact(node, im.compare)) {
    push(node);
    visit_field(node, n.left);
    visit_list_field(node, n.comparators);
  } else if (exact(node, im.call)) {
    push(node);
    visit_field(node, n.func);
    visit_list_field(node, n.args);
    OwnedRef keywords = get_attr(node, n.keywords);
    const Py_ssize_t len = length(keywords.get());
    for (Py_ssize_t i = 0; i < len; ++i) visit_field(item(keywords.get(), i).get(), n.value);
  } else if (exact(node, im.attribute) || exact(node, im.subscript)) {
    push(node);
    visit_field(node, n.value);
  } else if (exact(node, im.dict_comp) || exact(node, im.list_comp) || exact(node, im.set_comp) ||
             exact(node, im.generator_exp)) {
    push(node);
    OwnedRef generators = get_attr(node, n.generators);
    const Py_ssize_t len = length(generators.get());
    // Only the iterables are entered, not the element or the conditions.
    for (Py_ssize_t i = 0; i < len; ++i) visit_field(item(generators.get(), i).get(), n.iter);
  } else {
    return OwnedRef::borrow(node);
  }
  return pop(node);
}

OwnedRef RegistryInjector::pop(PyObject* node) {
  if (stack_.empty()) throw InternalError("registry pass: node stack empty at pop");
  // Copied out first, because pop_back destroys the entry.
  const bool to_wrap = stack_.back().to_wrap;
  stack_.pop_back();
  if (!to_wrap) return OwnedRef::borrow(node);
  wrapped_ = true;
  OwnedRef func = name_node(imports_, "_vorn_r_dict", imports_.load.get());
  OwnedRef args = OwnedRef::steal(check_py(PyList_New(0)));
  check_py(PyList_Append(args.get(), node));
  OwnedRef keywords = OwnedRef::steal(check_py(PyList_New(0)));
  OwnedRef call = call_with(imports_.call.get(), {func.get(), args.get(), keywords.get()});
  fix_wrapper_locations(call.get(), node);
  fix_pre_injected_locations(func.get(), node);
  return call;
}

bool RegistryInjector::registry_shape(PyObject* dict, PyObject* values) {
  const AstNames& n = AstNames::get();
  const uint32_t dict_line = read_u32(dict, n.lineno);
  const Py_ssize_t len = length(values);
  if (len < 3) return false;
  for (Py_ssize_t i = 0; i < len; ++i) {
    OwnedRef v = item(values, i);
    if (read_u32(v.get(), n.lineno) == dict_line) return false;
    if (is_instance(v.get(), imports_.constant.get())) {
      OwnedRef c = get_attr(v.get(), n.value);
      if (plain_constant_value(c.get())) return false;
    }
  }
  return true;
}

// Must run while the dict's own entry is on the stack, since mark_enclosing marks it there. The
// values are visited after they were replaced, so the walk passes through the new calls into the
// original values and also finds registries nested in them.
void RegistryInjector::visit_dict(PyObject* dict) {
  OwnedRef values = get_attr(dict, AstNames::get().values);
  if (registry_shape(dict, values.get())) handle_registry(values.get());
  visit_list(values.get());  // keys are not entered
}

void RegistryInjector::handle_registry(PyObject* values) {
  const AstNames& n = AstNames::get();
  const Py_ssize_t len = length(values);
  for (Py_ssize_t i = 0; i < len; ++i) {
    OwnedRef v = item(values, i);
    const LineCol pos{read_u32(v.get(), n.lineno), read_u32(v.get(), n.col_offset)};
    auto it = known_.find(pos);
    if (it == known_.end()) {
      log::warn("j4", "{}:{}: registry element has no matching expression found by source analysis",
                path_of(module_), pos.line);
      continue;
    }
    const uint32_t index = it->second;
    // Erased so that no position matches twice and handle_module counts only the leftovers. The
    // index was copied before, as this invalidates the iterator.
    known_.erase(it);
    wrapped_ = true;
    OwnedRef func = name_node(imports_, "_vorn_r_expr", imports_.load.get());
    OwnedRef hash = u128_object(module_hash_);
    OwnedRef hash_node = call_with(imports_.constant.get(), {hash.get()});
    OwnedRef k = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(index)));
    OwnedRef index_node = call_with(imports_.constant.get(), {k.get()});
    OwnedRef args = OwnedRef::steal(check_py(PyList_New(0)));
    // A value Foo with index 2 becomes _vorn_r_expr(Foo, hash, 2).
    for (PyObject* a : {v.get(), hash_node.get(), index_node.get()}) check_py(PyList_Append(args.get(), a));
    OwnedRef keywords = OwnedRef::steal(check_py(PyList_New(0)));
    OwnedRef call = call_with(imports_.call.get(), {func.get(), args.get(), keywords.get()});
    fix_wrapper_locations(call.get(), v.get());
    fix_pre_injected_locations(func.get(), v.get());
    fix_post_injected_locations(hash_node.get(), v.get());
    fix_post_injected_locations(index_node.get(), v.get());
    check_py(PySequence_SetItem(values, i, call.get()));
  }
  // Runs even when no value matched: the shape alone gets the dict wrapped.
  mark_enclosing();
}

void RegistryInjector::mark_enclosing() {
  // From the top down, past entries already marked, to the first unmarked statement: every
  // entry above it (the dict's own and the expressions between) gets wrapped on its way out.
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].to_wrap) continue;
    if (!is_instance(stack_[i].node.get(), imports_.stmt.get())) continue;
    // Starts above the statement, as a call cannot take a statement's place. For x = f({...}) the
    // stack is assignment, call, dict; the last two are marked, giving x =
    // _vorn_r_dict(f(_vorn_r_dict({...}))).
    for (size_t j = i + 1; j < stack_.size(); ++j) stack_[j].to_wrap = true;
    return;
  }
}

}  // namespace vorn::j4
