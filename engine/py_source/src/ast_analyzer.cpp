#include "py_source/ast_analyzer.h"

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

using pgraph::CodeUnit;
using pgraph::SourceOffset;
using syntax::Child;
using syntax::K;
using Box = graph_serde::StableBox<CodeObject>;

namespace {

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

bool is_stmt_end(K k) {
  return k == K::return_statement || k == K::raise_statement || k == K::break_statement ||
         k == K::continue_statement;
}

}  // namespace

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
  std::unique_ptr<BufAstWriter> pop_writer() {
    vorn::check(frames.size() > 1, "popped the root writer frame");
    auto top = std::move(frames.back());
    frames.pop_back();
    return top;
  }

  void finalize_unit() {
    const std::string& buf = root_writer().buf();
    vorn::check(text_start <= buf.size(), "text start beyond the writer's buffer");
    if (buf.size() > text_start) {
      cur_unit->finalize(std::string_view(buf).substr(text_start));
      text_start = buf.size();
    }
  }

  CodeUnit& start_code_unit(uint32_t offset, uint8_t flags, bool statement_level) {
    finalize_unit();
    const auto ordinal = static_cast<uint32_t>(m.core.units.len());
    const uint32_t line = m.source.get_line_col(SourceOffset(offset)).line;
    CodeUnit& u = *m.core.units.push_box(CodeUnit::create(m.arena, &m.core, SourceOffset(offset), line, ordinal, flags));
    cur_unit = &u;
    if (statement_level) {
      cur_code->units.push_back(&u);
      stmt_unit = &u;
    }
    return u;
  }

  // A class at the end of a block closes its unit's hash; the clause that follows (elif,
  // else, except, finally, case) starts a unit of its own so that its text still counts.
  void reopen_after_class(TSNode clause) {
    if (!no_units() && cur_unit->hash != 0) start_code_unit(line_start_back(syntax::start_of(clause)), 0, true);
  }

  bool in_def() const { return state == BlockState::FunctionBody || kept_state_defs > 0; }
  bool no_units() const { return in_def() || state == BlockState::LoopBody; }

  // ---- code objects ---------------------------------------------------------------------

  void append_code(Box box) {
    if (pending != nullptr) {
      pending->push_back(std::move(box));
    } else {
      cur_code->children.push(std::move(box));
    }
  }

  CodeObject& new_code(uint32_t start, uint32_t end) {
    Box box = Box::create(m.arena, CodeObject(m.arena, &m.source, start, end, m.next_code_number++,
                                              in_def()));
    CodeObject& co = *box;
    co.units.push_back(cur_unit);
    append_code(std::move(box));
    return co;
  }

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
  void flush(std::vector<Box>& held) {
    for (Box& b : held) append_code(std::move(b));
    held.clear();
  }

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

  // The i-th named child, comments left out.
  static TSNode named_child(TSNode n, uint32_t i) {
    for (uint32_t k = 0, c = ts_node_named_child_count(n); k < c; ++k) {
      TSNode ch = ts_node_named_child(n, k);
      if (ts_node_is_extra(ch)) continue;
      if (i-- == 0) return ch;
    }
    return TSNode{};
  }

  // The name or target after `as` (wrapped in the grammar's own target node).
  static TSNode as_target(TSNode last) {
    return syntax::kind_of(last) == K::as_pattern_target ? named_child(last, 0) : last;
  }

  // The element of `(x)` in a target or pattern, else null: the grammar reads a tuple of one,
  // but without a comma it is only parentheses (`for k, (v) in …` binds v; `case (y):`
  // captures y, as `case y:` does).
  static TSNode grouped(TSNode n) {
    if (syntax::kind_of(n) != K::tuple_pattern) return TSNode{};
    TSNode one{};
    for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
      TSNode c = ts_node_child(n, i);
      if (!ts_node_is_named(c)) {
        if (std::string_view(ts_node_type(c)) == ",") return TSNode{};
      } else if (syntax::kind_of(c) != K::comment) {
        if (!ts_node_is_null(one)) return TSNode{};
        one = c;
      }
    }
    return one;
  }

  // Parentheses carry no meaning: the expression inside them.
  static TSNode unparen(TSNode n) {
    for (;;) {
      TSNode inner = syntax::kind_of(n) == K::parenthesized_expression ? named_child(n, 0) : grouped(n);
      if (ts_node_is_null(inner)) break;
      n = inner;
    }
    return n;
  }

  void write_name(TSNode n) {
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

  // ---- names, uses and bindings ---------------------------------------------------------

  // Whether names are bound and uses queued: there is a sink, and the pass is neither in a
  // type-checking block nor in an annotation.
  bool binds() const {
    return m.imports != nullptr && state != BlockState::TypeChecking && state != BlockState::Annotation;
  }

  // A name as the interpreter keys it (NFKC), interned.
  std::string_view name_of(TSNode n) {
    const std::string_view t = text(n);
    for (char c : t) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (auto norm = normalize_identifier(t)) return m.arena.intern_str(*norm);
        break;
      }
    }
    return m.arena.intern_str(t);
  }

  // Whether `e` is a name or an attribute chain rooted at a name (parentheses allowed).
  bool is_name_chain(TSNode e) {
    e = unparen(e);
    bool attrs = false;
    while (kind(e) == K::attribute || kind(e) == K::member_type) {
      e = unparen(kind(e) == K::attribute ? field(e, f.object) : named_child(e, 0));
      attrs = true;
    }
    if (attrs && kind(e) == K::list_splat) e = unparen(named_child(e, 0));  // `[*x.y]`, see splat_root
    return kind(e) == K::identifier;
  }

  // The chain of a name or attribute chain rooted at a name. Iterative: chains follow the source.
  std::optional<live::NameChain> chain_of(TSNode e) {
    e = unparen(e);
    live::NameChain c;
    c.range = {SourceOffset(syntax::start_of(e)), SourceOffset(syntax::end_of(e))};
    TSNode cur = e;
    while (kind(cur) == K::attribute || kind(cur) == K::member_type) {
      const bool attr = kind(cur) == K::attribute;
      c.attrs.push_back(name_of(attr ? field(cur, f.attribute) : named_child(cur, 1)));
      cur = unparen(attr ? field(cur, f.object) : named_child(cur, 0));
    }
    if (kind(cur) == K::list_splat && !c.attrs.empty()) cur = unparen(named_child(cur, 0));
    if (kind(cur) != K::identifier) return std::nullopt;
    c.root = name_of(cur);
    std::reverse(c.attrs.begin(), c.attrs.end());
    return c;
  }

  // At module level `locals()`, `globals()` and `vars()` are the module's namespace, and
  // `exec` without a namespace of its own runs in it: names bound through them are unknown.
  bool writes_module_namespace(TSNode fn, TSNode args) {
    if (kind(fn) != K::identifier || kind(args) != K::argument_list) return false;
    const std::string_view n = text(fn);
    const uint32_t nargs = ts_node_named_child_count(args);
    if (n == "locals" || n == "globals" || n == "vars") return nargs == 0;
    return (n == "exec" || n == "execfile") && nargs == 1;
  }

  // Queues a use of a name or chain in the current scope.
  void queue(UseContext u, TSNode e) {
    if (u.tag == UseTag::Bound || !binds()) return;
    if (std::optional<live::NameChain> c = chain_of(e)) {
      c->code = cur_code;
      m.imports->on_use(u.tag, *cur_unit, std::move(*c));
    }
  }

  // What immutability needs of an assigned value: literals, tuples and lambdas are immutable,
  // operators are as immutable as their operands, names and chains as what they resolve to;
  // anything else is not. An explicit stack: values nest as deep as the source.
  live::ValueExpr reduce_value(TSNode value) {
    live::ValueExpr out;
    std::vector<TSNode> todo{value};
    while (!todo.empty()) {
      TSNode e = unparen(todo.back());
      todo.pop_back();
      switch (kind(e)) {
        case K::identifier:
        case K::attribute:
          if (std::optional<live::NameChain> c = chain_of(e)) {
            out.refs.push_back(std::move(*c));
            break;
          }
          return live::ValueExpr::mutable_value();
        case K::integer: case K::float_: case K::true_: case K::false_: case K::none: case K::ellipsis:
        case K::string: case K::concatenated_string: case K::tuple: case K::lambda:
          break;
        case K::boolean_operator: case K::binary_operator:
          todo.push_back(field(e, f.left));
          todo.push_back(field(e, f.right));
          break;
        case K::not_operator: case K::unary_operator: todo.push_back(field(e, f.argument)); break;
        case K::conditional_expression: {
          auto kids = reader->named(e);
          if (kids.size() < 3) return live::ValueExpr::mutable_value();
          todo.push_back(kids[0].node);
          todo.push_back(kids[2].node);
          break;
        }
        case K::comparison_operator: {
          auto kids = reader->named(e);
          for (size_t i = 0; i < kids.size(); ++i) todo.push_back(kids[i].node);
          break;
        }
        default: return live::ValueExpr::mutable_value();
      }
    }
    return out;
  }

  // Binds an assignment target (skipped in type-checking blocks and annotations): names in
  // the current scope, starred values and every element of tuples and lists alike, an
  // attribute in the scope its object resolves to; subscripts bind nothing.
  void bind_expr(TSNode target, bool definition, bool walrus, TSNode value) {
    if (!binds()) return;
    std::optional<live::ValueExpr> reduced;
    if (present(value)) reduced = reduce_value(value);
    const live::ValueExpr* v = reduced ? &*reduced : nullptr;
    std::vector<TSNode> todo{target};  // children pushed in reverse: names bind in source order
    while (!todo.empty()) {
      TSNode t = unparen(todo.back());
      todo.pop_back();
      switch (kind(t)) {
        case K::identifier:
          m.imports->bind_target(name_of(t), definition, walrus, SourceOffset(syntax::start_of(t)), v, state,
                                 *cur_unit);
          break;
        case K::list_splat: case K::list_splat_pattern: case K::parenthesized_list_splat:
          todo.push_back(named_child(t, 0));
          break;
        case K::tuple: case K::list: case K::expression_list: case K::pattern_list: case K::tuple_pattern:
        case K::list_pattern: {
          auto kids = reader->named(t);
          for (size_t i = kids.size(); i-- > 0;) todo.push_back(kids[i].node);
          break;
        }
        case K::attribute: {
          std::optional<live::NameChain> obj = chain_of(field(t, f.object));
          if (obj)
            m.imports->bind_attr_target(*obj, name_of(field(t, f.attribute)), SourceOffset(syntax::start_of(t)), state,
                                        *cur_unit);
          break;
        }
        default: break;
      }
    }
  }

  // A parameter, nonlocal, except or capture name.
  void bind_local(TSNode name) {
    if (binds()) m.imports->bind_local(name_of(name), SourceOffset(syntax::start_of(name)), state, *cur_unit);
  }

  // Binds the parameters in the scope just opened: positional-only, ordinary and keyword-only
  // in order, then the variadic, then the keyword-variadic one.
  void bind_parameters(TSNode params) {
    if (!present(params) || !binds()) return;
    std::vector<TSNode> plain;
    TSNode var{}, kw{};
    auto kids = reader->named(params);
    for (size_t i = 0; i < kids.size(); ++i) {
      TSNode n = kids[i].node;
      switch (kids[i].kind) {
        case K::default_parameter: case K::typed_default_parameter: n = field(n, f.name); break;
        case K::typed_parameter: n = named_child(n, 0); break;
        case K::identifier: case K::list_splat_pattern: case K::dictionary_splat_pattern: break;
        default: continue;
      }
      if (kind(n) == K::list_splat_pattern) {
        var = named_child(n, 0);
      } else if (kind(n) == K::dictionary_splat_pattern) {
        kw = named_child(n, 0);
      } else if (kind(n) == K::identifier) {
        plain.push_back(n);
      }
    }
    for (TSNode n : plain) bind_local(n);
    if (present(var)) bind_local(var);
    if (present(kw)) bind_local(kw);
  }

  // `metaclass=`, a class keyword or `**kw` among a class statement's arguments.
  bool class_has_keywords(TSNode args) {
    if (!present(args)) return false;
    auto kids = reader->named(args);
    for (size_t i = 0; i < kids.size(); ++i)
      if (kids[i].kind == K::keyword_argument || kids[i].kind == K::dictionary_splat) return true;
    return false;
  }

  // The positional bases of a class, subscripts stripped: names and chains, or unsupported.
  live::ClassStmt class_stmt(TSNode args) {
    live::ClassStmt out;
    if (!present(args)) return out;
    auto kids = reader->named(args);
    for (size_t i = 0; i < kids.size(); ++i) {
      const K k = kids[i].kind;
      if (k == K::keyword_argument || k == K::dictionary_splat) continue;
      TSNode b = unparen(kids[i].node);
      while (kind(b) == K::subscript) b = unparen(field(b, f.value));
      live::BaseExpr base;
      base.chain.range = {SourceOffset(syntax::start_of(b)), SourceOffset(syntax::end_of(b))};
      if (std::optional<live::NameChain> c = chain_of(b)) {
        base.chain = std::move(*c);
      } else {
        base.supported = false;
        base.text = std::string(text(b));
      }
      out.bases.push_back(std::move(base));
    }
    return out;
  }

  // A list or tuple display of constant strings (a plain literal, or an f-string without
  // replacement fields; implicit concatenation joined), or nothing.
  std::optional<std::vector<std::string_view>> string_array(TSNode e) {
    e = unparen(e);
    if (kind(e) != K::list && kind(e) != K::tuple) return std::nullopt;
    std::vector<std::string_view> out;
    auto kids = reader->named(e);
    std::string v;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (!constant_string(unparen(kids[i].node), v)) return std::nullopt;
      out.push_back(m.arena.intern_str(v));
    }
    return out;
  }

  bool constant_string(TSNode e, std::string& out) {
    if (kind(e) != K::string && kind(e) != K::concatenated_string) return false;
    std::vector<Part> parts;
    string_parts(e, parts);
    out.clear();
    std::string piece;
    for (const Part& p : parts) {
      if (p.prefix.template_ || p.prefix.bytes) return false;
      if (p.prefix.format) {
        std::vector<TSNode> fields_;
        collect_interpolations(p.node, fields_);
        if (!fields_.empty()) return false;
      }
      if (!decode_literal(body_of(p.node), p.prefix.raw, false, p.prefix.format, piece)) return false;
      out += piece;
    }
    return true;
  }

  // ---- statements -----------------------------------------------------------------------

  void visit_module(TSNode root) {
    auto kids = reader->named(root);
    for (size_t i = 0; i < kids.size(); ++i) visit_stmt(kids[i].node);
  }

  // A block's statements; after a return, raise, break or continue the rest is dead.
  void visit_block(TSNode block) {
    nl();
    w().indent_in();
    const bool class_level = !ts_node_is_null(attr_body) && ts_node_eq(block, attr_body);
    auto kids = reader->named(block);
    for (size_t i = 0; i < kids.size(); ++i) {
      visit_stmt(kids[i].node);
      if (class_level && kids[i].kind == K::expression_statement && cur_unit != class_unit &&
          plain_class_assignment(kids[i].node))
        attr_stmt_units.insert(cur_unit);
      if (is_stmt_end(kids[i].kind)) break;
    }
    w().indent_out();
  }

  // `X = ...` or `A, B = ...` in a class body, binding no dunder name (which the interpreter
  // reads by itself) and with no annotation (which class machinery reads).
  bool plain_class_assignment(TSNode stmt) {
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

  // ---- attribute names ------------------------------------------------------------------

  void note_attr(std::string_view name) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (auto norm = normalize_identifier(name)) {
          cur_unit->attr_names.push_back(pgraph::attr_name_key(*norm));
          return;
        }
        break;
      }
    }
    cur_unit->attr_names.push_back(pgraph::attr_name_key(name));
  }

  // Attribute names a call reads by string (`getattr(x, "a")`, `attrgetter("a.b")`), and
  // calls that may read any attribute: a computed name (`getattr(node, field)`), an object's
  // whole namespace (`vars(x)`, `inspect.getmembers(x)`) unless the object is a module
  // (resolved with the module's uses).
  void note_call_attrs(TSNode fn, TSNode args) {
    if (kind(args) != K::argument_list) return;
    std::string_view callee;
    if (kind(fn) == K::identifier) callee = text(fn);
    else if (kind(fn) == K::attribute) callee = text(field(fn, f.attribute));
    else return;
    auto kids = reader->named(args);
    std::string v;
    auto note_literal = [&](TSNode arg) {
      if (!constant_string(unparen(arg), v)) return false;
      for (size_t at = 0;;) {
        const size_t dot = v.find('.', at);
        note_attr(std::string_view(v).substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) return true;
        at = dot + 1;
      }
    };
    if (callee == "getattr" || callee == "hasattr" || callee == "setattr" || callee == "delattr") {
      if (kids.size() >= 2 && kids[1].kind != K::keyword_argument && !note_literal(kids[1].node))
        cur_unit->attr_names.push_back(pgraph::kAnyAttrKey);
    } else if (callee == "attrgetter" || callee == "methodcaller") {
      for (size_t i = 0; i < kids.size(); ++i)
        if (kids[i].kind != K::keyword_argument) note_literal(kids[i].node);
    } else if ((callee == "vars" || callee == "getmembers" || callee == "getmembers_static") && kids.size() != 0 &&
               kids[0].kind != K::keyword_argument) {
      TSNode obj = unparen(kids[0].node);
      if (binds() && is_name_chain(obj)) queue(UseContext{UseTag::NamespaceRead}, obj);
      else cur_unit->attr_names.push_back(pgraph::kAnyAttrKey);
    }
  }

  uint32_t line_start_back(uint32_t off) const {
    while (off > 0 && (src[off - 1] == ' ' || src[off - 1] == '\t')) --off;
    return off;
  }

  void prologue(TSNode stmt, K k) {
    uint8_t flags = 0;
    if (k == K::import_from_statement || k == K::future_import_statement) flags = pgraph::kUnitFromImport;
    if (k == K::function_definition ||
        (k == K::decorated_definition && kind(field(stmt, f.definition)) == K::function_definition)) {
      flags = pgraph::kUnitFunction;
    }
    if (no_units()) {
      if (flags != pgraph::kUnitFromImport) cur_unit->flags |= flags;
    } else if (!visited_stmt) {
      cur_unit->flags |= flags;
    } else {
      start_code_unit(line_start_back(syntax::start_of(stmt)), flags, true);
    }
    visited_stmt = true;
    last_stmt = {SourceOffset(syntax::start_of(stmt)), SourceOffset(syntax::end_of(stmt))};
  }

  void visit_stmt(TSNode stmt) {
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

  static bool has_comma(TSNode n) {
    for (uint32_t i = 0, count = ts_node_child_count(n); i < count; ++i) {
      TSNode c = ts_node_child(n, i);
      if (!ts_node_is_named(c) && std::string_view(ts_node_type(c)) == ",") return true;
    }
    return false;
  }

  void visit_expression_statement(TSNode stmt) {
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

  void visit_assignment(TSNode node) {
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
      flush(held);
      bind_expr(field(node, f.left), false, false, value);
      return;
    }
    // `a = b = 1` nests in the tree; the targets come first, the value last.
    std::vector<TSNode> targets;
    TSNode cur = node;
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
    for (TSNode t : targets) bind_expr(t, false, false, cur);
    if (binds() && !targets.empty()) {
      TSNode first = unparen(targets[0]);
      if (kind(first) == K::identifier && text(first) == "__all__") {
        if (auto names = string_array(cur)) exported = std::move(*names);
      }
    }
  }

  void visit_augmented(TSNode node) {
    visit_expr(field(node, f.left), false, UseContext{UseTag::Assigned});
    std::string_view op = text(field(node, f.operator_));
    write(" ");
    write(op.substr(0, op.size() - 1));
    write("= ");
    visit_expr(field(node, f.right));
    bind_expr(field(node, f.left), false, false, field(node, f.right));
  }

  void visit_annotation(TSNode type_node) {
    StateScope st(*this, BlockState::Annotation);
    const bool saved = in_annotation;
    in_annotation = true;
    TSNode inner = kind(type_node) == K::type ? named_child(type_node, 0) : type_node;
    visit_expr(inner, false, UseContext{UseTag::Annotation});
    in_annotation = saved;
  }

  void write_dotted(TSNode n) {
    auto kids = reader->named(n);
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i) write(".");
      write_name(kids[i].node);
    }
  }

  void write_alias(TSNode n) {
    if (kind(n) == K::aliased_import) {
      write_dotted(field(n, f.name));
      write(" as ");
      write_name(field(n, f.alias));
    } else if (kind(n) == K::dotted_name) {
      write_dotted(n);
    } else {
      write_name(n);
    }
  }

  void write_import(TSNode stmt) {
    write("import ");
    auto kids = reader->named(stmt);
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i) write(", ");
      write_alias(kids[i].node);
    }
  }

  void write_import_from(TSNode stmt, bool future) {
    write("from ");
    if (future) {
      write("__future__");
    } else {
      TSNode mod = field(stmt, f.module_name);
      if (kind(mod) == K::relative_import) {
        auto kids = reader->named(mod);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].kind == K::import_prefix) {
            for (char c : text(kids[i].node)) {
              if (c == '.') write(".");
            }
          } else {
            write_dotted(kids[i].node);
          }
        }
      } else {
        write_dotted(mod);
      }
    }
    write(" import ");
    auto kids = reader->named(stmt);
    size_t n = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Child c = kids[i];
      if (!future && c.field == f.module_name) continue;
      if (c.kind == K::wildcard_import) {
        write("*");
        continue;
      }
      if (n++) write(", ");
      write_alias(c.node);
    }
  }

  std::string dotted_text(TSNode n) {
    std::string out;
    auto kids = reader->named(n);
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i) out += '.';
      out += text(kids[i].node);
    }
    return out;
  }

  ImportAlias import_alias(TSNode n) {
    const SourceOffset start(syntax::start_of(n));
    if (kind(n) == K::aliased_import)
      return {dotted_text(field(n, f.name)), std::string(text(field(n, f.alias))), start};
    if (kind(n) == K::dotted_name) return {dotted_text(n), std::nullopt, start};
    return {std::string(text(n)), std::nullopt, start};
  }

  void report_import(TSNode stmt, bool from, bool future) {
    if (m.imports == nullptr) return;
    ImportStmt s;
    s.range = {SourceOffset(syntax::start_of(stmt)), SourceOffset(ts_node_end_byte(stmt))};
    s.from = from;
    s.module_scope = scope_depth == 0;
    if (future) {
      s.module = "__future__";
    } else if (from) {
      TSNode mod = field(stmt, f.module_name);
      if (kind(mod) == K::relative_import) {
        auto kids = reader->named(mod);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].kind == K::import_prefix) {
            for (char c : text(kids[i].node)) s.level += c == '.' ? 1 : 0;
          } else {
            s.module = dotted_text(kids[i].node);
          }
        }
      } else {
        s.module = dotted_text(mod);
      }
    }
    auto kids = reader->named(stmt);
    for (size_t i = 0; i < kids.size(); ++i) {
      const Child c = kids[i];
      if (from && !future && c.field == f.module_name) continue;
      if (c.kind == K::wildcard_import) {
        s.aliases.push_back({"*", std::nullopt, SourceOffset(syntax::start_of(c.node))});
        continue;
      }
      s.aliases.push_back(import_alias(c.node));
    }
    m.imports->on_import(std::move(s), state, *cur_unit);
  }

  void visit_type_alias(TSNode stmt) {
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
  void type_param_codes(TSNode params) {
    auto kids = reader->named(params);
    for (size_t i = 0; i < kids.size(); ++i) {
      TSNode p = kids[i].node;
      if (kind(p) == K::type) p = named_child(p, 0);
      // T: bound / T = default forms show as several named parts after the name.
      auto parts = reader->named(p);
      for (size_t j = 1; j < parts.size(); ++j) {
        CodeObject& co = new_code(syntax::start_of(parts[j].node), syntax::end_of(parts[j].node));
        (void)co;
      }
    }
  }

  void visit_if(TSNode stmt) {
    TSNode cond = field(stmt, f.condition);
    write("if ");
    visit_expr(cond, false, UseContext::operation("bool"));
    write(":");
    const int constant = constant_truth(cond);
    BlockState body_state = state;
    if (!in_def()) {
      if (is_main_test(cond)) {
        log::debug("py", "{} detected main block in module; is_entrypoint={}",
                   m.source.format_range(SourceOffset(syntax::start_of(cond)), SourceOffset(syntax::end_of(cond))),
                   (m.core.inner->flags & pgraph::kModMain) != 0);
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

  // Code objects in branches the compiler drops for a constant test are not created.
  template <class Fn>
  void dead_if(bool dead, Fn&& fn) {
    if (!dead) return fn();
    std::vector<Box> dropped = collect(fn);
    (void)dropped;
  }

  // 1: always true, 0: always false, -1: not a constant the compiler folds.
  int constant_truth(TSNode e) {
    e = unparen(e);
    switch (kind(e)) {
      case K::true_: return 1;
      case K::false_: case K::none: return 0;
      case K::integer: case K::float_: {
        auto v = normalize_int(text(e));
        if (v) return *v == "0" ? 0 : 1;
        auto fl = normalize_float(text(e));
        if (fl) return (*fl == "0.0") ? 0 : 1;
        return -1;
      }
      case K::identifier: return text(e) == "__debug__" ? 1 : -1;
      case K::not_operator: {
        const int v = constant_truth(field(e, f.argument));
        return v < 0 ? -1 : 1 - v;
      }
      default: return -1;
    }
  }

  bool is_main_test(TSNode e) {
    e = unparen(e);
    const K k = kind(e);
    if (k == K::boolean_operator) return is_main_test(field(e, f.left)) || is_main_test(field(e, f.right));
    if (k != K::comparison_operator) return false;
    auto kids = reader->all(e);
    if (kids.size() < 3) return false;
    const std::string_view op = text(kids[1].node);
    if (op != "==" && op != "is") return false;
    TSNode a = unparen(kids[0].node), b = unparen(kids[2].node);
    auto is_name = [&](TSNode n) { return kind(n) == K::identifier && text(n) == "__name__"; };
    auto is_main = [&](TSNode n) {
      if (kind(n) != K::string) return false;
      std::string v;
      return string_value(n, v) && v == "__main__";
    };
    return (is_name(a) && is_main(b)) || (is_main(a) && is_name(b));
  }

  bool is_typechecking_test(TSNode e) {
    e = unparen(e);
    if (kind(e) == K::identifier) return text(e) == "TYPE_CHECKING";
    if (kind(e) == K::attribute) {
      TSNode obj = field(e, f.object);
      return kind(obj) == K::identifier && text(obj) == "typing" && text(field(e, f.attribute)) == "TYPE_CHECKING";
    }
    return false;
  }

  bool is_async(TSNode n) {
    TSNode first = ts_node_child(n, 0);
    return !ts_node_is_named(first) && text(first) == "async";
  }

  void visit_for(TSNode stmt) {
    write(is_async(stmt) ? "async for " : "for ");
    // The iterable is evaluated before the target.
    std::vector<Box> held = collect([&] { visit_expr(field(stmt, f.left), false, UseContext{UseTag::Bound}); });
    write(" in ");
    visit_expr(field(stmt, f.right), false, UseContext{UseTag::Iterated});
    flush(held);
    bind_expr(field(stmt, f.left), false, false, field(stmt, f.right));
    write(":");
    StateScope st(*this, entering_loop());
    visit_block(field(stmt, f.body));
    TSNode alt = field(stmt, f.alternative);
    if (present(alt)) {
      reopen_after_class(alt);
      write("else:");
      visit_block(field(alt, f.body));
    }
  }

  void visit_while(TSNode stmt) {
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
      dead_if(constant == 1, [&] { visit_block(field(alt, f.body)); });
    }
  }

  void visit_with(TSNode stmt) {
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
        bind_expr(target, false, false, parts[0].node);
      } else {
        visit_expr(item, false, UseContext::operation("enter"));
      }
    }
    write(":");
    visit_block(field(stmt, f.body));
  }

  void visit_try(TSNode stmt) {
    write("try:");
    {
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

  void visit_handler(TSNode clause, bool star) {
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
    StateScope st(*this, entering_conditional());
    visit_block(body);
  }

  void visit_match(TSNode stmt) {
    write("match ");
    {
      std::vector<TSNode> subjects;
      auto kids = reader->all(stmt);
      bool comma = false;
      for (size_t i = 0; i < kids.size(); ++i) {
        if (kids[i].field == f.subject && kids[i].named) subjects.push_back(kids[i].node);
        if (!kids[i].named && text(kids[i].node) == ",") comma = true;
      }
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
  void visit_pattern(TSNode p) {
    const K k = kind(p);
    switch (k) {
      case K::case_pattern: {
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
  void queue_dotted(TSNode dotted) {
    if (!binds()) return;
    auto kids = reader->named(dotted);
    if (kids.size() == 0) return;
    live::NameChain c;
    c.range = {SourceOffset(syntax::start_of(dotted)), SourceOffset(syntax::end_of(dotted))};
    c.root = name_of(kids[0].node);
    for (size_t i = 1; i < kids.size(); ++i) c.attrs.push_back(name_of(kids[i].node));
    m.imports->on_use(UseTag::Operation, *cur_unit, std::move(c));
  }

  // ---- definitions ----------------------------------------------------------------------

  void visit_decorators(const std::vector<TSNode>& decorators) {
    for (TSNode d : decorators) {
      write("@");
      visit_expr(d, false, UseContext{UseTag::Called});
      nl();
    }
  }

  static bool bare_name(std::string_view src, TSNode d, std::string_view name) {
    d = unparen(d);
    return syntax::kind_of(d) == K::identifier && syntax::text_of(src, d) == name;
  }

  void visit_function(TSNode stmt, TSNode def, const std::vector<TSNode>& decorators) {
    TSNode name = field(def, f.name);
    std::string fname(text(name));
    if (auto n = normalize_identifier(fname)) fname = *n;
    const BlockState def_state = state;
    CodeUnit* def_unit = cur_unit;
    bool caches_on_instance = false;  // a `cached_property`: its first read stores on the instance
    if (!in_def() && class_unit != nullptr) {
      cur_unit->parent_class = class_unit;
      for (TSNode d : decorators) {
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
        if (plain) cur_unit->flags |= pgraph::kUnitMethod;
      }
    }
    // The name of the def that opens the unit (a class's hash lists its methods' names): a def
    // nested in a function body is part of that function's text, and naming the unit after it
    // would make the class change with the body (a `raise` before it drops it as dead code).
    if (!in_def() && state != BlockState::TypeChecking && state != BlockState::Annotation) fn_names[cur_unit] = fname;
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
      m.imports->enter_body(3, fname, SourceOffset(syntax::start_of(stmt)), def_state, *def_unit,
                            def_state != BlockState::TypeChecking && def_state != BlockState::Annotation);
    }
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

  void visit_parameters(TSNode params) {
    if (!present(params)) return;
    auto kids = reader->named(params);
    bool first = true;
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

  void write_param_name(TSNode n) {
    if (kind(n) == K::list_splat_pattern) {
      write("*");
      n = named_child(n, 0);
    } else if (kind(n) == K::dictionary_splat_pattern) {
      write("**");
      n = named_child(n, 0);
    }
    write_name(n);
  }

  void visit_class(TSNode stmt, TSNode def, const std::vector<TSNode>& decorators) {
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
    CodeUnit* class_u = cur_unit;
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
      flush(base_codes);
    }
    nl();
    // A class in a function or loop body has no unit of its own: its text stays with the
    // enclosing unit, which must not be closed here.
    if (!outer_no_units) class_hash(*class_u);
    class_unit = saved_class;
    attr_body = saved_attr_body;
  }

  void class_hash(CodeUnit& cls) {
    finalize_unit();
    std::string extra;
    std::vector<std::string_view> names;
    for (size_t i = cls.ordinal + 1; i < m.core.units.len(); ++i) {
      const CodeUnit& u = **m.core.units.get(i);
      if (u.flags & pgraph::kUnitFunction) {
        auto it = fn_names.find(&u);
        if (it != fn_names.end()) names.push_back(it->second);
      } else if (!attr_stmt_units.contains(&u)) {
        const auto bytes = u128_to_le_bytes(u.hash);
        extra.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    }
    std::sort(names.begin(), names.end());
    for (std::string_view n : names) {
      extra.push_back('\0');
      extra.append(n);
    }
    cls.hash_extra(extra);
  }

  // ---- expressions ----------------------------------------------------------------------

  // The expression of an expression statement: no parentheses, comprehensions inline.
  void visit_expr_top(TSNode e) { visit_expr_bare(unparen(e), true, UseContext{UseTag::ExprStmt}); }

  // The grammar reads `[*x.y()]` as `[(*x).y()]`: the star belongs to the whole chain, so it is
  // written first and the splat at the chain's root as its operand alone.
  TSNode splat_root(TSNode e) const {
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
  void visit_expr(TSNode e, bool exprstmt = false, UseContext u = {}) {
    e = unparen(e);
    const K k = kind(e);
    if (k == K::attribute || k == K::call || k == K::subscript) {
      if (TSNode splat = splat_root(e); !ts_node_is_null(splat) && !ts_node_eq(splat, hoisted_splat)) {
        write("*");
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

  bool is_tstring(TSNode e) {
    if (kind(e) != K::string) return false;
    TSNode start = ts_node_child(e, 0);
    return parse_prefix(prefix_letters(text(start))).template_;
  }


  void visit_attr_value(TSNode v, bool exprstmt, UseContext u) {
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
  void visit_attr(TSNode value, TSNode attr, bool exprstmt, UseContext u, TSNode whole) {
    const bool rooted = is_name_chain(whole);
    visit_attr_value(value, exprstmt, rooted ? UseContext{UseTag::Bound} : u);
    write(".");
    write_name(attr);
    note_attr(text(attr));
    if (rooted) queue(u, whole);
  }

  void visit_elements(TSNode n, bool exprstmt, std::string_view sep_after_each, std::string_view join,
                      UseContext u = {}) {
    auto kids = reader->named(n);
    for (size_t i = 0; i < kids.size(); ++i) {
      if (!join.empty() && i) write(join);
      visit_expr(kids[i].node, exprstmt, u);
      if (!sep_after_each.empty()) write(sep_after_each);
    }
  }

  void visit_expr_bare(TSNode e, bool exprstmt, UseContext u = {}) {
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
        bind_expr(target, false, true, value);
        visit_expr(target, false, UseContext{UseTag::Bound});
        write(" := ");
        visit_expr(value);
        return;
      }
      case K::conditional_expression: {
        // Out of line: a deep expression recurses through this frame.
        return [&]() __attribute__((noinline)) {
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
          visit_expr(field(e, f.function), false,
                     UseContext{u.tag == UseTag::ExprStmt ? UseTag::CalledInExprStmt : UseTag::Called});
          TSNode args = field(e, f.arguments);
          note_call_attrs(field(e, f.function), args);
          if (scope_depth == 0 && m.imports && writes_module_namespace(field(e, f.function), args))
            m.imports->namespace_written(*cur_unit);
          write("(");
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
          visit_expr(field(e, f.value), exprstmt, u);
          write("[");
          std::vector<TSNode> items;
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

  void flatten_bool(TSNode e, std::string_view op, std::vector<TSNode>& out) {
    TSNode left = field(e, f.left);
    if (kind(left) == K::boolean_operator && text(field(left, f.operator_)) == op) {
      flatten_bool(left, op, out);
    } else {
      out.push_back(left);
    }
    out.push_back(field(e, f.right));
  }

  // A subscript's slice: bare outside annotations, under the parenthesis rule inside them.
  void write_slice(const std::vector<TSNode>& items, bool comma) {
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

  void write_slice_node(TSNode e) {
    // lower? ":" upper? (":" step?)?
    auto all = reader->all(e);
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
    write(":");
    if (present(parts[2])) visit_expr(parts[2], false, UseContext::operation("int"));
  }

  void visit_arguments(TSNode args) {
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

  void visit_lambda(TSNode e) {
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

  bool is_plain_literal(TSNode v) {
    v = unparen(v);
    switch (kind(v)) {
      case K::integer: case K::float_: case K::true_: case K::false_: case K::none: case K::ellipsis:
        return true;
      case K::string: case K::concatenated_string: return string_kind(v) == 's';
      default: return false;
    }
  }

  void visit_dict(TSNode e) {
    std::vector<TSNode> items;
    {
      auto kids = reader->named(e);
      for (size_t i = 0; i < kids.size(); ++i) items.push_back(kids[i].node);
    }
    bool registry = false;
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
    if (!no_units()) cur_unit->flags |= pgraph::kUnitRegistry;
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
      CodeUnit& cont = start_code_unit(syntax::end_of(e), 0, false);
      container->add_static_dep(&cont);
    }
  }

  // ---- comprehensions -------------------------------------------------------------------

  struct Generator {
    TSNode target, iter;
    std::vector<TSNode> conds;
    bool async;
    uint32_t start, end;
  };

  void visit_comprehension(TSNode e, K k, bool exprstmt, UseContext u) {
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
          if (!gens.empty()) gens.back().conds.push_back(named_child(c.node, 0));
        }
      }
    }
    if (gens.empty()) return;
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

  struct Brackets {
    const char* open;
    const char* close;
    bool dict;
    TSNode body;
  };

  // Generator i with its frame F current; the caller pops F and writes the iterable.
  // Each generator has its own scope, nested in the previous one: its target binds there,
  // and its conditions, the later generators and the element are visited inside it.
  void visit_generator(const std::vector<Generator>& gens, size_t i, bool own_code, const Brackets& br,
                       bool exprstmt, UseContext u) {
    const Generator& g = gens[i];
    write(g.async ? " async for " : " for ");
    visit_expr(g.target, false, UseContext{UseTag::Bound});
    write(" in ");
    push_writer();  // G
    std::optional<CodeScope> cs;
    if (i == 0 && own_code) cs.emplace(*this, new_code(syntax::start_of(g.iter), syntax::end_of(g.iter)));
    StateScope st(*this, entering_loop());
    BodyScope scope(*this, kScopeComprehensionKind, g.start, g.end);
    for (TSNode c : g.conds) {
      write(" if ");
      visit_expr(c, false, UseContext::operation("bool"));
    }
    bind_expr(g.target, false, false, TSNode{});
    if (i + 1 < gens.size()) {
      // The next iterable is evaluated before the next generator's own parts.
      std::vector<Box> rest = collect([&] { visit_generator(gens, i + 1, own_code, br, exprstmt, u); });
      auto gw = pop_writer();
      visit_expr(gens[i + 1].iter, exprstmt, u);
      flush(rest);
      w().paste(*gw);
    } else {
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

  void write_number(TSNode e) {
    std::string_view t = text(e);
    std::optional<std::string> v;
    if (!t.empty() && (t.back() | 0x20) == 'j') {
      v = normalize_imaginary(t);
    } else if (kind(e) == K::integer) {
      v = normalize_int(t);
    } else {
      v = normalize_float(t);
    }
    write(v ? std::string_view(*v) : t);
  }

  // One literal of a string node: its prefix and its body (between the quotes).
  struct Part {
    StringPrefix prefix;
    TSNode node;
  };

  void string_parts(TSNode e, std::vector<Part>& out) {
    if (kind(e) == K::concatenated_string) {
      auto kids = reader->named(e);
      for (size_t i = 0; i < kids.size(); ++i) string_parts(kids[i].node, out);
      return;
    }
    TSNode start = ts_node_child(e, 0);
    out.push_back(Part{parse_prefix(prefix_letters(text(start))), e});
  }

  // 's' plain string, 'b' bytes, 'f' formatted (some part is an f-string), 't' template.
  char string_kind(TSNode e) {
    std::vector<Part> parts;
    string_parts(e, parts);
    char k = 's';
    for (const Part& p : parts) {
      if (p.prefix.bytes) k = 'b';
      if (p.prefix.format && k != 't') k = 'f';
      if (p.prefix.template_) k = 't';
    }
    return k;
  }

  // The source text between a literal's opening and closing quotes.
  // The grammar's closing token may carry text before the quotes (a raw string's trailing
  // backslashes): the body ends where the closing quotes begin.
  std::pair<uint32_t, uint32_t> body_range(TSNode str) {
    TSNode start = ts_node_child(str, 0);
    const std::string_view open = text(start);
    const auto quotes = static_cast<uint32_t>(open.size() - prefix_letters(open).size());
    const uint32_t from = syntax::end_of(start);
    const uint32_t to = syntax::end_of(str) >= from + quotes ? syntax::end_of(str) - quotes : from;
    return {from, to};
  }
  std::string_view body_of(TSNode str) {
    auto [from, to] = body_range(str);
    return src.substr(from, to - from);
  }

  bool string_value(TSNode e, std::string& out) {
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

  std::string scratch;

  void write_string(TSNode e) {
    std::vector<Part> parts;
    string_parts(e, parts);
    const char k = string_kind(e);
    if (k == 'b') {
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
  void write_fstring_elements(TSNode str, bool raw) {
    auto [from, to] = body_range(str);
    write_fstring_range(str, from, to, raw);
  }

  void write_literal_gap(uint32_t from, uint32_t to, bool raw) {
    if (to <= from) return;
    std::string_view gap = src.substr(from, to - from);
    std::string piece;
    decode_literal(gap, raw, false, true, piece);
    if (lines_start()) write("");
    w().write_fstring(piece);
  }

  bool lines_start() { return w().lines().back() == w().size(); }

  void write_fstring_range(TSNode container, uint32_t from, uint32_t to, bool raw) {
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

  void collect_interpolations(TSNode n, std::vector<TSNode>& out) {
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

  void write_replacement(TSNode fld, bool raw) {
    write("{ ");
    TSNode expr = field(fld, f.expression);
    visit_expr(expr, false, UseContext::operation("str"));
    // The self-documenting "=" and the conversion are written as in the source.
    auto all = reader->all(fld);
    for (size_t i = 0; i < all.size(); ++i) {
      const Child c = all[i];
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
};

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
  a.reader = std::make_unique<syntax::ChildReader>(root);
  a.visit_module(root);
  a.finalize_unit();
  for (auto& box : a.m.core.units) {
    std::vector<uint64_t>& names = box->attr_names;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.shrink_to_fit();
  }
  if (a.m.imports != nullptr) a.m.imports->exported(a.exported, a.last_stmt);
  a.reader.reset();
}

}  // namespace vorn::py_source
