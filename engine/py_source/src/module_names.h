// Module names and module files: Python identifiers, dotted names made from relative paths,
// the names a lookup accepts, and what kind of module a file is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::py_source {

// False for the empty text; else an XID_Start character or "_" followed by XID_Continue
// characters. Keywords are identifiers here. Invalid UTF-8 is not an identifier.
bool is_python_identifier(std::string_view text);

struct DottedName {
  std::string name;
  bool all_identifiers;
};
// The components of `rel` (invalid UTF-8 replaced) joined with dots.
DottedName join_dotted(const std::filesystem::path& rel);

// Whether a dotted name can be looked up at all: no empty component (so no "." or ".."
// either), no "/" and no NUL. Anything else would reach the file system as a path.
bool is_lookup_name(std::string_view name);

enum class ModuleFileKind : uint8_t { Package, Plain, NamespaceDir, Extension, Cython, Bytecode, Other };

struct ModuleFile {
  ModuleFileKind kind;
  // The path that names the module; none for other files and for a package file lying
  // directly in its root.
  std::optional<std::filesystem::path> module_path;
};
// The kind of the file at `path` (relative to its root) from its last component, and its
// module path. `bin_exts` are the binary suffixes without the leading dot, in order.
ModuleFile classify_module_file(const std::filesystem::path& path, bool is_dir, std::span<const std::string> bin_exts);

}  // namespace vorn::py_source
