/*
 * Classifies module paths and checks or builds module names from text and file-system paths.
 * Identifier checks step through UTF-8 one code point at a time, and join_dotted uses them to tell
 * whether each component of a path can stand in a dotted name. classify_module_file works on the
 * last component alone and cuts the suffix it matched, so "a/b.py" yields the module path "a/b".
 * The functions share no state and do not touch the disk; the caller supplies whether a path is a
 * directory.
 */
#include "py_source/module_names.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace vorn::py_source {

namespace {

bool ascii_start(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ascii_continue(char32_t c) { return ascii_start(c) || (c >= '0' && c <= '9'); }

// `path` with its last `n` bytes dropped from the last component.
std::filesystem::path strip_suffix(const std::filesystem::path& path, size_t n) {
  // The cut counts raw bytes, so the caller must already have matched a suffix of n bytes; a
  // larger n would wrap around in the subtraction.
  const std::string& s = path.native();
  return std::filesystem::path(s.substr(0, s.size() - n));
}

}  // namespace

bool is_python_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_next({bytes + i, text.size() - i});
    if (!step.valid) return false;
    const char32_t c = step.cp;
    // ASCII is decided by the helpers alone and ICU is asked from 0x80 upward; "_" lacks
    // XID_Start, so the helper has to admit it.
    const bool ok = i == 0 ? ascii_start(c) || (c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START))
                           : ascii_continue(c) || (c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE));
    if (!ok) return false;
    i += step.len;
  }
  return true;
}

DottedName join_dotted(const std::filesystem::path& rel) {
  DottedName out{{}, true};
  bool first = true;
  for (const std::filesystem::path& part : rel) {
    const std::string text = utf8_lossy(part.native());
    if (text.empty()) continue;  // a trailing separator
    if (!first) out.name += '.';
    first = false;
    out.name += text;
    out.all_identifiers = out.all_identifiers && is_python_identifier(text);
  }
  return out;
}

// Walks from dot to dot. For "a..b" the second component starts and ends at 2 and is refused; the
// empty name and "a." fail the same way.
bool is_lookup_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end == start) return false;  // empty component
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

ModuleFile classify_module_file(const std::filesystem::path& path, bool is_dir, std::span<const std::string> bin_exts) {
  const std::string name = path.has_filename() ? utf8_lossy(path.filename().native()) : std::string();
  if (name.empty()) return {ModuleFileKind::Other, std::nullopt};
  // Must precede the ".py" test, which would otherwise name the module "pkg/__init__" instead of
  // "pkg".
  if (name == "__init__.py") {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return {ModuleFileKind::Package, std::nullopt};
    return {ModuleFileKind::Package, std::move(parent)};
  }
  const std::string_view n = name;
  if (n.ends_with(".py")) return {ModuleFileKind::Plain, strip_suffix(path, 3)};
  // Comes after the ".py" test, so a directory called "x.py" is still Plain, while one called
  // "x.so" is a namespace directory.
  if (is_dir) return {ModuleFileKind::NamespaceDir, path};
  // The suffixes are tested on the lossy text; the bytes they match end the raw name too.
  for (const std::string& ext : bin_exts) {
    // The first match wins: with "so" listed ahead of "abi3.so", "m.abi3.so" would become "m.abi3"
    // instead of "m".
    if (n.size() > ext.size() && n.ends_with(ext) && n[n.size() - ext.size() - 1] == '.')
      return {ModuleFileKind::Extension, strip_suffix(path, ext.size() + 1)};
  }
  if (n.size() > 3 && (n.ends_with(".pyx") || n.ends_with(".pxd"))) return {ModuleFileKind::Cython, strip_suffix(path, 4)};
  if (n.size() > 3 && n.ends_with(".pyc")) return {ModuleFileKind::Bytecode, strip_suffix(path, 4)};
  return {ModuleFileKind::Other, std::nullopt};
}

}  // namespace vorn::py_source
