/*
 * Translates tree-sitter nodes into the analyzer's own kinds and child records. A table built on
 * first use maps symbol ids to K and holds the field ids; kind_of and fields read from it, and
 * ChildReader calls kind_of while it copies a node's children into its pool. A slice starts at the
 * pool's size before the read, and its destructor cuts the pool back to that size.
 */
#include "py_source/syntax.h"

#include <string>
#include <unordered_map>

extern "C" const TSLanguage* tree_sitter_python(void);

namespace vorn::py_source::syntax {
namespace {

// The grammar's names; a trailing "_" in the enumeration only avoids a C++ keyword.
std::string grammar_name(const char* ident) {
  std::string s(ident);
  if (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

struct Table {
  std::vector<K> by_symbol;
  Fields fields{};

  Table() {
    const TSLanguage* lang = tree_sitter_python();
    std::unordered_map<std::string, K> names;
#define VORN_PY_KIND_NAME(name) names.emplace(grammar_name(#name), K::name);
    VORN_PY_KINDS(VORN_PY_KIND_NAME)
#undef VORN_PY_KIND_NAME
    const uint32_t n = ts_language_symbol_count(lang);
    // Anonymous symbols keep Other, since the loop below skips whatever is not a regular symbol.
    by_symbol.assign(n, K::Other);
    for (uint32_t s = 0; s < n; ++s) {
      if (ts_language_symbol_type(lang, static_cast<TSSymbol>(s)) != TSSymbolTypeRegular) continue;
      auto it = names.find(ts_language_symbol_name(lang, static_cast<TSSymbol>(s)));
      by_symbol[s] = it == names.end() ? K::Unknown : it->second;
    }
    auto field = [&](const char* name) {
      return ts_language_field_id_for_name(lang, name, static_cast<uint32_t>(std::char_traits<char>::length(name)));
    };
    // Filled by position, so the order must match the declaration of Fields. All members have the
    // same type, and a swapped pair would still compile.
    fields = Fields{field("alias"), field("alternative"), field("argument"), field("arguments"),
                    field("attribute"), field("body"), field("cause"), field("code"), field("condition"),
                    field("consequence"), field("definition"), field("expression"), field("format_specifier"),
                    field("function"), field("guard"), field("key"), field("left"), field("module_name"),
                    field("name"), field("object"), field("operator"), field("operators"), field("parameters"),
                    field("return_type"), field("right"), field("subject"), field("subscript"),
                    field("superclasses"), field("type"), field("type_conversion"), field("type_parameters"),
                    field("value")};
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

const TSLanguage* language() { return tree_sitter_python(); }

K kind_of(TSNode node) {
  if (ts_node_is_null(node)) return K::Other;
  const auto& t = table().by_symbol;
  const TSSymbol s = ts_node_symbol(node);
  // Tree-sitter gives ERROR nodes the highest symbol id, which lies outside the table, so they
  // come out as Unknown and refused_kind holds for them.
  return s < t.size() ? t[s] : K::Unknown;
}

bool refused_kind(K kind) {
  return kind == K::Unknown || kind == K::print_statement || kind == K::exec_statement || kind == K::chevron;
}

const Fields& fields() { return table().fields; }

void ChildReader::read(TSNode node, bool named_only) {
  ts_tree_cursor_reset(&cursor_, node);
  if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
  do {
    TSNode c = ts_tree_cursor_current_node(&cursor_);
    const bool named = ts_node_is_named(c);
    // In a do-while loop, continue jumps to the condition, so the cursor still moves on to the
    // next sibling.
    if (named_only && !named) continue;
    const K k = named ? kind_of(c) : K::Other;
    if (k == K::comment || k == K::line_continuation) continue;
    // The pool may reallocate as it grows, which is why Kids holds indexes and returns each Child
    // by value.
    pool_.push_back(Child{c, k, ts_tree_cursor_current_field_id(&cursor_), named});
  } while (ts_tree_cursor_goto_next_sibling(&cursor_));
}

ChildReader::Kids ChildReader::all(TSNode node) {
  const size_t begin = pool_.size();
  read(node, false);
  return Kids(*this, begin);
}

ChildReader::Kids ChildReader::named(TSNode node) {
  const size_t begin = pool_.size();
  read(node, true);
  return Kids(*this, begin);
}

}  // namespace vorn::py_source::syntax
