// Reads of files the session does not own (metadata, path files, included sources): only
// regular files, so a FIFO or device under a scanned directory never blocks the scan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::py_source {

// The bytes of `path` when it is a regular file that can be read whole, else none.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace vorn::py_source
