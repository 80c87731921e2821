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

}  // namespace vorn
