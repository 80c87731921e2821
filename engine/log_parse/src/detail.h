// The matching steps under LogDescriptor::parse, for the fuzzers and tests that compare the
// groups parse takes (the capture pass over the expression without its message group, or the
// hand-cut Postgres groups) with the whole expression's own captures.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::log_parse {

// The groups of one matched line (a null data pointer: the group did not take part).
struct Fields {
  std::string_view ts, pid, lvl, msg, thread, erl_pid;
};

// Whether PATTERNS[index] matches the line, without groups.
bool matches(size_t index, std::string_view line);
// The groups as parse takes them.
bool match_fields(size_t index, std::string_view line, Fields& out);
// The groups from the expression's capture pass alone.
bool match_fields_by_captures(size_t index, std::string_view line, Fields& out);

}  // namespace vorn::log_parse
