// The run's coverage totals: what the job report stores, in a header of its own so that the
// report's readers do not parse the coverage computation.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace vorn::live {

// The run's coverage totals, as the job report stores them.
struct CoverageReport {
  uint64_t not_loaded_files = 0;
  uint64_t not_loaded_lines = 0;
  uint64_t total_files = 0;
  uint64_t total_lines = 0;
  uint64_t covered_lines = 0;
  uint64_t total_probes = 0;
  uint64_t covered_probes = 0;
  static auto msg_fields(auto& s) {
    return std::tie(s.not_loaded_files, s.not_loaded_lines, s.total_files, s.total_lines, s.covered_lines,
                    s.total_probes, s.covered_probes);
  }
  // "  Lines:  …\n  Probes: …\n  Files not loaded: …\n"; empty when no file was counted.
  std::string text() const;
  // Logs "Coverage report:\n{text}" (info) unless the text is empty.
  void log() const;
  friend bool operator==(const CoverageReport&, const CoverageReport&) = default;
};

}  // namespace vorn::live
