// `DisplayStack`: the explanation of why a test is required, made from the affected walk's
// current chain. One line per entry, newest (the test) first, each indented by two blanks:
//
//   test span test_login
//   calling function code unit: File "app/auth.py", line 10, col 0 until line 14, col 0
//   calling modified function code unit: File "app/hash.py", line 3, col 0 until line 6, col 0
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>


namespace vorn::pgraph {

class PGraphMap;
class PGraphWalker;

// A view of (walker, graph map): the map finds the current module of a baseline unit, and
// its loader formats the unit's range in the current sources.
class DisplayStack {
 public:
  DisplayStack(const PGraphWalker& walker, const PGraphMap& map) : walker_(walker), map_(map) {}
  std::string to_string() const;

 private:
  const PGraphWalker& walker_;
  const PGraphMap& map_;
};

}  // namespace vorn::pgraph

template <>
struct fmt::formatter<vorn::pgraph::DisplayStack> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::DisplayStack& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
  }
};
