// The texts of installed-package directories: metadata files and path configuration files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::py_source {

// The value of the first "Name:" line of a `METADATA`/`PKG-INFO` text (key case-insensitive,
// read lossily), or none.
std::optional<std::string> metadata_name(std::string_view text);

// The directories a `.pth` file lists, relative ones joined to `dir`: blank, comment and
// import lines are ignored, and so is the first line holding a space.
std::vector<std::filesystem::path> pth_dirs(std::string_view text, const std::filesystem::path& dir);

}  // namespace vorn::py_source
