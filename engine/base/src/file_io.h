// Reading a whole file into memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// The file's bytes. Throws IoError from the failing call's errno, its text being
// "<context>: <strerror> (os error N)" (just the system's part when context is empty);
// a directory fails with EISDIR.
std::string read_file(const std::filesystem::path& path, std::string_view context = {});

// The path as text for messages: its bytes as UTF-8, each invalid sequence replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace vorn
