// Parsing Python source in module mode. One parser is reused for every module; a parse gives
// either a syntax tree the analyzer accepts or the reason it is refused (syntax errors,
// Python 2 forms, node kinds the analyzer does not know, nesting or size beyond the limits).
// A refused module is still analysed: its text is hashed as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace vorn::py_source {

enum class ParseRefusal : uint8_t {
  None = 0,
  SyntaxError = 1,  // the parser's error or missing nodes
  Unsupported = 2,  // literals the interpreter rejects, unknown node kinds
  TooDeep = 3,      // nesting beyond kMaxDepth or kMaxScopeNesting
  TooLarge = 4,     // text beyond 32-bit offsets
};

std::string_view refusal_text(ParseRefusal r);

// Deepest node nesting the analyzer accepts. CPython itself compiles only a few thousand
// nested expressions; the analyzer recurses once or twice per level.
inline constexpr uint32_t kMaxDepth = 1500;
// Deepest nesting of comprehensions and lambdas: each level indents its text and pastes the
// levels inside it, so the text grows with the square and the work with the cube of it.
inline constexpr uint32_t kMaxScopeNesting = 100;

class PyParser;

// A parsed module: the tree (absent when refused) over text the caller keeps alive. Drop it
// after the analysis: the tree takes about 22 bytes per source byte.
class ParsedModule {
 public:
  ParsedModule(ParsedModule&&) noexcept;
  ParsedModule& operator=(ParsedModule&&) noexcept;
  ~ParsedModule();

  std::string_view text() const { return text_; }
  ParseRefusal refusal() const { return refusal_; }
  bool ok() const { return refusal_ == ParseRefusal::None; }
  // The parser's own tree (a TSTree*), for the library's own sources; null when refused.
  const void* raw_tree() const { return tree_; }

 private:
  friend class PyParser;
  ParsedModule(std::string_view text, void* tree, ParseRefusal refusal)
      : text_(text), tree_(tree), refusal_(refusal) {}
  std::string_view text_;
  void* tree_;
  ParseRefusal refusal_;
};

class PyParser {
 public:
  PyParser();
  ~PyParser();
  PyParser(const PyParser&) = delete;
  PyParser& operator=(const PyParser&) = delete;

  // Parses `text` (kept alive by the caller while the result lives). Never fails: a module the
  // analyzer cannot take comes back refused.
  ParsedModule parse(std::string_view text);

  // Whether every byte of `text` that is not UTF-8 stands where importing the module never
  // decodes it (a comment, with no other encoding declared); true for UTF-8 text.
  bool utf8_where_read(std::string_view text);

  // The grammar's table version and the runtime's accepted range.
  static uint32_t grammar_abi();
  static uint32_t runtime_abi_min();
  static uint32_t runtime_abi_max();

 private:
  void* parser_;  // TSParser*
};

}  // namespace vorn::py_source
