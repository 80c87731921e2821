// Internal: the parser's syntax tree as the analyzer reads it. The grammar's node kinds map
// to one enumeration (one table, built once per process); children are read with a reused
// tree cursor into a shared pool, so a node's child list costs no allocation.
// Not part of the library's interface: only the library's own sources include it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace vorn::py_source::syntax {

// Named node kinds of the grammar, under the grammar's own names. `Other` is every anonymous
// token; `Unknown` a named kind this table does not know (such a module is refused).
#define VORN_PY_KINDS(X)                                                                                     \
  X(aliased_import) X(argument_list) X(as_pattern) X(as_pattern_target) X(assert_statement) X(assignment)    \
  X(attribute) X(augmented_assignment) X(await) X(binary_operator) X(block) X(boolean_operator)             \
  X(break_statement) X(call) X(case_clause) X(case_pattern) X(chevron) X(class_definition)                   \
  X(class_pattern) X(comment) X(comparison_operator) X(complex_pattern) X(concatenated_string)              \
  X(conditional_expression) X(constrained_type) X(continue_statement) X(decorated_definition) X(decorator)  \
  X(default_parameter) X(delete_statement) X(dict_pattern) X(dictionary) X(dictionary_comprehension)        \
  X(dictionary_splat) X(dictionary_splat_pattern) X(dotted_name) X(elif_clause) X(ellipsis) X(else_clause)  \
  X(escape_interpolation) X(escape_sequence) X(except_clause) X(except_group_clause) X(exec_statement)      \
  X(expression_list) X(expression_statement) X(false_) X(finally_clause) X(float_) X(for_in_clause)         \
  X(for_statement) X(format_expression) X(format_specifier) X(function_definition)                          \
  X(future_import_statement) X(generator_expression) X(generic_type) X(global_statement) X(identifier)      \
  X(if_clause) X(if_statement) X(import_from_statement) X(import_prefix) X(import_statement) X(integer)     \
  X(interpolation) X(keyword_argument) X(keyword_pattern) X(keyword_separator) X(lambda)                    \
  X(lambda_parameters) X(line_continuation) X(list) X(list_comprehension) X(list_pattern) X(list_splat)     \
  X(list_splat_pattern) X(match_statement) X(member_type) X(module) X(named_expression)                     \
  X(nonlocal_statement) X(none) X(not_operator) X(pair) X(parameters) X(parenthesized_expression)           \
  X(parenthesized_list_splat) X(pass_statement) X(pattern_list) X(positional_separator)                     \
  X(print_statement) X(raise_statement) X(relative_import) X(return_statement) X(set)                       \
  X(set_comprehension) X(slice) X(splat_pattern) X(splat_type) X(string) X(string_content) X(string_end)    \
  X(string_start) X(subscript) X(true_) X(try_statement) X(tuple) X(tuple_pattern) X(type)                   \
  X(type_alias_statement) X(type_conversion) X(type_parameter) X(typed_default_parameter)                  \
  X(typed_parameter) X(unary_operator) X(union_pattern) X(union_type) X(while_statement)                    \
  X(wildcard_import) X(with_clause) X(with_item) X(with_statement) X(yield)

enum class K : uint8_t {
  Other,
  Unknown,
#define VORN_PY_KIND_ENUM(name) name,
  VORN_PY_KINDS(VORN_PY_KIND_ENUM)
#undef VORN_PY_KIND_ENUM
};

const TSLanguage* language();
K kind_of(TSNode node);
// Whether a module holding this kind is refused: Python 2 forms and kinds the table lacks.
bool refused_kind(K kind);

struct Child {
  TSNode node;
  K kind;
  TSFieldId field;  // 0: none
  bool named;
};

// Field ids of the grammar, resolved once.
struct Fields {
  TSFieldId alias, alternative, argument, arguments, attribute, body, cause, code, condition, consequence,
      definition, expression, format_specifier, function, guard, key, left, module_name, name, object, operator_,
      operators, parameters, return_type, right, subject, subscript, superclasses, type, type_conversion,
      type_parameters, value;
};
const Fields& fields();

// Reads children through one reused cursor into a pool; a `Kids` gives its slice back to the
// pool when it goes out of scope (slices are released in reverse order of taking).
class ChildReader {
 public:
  explicit ChildReader(TSNode root) : cursor_(ts_tree_cursor_new(root)) {}
  ~ChildReader() { ts_tree_cursor_delete(&cursor_); }
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  class Kids {
   public:
    Kids(ChildReader& r, size_t begin) : r_(&r), begin_(begin), end_(r.pool_.size()) {}
    ~Kids() { r_->pool_.resize(begin_); }
    Kids(const Kids&) = delete;
    Kids& operator=(const Kids&) = delete;
    size_t size() const { return end_ - begin_; }
    Child operator[](size_t i) const { return r_->pool_[begin_ + i]; }

   private:
    ChildReader* r_;
    size_t begin_, end_;
  };

  // Every child (anonymous tokens too), comments and line continuations left out.
  Kids all(TSNode node);
  // Named children only.
  Kids named(TSNode node);

 private:
  void read(TSNode node, bool named_only);
  TSTreeCursor cursor_;
  std::vector<Child> pool_;
};

inline uint32_t start_of(TSNode n) { return ts_node_start_byte(n); }
inline uint32_t end_of(TSNode n) { return ts_node_end_byte(n); }
inline std::string_view text_of(std::string_view src, TSNode n) {
  return src.substr(start_of(n), end_of(n) - start_of(n));
}

}  // namespace vorn::py_source::syntax
