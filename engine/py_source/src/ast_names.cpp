// The analysis pass's names: uses queued for the sink, the bindings of targets and parameters,
// constant `__all__` and string values, and the attribute names a unit's code reads.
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

// ---- names, uses and bindings ---------------------------------------------------------

// Whether names are bound and uses queued: there is a sink, and the pass is neither in a
// type-checking block nor in an annotation.
bool AstAnalyzer::Impl::binds() const {
  return m.imports != nullptr && state != BlockState::TypeChecking && state != BlockState::Annotation;
}

// A name as the interpreter keys it (NFKC), interned.
std::string_view AstAnalyzer::Impl::name_of(TSNode n) {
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
bool AstAnalyzer::Impl::is_name_chain(TSNode e) {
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
std::optional<live::NameChain> AstAnalyzer::Impl::chain_of(TSNode e) {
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
bool AstAnalyzer::Impl::writes_module_namespace(TSNode fn, TSNode args) {
  if (kind(fn) != K::identifier || kind(args) != K::argument_list) return false;
  const std::string_view n = text(fn);
  const uint32_t nargs = ts_node_named_child_count(args);
  if (n == "locals" || n == "globals" || n == "vars") return nargs == 0;
  return (n == "exec" || n == "execfile") && nargs == 1;
}

// Queues a use of a name or chain in the current scope.
void AstAnalyzer::Impl::queue(UseContext u, TSNode e) {
  if (u.tag == UseTag::Bound || !binds()) return;
  if (std::optional<live::NameChain> c = chain_of(e)) {
    c->code = cur_code;
    m.imports->on_use(u.tag, *cur_unit, std::move(*c));
  }
}

// What immutability needs of an assigned value: literals, tuples and lambdas are immutable,
// operators are as immutable as their operands, names and chains as what they resolve to;
// anything else is not. An explicit stack: values nest as deep as the source.
live::ValueExpr AstAnalyzer::Impl::reduce_value(TSNode value) {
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
void AstAnalyzer::Impl::bind_expr(TSNode target, bool definition, bool walrus, TSNode value) {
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
void AstAnalyzer::Impl::bind_local(TSNode name) {
  if (binds()) m.imports->bind_local(name_of(name), SourceOffset(syntax::start_of(name)), state, *cur_unit);
}

// Binds the parameters in the scope just opened: positional-only, ordinary and keyword-only
// in order, then the variadic, then the keyword-variadic one.
void AstAnalyzer::Impl::bind_parameters(TSNode params) {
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
bool AstAnalyzer::Impl::class_has_keywords(TSNode args) {
  if (!present(args)) return false;
  auto kids = reader->named(args);
  for (size_t i = 0; i < kids.size(); ++i)
    if (kids[i].kind == K::keyword_argument || kids[i].kind == K::dictionary_splat) return true;
  return false;
}

// The positional bases of a class, subscripts stripped: names and chains, or unsupported.
live::ClassStmt AstAnalyzer::Impl::class_stmt(TSNode args) {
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
std::optional<std::vector<std::string_view>> AstAnalyzer::Impl::string_array(TSNode e) {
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

bool AstAnalyzer::Impl::constant_string(TSNode e, std::string& out) {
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

// ---- attribute names ------------------------------------------------------------------

void AstAnalyzer::Impl::note_attr(std::string_view name) {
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
void AstAnalyzer::Impl::note_call_attrs(TSNode fn, TSNode args) {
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

}  // namespace vorn::py_source
