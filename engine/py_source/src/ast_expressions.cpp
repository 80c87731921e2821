// The analysis pass's expressions: their normalized text and the uses they queue, with dict
// displays (registries), comprehensions and lambdas (scopes of their own) and literals.
#include "py_source/ast_analyzer.h"
#include "py_source/ast_analyzer_impl.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/u128.h"
#include "py_source/buf_ast_writer.h"
#include "py_source/literals.h"
#include "py_source/syntax.h"

namespace vorn::py_source {

namespace {

// Kinds listed here delimit themselves, so visit_expr writes them without parentheses. A tuple is
// left out because visit_expr_bare writes only its elements and relies on the caller's
// parentheses. Attributes, calls, subscripts and operators are left out too, so nested operands
// keep their grouping: `a + b * c` gives `a+(b*c)`.
bool is_atomic(K k) {
  switch (k) {
    case K::dictionary: case K::set: case K::list_comprehension: case K::set_comprehension:
    case K::dictionary_comprehension: case K::integer: case K::float_: case K::true_: case K::false_:
    case K::none: case K::ellipsis: case K::list_splat: case K::identifier: case K::list: case K::slice:
    case K::string: case K::concatenated_string:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- expressions ----------------------------------------------------------------------

// The grammar reads `[*x.y()]` as `[(*x).y()]`: the star belongs to the whole chain, so it is
// written first and the splat at the chain's root as its operand alone.
TSNode AstAnalyzer::Impl::splat_root(TSNode e) const {
  // Follows the object, function or value link down the left edge of the chain, ignoring arguments
  // and subscript items. A chain that ends in anything other than a list_splat gives a null node,
  // which callers must test for.
  for (;;) {
    switch (kind(e)) {
      case K::attribute: e = field(e, f.object); break;
      case K::call: e = field(e, f.function); break;
      case K::subscript: e = field(e, f.value); break;
      case K::list_splat: return e;
      default: return TSNode{};
    }
  }
}

// The parenthesis rule: atomic kinds bare, every other kind in parentheses.
void AstAnalyzer::Impl::visit_expr(TSNode e, bool exprstmt, UseContext u) {
  e = unparen(e);
  const K k = kind(e);
  if (k == K::attribute || k == K::call || k == K::subscript) {
    // For `*x.y()` the star goes out first and the chain follows as `*((x.y)())`. Every inner link
    // of that chain finds the same splat again, so the comparison with hoisted_splat is what keeps
    // the star from being written once per link.
    if (TSNode splat = splat_root(e); !ts_node_is_null(splat) && !ts_node_eq(splat, hoisted_splat)) {
      write("*");
      // The previous value is kept and put back afterwards because a splat chain can sit inside
      // another one, for example in the arguments of a starred call.
      const TSNode outer = std::exchange(hoisted_splat, splat);
      write("(");
      visit_expr_bare(e, exprstmt, u);
      write(")");
      hoisted_splat = outer;
      return;
    }
  }
  if (is_atomic(k) && !is_tstring(e)) {
    visit_expr_bare(e, exprstmt, u);
  } else {
    write("(");
    visit_expr_bare(e, exprstmt, u);
    write(")");
  }
}

// Looks at the opening token of a single string node only; a concatenated_string returns false
// whatever its parts are. A template string counts as non-atomic because write_string gives it no
// quotes, so the parentheses are its delimiters.
bool AstAnalyzer::Impl::is_tstring(TSNode e) {
  if (kind(e) != K::string) return false;
  TSNode start = ts_node_child(e, 0);
  return parse_prefix(prefix_letters(text(start))).template_;
}

// Differs from visit_expr in one case: an attribute used as the object of another attribute stays
// bare, so `a.b.c` is written as it stands instead of `(a.b).c`. A call or subscript still gets
// parentheses, as in `(f()).x`.
void AstAnalyzer::Impl::visit_attr_value(TSNode v, bool exprstmt, UseContext u) {
  v = unparen(v);
  const K k = kind(v);
  if (k == K::identifier || k == K::attribute || (is_atomic(k) && !is_tstring(v))) {
    visit_expr_bare(v, exprstmt, u);
  } else {
    write("(");
    visit_expr_bare(v, exprstmt, u);
    write(")");
  }
}

// An attribute `value.attr`: a chain rooted at a name is queued once, as a whole, with the
// attribute's own context; any other value is visited with that context.
void AstAnalyzer::Impl::visit_attr(TSNode value, TSNode attr, bool exprstmt, UseContext u, TSNode whole) {
  // For a rooted chain such as `a.b.c` the inner links are visited as Bound, a context that is
  // never queued, so neither `a` nor `a.b` is reported as a separate use. note_attr still runs for
  // each link, rooted or not, because every link passes through here.
  const bool rooted = is_name_chain(whole);
  visit_attr_value(value, exprstmt, rooted ? UseContext{UseTag::Bound} : u);
  write(".");
  write_name(attr);
  note_attr(text(attr));
  if (rooted) queue(u, whole);
}

// `join` goes between elements, while `sep_after_each` follows every element including the last.
// Tuples use the second form, so a one-element tuple `a,` gives `a, ` and stays distinct from
// plain `a`.
void AstAnalyzer::Impl::visit_elements(TSNode n, bool exprstmt, std::string_view sep_after_each, std::string_view join,
                    UseContext u) {
  auto kids = reader->named(n);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (!join.empty() && i) write(join);
    visit_expr(kids[i].node, exprstmt, u);
    if (!sep_after_each.empty()) write(sep_after_each);
  }
}

// Writes an expression without its own outer parentheses, leaving that choice to the caller. `u`
// says how the parent uses the result: forms that pass a value through, such as conditional
// branches, list items and subscripted objects, hand it on, while operators replace it with a
// named operation. `exprstmt` travels separately and affects only how comprehensions are laid out.
void AstAnalyzer::Impl::visit_expr_bare(TSNode e, bool exprstmt, UseContext u) {
  const K k = kind(e);
  switch (k) {
    case K::identifier:
      write_name(e);
      queue(u, e);
      return;
    case K::true_: write("True"); return;
    case K::false_: write("False"); return;
    case K::none: write("None"); return;
    case K::ellipsis: write("..."); return;
    case K::integer:
    case K::float_: write_number(e); return;
    case K::string:
    case K::concatenated_string: write_string(e); return;
    case K::boolean_operator: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        std::vector<TSNode> operands;
        std::string_view op = text(field(e, f.operator_));
        flatten_bool(e, op, operands);
        for (size_t i = 0; i < operands.size(); ++i) {
          if (i) write(op == "and" ? " and " : " or ");
          visit_expr(operands[i], false, UseContext::operation("bool"));
        }
        return;
      }();
    }
    case K::not_operator:
      write("not ");
      visit_expr(field(e, f.argument), false, UseContext::operation("unary"));
      return;
    case K::unary_operator:
      write(text(field(e, f.operator_)));
      visit_expr(field(e, f.argument), false, UseContext::operation("unary"));
      return;
    case K::binary_operator:
      visit_expr(field(e, f.left), false, UseContext::operation("mathop"));
      write(text(field(e, f.operator_)));
      visit_expr(field(e, f.right), false, UseContext::operation("mathop"));
      return;
    case K::comparison_operator: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        // Operands and operators are siblings in one node, so a chain like `a < b < c` is written
        // flat. The two-word operators are rewritten with a single space, which makes the source
        // spacing between their words irrelevant to the text.
        auto kids = reader->all(e);
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child c = kids[i];
          if (c.named) {
            visit_expr(c.node, false, UseContext::operation("cmp"));
          } else {
            // "not in" and "is not" come as one token with two words.
            std::string_view t = text(c.node);
            write(" ");
            if (t.starts_with("not")) {
              write("not in");
            } else if (t.starts_with("is") && t.size() > 2) {
              write("is not");
            } else {
              write(t);
            }
            write(" ");
          }
        }
        return;
      }();
    }
    case K::named_expression: {
      TSNode target = field(e, f.name), value = field(e, f.value);
      // The binding is reported before the value is visited. The target is then visited as Bound,
      // so it is written but not queued as a read of the name.
      bind_expr(target, false, true, value);
      visit_expr(target, false, UseContext{UseTag::Bound});
      write(" := ");
      visit_expr(value);
      return;
    }
    case K::conditional_expression: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        // The named children come in source order: result, test, alternative. Either outcome can
        // become the value of the whole expression, so both inherit the parent's context, while
        // the test is always a "bool" operation.
        auto kids = reader->named(e);
        visit_expr(kids[0].node, exprstmt, u);
        write(" if ");
        visit_expr(kids[1].node, false, UseContext::operation("bool"));
        write(" else ");
        visit_expr(kids[2].node, exprstmt, u);
        return;
      }();
    }
    case K::await:
      write("await ");
      visit_expr(named_child(e, 0), false, UseContext::operation("await"));
      return;
    case K::yield: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        auto all = reader->all(e);
        // `from` is an unnamed token directly after `yield`. A bare `yield` has no named child, so
        // only the keyword and its trailing space are written.
        bool from = all.size() > 1 && !all[1].named && text(all[1].node) == "from";
        write(from ? "yield from " : "yield ");
        for (size_t i = 0; i < all.size(); ++i) {
          if (all[i].named) visit_expr(all[i].node, false, from ? UseContext::operation("yield") : UseContext{});
        }
        return;
      }();
    }
    case K::lambda: visit_lambda(e); return;
    case K::call: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        // Only the outermost call of an expression statement gets CalledInExprStmt. In the
        // statement `f()()` the inner call is visited with that tag rather than ExprStmt, so `f`
        // itself is queued as Called.
        visit_expr(field(e, f.function), false,
                   UseContext{u.tag == UseTag::ExprStmt ? UseTag::CalledInExprStmt : UseTag::Called});
        TSNode args = field(e, f.arguments);
        note_call_attrs(field(e, f.function), args);
        // scope_depth is above zero inside function, lambda, class and comprehension bodies, so
        // only calls that run directly at module level are reported as writing the module's
        // namespace.
        if (scope_depth == 0 && m.imports && writes_module_namespace(field(e, f.function), args))
          m.imports->namespace_written(*cur_unit);
        write("(");
        // In `f(x for x in xs)` the call's argument node is the generator expression itself, not
        // an argument list, so visit_arguments would walk its clauses as if they were arguments.
        if (kind(args) == K::generator_expression) {
          visit_expr(args);
        } else {
          visit_arguments(args);
        }
        write(")");
        return;
      }();
    }
    case K::attribute: visit_attr(field(e, f.object), field(e, f.attribute), exprstmt, u, e); return;
    case K::subscript: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        // The subscripted object takes the context of the whole subscript, so in `handlers[k]()`
        // the name `handlers` is queued as Called; the index gets its own context in write_slice.
        visit_expr(field(e, f.value), exprstmt, u);
        write("[");
        std::vector<TSNode> items;
        // A comma makes the index a tuple even with one item: `x[a,]` differs from `x[a]`. Only
        // tokens directly under this node and after its `[` count, so a comma nested inside an
        // item has no effect.
        bool comma = false;
        {
          auto all = reader->all(e);
          bool inside = false;
          for (size_t i = 0; i < all.size(); ++i) {
            const Child c = all[i];
            if (!c.named) {
              const std::string_view t = text(c.node);
              if (t == "[") inside = true;
              if (t == "," && inside) comma = true;
              continue;
            }
            if (inside) items.push_back(c.node);
          }
        }
        write_slice(items, comma);
        write("]");
        return;
      }();
    }
    case K::generic_type: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        // An annotation's subscript: name[params].
        auto kids = reader->named(e);
        visit_expr(kids[0].node, false, u);
        write("[");
        std::vector<TSNode> items;
        bool comma = false;
        if (kids.size() > 1) {
          auto all = reader->all(kids[1].node);
          for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].named) {
              // Parameters arrive wrapped in a type node; unwrapping them lets write_slice apply
              // its parenthesis rule to the real expression, as it does for an ordinary subscript.
              items.push_back(kind(all[i].node) == K::type ? named_child(all[i].node, 0) : all[i].node);
            } else if (text(all[i].node) == ",") {
              comma = true;
            }
          }
        }
        write_slice(items, comma);
        write("]");
        return;
      }();
    }
    case K::type: visit_expr_bare(unparen(named_child(e, 0)), exprstmt, u); return;
    case K::union_type: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        auto kids = reader->named(e);
        visit_expr(kids[0].node, false, UseContext::operation("mathop"));
        // Written without spaces and with "mathop" operands, exactly as binary_operator does, so
        // `A | B` yields the same text and uses whichever of the two node kinds the grammar chose.
        write("|");
        visit_expr(kids[1].node, false, UseContext::operation("mathop"));
        return;
      }();
    }
    case K::member_type: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        auto kids = reader->named(e);
        visit_attr(kids[0].node, kids[1].node, false, u, e);
        return;
      }();
    }
    case K::splat_type: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        auto all = reader->all(e);
        write(text(all[0].node));
        visit_expr(all[1].node, false, u);
        return;
      }();
    }
    case K::list_splat:
    case K::parenthesized_list_splat: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        TSNode inner = named_child(e, 0);
        // The parentheses around a starred item are dropped and the splat inside is visited as if
        // it stood alone, so it still goes through the hoisted check below.
        if (k == K::parenthesized_list_splat) return visit_expr_bare(unparen(inner), exprstmt, u);
        if (ts_node_eq(e, hoisted_splat)) return visit_expr(inner, exprstmt, u);
        write("*");
        visit_expr(inner, exprstmt, u);
        return;
      }();
    }
    case K::dictionary_splat:
      write("**");
      visit_expr(named_child(e, 0));
      return;
    case K::keyword_argument:
      write_name(field(e, f.name));
      write("=");
      visit_expr(field(e, f.value));
      return;
    case K::list:
      write("[");
      visit_elements(e, exprstmt, "", ", ", u);
      write("]");
      return;
    case K::set:
      write("{");
      visit_elements(e, false, "", ", ");
      write("}");
      return;
    case K::tuple:
    case K::expression_list:
    case K::pattern_list:
    case K::tuple_pattern:
      // No brackets are written here: visit_expr supplies them. `a, b` and `(a, b)` therefore
      // produce the same text, `(a, b, )` under visit_expr or `a, b, ` when visited bare.
      visit_elements(e, exprstmt, ", ", "", u);
      return;
    case K::list_pattern:
      write("[");
      visit_elements(e, exprstmt, "", ", ", u);
      write("]");
      return;
    case K::list_splat_pattern:
      write("*");
      visit_expr(named_child(e, 0), exprstmt, u);
      return;
    case K::dictionary: visit_dict(e); return;
    case K::slice: write_slice_node(e); return;
    case K::list_comprehension:
    case K::set_comprehension:
    case K::dictionary_comprehension:
    case K::generator_expression: visit_comprehension(e, k, exprstmt, u); return;
    case K::as_pattern: {
      // Out of line: a deep expression recurses through this frame.
      return [&]() __attribute__((noinline)) {
        // Only in with items and except clauses, handled there; keep the parts.
        auto parts = reader->named(e);
        visit_expr(parts[0].node, false, u);
        return;
      }();
    }
    default:
      write("");
      w().write_escaped(text(e));
      return;
  }
}

// The tree nests to the left, so `a and b and c` is `(a and b) and c` and yields the operands a,
// b, c. Explicit parentheses stop the flattening because the left node is then not a
// boolean_operator, and a grouped right operand is kept whole as well.
void AstAnalyzer::Impl::flatten_bool(TSNode e, std::string_view op, std::vector<TSNode>& out) {
  TSNode left = field(e, f.left);
  if (kind(left) == K::boolean_operator && text(field(left, f.operator_)) == op) {
    flatten_bool(left, op, out);
  } else {
    out.push_back(left);
  }
  out.push_back(field(e, f.right));
}

// A subscript's slice: bare outside annotations, under the parenthesis rule inside them.
void AstAnalyzer::Impl::write_slice(const std::vector<TSNode>& items, bool comma) {
  // A parenthesized tuple and a bare list of items end up alike: `x[(a, b)]` and `x[a, b]` both
  // write `a, b, ` outside annotations and `(a, b, )` inside them.
  if (items.size() == 1 && !comma) {
    TSNode it = unparen(items[0]);
    if (in_annotation) {
      visit_expr(it, false, UseContext::operation("typeParam"));
    } else {
      visit_expr_bare(it, false, UseContext::operation("index"));
    }
    return;
  }
  if (in_annotation) write("(");
  for (TSNode it : items) {
    visit_expr(it, false, UseContext::operation(in_annotation ? "typeParam" : "index"));
    write(", ");
  }
  if (in_annotation) write(")");
}

void AstAnalyzer::Impl::write_slice_node(TSNode e) {
  // lower? ":" upper? (":" step?)?
  auto all = reader->all(e);
  // The number of colons seen so far is the index of the part that follows: in `::2` the value
  // comes after two colons and lands in parts[2], leaving the first two null.
  int colons = 0;
  TSNode parts[3] = {};
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].named) {
      if (text(all[i].node) == ":") ++colons;
      continue;
    }
    if (colons < 3) parts[colons] = all[i].node;
  }
  if (present(parts[0])) visit_expr(parts[0], false, UseContext::operation("int"));
  write(":");
  if (present(parts[1])) visit_expr(parts[1], false, UseContext::operation("int"));
  // The second colon is written even when the source has none, so `1:2` and `1:2:` both become
  // `1:2:`.
  write(":");
  if (present(parts[2])) visit_expr(parts[2], false, UseContext::operation("int"));
}

// Two passes put positional and starred arguments first, then keywords and `**` items, each group
// in source order: `f(a=1, *b)` is written as `f(*b, a=1)`. The second pass uses the bare form
// because `a=1` in parentheses would not be an argument.
void AstAnalyzer::Impl::visit_arguments(TSNode args) {
  if (!present(args)) return;
  auto kids = reader->named(args);
  bool first = true;
  for (size_t i = 0; i < kids.size(); ++i) {
    const K k = kids[i].kind;
    if (k == K::keyword_argument || k == K::dictionary_splat) continue;
    if (!first) write(", ");
    first = false;
    visit_expr(kids[i].node);
  }
  for (size_t i = 0; i < kids.size(); ++i) {
    const K k = kids[i].kind;
    if (k != K::keyword_argument && k != K::dictionary_splat) continue;
    if (!first) write(", ");
    first = false;
    visit_expr_bare(kids[i].node, false);
  }
}

// A lambda is set off on an indented line of its own between ` \` line ends. The body is visited
// with the function state, the sink scope and its new code object all active; the guards undo them
// in reverse order.
void AstAnalyzer::Impl::visit_lambda(TSNode e) {
  write(" \\");
  nl();
  w().indent_in();
  write("lambda ");
  // Defaults are evaluated outside the lambda, before its code object is made; names bind
  // and their uses queue in the lambda's scope.
  TSNode params = field(e, f.parameters);
  DefScope def(*this);
  BodyScope bs(*this, kScopeLambdaKind, e);
  bind_parameters(params);
  {
    // Defaults are outside the body.
    StateScope outer(*this, def.st.saved);
    // in_def() also reads kept_state_defs, so restoring the state alone is not enough. If this
    // lambda raised the counter, its share is taken off while the defaults are visited, then put
    // back before the body, so that DefScope's destructor finds the count it expects.
    const uint32_t defs = std::exchange(kept_state_defs, kept_state_defs - (def.kept ? 1 : 0));
    visit_parameters(params);
    kept_state_defs = defs;
  }
  write(":");
  {
    CodeObject& co = new_code(syntax::start_of(e), syntax::end_of(e));
    CodeScope cs(*this, co);
    visit_expr(field(e, f.body));
  }
  write(" \\");
  nl();
  w().indent_out();
}

// ---- dict displays and registries -----------------------------------------------------

bool AstAnalyzer::Impl::is_plain_literal(TSNode v) {
  v = unparen(v);
  switch (kind(v)) {
    case K::integer: case K::float_: case K::true_: case K::false_: case K::none: case K::ellipsis:
      return true;
    case K::string: case K::concatenated_string: return string_kind(v) == 's';
    default: return false;
  }
}

void AstAnalyzer::Impl::visit_dict(TSNode e) {
  std::vector<TSNode> items;
  {
    auto kids = reader->named(e);
    for (size_t i = 0; i < kids.size(); ++i) items.push_back(kids[i].node);
  }
  bool registry = false;
  // A registry needs at least three items, each starting on a different line from the item before
  // it, and the first on a different line from the brace. A single pair with a plain literal value
  // disqualifies the whole display; `**` items are checked for their line only. `{` followed by
  // `"a": f`, `"b": g` and `"c": h` on lines of their own passes, while the same three on one line
  // do not.
  if (!no_units() && items.size() >= 3) {
    registry = true;
    uint32_t prev_line = m.source.get_line_col(SourceOffset(syntax::start_of(e))).line;
    for (TSNode it : items) {
      const uint32_t line = m.source.get_line_col(SourceOffset(syntax::start_of(it))).line;
      if (line == prev_line) registry = false;
      prev_line = line;
      if (kind(it) == K::pair && is_plain_literal(field(it, f.value))) registry = false;
      if (!registry) break;
    }
  }
  // Set for any dict display in a place where units may start, even an empty one. kUnitHasRegistry
  // is narrower: it marks the enclosing statement's unit only when the shape test passed.
  if (!no_units()) cur_unit->flags |= pgraph::kUnitRegistry;
  // Must be saved before the first item: start_code_unit changes the current unit, and a nested
  // registry in a value starts further ones, yet every item of this display has to be attached to
  // the unit that holds it.
  CodeUnit* container = cur_unit;
  if (registry) stmt_unit->flags |= pgraph::kUnitHasRegistry;
  write("{");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) write(", ");
    if (registry) {
      CodeUnit& item = start_code_unit(syntax::start_of(items[i]), pgraph::kUnitRegistryItem, false);
      container->child_units.push_back(&item);
      if (m.imports != nullptr) {
        TSNode value = kind(items[i]) == K::pair ? field(items[i], f.value) : items[i];
        // For `**extra` the value is the operand after the stars. Parentheses are skipped as well,
        // so the reported offset is where the value expression itself begins.
        if (kind(items[i]) != K::pair && ts_node_named_child_count(value) > 0) value = ts_node_named_child(value, 0);
        m.imports->registry_element(item, *container, SourceOffset(syntax::start_of(unparen(value))));
      }
    }
    TSNode it = items[i];
    if (kind(it) == K::pair) {
      visit_expr(field(it, f.key));
      write(": ");
      visit_expr(field(it, f.value));
    } else {
      visit_expr_bare(it, false);
    }
  }
  write("}");
  if (registry) {
    // Whatever follows the closing brace in the same statement belongs to neither the last item
    // nor the container's first stretch, so it gets a unit starting at the display's end. The
    // static dependency ties the container to it.
    CodeUnit& cont = start_code_unit(syntax::end_of(e), 0, false);
    container->add_static_dep(&cont);
  }
}

// ---- comprehensions -------------------------------------------------------------------

void AstAnalyzer::Impl::visit_comprehension(TSNode e, K k, bool exprstmt, UseContext u) {
  std::vector<Generator> gens;
  TSNode body = field(e, f.body);
  {
    auto kids = reader->named(e);
    for (size_t i = 0; i < kids.size(); ++i) {
      const Child c = kids[i];
      if (c.kind == K::for_in_clause) {
        Generator g{};
        g.target = field(c.node, f.left);
        TSNode first = ts_node_child(c.node, 0);
        g.async = text(first) == "async";
        // The iterable: one or several `right` parts (several form a tuple in older code).
        g.iter = field(c.node, f.right);
        g.start = syntax::start_of(c.node);
        g.end = syntax::end_of(c.node);
        gens.push_back(g);
      } else if (c.kind == K::if_clause) {
        // A condition belongs to the nearest `for` clause before it, so in `for a in b if p for c
        // in d` the test `p` goes to the first generator.
        if (!gens.empty()) gens.back().conds.push_back(named_child(c.node, 0));
      }
    }
  }
  if (gens.empty()) return;
  // From 3.12 on, list, set and dict comprehensions run inline in the enclosing code object;
  // generator expressions still have one of their own.
  const bool own_code = k == K::generator_expression || m.version < PyVersion{3, 12};
  const Brackets br{k == K::list_comprehension ? "[" : k == K::generator_expression ? "(" : "{",
                    k == K::list_comprehension ? "]" : k == K::generator_expression ? ")" : "}",
                    k == K::dictionary_comprehension, body};
  if (!exprstmt) {
    write(" \\");
    nl();
    w().indent_in();
  }
  push_writer();  // W1
  std::vector<Box> rest;
  if (own_code) {
    visit_generator(gens, 0, own_code, br, exprstmt, u);
  } else {
    // Inlined (3.12+): the first iterable is evaluated before everything else.
    rest = collect([&] { visit_generator(gens, 0, own_code, br, exprstmt, u); });
  }
  auto w1 = pop_writer();
  visit_expr(gens[0].iter, exprstmt, u);
  flush(rest);
  w().paste(*w1);
  if (!exprstmt) {
    write(" \\");
    nl();
    w().indent_out();
  }
}

// Generator i with its frame F current; the caller pops F and writes the iterable.
// Each generator has its own scope, nested in the previous one: its target binds there,
// and its conditions, the later generators and the element are visited inside it.
void AstAnalyzer::Impl::visit_generator(const std::vector<Generator>& gens, size_t i, bool own_code, const Brackets& br,
                     bool exprstmt, UseContext u) {
  const Generator& g = gens[i];
  write(g.async ? " async for " : " for ");
  visit_expr(g.target, false, UseContext{UseTag::Bound});
  write(" in ");
  push_writer();  // G
  std::optional<CodeScope> cs;
  // One code object serves all the generators, so only the first creates it, and its range is that
  // of the first iterable rather than the whole comprehension. It stays current until this call
  // returns, before the caller visits that iterable.
  if (i == 0 && own_code) cs.emplace(*this, new_code(syntax::start_of(g.iter), syntax::end_of(g.iter)));
  // At module top level this switches to LoopBody, in which no_units() holds, so a dict display in
  // a condition or element cannot start units. Function, loop and main-block states stay as they
  // are.
  StateScope st(*this, entering_loop());
  BodyScope scope(*this, kScopeComprehensionKind, g.start, g.end);
  for (TSNode c : g.conds) {
    write(" if ");
    visit_expr(c, false, UseContext::operation("bool"));
  }
  // No value is passed because the target receives the iterable's items, not the iterable itself.
  bind_expr(g.target, false, false, TSNode{});
  if (i + 1 < gens.size()) {
    // The next iterable is evaluated before the next generator's own parts.
    std::vector<Box> rest = collect([&] { visit_generator(gens, i + 1, own_code, br, exprstmt, u); });
    auto gw = pop_writer();
    // Visited while this generator's scope is still open, since a later iterable may use an
    // earlier target, as in `for row in rows for cell in row`.
    visit_expr(gens[i + 1].iter, exprstmt, u);
    flush(rest);
    w().paste(*gw);
  } else {
    // The conditions collected in G go after the element but inside the brackets: `[x for x in xs
    // if x]` ends as `xs for x in [x if x]`.
    auto gw = pop_writer();
    write(br.open);
    if (br.dict) {
      visit_expr(field(br.body, f.key));
      write(": ");
      visit_expr(field(br.body, f.value));
    } else {
      visit_expr(br.body);
    }
    w().paste(*gw);
    write(br.close);
  }
}

// ---- literals -------------------------------------------------------------------------

void AstAnalyzer::Impl::write_number(TSNode e) {
  std::string_view t = text(e);
  std::optional<std::string> v;
  // Tested before the node kind because an imaginary literal can be an integer or a float node;
  // OR-ing 0x20 lets both `j` and `J` match. If normalizing fails, the source spelling is written
  // unchanged.
  if (!t.empty() && (t.back() | 0x20) == 'j') {
    v = normalize_imaginary(t);
  } else if (kind(e) == K::integer) {
    v = normalize_int(t);
  } else {
    v = normalize_float(t);
  }
  write(v ? std::string_view(*v) : t);
}

// Implicitly joined literals are flattened in source order, and each keeps its own prefix: `r"a"
// f"{x}"` gives a raw part and a formatted part that must be decoded differently.
void AstAnalyzer::Impl::string_parts(TSNode e, std::vector<Part>& out) {
  if (kind(e) == K::concatenated_string) {
    auto kids = reader->named(e);
    for (size_t i = 0; i < kids.size(); ++i) string_parts(kids[i].node, out);
    return;
  }
  TSNode start = ts_node_child(e, 0);
  out.push_back(Part{parse_prefix(prefix_letters(text(start))), e});
}

// 's' plain string, 'b' bytes, 'f' formatted (some part is an f-string), 't' template.
char AstAnalyzer::Impl::string_kind(TSNode e) {
  std::vector<Part> parts;
  string_parts(e, parts);
  char k = 's';
  for (const Part& p : parts) {
    if (p.prefix.bytes) k = 'b';
    // A template part outranks a formatted one in either order, and plain parts leave the result
    // as it is.
    if (p.prefix.format && k != 't') k = 'f';
    if (p.prefix.template_) k = 't';
  }
  return k;
}

// The source text between a literal's opening and closing quotes.
// The grammar's closing token may carry text before the quotes (a raw string's trailing
// backslashes): the body ends where the closing quotes begin.
std::pair<uint32_t, uint32_t> AstAnalyzer::Impl::body_range(TSNode str) {
  TSNode start = ts_node_child(str, 0);
  const std::string_view open = text(start);
  // The quote count is what remains of the opening token after the prefix letters: `rb"""` is 5 -
  // 2 = 3. For `f"x"` at offset 10 the body is {12, 13}. If there is no room for closing quotes,
  // the range is empty instead of wrapping below `from`.
  const auto quotes = static_cast<uint32_t>(open.size() - prefix_letters(open).size());
  const uint32_t from = syntax::end_of(start);
  const uint32_t to = syntax::end_of(str) >= from + quotes ? syntax::end_of(str) - quotes : from;
  return {from, to};
}

std::string_view AstAnalyzer::Impl::body_of(TSNode str) {
  auto [from, to] = body_range(str);
  return src.substr(from, to - from);
}

// Succeeds only for plain strings that decode completely. On false, `out` may already hold the
// parts before the failing one, so it must not be used.
bool AstAnalyzer::Impl::string_value(TSNode e, std::string& out) {
  std::vector<Part> parts;
  string_parts(e, parts);
  out.clear();
  std::string piece;
  for (const Part& p : parts) {
    if (p.prefix.format || p.prefix.template_ || p.prefix.bytes) return false;
    if (!decode_literal(body_of(p.node), p.prefix.raw, false, false, piece)) return false;
    out += piece;
  }
  return true;
}

void AstAnalyzer::Impl::write_string(TSNode e) {
  std::vector<Part> parts;
  string_parts(e, parts);
  const char k = string_kind(e);
  if (k == 'b') {
    // Bytes parts are merged into one literal, so `b"a" b"b"` gives `b"ab"`. Plain strings below
    // keep one quoted piece per part, so splitting a plain string does change the text.
    write("b\"");
    for (const Part& p : parts) {
      decode_literal(body_of(p.node), p.prefix.raw, true, false, scratch);
      w().write_bytes(scratch);
    }
    write("\"");
    return;
  }
  if (k == 's') {
    for (const Part& p : parts) {
      write("\"");
      decode_literal(body_of(p.node), p.prefix.raw, false, false, scratch);
      w().write_escaped(scratch);
      write("\" ");
    }
    return;
  }
  // Mixed strings keep their parts separate: `"a" f"{x}"` becomes `"a" f"{ x}"`. When any part is
  // a template, formatted and template parts alike are written without a prefix or quotes.
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    if (i) write(" ");
    if (!p.prefix.format && !p.prefix.template_) {
      write("\"");
      decode_literal(body_of(p.node), p.prefix.raw, false, false, scratch);
      w().write_escaped(scratch);
      write("\"");
      continue;
    }
    if (k == 'f') write("f\"");
    write_fstring_elements(p.node, p.prefix.raw);
    if (k == 'f') write("\"");
  }
}

// The literal text of an f-string lies in the gaps between its replacement fields.
void AstAnalyzer::Impl::write_fstring_elements(TSNode str, bool raw) {
  auto [from, to] = body_range(str);
  write_fstring_range(str, from, to, raw);
}

void AstAnalyzer::Impl::write_literal_gap(uint32_t from, uint32_t to, bool raw) {
  if (to <= from) return;
  std::string_view gap = src.substr(from, to - from);
  std::string piece;
  decode_literal(gap, raw, false, true, piece);
  if (lines_start()) write("");
  w().write_fstring(piece);
}

// In `f"a{x}b"` at offset 0 the range is 2 to 7: the gap 2..3 gives `a`, the field 3..6 is written
// as a replacement, and the gap 6..7 gives `b`. Fields that start before `pos` or at or after `to`
// are skipped, so no text is written twice or taken from outside the range.
void AstAnalyzer::Impl::write_fstring_range(TSNode container, uint32_t from, uint32_t to, bool raw) {
  // Replacement fields may sit inside string_content nodes; walk every interpolation.
  std::vector<TSNode> fields_;
  collect_interpolations(container, fields_);
  uint32_t pos = from;
  for (TSNode fld : fields_) {
    const uint32_t s = syntax::start_of(fld);
    if (s < pos || s >= to) continue;
    write_literal_gap(pos, s, raw);
    write_replacement(fld, raw);
    pos = syntax::end_of(fld);
  }
  write_literal_gap(pos, to, raw);
}

// Descends into string_content but not into a field it has found. Fields nested in a format
// specifier are left to write_replacement, which handles them with the specifier's own range.
void AstAnalyzer::Impl::collect_interpolations(TSNode n, std::vector<TSNode>& out) {
  auto kids = reader->named(n);
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child c = kids[i];
    if (c.kind == K::interpolation || c.kind == K::format_expression) {
      out.push_back(c.node);
    } else if (c.kind == K::string_content) {
      collect_interpolations(c.node, out);
    }
  }
}

void AstAnalyzer::Impl::write_replacement(TSNode fld, bool raw) {
  write("{ ");
  TSNode expr = field(fld, f.expression);
  visit_expr(expr, false, UseContext::operation("str"));
  // The self-documenting "=" and the conversion are written as in the source.
  auto all = reader->all(fld);
  for (size_t i = 0; i < all.size(); ++i) {
    const Child c = all[i];
    // Only a direct `=` token counts, so the operator in `{a == b}` is not mistaken for it. The
    // copy starts at the end of the expression and so keeps the space in `{x =}`, which is part of
    // what the string prints.
    if (!c.named && text(c.node) == "=") {
      w().write_fstring(src.substr(syntax::end_of(expr), syntax::end_of(c.node) - syntax::end_of(expr)));
    }
  }
  TSNode conv = field(fld, f.type_conversion);
  if (present(conv)) write(text(conv));
  TSNode spec = field(fld, f.format_specifier);
  if (present(spec)) {
    write(":");
    // The format text starts after its ':'.
    write_fstring_range(spec, syntax::start_of(spec) + 1, syntax::end_of(spec), raw);
  }
  write("}");
}

}  // namespace vorn::py_source
