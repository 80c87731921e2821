// The import scan of a Cython source (`.pyx`/`.pxd`): a content hash over the file and every
// file it includes, and the modules it imports, found by a line scan (no Cython parser).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/blake3.h"
#include "env/workspace.h"
#include "lpath/logical_path.h"
#include "pgraph/module_env.h"

namespace vorn::py_source {

class PySession;
struct PyModuleRef;

// Imported module text (as written) to the names imported from it; "" is the module itself.
// Sorted, so that visiting creates modules in a reproducible order.
using CythonImports = std::map<std::string, std::set<std::string>>;

class CythonAst {
 public:
  // Scans `path` (under a project root) and its includes, reading through the workspace.
  CythonAst(const lpath::LogicalPath& path, const env::Workspace& workspace);

  // The first 16 bytes of the digest over the include tree.
  pgraph::ModuleHash content_hash() const;
  const CythonImports& imports() const { return imports_; }
  // Resolves the imports to modules and records the import edges of `module`.
  void visit_imports(PySession& session, PyModuleRef module) const;

  // The line scan: adds to `imports` and returns the include names in line order.
  static std::vector<std::string> parse_text(std::string_view text, CythonImports& imports);
  // A relative import (leading dots) of the file at `rel_path` as an absolute dotted name.
  static std::optional<std::string> resolve_relative(std::string_view text, std::string_view rel_path);

 private:
  void parse_path(const std::string& rel, std::optional<std::string> text);
  std::optional<std::string> read(const std::string& rel) const;

  const env::Workspace& workspace_;
  lpath::LogicalRootRef root_;
  std::string rel_path_;
  Blake3 hasher_;
  CythonImports imports_;
  std::unordered_set<std::string> scanned_;
};

}  // namespace vorn::py_source
