// The expressions resolution works on, reduced while the syntax tree exists so that nothing
// of the tree outlives its analysis pass: a name or an attribute chain rooted at a name, an
// assigned value as immutability needs it, a queued use and a class statement's bases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pgraph/source_file.h"

namespace vorn::pgraph {
class CodeUnit;
}  // namespace vorn::pgraph

namespace vorn::live {

// `a.b.c`: root "a", attrs {"b", "c"}; names interned in the session arena.
struct NameChain {
  pgraph::SourceRange range{};
  std::string_view root;
  std::vector<std::string_view> attrs;
  // The analysis's code object that evaluates a used chain (opaque here); null when unknown.
  const void* code = nullptr;
};

// An assigned value: known mutable, or immutable when every listed name or chain resolves
// to an immutable binding (a literal lists nothing).
struct ValueExpr {
  bool is_mutable = false;
  std::vector<NameChain> refs;

  static ValueExpr mutable_value() { return {true, {}}; }
};

// A use of a name or chain, resolved once the module's imports have completed. `context` is
// the analysis's use-context tag.
struct QueuedUse {
  uint8_t context;
  pgraph::CodeUnit* unit;
  NameChain expr;
};

// One positional base of a class statement, subscripts stripped: a name or chain, or an
// unsupported expression kept only for its message.
struct BaseExpr {
  bool supported = true;
  NameChain chain;
  std::string text;  // the source text of an unsupported base
};
struct ClassStmt {
  std::vector<BaseExpr> bases;
  bool open = false;  // decorated, or given keywords (a metaclass): may read its body by itself
};

}  // namespace vorn::live
