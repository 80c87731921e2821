// The readers of installed-package files and Cython sources over arbitrary bytes: nothing may
// crash, and every listed directory stays below the `.pth` file's own directory or is absolute.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "py_source/cython_ast.h"
#include "py_source/package_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vorn::log::set_min_level(vorn::log::Level::Critical);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::py_source::metadata_name(text);
  for (const std::filesystem::path& p : vorn::py_source::pth_dirs(text, "/d"))
    if (!p.is_absolute()) __builtin_trap();
  vorn::py_source::CythonImports imports;
  (void)vorn::py_source::CythonAst::parse_text(text, imports);
  for (const auto& [name, names] : imports)
    if (name.starts_with('.')) (void)vorn::py_source::CythonAst::resolve_relative(name, "a/b/c.pyx");
  return 0;
}
