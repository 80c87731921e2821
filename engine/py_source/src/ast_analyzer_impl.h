// The analysis pass (`AstAnalyzer::Impl`): its state, the scope guards and the declarations of
// its parts, defined by role in ast_analyzer.cpp (writer, units, code objects, statements and
// definitions), ast_names.cpp (names, uses, bindings and attribute names), ast_imports.cpp
// (import statements) and ast_expressions.cpp (expressions, displays, comprehensions and
// literals). Only those files include it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "py_source/ast_analyzer.h"
#include "py_source/buf_ast_writer.h"
#include "py_source/literals.h"
#include "py_source/syntax.h"

namespace vorn::py_source {

using pgraph::CodeUnit;
using pgraph::SourceOffset;
using syntax::Child;
using syntax::K;
using Box = graph_serde::StableBox<CodeObject>;

struct AstAnalyzer::Impl {
  AnalysisModule& m;
  std::string_view src;
  std::vector<std::unique_ptr<BufAstWriter>> frames;
  CodeUnit* cur_unit = nullptr;
  CodeUnit* stmt_unit = nullptr;
  size_t text_start = 0;
  CodeUnit* class_unit = nullptr;
  TSNode hoisted_splat{};  // the splat whose star visit_expr wrote before its chain
  CodeObject* cur_code = nullptr;
  std::vector<Box>* pending = nullptr;
  BlockState state = BlockState::Top;
  // Function and lambda bodies entered in a type-checking block or an annotation, which keep
  // that state (they bind nothing) but are function bodies all the same.
  uint32_t kept_state_defs = 0;
  bool visited_stmt = false;
  bool in_annotation = false;
  std::vector<std::string_view> exported;  // the names of the last constant `__all__`
  pgraph::SourceRange last_stmt{};
  uint32_t scope_depth = 0;  // enclosing function, lambda, class and comprehension bodies
  std::unordered_map<const CodeUnit*, std::string> fn_names;
  // The body of the innermost class whose plain assignments only code naming the attribute
  // reads (no decorator, no keyword), and those assignments' units: they stand for
  // themselves, not for their class (class_hash leaves them out).
  TSNode attr_body{};
  std::unordered_set<const CodeUnit*> attr_stmt_units;
  std::unique_ptr<syntax::ChildReader> reader;
  const syntax::Fields& f = syntax::fields();

  explicit Impl(AnalysisModule& module) : m(module), src(module.source.text()) {
    vorn::check(m.core.units.is_empty(), "analysis of a module that has units");
    CodeUnit& u0 = *m.core.units.push_box(CodeUnit::create(m.arena, &m.core, SourceOffset(0), 1, 0, 0));
    m.root.units.push_back(&u0);
    cur_unit = stmt_unit = &u0;
    frames.push_back(std::make_unique<BufAstWriter>());
    cur_code = &m.root;
  }

  // ---- writer and units ----------------------------------------------------------------

  BufAstWriter& w() { return *frames.back(); }
  BufAstWriter& root_writer() { return *frames.front(); }
  void write(std::string_view s) { w().write(s); }
  void nl() { w().write_nl(); }
  void push_writer() { frames.push_back(std::make_unique<BufAstWriter>(frames.back().get())); }
  std::unique_ptr<BufAstWriter> pop_writer();
  void finalize_unit();
  CodeUnit& start_code_unit(uint32_t offset, uint8_t flags, bool statement_level);
  void reopen_after_class(TSNode clause);

  bool in_def() const { return state == BlockState::FunctionBody || kept_state_defs > 0; }
  bool no_units() const { return in_def() || state == BlockState::LoopBody; }

  // ---- code objects ---------------------------------------------------------------------

  void append_code(Box box);
  CodeObject& new_code(uint32_t start, uint32_t end);

  // Runs `fn` with the code objects it creates held back, then appends them.
  template <class Fn>
  std::vector<Box> collect(Fn&& fn) {
    std::vector<Box> held;
    std::vector<Box>* saved = pending;
    pending = &held;
    fn();
    pending = saved;
    return held;
  }
  void flush(std::vector<Box>& held);

  // Enters a code object: it becomes current with no pending list inside.
  struct CodeScope {
    Impl& a;
    CodeObject* saved_code;
    std::vector<Box>* saved_pending;
    CodeScope(Impl& an, CodeObject& co) : a(an), saved_code(an.cur_code), saved_pending(an.pending) {
      a.cur_code = &co;
      a.pending = nullptr;
    }
    ~CodeScope() {
      a.cur_code = saved_code;
      a.pending = saved_pending;
    }
  };

  // A lambda or comprehension scope for the sink, open while this lives.
  static constexpr uint8_t kScopeLambdaKind = 4;
  static constexpr uint8_t kScopeComprehensionKind = 5;
  struct BodyScope {
    Impl& a;
    BodyScope(Impl& an, uint8_t kind, TSNode n) : BodyScope(an, kind, syntax::start_of(n), syntax::end_of(n)) {}
    BodyScope(Impl& an, uint8_t kind, uint32_t start, uint32_t end) : a(an) {
      ++a.scope_depth;
      if (a.m.imports) a.m.imports->enter_scope(kind, {SourceOffset(start), SourceOffset(end)});
    }
    ~BodyScope() {
      if (a.m.imports) a.m.imports->exit_scope();
      --a.scope_depth;
    }
  };

  struct StateScope {
    Impl& a;
    BlockState saved;
    StateScope(Impl& an, BlockState s) : a(an), saved(an.state) { a.state = s; }
    ~StateScope() { a.state = saved; }
  };

  BlockState entering_function() const {
    return state == BlockState::TypeChecking || state == BlockState::Annotation ? state : BlockState::FunctionBody;
  }
  // The state of a function or lambda body, while this lives.
  struct DefScope {
    Impl& a;
    StateScope st;
    bool kept;
    explicit DefScope(Impl& an)
        : a(an), st(an, an.entering_function()), kept(an.state != BlockState::FunctionBody) {
      if (kept) ++a.kept_state_defs;
    }
    ~DefScope() {
      if (kept) --a.kept_state_defs;
    }
  };
  BlockState entering_loop() const {
    return state == BlockState::FunctionBody || state == BlockState::LoopBody || state == BlockState::MainBlock
               ? state
               : BlockState::LoopBody;
  }
  BlockState entering_conditional() const { return state == BlockState::Top ? BlockState::Conditional : state; }

  // ---- helpers over nodes ---------------------------------------------------------------

  std::string_view text(TSNode n) const { return syntax::text_of(src, n); }
  TSNode field(TSNode n, TSFieldId id) const { return ts_node_child_by_field_id(n, id); }
  static bool present(TSNode n) { return !ts_node_is_null(n); }
  static K kind(TSNode n) { return syntax::kind_of(n); }

  static TSNode named_child(TSNode n, uint32_t i);
  static TSNode as_target(TSNode last);
  static TSNode grouped(TSNode n);
  static TSNode unparen(TSNode n);
  void write_name(TSNode n);

  // ---- names, uses and bindings (ast_names.cpp) -----------------------------------------

  bool binds() const;
  std::string_view name_of(TSNode n);
  bool is_name_chain(TSNode e);
  std::optional<live::NameChain> chain_of(TSNode e);
  bool writes_module_namespace(TSNode fn, TSNode args);
  void queue(UseContext u, TSNode e);
  live::ValueExpr reduce_value(TSNode value);
  void bind_expr(TSNode target, bool definition, bool walrus, TSNode value);
  void bind_local(TSNode name);
  void bind_parameters(TSNode params);
  bool class_has_keywords(TSNode args);
  live::ClassStmt class_stmt(TSNode args);
  std::optional<std::vector<std::string_view>> string_array(TSNode e);
  bool constant_string(TSNode e, std::string& out);
  void note_attr(std::string_view name);
  void note_call_attrs(TSNode fn, TSNode args);

  // ---- import statements (ast_imports.cpp) ----------------------------------------------

  void write_dotted(TSNode n);
  void write_alias(TSNode n);
  void write_import(TSNode stmt);
  void write_import_from(TSNode stmt, bool future);
  std::string dotted_text(TSNode n);
  ImportAlias import_alias(TSNode n);
  void report_import(TSNode stmt, bool from, bool future);

  // ---- statements -----------------------------------------------------------------------

  void visit_module(TSNode root);
  void visit_block(TSNode block);
  bool plain_class_assignment(TSNode stmt);
  uint32_t line_start_back(uint32_t off) const;
  void prologue(TSNode stmt, K k);
  void visit_stmt(TSNode stmt);
  static bool has_comma(TSNode n);
  void visit_expression_statement(TSNode stmt);
  void visit_assignment(TSNode node);
  void visit_augmented(TSNode node);
  void visit_annotation(TSNode type_node);
  void visit_type_alias(TSNode stmt);
  void type_param_codes(TSNode params);
  void visit_if(TSNode stmt);

  // Code objects in branches the compiler drops for a constant test are not created.
  template <class Fn>
  void dead_if(bool dead, Fn&& fn) {
    if (!dead) return fn();
    std::vector<Box> dropped = collect(fn);
    (void)dropped;
  }

  int constant_truth(TSNode e);
  bool is_main_test(TSNode e);
  bool is_typechecking_test(TSNode e);
  bool is_async(TSNode n);
  void visit_for(TSNode stmt);
  void visit_while(TSNode stmt);
  void visit_with(TSNode stmt);
  void visit_try(TSNode stmt);
  void visit_handler(TSNode clause, bool star);
  void visit_match(TSNode stmt);
  void visit_pattern(TSNode p);
  void queue_dotted(TSNode dotted);

  // ---- definitions ----------------------------------------------------------------------

  void visit_decorators(const std::vector<TSNode>& decorators);
  static bool bare_name(std::string_view src, TSNode d, std::string_view name);
  void visit_function(TSNode stmt, TSNode def, const std::vector<TSNode>& decorators);
  void visit_parameters(TSNode params);
  void write_param_name(TSNode n);
  void visit_class(TSNode stmt, TSNode def, const std::vector<TSNode>& decorators);
  void class_hash(CodeUnit& cls);

  // ---- expressions (ast_expressions.cpp, to the end) ------------------------------------

  // The expression of an expression statement: no parentheses, comprehensions inline.
  void visit_expr_top(TSNode e) { visit_expr_bare(unparen(e), true, UseContext{UseTag::ExprStmt}); }

  TSNode splat_root(TSNode e) const;
  void visit_expr(TSNode e, bool exprstmt = false, UseContext u = {});
  bool is_tstring(TSNode e);
  void visit_attr_value(TSNode v, bool exprstmt, UseContext u);
  void visit_attr(TSNode value, TSNode attr, bool exprstmt, UseContext u, TSNode whole);
  void visit_elements(TSNode n, bool exprstmt, std::string_view sep_after_each, std::string_view join,
                      UseContext u = {});
  void visit_expr_bare(TSNode e, bool exprstmt, UseContext u = {});
  void flatten_bool(TSNode e, std::string_view op, std::vector<TSNode>& out);
  void write_slice(const std::vector<TSNode>& items, bool comma);
  void write_slice_node(TSNode e);
  void visit_arguments(TSNode args);
  void visit_lambda(TSNode e);

  // ---- dict displays and registries -----------------------------------------------------

  bool is_plain_literal(TSNode v);
  void visit_dict(TSNode e);

  // ---- comprehensions -------------------------------------------------------------------

  struct Generator {
    TSNode target, iter;
    std::vector<TSNode> conds;
    bool async;
    uint32_t start, end;
  };

  void visit_comprehension(TSNode e, K k, bool exprstmt, UseContext u);

  struct Brackets {
    const char* open;
    const char* close;
    bool dict;
    TSNode body;
  };

  void visit_generator(const std::vector<Generator>& gens, size_t i, bool own_code, const Brackets& br,
                       bool exprstmt, UseContext u);

  // ---- literals -------------------------------------------------------------------------

  void write_number(TSNode e);

  // One literal of a string node: its prefix and its body (between the quotes).
  struct Part {
    StringPrefix prefix;
    TSNode node;
  };

  void string_parts(TSNode e, std::vector<Part>& out);
  char string_kind(TSNode e);
  std::pair<uint32_t, uint32_t> body_range(TSNode str);
  std::string_view body_of(TSNode str);
  bool string_value(TSNode e, std::string& out);

  std::string scratch;

  void write_string(TSNode e);
  void write_fstring_elements(TSNode str, bool raw);
  void write_literal_gap(uint32_t from, uint32_t to, bool raw);

  bool lines_start() { return w().lines().back() == w().size(); }

  void write_fstring_range(TSNode container, uint32_t from, uint32_t to, bool raw);
  void collect_interpolations(TSNode n, std::vector<TSNode>& out);
  void write_replacement(TSNode fld, bool raw);
};

}  // namespace vorn::py_source
