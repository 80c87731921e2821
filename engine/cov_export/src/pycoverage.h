// The export records as a coverage.py data file: an SQLite database in coverage.py's schema
// version 7 with line data only (no arcs), one row per file and one empty context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cov_export/collect.h"

namespace vorn::cov_export {

// coverage.py's bit set of line numbers: bit n % 8 of byte n / 8 for each n, max / 8 + 1
// bytes; empty for no numbers. {1, 2, 5} gives 0x26.
std::vector<uint8_t> nums_to_numbits(const std::vector<uint32_t>& nums);

// Writes the database under a temporary name beside `path` in one transaction and renames
// it over `path`: on any failure nothing is left at the path (an earlier file stays). The
// path is a plain file name, never an SQLite URI. Records of one path text (two file names
// that differ only in invalid UTF-8) share one row. Throws CovExportError (Sqlite) or
// IoError.
void write_pycoverage(const std::filesystem::path& path, const std::vector<FileCoverage>& records);

}  // namespace vorn::cov_export
