// What an early-init child writes into its pipe: the error text of its task graph (none on
// success) and its program graph's bytes. No framing: the end of the pipe ends the report.
// The parent decodes it on the report's own byte budget; it comes from a process that ran
// project code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vorn::j4 {

struct EarlyInitReport {
  std::optional<std::string> error;
  std::vector<uint8_t> coverage;
  static auto msg_fields(auto& self) { return std::tie(self.error, self.coverage); }
};

std::vector<uint8_t> encode_early_init_report(const EarlyInitReport& report);
// Throws vorn::IoError (UnexpectedEof, InvalidData) for a malformed report or bytes after it.
EarlyInitReport decode_early_init_report(std::span<const uint8_t> bytes);

}  // namespace vorn::j4
