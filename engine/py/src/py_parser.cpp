/*
 * Parses Python source with tree-sitter and hands out a tree only when the later passes can take
 * it. PyParser holds one reusable parser; parse() makes the tree, check_tree walks it once, and
 * valid_leaf rejects literals and names that the grammar accepts but Python does not. A
 * ParsedModule then owns the tree and frees it; on refusal it holds no tree, only the reason. Node
 * positions are byte offsets into the parsed text, so tree and text have to be used together.
 */
#include "py/py_parser.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "py/literals.h"
#include "py/syntax.h"

namespace vorn::py {

std::string_view refusal_text(ParseRefusal r) {
  switch (r) {
    case ParseRefusal::None: return "none";
    case ParseRefusal::SyntaxError: return "syntax error";
    case ParseRefusal::Unsupported: return "unsupported syntax";
    case ParseRefusal::TooDeep: return "nesting too deep";
    case ParseRefusal::TooLarge: return "text too large";
  }
  return "?";
}

// The pointer is taken out of the source, so the moved-from module holds null and its destructor
// frees nothing.
ParsedModule::ParsedModule(ParsedModule&& o) noexcept
    : text_(o.text_), tree_(std::exchange(o.tree_, nullptr)), refusal_(o.refusal_) {}

ParsedModule& ParsedModule::operator=(ParsedModule&& o) noexcept {
  if (this != &o) {
    // The old tree has to go before its pointer is overwritten; the self-assignment test keeps
    // this from freeing the tree that is to be kept.
    if (tree_ != nullptr) ts_tree_delete(static_cast<TSTree*>(tree_));
    text_ = o.text_;
    tree_ = std::exchange(o.tree_, nullptr);
    refusal_ = o.refusal_;
  }
  return *this;
}

ParsedModule::~ParsedModule() {
  if (tree_ != nullptr) ts_tree_delete(static_cast<TSTree*>(tree_));
}

namespace {

// Literals and names the interpreter rejects although the grammar takes them.
bool valid_leaf(std::string_view text, TSNode n, syntax::K k) {
  using syntax::K;
  switch (k) {
    case K::identifier: {
      const std::string_view t = syntax::text_of(text, n);
      for (char c : t) {
        if (static_cast<unsigned char>(c) >= 0x80) return normalize_identifier(t).has_value();
      }
      return true;
    }
    case K::integer:
    case K::float_: {
      const std::string_view t = syntax::text_of(text, n);
      // Setting bit 0x20 lower-cases the letter, so `2J` and `2j` both count as imaginary. Tested
      // first, because the leading-zero rule below does not apply to `012j`.
      if (!t.empty() && (t.back() | 0x20) == 'j') return normalize_imaginary(t).has_value();
      if (k == K::float_) return normalize_float(t).has_value();
      // Zeros may be repeated but may not lead another digit: `0_0` passes and `012` is refused.
      // `0x1f` has a letter second and goes on to normalize_int.
      if (t.size() > 1 && t[0] == '0' && (t[1] == '_' || (t[1] >= '0' && t[1] <= '9'))) {
        return t.find_first_not_of("0_") == std::string_view::npos;  // only 0, 00, 0_0 ...
      }
      return normalize_int(t).has_value();
    }
    case K::string: {
      const uint32_t count = ts_node_child_count(n);
      if (count < 2) return false;
      TSNode start = ts_node_child(n, 0);
      TSNode end = ts_node_child(n, count - 1);
      const StringPrefix p = parse_prefix(prefix_letters(syntax::text_of(text, start)));
      if (!p.valid || p.template_) return false;
      if (p.format) return true;  // replacement fields are checked as nodes of their own
      // The closing token may hold text before its quotes (a raw string's backslashes).
      (void)end;
      const std::string_view open = syntax::text_of(text, start);
      // The opening token less its prefix: `rb"""` has 5 characters, 2 of them prefix, which
      // leaves 3 quotes to take off the end.
      const auto quotes = static_cast<uint32_t>(open.size() - prefix_letters(open).size());
      const uint32_t from = syntax::end_of(start);
      // Without this test the unsigned length `to - from` could wrap for a literal too short to
      // hold its closing quotes.
      if (syntax::end_of(n) < from + quotes) return false;
      const uint32_t to = syntax::end_of(n) - quotes;
      std::string out;
      return decode_literal(text.substr(from, to - from), p.raw, p.bytes, false, out);
    }
    case K::concatenated_string: {
      // -1 means no part seen yet; after that each part must agree with the one before, so `b"a"
      // "b"` is refused.
      int bytes = -1;
      for (uint32_t i = 0, c = ts_node_named_child_count(n); i < c; ++i) {
        TSNode part = ts_node_named_child(n, i);
        if (syntax::kind_of(part) != K::string || ts_node_child_count(part) == 0) continue;
        const auto p = parse_prefix(prefix_letters(syntax::text_of(text, ts_node_child(part, 0))));
        if (bytes >= 0 && bytes != int(p.bytes)) return false;
        bytes = int(p.bytes);
      }
      return true;
    }
    case K::type_alias_statement: {
      // The grammar also takes `type(x).y = z` for an alias; only a name (with parameters)
      // is one.
      TSNode left = ts_node_child_by_field_id(n, syntax::fields().left);
      if (syntax::kind_of(left) == K::type) left = ts_node_named_child(left, 0);
      if (syntax::kind_of(left) == K::generic_type) left = ts_node_named_child(left, 0);
      return syntax::kind_of(left) == K::identifier;
    }
    default:
      return true;
  }
}

// One iterative walk over the whole tree: depth first, so a hostile nesting is refused before
// anything recurses over it; then kinds the analyzer cannot take and literals the interpreter
// rejects.
ParseRefusal check_tree(std::string_view text, TSNode root) {
  if (ts_node_has_error(root)) return ParseRefusal::SyntaxError;
  TSTreeCursor c = ts_tree_cursor_new(root);
  uint32_t depth = 0;
  std::vector<uint32_t> scopes;  // depths of the comprehensions and lambdas above the node
  ParseRefusal result = ParseRefusal::None;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    while (!scopes.empty() && scopes.back() >= depth) scopes.pop_back();
    if (ts_node_is_named(n)) {
      using syntax::K;
      const K k = syntax::kind_of(n);
      if (syntax::refused_kind(k) || !valid_leaf(text, n, k)) {
        result = ParseRefusal::Unsupported;
        break;
      }
      if (k == K::list_comprehension || k == K::set_comprehension || k == K::dictionary_comprehension ||
          k == K::generator_expression || k == K::lambda) {
        // Pushed with its own depth: a lambda at depth 5 still counts for a node at 6 and is
        // dropped when the walk reaches another node at 5 or less.
        scopes.push_back(depth);
        if (scopes.size() > kMaxScopeNesting) {
          result = ParseRefusal::TooDeep;
          break;
        }
      }
    }
    if (ts_tree_cursor_goto_first_child(&c)) {
      if (++depth > kMaxDepth) {
        result = ParseRefusal::TooDeep;
        break;
      }
      continue;
    }
    bool done = false;
    // No child to enter: climb until some ancestor has a next sibling. Back at depth 0 without
    // one, the whole tree has been seen.
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(&c)) {
        done = true;
        break;
      }
      --depth;
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&c);
  return result;
}

}  // namespace

PyParser::PyParser() : parser_(ts_parser_new()) {
  vorn::check(ts_parser_set_language(static_cast<TSParser*>(parser_), syntax::language()),
              "the Python grammar's table version is outside the parser runtime's range");
}

PyParser::~PyParser() { ts_parser_delete(static_cast<TSParser*>(parser_)); }

ParsedModule PyParser::parse(std::string_view text) {
  // tree-sitter counts bytes in 32 bits, so the size must fit before the cast below.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return ParsedModule(text, nullptr, ParseRefusal::TooLarge);
  auto* p = static_cast<TSParser*>(parser_);
  // Without a reset, tree-sitter may resume an earlier parse that was halted instead of starting
  // over.
  ts_parser_reset(p);
  TSTree* tree = ts_parser_parse_string(p, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  if (tree == nullptr) return ParsedModule(text, nullptr, ParseRefusal::SyntaxError);
  const ParseRefusal r = check_tree(text, ts_tree_root_node(tree));
  if (r != ParseRefusal::None) {
    ts_tree_delete(tree);
    return ParsedModule(text, nullptr, r);
  }
  return ParsedModule(text, tree, ParseRefusal::None);
}

uint32_t PyParser::grammar_abi() { return ts_language_version(syntax::language()); }
uint32_t PyParser::runtime_abi_min() { return TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION; }
uint32_t PyParser::runtime_abi_max() { return TREE_SITTER_LANGUAGE_VERSION; }

}  // namespace vorn::py
