/*
 * Joins column names with commas into a select list; with prefix P. an override gives "P.lower(e)
 * AS email", so the prefix lands on the expression.
 */
#include "db/select_cols.h"

namespace vorn::db {

std::string build_select_cols(std::span<const std::string_view> columns, std::string_view prefix,
                              std::span<const ColOverride> overrides) {
  std::string out;
  for (std::string_view col : columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    for (const auto& [expr, name] : overrides) {
      if (name == col) {
        out += expr;
        out += " AS ";
        break;
      }
    }
    out += col;
  }
  return out;
}

}  // namespace vorn::db
