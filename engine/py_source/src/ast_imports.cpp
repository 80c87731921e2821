// The analysis pass's import statements: their normalized text and their report to the sink.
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

// ---- import statements ----------------------------------------------------------------

void AstAnalyzer::Impl::write_dotted(TSNode n) {
  // The separating dots are not among the named children, so they are written back here; spacing
  // around them in the source is lost, and `a . b` comes out as `a.b`.
  auto kids = reader->named(n);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i) write(".");
    write_name(kids[i].node);
  }
}

void AstAnalyzer::Impl::write_alias(TSNode n) {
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

void AstAnalyzer::Impl::write_import(TSNode stmt) {
  write("import ");
  auto kids = reader->named(stmt);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i) write(", ");
    write_alias(kids[i].node);
  }
}

// With `future` set the module name is written as a constant and the statement's module field is
// never looked up.
void AstAnalyzer::Impl::write_import_from(TSNode stmt, bool future) {
  write("from ");
  if (future) {
    write("__future__");
  } else {
    TSNode mod = field(stmt, f.module_name);
    if (kind(mod) == K::relative_import) {
      auto kids = reader->named(mod);
      for (size_t i = 0; i < kids.size(); ++i) {
        if (kids[i].kind == K::import_prefix) {
          // Copies just the dots, so whitespace inside the prefix is dropped: `from . .pkg import
          // x` becomes `from ..pkg import x`. With `from . import x` no dotted name follows and
          // the prefix stands alone.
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
  // Counts the aliases written, not the children seen. The module is itself a named child and is
  // skipped below, so testing `i` would put a comma before the first alias.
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

// The string counterpart of write_dotted. Components are taken as raw source text, without the
// NFKC step that name_of applies.
std::string AstAnalyzer::Impl::dotted_text(TSNode n) {
  std::string out;
  auto kids = reader->named(n);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i) out += '.';
    out += text(kids[i].node);
  }
  return out;
}

// The offset is that of the whole clause: for `a.b as c` it points at `a`, not at `c`. An empty
// second member means there was no `as`.
ImportAlias AstAnalyzer::Impl::import_alias(TSNode n) {
  const SourceOffset start(syntax::start_of(n));
  if (kind(n) == K::aliased_import)
    return {dotted_text(field(n, f.name)), std::string(text(field(n, f.alias))), start};
  if (kind(n) == K::dotted_name) return {dotted_text(n), std::nullopt, start};
  return {std::string(text(n)), std::nullopt, start};
}

// Mirrors the child walk of write_import and write_import_from, but fills an ImportStmt; the two
// must agree on which children are aliases.
void AstAnalyzer::Impl::report_import(TSNode stmt, bool from, bool future) {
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
          // One level per dot: `from ..a import b` gives level 2 and module `a`, while `from .
          // import b` gives level 1 and leaves the module unassigned.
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
  // Not gated by binds(): imports in type-checking blocks are reported too, and `state` lets the
  // sink tell them apart.
  m.imports->on_import(std::move(s), state, *cur_unit);
}

}  // namespace vorn::py_source
