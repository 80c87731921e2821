/*
 * Scans a Cython file and its includes line by line, feeding one running hash and one shared
 * import table. The constructor does the whole scan, so hash and imports are ready once it
 * returns. visit_imports later resolves the table to modules and adds graph edges.
 * create_cython_module ties this together: it scans, creates a binary module with the resulting
 * hash, hands it the scan and starts the Tarjan visit.
 */
#include "py_source/cython_ast.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "py_source/ascii_text.h"
#include "py_source/py_session.h"
#include "py_source/regular_file.h"
#include "py_source/session_paths.h"

namespace vorn::py_source {

using namespace session_detail;

namespace {

// Markers hashed in place of file content. They contain NUL bytes, so the length is given
// explicitly: built from the pointer alone, the view would end at the first byte.
constexpr std::string_view kCycle("\0CYCLE\0", 7);
constexpr std::string_view kReadErr("\0READERR\0", 9);
constexpr std::string_view kNotFound("\0NOT_FOUND\0", 11);

std::string_view first_word(std::string_view s) {
  s = trim_space(s);
  size_t end = 0;
  while (end < s.size() && !is_ascii_space(s[end])) ++end;
  return s.substr(0, end);
}

// `dir/name` normalised, when it stays below the root.
std::optional<std::string> join_under_root(const fs::path& dir, std::string_view name) {
  const fs::path n(name);
  if (n.is_absolute()) return std::nullopt;
  // Normalising first lets `..` stay legal inside the root: from `pkg/sub`, `../x.pxi` gives
  // `pkg/x.pxi`, while `../../../x.pxi` gives `../x.pxi` and is refused.
  const fs::path joined = (dir / n).lexically_normal();
  if (joined.empty() || *joined.begin() == "..") return std::nullopt;
  return joined.native();
}

}  // namespace

CythonAst::CythonAst(const lpath::LogicalPath& path, const env::Workspace& workspace)
    : workspace_(workspace), root_(path.root), rel_path_(path.rel_path) {
  parse_path(rel_path_, std::nullopt);
}

pgraph::ModuleHash CythonAst::content_hash() const {
  const std::array<uint8_t, Blake3::kOutLen> digest = hasher_.finalize();
  pgraph::ModuleHash h;
  std::copy_n(digest.begin(), h.bytes.size(), h.bytes.begin());
  return h;
}

std::optional<std::string> CythonAst::read(const std::string& rel) const {
  const std::optional<fs::path> abs = workspace_.try_abs_path(lpath::LogicalPath{root_, rel});
  if (!abs) return std::nullopt;
  return read_regular_file(*abs);
}

void CythonAst::parse_path(const std::string& rel, std::optional<std::string> text) {
  // Catches a file met again anywhere in the include tree, not just in a true cycle. The marker
  // replaces its content, which ends the recursion and keeps its imports from being scanned twice.
  if (!scanned_.insert(rel).second) {
    hasher_.update(kCycle);
    return;
  }
  // Includes arrive with their text already read, so this read, and the failure below, concern the
  // top file alone.
  if (!text) text = read(rel);
  if (!text) {
    log::error(kLog, "Cython source file unreadable: {}", lpath::LogicalPath{root_, rel}.display());
    hasher_.update(kReadErr);
    hasher_.update(rel);
    return;
  }
  // The file's own hash goes in before those of its includes, so the digest depends on the order
  // of include lines.
  const pgraph::ModuleHash h = pgraph::ModuleHash::create(*root_, rel, *text);
  hasher_.update(std::span<const uint8_t>(h.bytes));
  const fs::path dir = fs::path(rel).parent_path();
  for (const std::string& name : parse_text(*text, imports_)) {
    bool found = false;
    // For `a.pxi` this tries `a.pxi` and then the template `a.pxi.in`, both relative to the
    // including file's directory. The first readable one wins.
    for (const std::string& candidate : {name, name + ".in"}) {
      const std::optional<std::string> inc = join_under_root(dir, candidate);
      if (!inc) continue;
      if (std::optional<std::string> inc_text = read(*inc)) {
        parse_path(*inc, std::move(inc_text));
        found = true;
        break;
      }
    }
    if (!found) {
      log::debug(kLog, "Cython include not resolved: {} (cur_dir {})", name, lossy(dir));
      // The marker keeps a missing include visible in the hash, so the digest changes once the
      // file can be read.
      hasher_.update(kNotFound);
    }
  }
}

std::vector<std::string> CythonAst::parse_text(std::string_view text, CythonImports& imports) {
  std::vector<std::string> includes;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const size_t len = line.size();
    if (len >= 8 && line.starts_with("cimport ")) {
      const std::string_view m = first_word(line.substr(8));
      if (!m.empty()) imports[std::string(m)].insert("");
      continue;
    }
    if (len < 5) continue;
    if (line.starts_with("from ")) {
      // In `from a.b cimport c as d, e` the keyword is found at 8, so the module text is the 3
      // characters from 5, `a.b`, and the names are "", `c` and `e`.
      size_t kw = line.find(" cimport ");
      size_t kw_len = 9;
      if (kw == std::string_view::npos) {
        kw = line.find(" import ");
        kw_len = 8;
      }
      if (kw == std::string_view::npos || kw < 4) continue;
      // The guard on `kw` stops the subtraction from wrapping: `from cimport x` has the keyword at
      // 4 and yields an empty module text.
      std::set<std::string>& names = imports[std::string(trim_space(line.substr(5, kw > 5 ? kw - 5 : 0)))];
      names.insert("");
      std::string_view list = trim_space(line.substr(kw + kw_len));
      if (list.starts_with('(')) list.remove_prefix(1);
      if (list.ends_with(')')) list.remove_suffix(1);
      while (true) {
        const size_t comma = list.find(',');
        std::string_view piece = trim_space(list.substr(0, comma));
        // The name before `as` is kept, since that is what exists in the imported module.
        if (const size_t as = piece.find(" as "); as != std::string_view::npos) piece = trim_space(piece.substr(0, as));
        if (!piece.empty() && piece != "*") names.insert(std::string(piece));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      continue;
    }
    if (len >= 7 && line.starts_with("import ")) {
      const std::string_view m = first_word(line.substr(7));
      if (!m.empty()) imports[std::string(m)].insert("");
      continue;
    }
    if (len >= 8 && line.starts_with("include ")) {
      const std::string_view rest = trim_space(line.substr(8));
      if (rest.size() > 2 && rest.front() == '"' && rest.back() == '"')
        includes.emplace_back(rest.substr(1, rest.size() - 2));
    }
  }
  return includes;
}

std::optional<std::string> CythonAst::resolve_relative(std::string_view text, std::string_view rel_path) {
  size_t k = 0;
  while (k < text.size() && text[k] == '.') ++k;
  const std::string_view rest = text.substr(k);
  std::vector<std::string> parts;
  const fs::path parent = fs::path(rel_path).parent_path();
  for (const fs::path& c : parent) parts.push_back(lossy(c));
  const size_t q = parts.size();
  // One dot means the file's own package and each further dot drops one directory. For
  // `a/b/c.pyx`, `..x` has k = 2 and q = 2, keeps `a` and gives `a.x`. Text without dots wraps k -
  // 1 to a huge value and returns nothing here.
  if (k - 1 > q) return std::nullopt;
  if (k - 1 == q) {
    log::error(kLog, "Cython relative import with {} dots escapes source root: {} in parent dir {}", k, text,
               lossy(parent));
    return std::nullopt;
  }
  parts.resize(q - (k - 1));
  if (!rest.empty()) parts.emplace_back(rest);
  return fmt::format("{}", fmt::join(parts, "."));
}

void CythonAst::visit_imports(PySession& session, PyModuleRef module) const {
  ModuleCore& core = module.core();
  for (const auto& [text, names] : imports_) {
    const std::string_view first = std::string_view(text).substr(0, text.find('.'));
    // These packages hold C, C++ and Python C API declarations that come with Cython, so there is
    // no project module to link. `libc.math` is caught by its first part.
    if (first == "libc" || first == "libcpp" || first == "cpython") continue;
    std::string name = text;
    if (text.starts_with('.')) {
      std::optional<std::string> abs = resolve_relative(text, rel_path_);
      if (!abs) continue;
      name = std::move(*abs);
    }
    const ModuleInit init{name, core.env, static_cast<uint8_t>(name.empty() ? pgraph::kModNoImportName : 0)};
    ModuleResult r = session.get_module_by_name(init);
    const PyModuleRef* m = std::get_if<PyModuleRef>(&r);
    if (m == nullptr) {
      log::error(kLog, "Cython import not resolved: {} imported by {}", text,
                 lpath::LogicalPath{root_, rel_path_}.display());
      continue;
    }
    for (const std::string& n : names) {
      PyModuleRef target = *m;
      if (!n.empty()) {
        ModuleResult c = session.get_child_module(*m, n, std::nullopt);
        const PyModuleRef* child = std::get_if<PyModuleRef>(&c);
        // A name that is no child module is taken as a plain member. The "" entry of the same set
        // already links the module itself.
        if (child == nullptr) continue;
        target = *child;
      }
      session.live->pgraph.add_import(core, target.core());
      session.lower_lowlink(module, target);
    }
  }
}

PyModuleRef PySession::create_cython_module(const ModuleInit& init, const LogicalPath& path,
                                            std::optional<PyModuleRef> parent) {
  // Outside the projects there is no source root to hash against; a module already at the
  // path was scanned and walked when it was created.
  if (!is_project_root(path.root) || live->pgraph.find_module(path))
    return create_binary_module(init, path, std::nullopt, parent);
  auto ast = std::make_unique<CythonAst>(path, *workspace_);
  const PyModuleRef m = create_binary_module(init, path, ast->content_hash(), parent);
  PyBinaryModule* b = m.as_binary();
  if (b == nullptr) return m;
  // The module owns the scan from here on and holds it before the Tarjan visit starts.
  b->cython = std::move(ast);
  visit_tarjan_node(m);
  return m;
}

}  // namespace vorn::py_source
