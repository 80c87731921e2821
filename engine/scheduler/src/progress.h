// The console's coloured bars: the progress line's passed/failed/remaining bar and the
// selection report's savings bar. Pure functions; the progress and status lines themselves are
// Scheduler::log_progress and Scheduler::log_status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::scheduler {

// SGR colour codes of the 16-colour set used by the reports.
namespace sgr {
inline constexpr int kGreen = 32, kYellow = 33, kBrightBlack = 90, kBrightRed = 91, kBrightGreen = 92,
                     kBrightWhite = 97;
inline constexpr int kBgGreen = 42, kBgBrightBlack = 100, kBgBrightRed = 101;
}  // namespace sgr

// Appends `text` as one coloured piece: ESC "[" bg ";" fg "m", the text, ESC "[0m". Nothing
// for an empty text.
void append_painted(std::string& out, std::string_view text, std::optional<int> fg, std::optional<int> bg = {});
std::string painted(std::string_view text, std::optional<int> fg, std::optional<int> bg = {});

// Exactly `width` cells: passed in green, failed in red (a cell shared at the boundary),
// the rest blank; all "░" when there is nothing to count.
std::string render_progress_bar(uint64_t passed, uint64_t failed, uint64_t remaining, uint64_t width);
// `width` cells with `saved` of `total` filled in green, at least one eighth when saved > 0.
std::string render_savings_bar(uint64_t saved, uint64_t total, uint64_t width);

}  // namespace vorn::scheduler
