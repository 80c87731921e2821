// Replacing a file so that readers see either its old or its new complete content.
#pragma once

#include <filesystem>
#include <string_view>

namespace vorn::env {

// "<name>.tmp" beside `path` ("projects.json" -> "projects.json.tmp"); when the extension is
// not valid UTF-8 the extension itself becomes "tmp".
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& path);

// Writes `bytes` to the temporary path, flushes it to disk, renames it over `path` and
// flushes the directory, so that after a crash the path holds the old or the new content,
// never an empty or partial file. Throws IoError. A failed write may leave the temporary
// file; a failed rename removes it. The destination is untouched on any failure. `mode`: of
// the new file (0666 follows the umask; a narrower one holds whatever the umask).
void atomic_write(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace vorn::env
