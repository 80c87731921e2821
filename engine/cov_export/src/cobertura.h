// The export records as a Cobertura coverage report (document type coverage-04): line
// coverage only, every file one class of the package ".", branch and complexity figures 0.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cov_export/collect.h"

namespace vorn::cov_export {

// The published location of the document type, named by the report's DOCTYPE.
inline constexpr std::string_view kCoberturaDtdUrl = "http://cobertura.sourceforge.net/xml/coverage-04.dtd";

// The whole file content. `now` gives the root's timestamp in milliseconds since the Unix
// epoch; a clock before 1970 writes 0.
std::string cobertura_xml(const std::filesystem::path& export_root, const std::vector<FileCoverage>& records,
                          std::chrono::system_clock::time_point now);

// Writes `cobertura_xml` at the current time to `path`, replacing it whole: on any failure
// nothing is left at the path (an earlier file stays). Throws IoError.
void write_cobertura_xml(const std::filesystem::path& path, const std::filesystem::path& export_root,
                         const std::vector<FileCoverage>& records);

// covered / total with exactly four decimals ("0.6667"), "1" when total is 0.
std::string cobertura_rate(uint64_t covered, uint64_t total);

}  // namespace vorn::cov_export
