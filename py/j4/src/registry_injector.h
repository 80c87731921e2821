// The registry syntax-tree pass: in a module whose source analysis found registries, every
// value of a registry-shaped dict literal that analysis identified becomes
// `_vorn_r_expr(value, <module hash>, <local index>)`, and the literal, with the expressions
// that hold it up to its statement, is passed through `_vorn_r_dict`. The tree is edited in
// place; the helpers are imported when anything was wrapped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/u128.h"
#include "j4/bind/ref.h"

namespace vorn::live {
class FileModule;
}

namespace vorn::j4 {

struct SessionImports;

struct StackEntry {
  OwnedRef node;
  bool to_wrap = false;
};

// A node position as the interpreter gives it: line from 1, column a 0-based byte offset.
struct LineCol {
  uint32_t line = 0;
  uint32_t col = 0;
  bool operator==(const LineCol&) const = default;
};

struct LineColHash {
  size_t operator()(const LineCol& p) const noexcept { return (static_cast<size_t>(p.line) << 32) ^ p.col; }
};

// Location copies of inserted nodes. Each throws PyErrAlreadySet.
// The wrapper spans the wrapped node.
void fix_wrapper_locations(PyObject* wrapper, PyObject* wrapped);
// An empty span at the wrapped node's start.
void fix_pre_injected_locations(PyObject* inserted, PyObject* wrapped);
// An empty span at the wrapped node's end.
void fix_post_injected_locations(PyObject* inserted, PyObject* wrapped);

class RegistryInjector {
 public:
  // The known elements: each registry element's value position mapped to its local index.
  RegistryInjector(const SessionImports& imports, const live::FileModule& module, u128 module_hash);

  // Runs the pass; throws PyErrAlreadySet with the first failing node operation's error.
  void handle_module(PyObject* module_tree);
  // The node itself or the call that replaces it.
  OwnedRef visit(PyObject* node);
  void visit_body(PyObject* statements);

  bool wrapped() const { return wrapped_; }
  size_t known_left() const { return known_.size(); }

 private:
  void push(PyObject* node) { stack_.push_back({OwnedRef::borrow(node), false}); }
  OwnedRef pop(PyObject* node);
  void visit_field(PyObject* node, PyObject* field);
  void visit_list(PyObject* list);
  void visit_list_field(PyObject* node, PyObject* field);
  void visit_dict(PyObject* dict);
  bool registry_shape(PyObject* dict, PyObject* values);
  void handle_registry(PyObject* values);
  void mark_enclosing();
  void insert_import(PyObject* body);

  const SessionImports& imports_;
  const live::FileModule& module_;
  u128 module_hash_;
  std::vector<StackEntry> stack_;
  std::unordered_map<LineCol, uint32_t, LineColHash> known_;
  bool wrapped_ = false;
};

}  // namespace vorn::j4
