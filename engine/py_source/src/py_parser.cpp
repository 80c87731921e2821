#include "py_source/py_parser.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "py_source/literals.h"
#include "py_source/source_text.h"
#include "py_source/syntax.h"

namespace vorn::py_source {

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

ParsedModule::ParsedModule(ParsedModule&& o) noexcept
    : text_(o.text_), tree_(std::exchange(o.tree_, nullptr)), refusal_(o.refusal_) {}

ParsedModule& ParsedModule::operator=(ParsedModule&& o) noexcept {
  if (this != &o) {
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

bool ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether `word` stands at `at` as a whole word (not part of a longer name).
bool whole_word(std::string_view text, size_t at, size_t len) {
  return (at == 0 || !ident_byte(text[at - 1])) && (at + len == text.size() || !ident_byte(text[at + len]));
}

// Whether a name follows `from`, past blanks and line continuations.
bool name_follows(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\f') {
      ++i;
    } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      i += 2;
    } else {
      break;
    }
  }
  return i > from && i < text.size() && ident_byte(text[i]) && !(text[i] >= '0' && text[i] <= '9');
}

// Spellings the grammar misreads, mended in a copy of the text for the parse only; the copy
// has the same length, so the tree's offsets are those of the text the analysis reads.
// - `print` and `exec` are plain names in Python 3 (`print >> f, x` is a shift and a tuple),
//   never statements: the copy spells them as other names.
// - `type` starts an alias only when a name follows it; elsewhere (`type(x).y = 1`) it is a
//   name, which the copy spells otherwise.
// - A carriage return alone is a line break.
// - A byte that is not UTF-8 is a letter, so the grammar's lexer never decodes it; where it
//   stands decides whether the interpreter takes it (`bad_bytes`).
std::optional<std::string> parse_copy(std::string_view text, const std::vector<uint32_t>& bad) {
  std::optional<std::string> copy;
  auto mend = [&](size_t at, char c) {
    if (!copy) copy.emplace(text);
    (*copy)[at] = c;
  };
  for (uint32_t at : bad) mend(at, 'x');
  for (std::string_view word : {std::string_view("print"), std::string_view("exec")}) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
      if (whole_word(text, at, word.size())) mend(at, static_cast<char>(word[0] - 'a' + 'A'));
    }
  }
  for (size_t at = text.find("type"); at != std::string_view::npos; at = text.find("type", at + 4)) {
    if (whole_word(text, at, 4) && !name_follows(text, at + 4)) mend(at, 'T');
  }
  for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') mend(at, '\n');
  }
  return copy;
}

// Offsets of the bytes that are not UTF-8 (each byte of an ill-formed sequence).
std::vector<uint32_t> bad_bytes(std::string_view text) {
  std::vector<uint32_t> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t at = 0; at < text.size();) {
    at += utf8_valid_up_to({bytes + at, text.size() - at});
    if (at == text.size()) break;
    out.push_back(static_cast<uint32_t>(at++));
  }
  return out;
}

// Whether the interpreter takes the bytes that are not UTF-8. Importing decodes the whole
// text only under a declared encoding other than UTF-8; without one the tokenizer checks
// what it turns into tokens and skips comments undecoded (3.10 to 3.13 alike). Running the
// file as a script is stricter, but the analysis reads what is imported.
bool bad_bytes_taken(std::string_view text, TSNode root, const std::vector<uint32_t>& bad) {
  if (bad.empty()) return true;
  const std::optional<std::string> declared = declared_encoding(text);
  if (declared && *declared != "utf-8") return false;
  for (uint32_t at : bad) {
    if (syntax::kind_of(ts_node_descendant_for_byte_range(root, at, at + 1)) != syntax::K::comment) return false;
  }
  return true;
}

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
      if (!t.empty() && (t.back() | 0x20) == 'j') return normalize_imaginary(t).has_value();
      if (k == K::float_) return normalize_float(t).has_value();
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
      const auto quotes = static_cast<uint32_t>(open.size() - prefix_letters(open).size());
      const uint32_t from = syntax::end_of(start);
      if (syntax::end_of(n) < from + quotes) return false;
      const uint32_t to = syntax::end_of(n) - quotes;
      std::string out;
      return decode_literal(text.substr(from, to - from), p.raw, p.bytes, false, out);
    }
    case K::concatenated_string: {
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
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return ParsedModule(text, nullptr, ParseRefusal::TooLarge);
  // The text is UTF-8 (decoded per its declaration beforehand) but for comments.
  const std::vector<uint32_t> bad = bad_bytes(text);
  auto* p = static_cast<TSParser*>(parser_);
  ts_parser_reset(p);
  const std::optional<std::string> copy = parse_copy(text, bad);
  const std::string_view parsed = copy ? std::string_view(*copy) : text;
  TSTree* tree = ts_parser_parse_string(p, nullptr, parsed.data(), static_cast<uint32_t>(parsed.size()));
  if (tree == nullptr) return ParsedModule(text, nullptr, ParseRefusal::SyntaxError);
  // Bad bytes first: the leaves' checks would read them as a name the interpreter rejects.
  const ParseRefusal r = bad_bytes_taken(text, ts_tree_root_node(tree), bad) ? check_tree(text, ts_tree_root_node(tree))
                                                                              : ParseRefusal::SyntaxError;
  if (r != ParseRefusal::None) {
    ts_tree_delete(tree);
    return ParsedModule(text, nullptr, r);
  }
  return ParsedModule(text, tree, ParseRefusal::None);
}

bool PyParser::utf8_where_read(std::string_view text) {
  const std::vector<uint32_t> bad = bad_bytes(text);
  if (bad.empty()) return true;
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return false;
  auto* p = static_cast<TSParser*>(parser_);
  ts_parser_reset(p);
  const std::optional<std::string> copy = parse_copy(text, bad);
  TSTree* tree = ts_parser_parse_string(p, nullptr, copy->data(), static_cast<uint32_t>(copy->size()));
  if (tree == nullptr) return false;
  const bool taken = bad_bytes_taken(text, ts_tree_root_node(tree), bad);
  ts_tree_delete(tree);
  return taken;
}

uint32_t PyParser::grammar_abi() { return ts_language_version(syntax::language()); }
uint32_t PyParser::runtime_abi_min() { return TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION; }
uint32_t PyParser::runtime_abi_max() { return TREE_SITTER_LANGUAGE_VERSION; }

}  // namespace vorn::py_source
