/*
 * Rewrites a Python syntax tree as normalised text and, in the same walk, splits that text into
 * hashed units, builds the tree of code objects and reports names and imports to a sink. visit_ast
 * starts it; each statement passes through prologue, which picks its unit, and then a visitor
 * writes its text. Text follows source order while code objects follow evaluation order, so
 * visitors hold some back with collect and release them with flush. A unit's hash covers what
 * reached the root buffer since the last cut, so finalize_unit has to run before the current unit
 * changes.
 */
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

// Looks at the statement's own kind only: an `if` whose branches all return does not count, so
// visit_block goes on after it.
bool is_stmt_end(K k) {
  return k == K::return_statement || k == K::raise_statement || k == K::break_statement ||
         k == K::continue_statement;
}

}  // namespace

// ---- writer and units ----------------------------------------------------------------

std::unique_ptr<BufAstWriter> AstAnalyzer::Impl::pop_writer() {
  // The root frame has to stay, because finalize_unit and text() read the module's text from it.
  // The caller owns the popped frame and whatever was written there.
  vorn::check(frames.size() > 1, "popped the root writer frame");
  auto top = std::move(frames.back());
  frames.pop_back();
  return top;
}

// Gives the current unit the text written since the last cut. With text_start at 40 and 65 bytes
// in the buffer, the unit gets 25 bytes and text_start moves to 65. With nothing new the unit is
// left alone, so a second call in a row changes nothing.
void AstAnalyzer::Impl::finalize_unit() {
  const std::string& buf = root_writer().buf();
  vorn::check(text_start <= buf.size(), "text start beyond the writer's buffer");
  if (buf.size() > text_start) {
    cur_unit->finalize(std::string_view(buf).substr(text_start));
    text_start = buf.size();
  }
}

CodeUnit& AstAnalyzer::Impl::start_code_unit(uint32_t offset, uint8_t flags, bool statement_level) {
  // The text written so far belongs to the old unit, so it must be cut off before cur_unit moves
  // on.
  finalize_unit();
  // The ordinal is the unit's index in the module's list; class_hash counts on this to find the
  // units that follow a class.
  const auto ordinal = static_cast<uint32_t>(m.core.units.len());
  const uint32_t line = m.source.get_line_col(SourceOffset(offset)).line;
  CodeUnit& u = *m.core.units.push_box(CodeUnit::create(m.arena, &m.core, SourceOffset(offset), line, ordinal, flags));
  cur_unit = &u;
  // Units opened for statements and clauses are also listed on the code object being built; other
  // units are found through the module's list alone.
  if (statement_level) {
    cur_code->units.push_back(&u);
    stmt_unit = &u;
  }
  return u;
}

// A class at the end of a block closes its unit's hash; the clause that follows (elif,
// else, except, finally, case) starts a unit of its own so that its text still counts.
void AstAnalyzer::Impl::reopen_after_class(TSNode clause) {
  // A hash of zero is read as a unit that is still open, in which case the clause's text simply
  // continues it.
  if (!no_units() && cur_unit->hash != 0) start_code_unit(line_start_back(syntax::start_of(clause)), 0, true);
}

// ---- code objects ---------------------------------------------------------------------

void AstAnalyzer::Impl::append_code(Box box) {
  // While a list is pending, new code objects wait there instead of joining the current one. This
  // lets a visitor write text in source order and still place children in the order they are
  // evaluated.
  if (pending != nullptr) {
    pending->push_back(std::move(box));
  } else {
    cur_code->children.push(std::move(box));
  }
}

CodeObject& AstAnalyzer::Impl::new_code(uint32_t start, uint32_t end) {
  // The number is taken here, at creation, and not when the box finds its place. In `for` a lambda
  // in the target may get 5 and one in the iterable 6, yet the children end up in the order 6, 5.
  Box box = Box::create(m.arena, CodeObject(m.arena, &m.source, start, end, m.next_code_number++,
                                            in_def()));
  // Taken before the box is moved away: the object lives in the arena and only the handle changes
  // hands.
  CodeObject& co = *box;
  co.units.push_back(cur_unit);
  append_code(std::move(box));
  return co;
}

void AstAnalyzer::Impl::flush(std::vector<Box>& held) {
  // Goes through append_code and not straight to the children, so that boxes released inside an
  // outer collect join the outer list and keep their order there.
  for (Box& b : held) append_code(std::move(b));
  held.clear();
}

// ---- helpers over nodes ---------------------------------------------------------------

// The i-th named child, comments left out.
TSNode AstAnalyzer::Impl::named_child(TSNode n, uint32_t i) {
  for (uint32_t k = 0, c = ts_node_named_child_count(n); k < c; ++k) {
    TSNode ch = ts_node_named_child(n, k);
    // Extras do not use up an index: in `(  # note` followed by `x)`, child 0 is `x`. Past the
    // last child the result is a null node, which callers can test.
    if (ts_node_is_extra(ch)) continue;
    if (i-- == 0) return ch;
  }
  return TSNode{};
}

// The name or target after `as` (wrapped in the grammar's own target node).
TSNode AstAnalyzer::Impl::as_target(TSNode last) {
  return syntax::kind_of(last) == K::as_pattern_target ? named_child(last, 0) : last;
}

// The element of `(x)` in a target or pattern, else null: the grammar reads a tuple of one,
// but without a comma it is only parentheses (`for k, (v) in …` binds v; `case (y):`
// captures y, as `case y:` does).
TSNode AstAnalyzer::Impl::grouped(TSNode n) {
  if (syntax::kind_of(n) != K::tuple_pattern) return TSNode{};
  TSNode one{};
  for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    if (!ts_node_is_named(c)) {
      // A comma makes it a real tuple even with one element, so `(v,)` is not unwrapped while
      // `(v)` is.
      if (std::string_view(ts_node_type(c)) == ",") return TSNode{};
    } else if (syntax::kind_of(c) != K::comment) {
      if (!ts_node_is_null(one)) return TSNode{};
      one = c;
    }
  }
  // Still null when there was no element, so an empty pair of parentheses is not taken for a
  // group.
  return one;
}

// Parentheses carry no meaning: the expression inside them.
TSNode AstAnalyzer::Impl::unparen(TSNode n) {
  // One pass takes off one pair, so `((x))` needs two. A node with nothing to unwrap is returned
  // as it came, never as null.
  for (;;) {
    TSNode inner = syntax::kind_of(n) == K::parenthesized_expression ? named_child(n, 0) : grouped(n);
    if (ts_node_is_null(inner)) break;
    n = inner;
  }
  return n;
}

// Python treats differently encoded spellings of one identifier as the same name, so the
// normalised form is written and such a respelling leaves the hash alone. ASCII names skip the
// work, and a name that cannot be normalised is written as it stands.
void AstAnalyzer::Impl::write_name(TSNode n) {
  std::string_view t = text(n);
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      auto norm = normalize_identifier(t);
      write(norm ? std::string_view(*norm) : t);
      return;
    }
  }
  write(t);
}

// ---- statements -----------------------------------------------------------------------

void AstAnalyzer::Impl::visit_module(TSNode root) {
  auto kids = reader->named(root);
  for (size_t i = 0; i < kids.size(); ++i) visit_stmt(kids[i].node);
}

// A block's statements; after a return, raise, break or continue the rest is dead.
void AstAnalyzer::Impl::visit_block(TSNode block) {
  nl();
  w().indent_in();
  // True only for the block that is the class body itself. Blocks of an `if` or `try` inside the
  // class are other nodes, so assignments in them are not set apart.
  const bool class_level = !ts_node_is_null(attr_body) && ts_node_eq(block, attr_body);
  auto kids = reader->named(block);
  for (size_t i = 0; i < kids.size(); ++i) {
    visit_stmt(kids[i].node);
    // By now cur_unit is the unit the statement opened. If it is still the class's own unit, it
    // must not be marked, since class_hash skips marked units.
    if (class_level && kids[i].kind == K::expression_statement && cur_unit != class_unit &&
        plain_class_assignment(kids[i].node))
      attr_stmt_units.insert(cur_unit);
    if (is_stmt_end(kids[i].kind)) break;
  }
  w().indent_out();
}

// `X = ...` or `A, B = ...` in a class body, binding no dunder name (which the interpreter
// reads by itself) and with no annotation (which class machinery reads).
bool AstAnalyzer::Impl::plain_class_assignment(TSNode stmt) {
  // Follows chained targets through the right-hand side: `A = B = 1` passes because both names are
  // plain. `A, __slots__ = x` fails on the dunder name, `x: int = 1` on the annotation and `obj.x
  // = 1` because an attribute is no bare name.
  auto kids = reader->named(stmt);
  if (kids.size() != 1 || has_comma(stmt) || kids[0].kind != K::assignment) return false;
  auto plain_name = [&](TSNode n) { return kind(n) == K::identifier && !is_dunder_name(text(n)); };
  for (TSNode cur = kids[0].node; kind(cur) == K::assignment; cur = field(cur, f.right)) {
    if (present(field(cur, f.type))) return false;
    TSNode left = unparen(field(cur, f.left));
    if (kind(left) == K::pattern_list || kind(left) == K::tuple_pattern || kind(left) == K::list_pattern) {
      auto names = reader->named(left);
      for (size_t i = 0; i < names.size(); ++i)
        if (!plain_name(names[i].node)) return false;
    } else if (!plain_name(left)) {
      return false;
    }
  }
  return true;
}

// Moves back over indentation so that a unit starts where its line does: a statement at 14 after
// four spaces gives 10. Other characters stop it, so in `a; b` the second statement starts at 2,
// just after the semicolon.
uint32_t AstAnalyzer::Impl::line_start_back(uint32_t off) const {
  while (off > 0 && (src[off - 1] == ' ' || src[off - 1] == '\t')) --off;
  return off;
}

void AstAnalyzer::Impl::prologue(TSNode stmt, K k) {
  uint8_t flags = 0;
  if (k == K::import_from_statement || k == K::future_import_statement) flags = pgraph::kUnitFromImport;
  if (k == K::function_definition ||
      (k == K::decorated_definition && kind(field(stmt, f.definition)) == K::function_definition)) {
    flags = pgraph::kUnitFunction;
  }
  if (no_units()) {
    // Here the statement stays in the enclosing unit. A nested from-import must not turn that unit
    // into an import, while a nested def does pass its function flag on.
    if (flags != pgraph::kUnitFromImport) cur_unit->flags |= flags;
  } else if (!visited_stmt) {
    // The first statement takes the unit that is already open, so the module does not begin with
    // an empty one.
    cur_unit->flags |= flags;
  } else {
    start_code_unit(line_start_back(syntax::start_of(stmt)), flags, true);
  }
  visited_stmt = true;
  // Overwritten by every statement, nested ones too, so after the walk it holds the range of the
  // last one visited; visit_ast reports it along with the exported names.
  last_stmt = {SourceOffset(syntax::start_of(stmt)), SourceOffset(syntax::end_of(stmt))};
}

// prologue has to run before anything is written, because it closes the previous unit and the text
// below must land in the new one. Simple and compound statements end their own line here, while
// functions and classes do it themselves.
void AstAnalyzer::Impl::visit_stmt(TSNode stmt) {
  const K k = kind(stmt);
  prologue(stmt, k);
  switch (k) {
    case K::expression_statement: visit_expression_statement(stmt); nl(); break;
    case K::pass_statement: write("pass"); nl(); break;
    case K::break_statement: write("break"); nl(); break;
    case K::continue_statement: write("continue"); nl(); break;
    case K::return_statement: {
      write("return ");
      auto kids = reader->named(stmt);
      if (kids.size() > 0) visit_expr(kids[0].node);
      nl();
      break;
    }
    case K::delete_statement: {
      write("del ");
      TSNode t = named_child(stmt, 0);
      if (kind(t) == K::expression_list) {
        auto kids = reader->named(t);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (i) write(", ");
          // Deleting changes what the name stands for, so each target is reported and bound the
          // way an assignment's target is.
          visit_expr(kids[i].node, false, UseContext{UseTag::Assigned});
          bind_expr(kids[i].node, false, false, TSNode{});
        }
      } else {
        visit_expr(t, false, UseContext{UseTag::Assigned});
        bind_expr(t, false, false, TSNode{});
      }
      nl();
      break;
    }
    case K::raise_statement: {
      write("raise ");
      auto kids = reader->named(stmt);
      TSNode cause = field(stmt, f.cause);
      for (size_t i = 0; i < kids.size(); ++i) {
        // Raising a class creates an instance of it, hence the call context. The expression after
        // `from` is only read and gets the plain context.
        const bool is_cause = present(cause) && ts_node_eq(kids[i].node, cause);
        if (is_cause) write(" from ");
        visit_expr(kids[i].node, false, is_cause ? UseContext{} : UseContext{UseTag::Called});
      }
      nl();
      break;
    }
    case K::assert_statement: {
      write("assert ");
      auto kids = reader->named(stmt);
      // From 3.12 on an assertion of a constant true test compiles to nothing.
      const bool dropped = m.version >= PyVersion{3, 12} && kids.size() > 0 && constant_truth(kids[0].node) == 1;
      for (size_t i = 0; i < kids.size(); ++i) {
        if (i) write(", ");
        dead_if(dropped, [&] { visit_expr(kids[i].node, false, UseContext::operation(i == 0 ? "bool" : "str")); });
      }
      nl();
      break;
    }
    case K::global_statement:
    case K::nonlocal_statement: {
      write(k == K::global_statement ? "global " : "nonlocal ");
      auto kids = reader->named(stmt);
      for (size_t i = 0; i < kids.size(); ++i) {
        if (i) write(", ");
        write_name(kids[i].node);
        // A nonlocal name is bound like a local one. A global name goes to the sink under its
        // normalised binding call, together with the unit that declares it.
        if (k == K::nonlocal_statement) {
          bind_local(kids[i].node);
        } else if (binds()) {
          const TSNode n = kids[i].node;
          m.imports->bind_global(name_of(n), {SourceOffset(syntax::start_of(n)), SourceOffset(syntax::end_of(n))},
                                 *cur_unit);
        }
      }
      nl();
      break;
    }
    case K::import_statement:
      write_import(stmt);
      nl();
      report_import(stmt, false, false);
      break;
    case K::import_from_statement:
    case K::future_import_statement:
      write_import_from(stmt, k == K::future_import_statement);
      nl();
      report_import(stmt, true, k == K::future_import_statement);
      break;
    case K::type_alias_statement: visit_type_alias(stmt); nl(); break;
    case K::if_statement: visit_if(stmt); nl(); break;
    case K::for_statement: visit_for(stmt); nl(); break;
    case K::while_statement: visit_while(stmt); nl(); break;
    case K::with_statement: visit_with(stmt); nl(); break;
    case K::try_statement: visit_try(stmt); nl(); break;
    case K::match_statement: visit_match(stmt); nl(); break;
    case K::function_definition: visit_function(stmt, stmt, {}); break;
    case K::class_definition: visit_class(stmt, stmt, {}); break;
    case K::decorated_definition: {
      std::vector<TSNode> decorators;
      {
        auto kids = reader->named(stmt);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].kind == K::decorator) decorators.push_back(named_child(kids[i].node, 0));
        }
      }
      // Both nodes are passed on: the outer one gives the range, which starts at the first
      // decorator, and the inner one gives name, parameters and body.
      TSNode def = field(stmt, f.definition);
      if (kind(def) == K::class_definition) {
        visit_class(stmt, def, decorators);
      } else {
        visit_function(stmt, def, decorators);
      }
      break;
    }
    default:
      // Not a statement kind (the parser refuses unknown kinds): keep its text so that
      // edits still count.
      write("");
      w().write_escaped(text(stmt));
      nl();
      break;
  }
}

bool AstAnalyzer::Impl::has_comma(TSNode n) {
  // Looks at direct children only, so the comma in `f(a, b)` is not seen: it belongs to the
  // argument list. The one in `f(a),` is.
  for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    if (!ts_node_is_named(c) && std::string_view(ts_node_type(c)) == ",") return true;
  }
  return false;
}

void AstAnalyzer::Impl::visit_expression_statement(TSNode stmt) {
  auto kids = reader->named(stmt);
  // `f(x),` is a tuple of one, as `(f(x),)` is.
  if (kids.size() == 1 && !has_comma(stmt)) {
    const Child c = kids[0];
    if (c.kind == K::assignment) return visit_assignment(c.node);
    if (c.kind == K::augmented_assignment) return visit_augmented(c.node);
    visit_expr_top(c.node);
    return;
  }
  // `a, b` as a statement: a tuple, written bare.
  for (size_t i = 0; i < kids.size(); ++i) {
    visit_expr(kids[i].node, true, UseContext{UseTag::ExprStmt});
    write(", ");
  }
}

void AstAnalyzer::Impl::visit_assignment(TSNode node) {
  TSNode type = field(node, f.type);
  if (present(type)) {
    // Annotated: the value is evaluated before the target and the annotation.
    TSNode value = field(node, f.right);
    std::vector<Box> held = collect([&] {
      visit_expr(field(node, f.left), false, UseContext{UseTag::Assigned});
      write(": ");
      visit_annotation(type);
    });
    if (present(value)) {
      write(" = ");
      visit_expr(value);
    }
    // Released only after the value was visited, so code objects from the value come before those
    // of the target and the annotation.
    flush(held);
    bind_expr(field(node, f.left), false, false, value);
    return;
  }
  // `a = b = 1` nests in the tree; the targets come first, the value last.
  std::vector<TSNode> targets;
  TSNode cur = node;
  // For `a = b = 1` this collects `a` and `b` and leaves cur on the `1`.
  while (kind(cur) == K::assignment && !present(field(cur, f.type))) {
    targets.push_back(field(cur, f.left));
    TSNode right = field(cur, f.right);
    if (!present(right)) break;
    cur = right;
  }
  std::vector<Box> held = collect([&] {
    for (TSNode t : targets) {
      visit_expr(t, false, UseContext{UseTag::Assigned});
      write(" = ");
    }
  });
  if (kind(cur) == K::assignment) {
    // An annotated assignment as the last value cannot occur in valid code; write it whole.
    visit_assignment(cur);
    return flush(held);
  }
  visit_expr(cur);
  flush(held);
  // Bound only after the value has been visited, so that in `x = x + 1` the right side still
  // refers to the earlier `x`.
  for (TSNode t : targets) bind_expr(t, false, false, cur);
  if (binds() && !targets.empty()) {
    TSNode first = unparen(targets[0]);
    // Only the first target is looked at, and only a value that string_array can read is taken. A
    // later assignment of that kind replaces the list.
    if (kind(first) == K::identifier && text(first) == "__all__") {
      if (auto names = string_array(cur)) exported = std::move(*names);
    }
  }
}

void AstAnalyzer::Impl::visit_augmented(TSNode node) {
  visit_expr(field(node, f.left), false, UseContext{UseTag::Assigned});
  std::string_view op = text(field(node, f.operator_));
  write(" ");
  // The operator's own `=` is cut off and written again with a space: `//=` becomes ` //` and then
  // `= `, giving `x //= 2` whatever the spacing in the source.
  write(op.substr(0, op.size() - 1));
  write("= ");
  visit_expr(field(node, f.right));
  bind_expr(field(node, f.left), false, false, field(node, f.right));
}

// The flag and the state cover just this expression and are put back afterwards, so a default
// value after the annotation is visited as ordinary code.
void AstAnalyzer::Impl::visit_annotation(TSNode type_node) {
  StateScope st(*this, BlockState::Annotation);
  const bool saved = in_annotation;
  in_annotation = true;
  TSNode inner = kind(type_node) == K::type ? named_child(type_node, 0) : type_node;
  visit_expr(inner, false, UseContext{UseTag::Annotation});
  in_annotation = saved;
}

void AstAnalyzer::Impl::visit_type_alias(TSNode stmt) {
  write("type ");
  TSNode left = field(stmt, f.left);
  TSNode right = field(stmt, f.right);
  // The left side is a `type` holding the name, or a generic form name[params].
  TSNode name = kind(left) == K::type ? named_child(left, 0) : left;
  TSNode params{};
  if (kind(name) == K::generic_type) {
    params = named_child(name, 1);
    name = named_child(name, 0);
  }
  write_name(name);
  queue(UseContext{UseTag::Assigned}, name);
  write(" = ");
  TSNode value = kind(right) == K::type ? named_child(right, 0) : right;

  if (m.version >= PyVersion{3, 12}) {
    // The value is evaluated lazily in its own code object, inside the generic-parameter
    // scope when there are parameters.
    std::optional<CodeScope> generic;
    // The generic scope is declared outside the value's scope and so ends after it. On 3.12, `type
    // P[T] = list[T]` therefore makes two code objects, the value's inside the generic one;
    // without parameters there is one.
    if (present(params)) {
      CodeObject& g = new_code(syntax::start_of(stmt), syntax::end_of(stmt));
      generic.emplace(*this, g);
      type_param_codes(params);
    }
    CodeObject& co = new_code(syntax::start_of(value), syntax::end_of(value));
    CodeScope cs(*this, co);
    visit_expr(value);
  } else {
    visit_expr(value);
  }
  bind_expr(name, true, false, value);
}

// Lazily evaluated bounds, constraints and defaults of type parameters have code objects.
void AstAnalyzer::Impl::type_param_codes(TSNode params) {
  auto kids = reader->named(params);
  for (size_t i = 0; i < kids.size(); ++i) {
    TSNode p = kids[i].node;
    if (kind(p) == K::type) p = named_child(p, 0);
    // T: bound / T = default forms show as several named parts after the name.
    auto parts = reader->named(p);
    // Starts at 1 to pass over the name: `T: int` gives one code object for the bound, and a bare
    // `T` gives none.
    for (size_t j = 1; j < parts.size(); ++j) {
      CodeObject& co = new_code(syntax::start_of(parts[j].node), syntax::end_of(parts[j].node));
      (void)co;
    }
  }
}

void AstAnalyzer::Impl::visit_if(TSNode stmt) {
  TSNode cond = field(stmt, f.condition);
  write("if ");
  visit_expr(cond, false, UseContext::operation("bool"));
  write(":");
  const int constant = constant_truth(cond);
  BlockState body_state = state;
  // Inside a def the state stays as it is; only code outside functions is told apart into main
  // block, type-checking and conditional parts.
  if (!in_def()) {
    if (is_main_test(cond)) {
      log::debug("py", "{} detected main block in module; is_entrypoint={}",
                 m.source.format_range(SourceOffset(syntax::start_of(cond)), SourceOffset(syntax::end_of(cond))),
                 (m.core.inner->flags & pgraph::kModMain) != 0);
      // A main test inside a function or loop body keeps that state, as does one already within a
      // main block.
      if (state != BlockState::FunctionBody && state != BlockState::LoopBody && state != BlockState::MainBlock) {
        body_state = BlockState::MainBlock;
      }
    } else if (is_typechecking_test(cond)) {
      body_state = BlockState::TypeChecking;
    } else {
      body_state = entering_conditional();
    }
  }
  {
    StateScope st(*this, body_state);
    dead_if(constant == 0, [&] { visit_block(field(stmt, f.consequence)); });
  }
  auto kids = reader->named(stmt);
  // Set once some branch is sure to be taken; all later ones are then dead. In `if 0: a`, `elif 1:
  // b`, `else: c`, the first test only kills `a`, the second leaves `b` alive and sets this, and
  // `c` is dead.
  bool dead = constant == 1;
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child c = kids[i];
    if (c.field != f.alternative) continue;
    reopen_after_class(c.node);
    if (c.kind == K::elif_clause) {
      TSNode econd = field(c.node, f.condition);
      write("elif ");
      visit_expr(econd, false, UseContext::operation("bool"));
      write(":");
      const int ec = constant_truth(econd);
      // Opened after the test was visited, so the `elif` condition itself still runs under the
      // outer state.
      StateScope st(*this, entering_conditional());
      dead_if(dead || ec == 0, [&] { visit_block(field(c.node, f.consequence)); });
      if (ec == 1) dead = true;
    } else {
      write("else:");
      StateScope st(*this, entering_conditional());
      dead_if(dead, [&] { visit_block(field(c.node, f.body)); });
    }
  }
}

// 1: always true, 0: always false, -1: not a constant the compiler folds.
int AstAnalyzer::Impl::constant_truth(TSNode e) {
  e = unparen(e);
  switch (kind(e)) {
    case K::true_: return 1;
    case K::false_: case K::none: return 0;
    case K::integer: case K::float_: {
      // Integers are compared in normalised form, so spelling does not matter. `1.5` is no integer
      // and falls through to the float test, which makes it true.
      auto v = normalize_int(text(e));
      if (v) return *v == "0" ? 0 : 1;
      auto fl = normalize_float(text(e));
      if (fl) return (*fl == "0.0") ? 0 : 1;
      return -1;
    }
    case K::identifier: return text(e) == "__debug__" ? 1 : -1;
    case K::not_operator: {
      const int v = constant_truth(field(e, f.argument));
      // Unknown has to stay unknown: 1 - v turns 0 into 1 and 1 into 0, but would turn -1 into 2.
      return v < 0 ? -1 : 1 - v;
    }
    default: return -1;
  }
}

bool AstAnalyzer::Impl::is_main_test(TSNode e) {
  e = unparen(e);
  const K k = kind(e);
  // One matching side is enough, whether joined by `and` or `or`, so `__name__ == "__main__" and
  // x` still counts as a main test.
  if (k == K::boolean_operator) return is_main_test(field(e, f.left)) || is_main_test(field(e, f.right));
  if (k != K::comparison_operator) return false;
  // All children are read, tokens included, so 0, 1 and 2 are the left side, the operator and the
  // right side. In a longer chain only this first comparison is looked at.
  auto kids = reader->all(e);
  if (kids.size() < 3) return false;
  const std::string_view op = text(kids[1].node);
  if (op != "==" && op != "is") return false;
  TSNode a = unparen(kids[0].node), b = unparen(kids[2].node);
  auto is_name = [&](TSNode n) { return kind(n) == K::identifier && text(n) == "__name__"; };
  auto is_main = [&](TSNode n) {
    if (kind(n) != K::string) return false;
    std::string v;
    // Compares the string's value and not its source text, so either kind of quote matches.
    return string_value(n, v) && v == "__main__";
  };
  return (is_name(a) && is_main(b)) || (is_main(a) && is_name(b));
}

// Accepts the bare name and `typing.TYPE_CHECKING`. The module name is matched literally, so an
// aliased import such as `t.TYPE_CHECKING` is an ordinary condition.
bool AstAnalyzer::Impl::is_typechecking_test(TSNode e) {
  e = unparen(e);
  if (kind(e) == K::identifier) return text(e) == "TYPE_CHECKING";
  if (kind(e) == K::attribute) {
    TSNode obj = field(e, f.object);
    return kind(obj) == K::identifier && text(obj) == "typing" && text(field(e, f.attribute)) == "TYPE_CHECKING";
  }
  return false;
}

bool AstAnalyzer::Impl::is_async(TSNode n) {
  // `async` is an unnamed token in front of the statement. Callers must pass the def itself and
  // not the decorated node, whose first child is a decorator.
  TSNode first = ts_node_child(n, 0);
  return !ts_node_is_named(first) && text(first) == "async";
}

void AstAnalyzer::Impl::visit_for(TSNode stmt) {
  write(is_async(stmt) ? "async for " : "for ");
  // The iterable is evaluated before the target.
  std::vector<Box> held = collect([&] { visit_expr(field(stmt, f.left), false, UseContext{UseTag::Bound}); });
  write(" in ");
  visit_expr(field(stmt, f.right), false, UseContext{UseTag::Iterated});
  flush(held);
  // The names are bound after the iterable was visited and before the body, so `for x in x:` reads
  // the earlier `x` and the body sees the new one.
  bind_expr(field(stmt, f.left), false, false, field(stmt, f.right));
  write(":");
  // Stays open to the end of the method, so the loop's `else` block is visited in the loop state
  // too.
  StateScope st(*this, entering_loop());
  visit_block(field(stmt, f.body));
  TSNode alt = field(stmt, f.alternative);
  if (present(alt)) {
    reopen_after_class(alt);
    write("else:");
    visit_block(field(alt, f.body));
  }
}

void AstAnalyzer::Impl::visit_while(TSNode stmt) {
  write("while ");
  TSNode cond = field(stmt, f.condition);
  visit_expr(cond, false, UseContext::operation("bool"));
  write(":");
  const int constant = constant_truth(cond);
  StateScope st(*this, entering_loop());
  dead_if(constant == 0, [&] { visit_block(field(stmt, f.body)); });
  TSNode alt = field(stmt, f.alternative);
  if (present(alt)) {
    reopen_after_class(alt);
    write("else:");
    // A loop on a constant true test never ends by its test, so its `else` cannot run. With a
    // constant false test it is the body that is dead.
    dead_if(constant == 1, [&] { visit_block(field(alt, f.body)); });
  }
}

void AstAnalyzer::Impl::visit_with(TSNode stmt) {
  write(is_async(stmt) ? "async with " : "with ");
  TSNode clause = named_child(stmt, 0);
  auto items = reader->named(clause);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) write(", ");
    TSNode item = field(items[i].node, f.value);
    if (kind(item) == K::as_pattern) {
      auto parts = reader->named(item);
      visit_expr(parts[0].node, false, UseContext::operation("enter"));
      write(" as ");
      TSNode target = as_target(parts[parts.size() - 1].node);
      visit_expr(target, false, UseContext{UseTag::Bound});
      // Bound before the next item is visited, so in `with a as b, b.c() as d:` the second item
      // uses the `b` of the first.
      bind_expr(target, false, false, parts[0].node);
    } else {
      visit_expr(item, false, UseContext::operation("enter"));
    }
  }
  write(":");
  // No new state is opened: unlike a branch or a loop, a `with` body is not conditional.
  visit_block(field(stmt, f.body));
}

void AstAnalyzer::Impl::visit_try(TSNode stmt) {
  write("try:");
  {
    // Only a `try` at the top level gets a state of its own; anywhere else the surrounding state
    // says more and is kept.
    StateScope st(*this, state == BlockState::Top ? BlockState::TryBody : state);
    visit_block(field(stmt, f.body));
  }
  // From 3.11 on the compiler emits the `else` block before the handlers.
  const bool else_first = m.version >= PyVersion{3, 11};
  std::vector<Box> handler_codes;
  TSNode else_block{}, finally_block{};
  auto kids = reader->named(stmt);
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child c = kids[i];
    if (c.kind == K::except_clause || c.kind == K::except_group_clause) {
      auto handler = [&] { visit_handler(c.node, c.kind == K::except_group_clause); };
      if (else_first) {
        // Text is still written in source order; just the code objects wait. With a lambda H in a
        // handler and E in `else`, the children are E, H from 3.11 on and H, E before.
        std::vector<Box> got = collect(handler);
        for (Box& b : got) handler_codes.push_back(std::move(b));
      } else {
        handler();
      }
    } else if (c.kind == K::else_clause) {
      else_block = c.node;
    } else if (c.kind == K::finally_clause) {
      finally_block = c.node;
    }
  }
  if (present(else_block)) {
    reopen_after_class(else_block);
    write("else:");
    StateScope st(*this, entering_conditional());
    visit_block(field(else_block, f.body));
  }
  flush(handler_codes);
  if (present(finally_block)) {
    reopen_after_class(finally_block);
    write("finally:");
    visit_block(named_child(finally_block, 0));
  }
}

void AstAnalyzer::Impl::visit_handler(TSNode clause, bool star) {
  reopen_after_class(clause);
  write(star ? "except* " : "except ");
  auto kids = reader->named(clause);
  TSNode body{};
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child c = kids[i];
    if (c.kind == K::block) {
      body = c.node;
      continue;
    }
    // `except E as e` can appear in two shapes, as one pattern node or with the name in a field of
    // the clause. Both write the same text and bind the name.
    if (c.kind == K::as_pattern) {
      auto parts = reader->named(c.node);
      visit_expr(parts[0].node, false, UseContext::operation("trycheck"));
      write(" as ");
      TSNode target = as_target(parts[parts.size() - 1].node);
      write_name(target);
      bind_local(target);
    } else if (c.field == f.alias) {
      write(" as ");
      write_name(c.node);
      bind_local(c.node);
    } else {
      visit_expr(c.node, false, UseContext::operation("trycheck"));
    }
  }
  write(":");
  // The caught expression was visited above under the outer state; only the handler's body is
  // conditional.
  StateScope st(*this, entering_conditional());
  visit_block(body);
}

void AstAnalyzer::Impl::visit_match(TSNode stmt) {
  write("match ");
  {
    std::vector<TSNode> subjects;
    auto kids = reader->all(stmt);
    bool comma = false;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (kids[i].field == f.subject && kids[i].named) subjects.push_back(kids[i].node);
      if (!kids[i].named && text(kids[i].node) == ",") comma = true;
    }
    // `match a, b:` and `match a,:` have a tuple as subject, written in parentheses with a comma
    // after each element. A single subject without a comma is written bare.
    if (subjects.size() == 1 && !comma) {
      visit_expr(subjects[0]);
    } else {
      write("(");
      for (TSNode s : subjects) {
        visit_expr(s);
        write(", ");
      }
      write(")");
    }
  }
  write(":");
  nl();
  w().indent_in();
  TSNode body = field(stmt, f.body);
  auto cases = reader->named(body);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].kind != K::case_clause) continue;
    TSNode cc = cases[i].node;
    reopen_after_class(cc);
    write("case ");
    auto parts = reader->named(cc);
    std::vector<TSNode> pats;
    bool comma = false;
    {
      auto all = reader->all(cc);
      for (size_t j = 0; j < all.size(); ++j) {
        if (!all[j].named && text(all[j].node) == ",") comma = true;
      }
    }
    for (size_t j = 0; j < parts.size(); ++j) {
      if (parts[j].kind == K::case_pattern) pats.push_back(parts[j].node);
    }
    if (pats.size() == 1 && !comma) {
      visit_pattern(pats[0]);
    } else {
      // An open sequence pattern means the same as a bracketed one, so `case a, b:` and `case [a,
      // b]:` give the same text.
      write("[");
      for (size_t j = 0; j < pats.size(); ++j) {
        if (j) write(", ");
        visit_pattern(pats[j]);
      }
      write("]");
    }
    TSNode guard = field(cc, f.guard);
    if (present(guard)) {
      write(" if ");
      visit_expr(named_child(guard, 0), false, UseContext::operation("bool"));
    }
    write(":");
    StateScope st(*this, entering_conditional());
    visit_block(field(cc, f.consequence));
  }
  w().indent_out();
}

// Patterns are written as in source, so that names, separators and singletons count.
void AstAnalyzer::Impl::visit_pattern(TSNode p) {
  const K k = kind(p);
  switch (k) {
    case K::case_pattern: {
      // The wildcard leaves the node without a named child, so its `_` has to be supplied here.
      if (ts_node_named_child_count(p) == 0) {
        write("_");
        return;
      }
      return visit_pattern(named_child(p, 0));
    }
    case K::dotted_name: {
      // One name captures (`_` is the wildcard); a dotted name is a value.
      write_dotted(p);
      if (ts_node_named_child_count(p) == 1) {
        TSNode n = named_child(p, 0);
        if (text(n) != "_") bind_local(n);
      } else {
        queue_dotted(p);
      }
      return;
    }
    case K::as_pattern: {
      auto parts = reader->named(p);
      visit_pattern(parts[0].node);
      write(" as ");
      TSNode target = as_target(parts[parts.size() - 1].node);
      write_name(target);
      bind_local(target);
      return;
    }
    case K::union_pattern: {
      auto parts = reader->named(p);
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) write(" | ");
        visit_pattern(parts[i].node);
      }
      return;
    }
    case K::list_pattern:
    case K::tuple_pattern: {
      if (TSNode one = grouped(p); !ts_node_is_null(one)) {
        visit_pattern(one);
        return;
      }
      write("[");
      auto parts = reader->named(p);
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i) write(", ");
        visit_pattern(parts[i].node);
      }
      write("]");
      return;
    }
    case K::splat_pattern: {
      auto all = reader->all(p);
      std::string_view star = text(all[0].node);
      write(star);
      if (all.size() > 1) {
        write_name(all[1].node);
      } else {
        // A splat without a child for its name is the wildcard form, so `_` is written after the
        // star.
        write("_");
      }
      return;
    }
    case K::dict_pattern: {
      write("{");
      auto all = reader->all(p);
      bool need_sep = false;
      bool key_written = false;
      for (size_t i = 0; i < all.size(); ++i) {
        const Child c = all[i];
        if (!c.named) {
          const std::string_view t = text(c.node);
          if (t == ",") {
            need_sep = true;
            key_written = false;
          }
          continue;
        }
        // A comma is written only once something follows it, so `{"a": x,}` and `{"a": x}` give
        // the same text. key_written puts the colon between a key and its value: after `"a"` is
        // written it is true, so `x` gets `: ` in front.
        if (need_sep) {
          write(", ");
          need_sep = false;
        }
        if (c.kind == K::splat_pattern) {
          visit_pattern(c.node);
        } else if (c.kind == K::case_pattern) {
          if (key_written) write(": ");
          visit_pattern(c.node);
        } else {
          visit_expr(c.node, false, UseContext::operation("eq"));
          key_written = true;
        }
      }
      write("}");
      return;
    }
    case K::class_pattern: {
      auto parts = reader->named(p);
      write_dotted(parts[0].node);
      // The class is looked up and so queued as a use; the patterns in the parentheses may capture
      // names instead.
      queue_dotted(parts[0].node);
      write("(");
      for (size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) write(", ");
        visit_pattern(parts[i].node);
      }
      write(")");
      return;
    }
    case K::keyword_pattern: {
      auto parts = reader->named(p);
      // Written but not bound: in `Point(x=a)` the `x` is an attribute of the subject, and it is
      // `a` that captures.
      write_name(parts[0].node);
      write("=");
      visit_pattern(parts[1].node);
      return;
    }
    case K::complex_pattern: {
      auto all = reader->all(p);
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].named) {
          visit_expr(all[i].node, false, UseContext::operation("eq"));
        } else {
          write(text(all[i].node));
        }
      }
      return;
    }
    case K::none: write("None"); return;
    case K::true_: write("True"); return;
    case K::false_: write("False"); return;
    default: visit_expr(p, false, UseContext::operation("eq")); return;
  }
}

// A dotted name of a pattern (a value or a class), compared: queued as a chain.
void AstAnalyzer::Impl::queue_dotted(TSNode dotted) {
  if (!binds()) return;
  auto kids = reader->named(dotted);
  if (kids.size() == 0) return;
  live::NameChain c;
  // For `color.RED` the root is `color`, the single attribute is `RED`, and the range spans the
  // whole dotted name.
  c.range = {SourceOffset(syntax::start_of(dotted)), SourceOffset(syntax::end_of(dotted))};
  c.root = name_of(kids[0].node);
  for (size_t i = 1; i < kids.size(); ++i) c.attrs.push_back(name_of(kids[i].node));
  m.imports->on_use(UseTag::Operation, *cur_unit, std::move(c));
}

// ---- definitions ----------------------------------------------------------------------

void AstAnalyzer::Impl::visit_decorators(const std::vector<TSNode>& decorators) {
  for (TSNode d : decorators) {
    write("@");
    // A decorator is called with the object it decorates, so its name counts as called even
    // without parentheses.
    visit_expr(d, false, UseContext{UseTag::Called});
    nl();
  }
}

bool AstAnalyzer::Impl::bare_name(std::string_view src, TSNode d, std::string_view name) {
  // Matches `@staticmethod` and `@(staticmethod)`, but neither a dotted name nor a call, since
  // those are other kinds of node.
  d = unparen(d);
  return syntax::kind_of(d) == K::identifier && syntax::text_of(src, d) == name;
}

void AstAnalyzer::Impl::visit_function(TSNode stmt, TSNode def, const std::vector<TSNode>& decorators) {
  TSNode name = field(def, f.name);
  std::string fname(text(name));
  if (auto n = normalize_identifier(fname)) fname = *n;
  // State and unit are saved before the body is entered; the sink is later told where the def
  // stands, not what its body runs in.
  const BlockState def_state = state;
  CodeUnit* def_unit = cur_unit;
  bool caches_on_instance = false;  // a `cached_property`: its first read stores on the instance
  if (!in_def() && class_unit != nullptr) {
    cur_unit->parent_class = class_unit;
    for (TSNode d : decorators) {
      // Takes the last part of the chain, so `@cached_property` and `@functools.cached_property`
      // both match. The marker is used further down, once the body's scope has been entered.
      if (std::optional<live::NameChain> c = chain_of(d))
        caches_on_instance |= (c->attrs.empty() ? c->root : c->attrs.back()) == "cached_property";
    }
    if (fname == "__init__" || fname == "__new__") {
      cur_unit->flags |= pgraph::kUnitConstructor;
    } else {
      bool plain = true;
      for (TSNode d : decorators) {
        if (bare_name(src, d, "staticmethod") || bare_name(src, d, "classmethod")) plain = false;
      }
      // Static and class methods get neither flag. `__init__` and `__new__` were taken out above
      // as constructors.
      if (plain) cur_unit->flags |= pgraph::kUnitMethod;
    }
  }
  // The name of the def that opens the unit (a class's hash lists its methods' names): a def
  // nested in a function body is part of that function's text, and naming the unit after it
  // would make the class change with the body (a `raise` before it drops it as dead code).
  if (!in_def() && state != BlockState::TypeChecking && state != BlockState::Annotation) fn_names[cur_unit] = fname;
  // Depth 0 means neither a class nor a function encloses the def: only a module's own
  // `__getattr__` answers for missing module attributes, while a class's method of that name does
  // not.
  if (scope_depth == 0 && fname == "__getattr__") m.core.allow_dyn_attrs = true;

  visit_decorators(decorators);
  write(is_async(def) ? "async def " : "def ");
  write(fname);
  TSNode tparams = field(def, f.type_parameters);
  const bool generic = present(tparams) && m.version >= PyVersion{3, 12};
  if (present(tparams)) {
    log::debug("py", "Type params not supported: {}",
               m.source.format_range(SourceOffset(syntax::start_of(stmt)), SourceOffset(syntax::end_of(stmt))));
  }
  write("(");
  TSNode params = field(def, f.parameters);
  std::vector<Box> param_codes = collect([&] { visit_parameters(params); });
  write(")");
  TSNode ret = field(def, f.return_type);
  if (present(ret)) {
    write(" -> ");
    std::vector<Box> ret_codes = collect([&] { visit_annotation(ret); });
    for (Box& b : ret_codes) param_codes.push_back(std::move(b));
  }
  write(":");
  // Defaults and annotations are evaluated before the function object is made; with type
  // parameters (3.12+) the function lives in a scope of its own.
  flush(param_codes);
  // Declared before the function's own scope and so closed after it, which puts the function's
  // code object inside the generic one.
  std::optional<CodeScope> generic_scope;
  if (generic) {
    CodeObject& g = new_code(syntax::start_of(stmt), syntax::end_of(stmt));
    generic_scope.emplace(*this, g);
    type_param_codes(tparams);
  }
  DefScope st(*this);
  CodeObject& co = new_code(syntax::start_of(stmt), syntax::end_of(stmt));
  CodeScope cs(*this, co);
  ++scope_depth;
  if (m.imports) {
    // Must be matched by the exit_body below. The last argument is false for defs that exist only
    // for type checking or annotations, the same test that decides whether fn_names gets an entry.
    m.imports->enter_body(3, fname, SourceOffset(syntax::start_of(stmt)), def_state, *def_unit,
                          def_state != BlockState::TypeChecking && def_state != BlockState::Annotation);
  }
  // Has to follow enter_body, so that the parameters are bound in the function's scope and not in
  // the one around it.
  bind_parameters(params);
  // The value a `cached_property` stores is read by later tests without running the method:
  // the method writes the class-level name it is bound to, as `cls.name = …` would.
  if (caches_on_instance && binds() && syntax::kind_of(name) == K::identifier) {
    live::NameChain c;
    c.range = {SourceOffset(syntax::start_of(name)), SourceOffset(syntax::end_of(name))};
    c.root = "cls";
    c.attrs.push_back(text(name));
    m.imports->on_use(UseTag::StoredOnFirstRead, *def_unit, std::move(c));
  }
  visit_block(field(def, f.body));
  if (m.imports) m.imports->exit_body();
  --scope_depth;
  nl();
}

void AstAnalyzer::Impl::visit_parameters(TSNode params) {
  if (!present(params)) return;
  auto kids = reader->named(params);
  bool first = true;
  // Called before each parameter and silent for the first, so the separator is uniform and a
  // trailing comma in the source leaves no trace.
  auto sep = [&] {
    if (!first) write(", ");
    first = false;
  };
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child c = kids[i];
    switch (c.kind) {
      case K::positional_separator: sep(); write("/"); break;
      case K::keyword_separator: sep(); write("*"); break;
      case K::identifier: sep(); write_name(c.node); break;
      case K::list_splat_pattern:
      case K::dictionary_splat_pattern:
        sep();
        write(c.kind == K::list_splat_pattern ? "*" : "**");
        write_name(named_child(c.node, 0));
        break;
      case K::default_parameter:
        sep();
        write_param_name(field(c.node, f.name));
        write(" = ");
        visit_expr(field(c.node, f.value));
        break;
      case K::typed_parameter: {
        sep();
        // Here the name is the first child and may carry stars, as in `*args: int`;
        // write_param_name writes them and then the name inside.
        write_param_name(named_child(c.node, 0));
        write(": ");
        visit_annotation(field(c.node, f.type));
        break;
      }
      case K::typed_default_parameter:
        sep();
        write_param_name(field(c.node, f.name));
        write(": ");
        visit_annotation(field(c.node, f.type));
        write(" = ");
        visit_expr(field(c.node, f.value));
        break;
      default:
        sep();
        visit_expr(c.node);
        break;
    }
  }
}

void AstAnalyzer::Impl::write_param_name(TSNode n) {
  if (kind(n) == K::list_splat_pattern) {
    write("*");
    n = named_child(n, 0);
  } else if (kind(n) == K::dictionary_splat_pattern) {
    write("**");
    n = named_child(n, 0);
  }
  write_name(n);
}

void AstAnalyzer::Impl::visit_class(TSNode stmt, TSNode def, const std::vector<TSNode>& decorators) {
  visit_decorators(decorators);
  write("class ");
  write_name(field(def, f.name));
  TSNode tparams = field(def, f.type_parameters);
  const bool generic = present(tparams) && m.version >= PyVersion{3, 12};
  if (present(tparams)) {
    log::debug("py", "Class Type params not supported yet: {}",
               m.source.format_range(SourceOffset(syntax::start_of(stmt)), SourceOffset(syntax::end_of(stmt))));
  }
  TSNode args = field(def, f.superclasses);
  // Bases are evaluated after the body's code object is made.
  std::vector<Box> base_codes;
  // `class A():` is `class A:`.
  bool bases = false;
  if (present(args)) {
    for (uint32_t i = 0, n = ts_node_named_child_count(args); i < n && !bases; ++i)
      bases = kind(ts_node_named_child(args, i)) != K::comment;
  }
  if (bases) {
    write("(");
    base_codes = collect([&] { visit_arguments(args); });
    write(")");
  }
  write(":");
  cur_unit->flags |= pgraph::kUnitClass;
  CodeUnit* saved_class = class_unit;
  class_unit = cur_unit;
  // Kept because body statements move cur_unit on to units of their own, while the hash at the end
  // belongs to this one.
  CodeUnit* class_u = cur_unit;
  // Decorators and class keywords can run code that reads the body's attributes. Such a class gets
  // no attr_body, so its plain assignments keep counting in the class's hash.
  const bool open_class = !decorators.empty() || class_has_keywords(args);
  const TSNode saved_attr_body = attr_body;
  attr_body = open_class || no_units() ? TSNode{} : field(def, f.body);
  BlockState body_state = state;
  for (TSNode d : decorators) {
    d = unparen(d);
    if ((kind(d) == K::identifier && text(d) == "type_check_only") ||
        (kind(d) == K::attribute && text(field(d, f.attribute)) == "type_check_only" &&
         kind(field(d, f.object)) == K::identifier && text(field(d, f.object)) == "typing")) {
      body_state = BlockState::TypeChecking;
    }
  }
  const BlockState outer_state = state;
  // Read before the body is visited, as it decides at the end whether the class closes a unit of
  // its own.
  const bool outer_no_units = no_units();
  {
    std::optional<CodeScope> generic_scope;
    if (generic) {
      CodeObject& g = new_code(syntax::start_of(stmt), syntax::end_of(stmt));
      generic_scope.emplace(*this, g);
      type_param_codes(tparams);
    }
    CodeObject& co = new_code(syntax::start_of(stmt), syntax::end_of(stmt));
    {
      CodeScope cs(*this, co);
      StateScope st(*this, body_state);
      ++scope_depth;
      if (m.imports) {
        std::string cname(text(field(def, f.name)));
        if (auto n = normalize_identifier(cname)) cname = *n;
        // A class seen only by the type checker still gets its enter and exit calls, so the two
        // stay balanced, but its bases are not reported.
        const bool named = outer_state != BlockState::TypeChecking && outer_state != BlockState::Annotation;
        m.imports->enter_body(2, cname, SourceOffset(syntax::start_of(stmt)), outer_state, *class_u, named);
        if (named) {
          live::ClassStmt cs = class_stmt(args);
          cs.open = open_class;
          m.imports->class_bases(std::move(cs));
        }
      }
      visit_block(field(def, f.body));
      if (m.imports) m.imports->exit_body();
      --scope_depth;
    }
    // Released after the class's scope has closed but with the generic one still open: with type
    // parameters the bases belong to that scope, otherwise to the one around the class.
    flush(base_codes);
  }
  nl();
  // A class in a function or loop body has no unit of its own: its text stays with the
  // enclosing unit, which must not be closed here.
  if (!outer_no_units) class_hash(*class_u);
  // Put back so that statements after a nested class are again treated as part of the outer class.
  class_unit = saved_class;
  attr_body = saved_attr_body;
}

void AstAnalyzer::Impl::class_hash(CodeUnit& cls) {
  // The last statement of the body is still open; without this its hash would not be there to be
  // read below.
  finalize_unit();
  std::string extra;
  std::vector<std::string_view> names;
  // Runs right after the body, so every unit past the class's own was opened inside it. Function
  // units add their name only: editing a method's body leaves the class's hash alone, while adding
  // or renaming a method changes it.
  for (size_t i = cls.ordinal + 1; i < m.core.units.len(); ++i) {
    const CodeUnit& u = **m.core.units.get(i);
    if (u.flags & pgraph::kUnitFunction) {
      // A function unit that was given no name, as under a type-checking test, adds nothing to the
      // hash.
      auto it = fn_names.find(&u);
      if (it != fn_names.end()) names.push_back(it->second);
    } else if (!attr_stmt_units.contains(&u)) {
      const auto bytes = u128_to_le_bytes(u.hash);
      extra.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  // Sorted, so that moving methods around does not change the hash.
  std::sort(names.begin(), names.end());
  for (std::string_view n : names) {
    // The zero byte keeps the names apart: `ab`, `c` and `a`, `bc` would otherwise add the same
    // bytes.
    extra.push_back('\0');
    extra.append(n);
  }
  cls.hash_extra(extra);
}

AstAnalyzer::AstAnalyzer(AnalysisModule& module) : impl_(std::make_unique<Impl>(module)) {}
AstAnalyzer::~AstAnalyzer() = default;

const std::string& AstAnalyzer::text() const { return impl_->root_writer().buf(); }

void AstAnalyzer::visit_ast(const ParsedModule& parsed) {
  Impl& a = *impl_;
  if (!parsed.ok()) {
    // The whole text in unit 0: any edit still changes the module's hash.
    a.cur_unit->finalize(parsed.text());
    return;
  }
  TSNode root = ts_tree_root_node(static_cast<const TSTree*>(parsed.raw_tree()));
  // Has to exist before the walk, since the visitors list children through it. It is built from
  // this tree and dropped once the walk is done.
  a.reader = std::make_unique<syntax::ChildReader>(root);
  a.visit_module(root);
  // No later statement comes along to close the last unit, so it is closed here.
  a.finalize_unit();
  for (auto& box : a.m.core.units) {
    std::vector<uint64_t>& names = box->attr_names;
    // unique only removes equal neighbours, so sorting comes first: 7, 3, 7 becomes 3, 7, 7 and
    // then 3, 7.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.shrink_to_fit();
  }
  // Sent after the whole walk, when the last assignment to `__all__` and the last statement are
  // known.
  if (a.m.imports != nullptr) a.m.imports->exported(a.exported, a.last_stmt);
  a.reader.reset();
}

}  // namespace vorn::py_source
