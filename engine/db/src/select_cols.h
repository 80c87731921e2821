// The select list of a row type: its column names in field order, each behind `prefix`,
// with "{expr} AS " before a column that has an override (the first one for it wins).
// Nothing is quoted: names and expressions come from the engine's own code.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/rowbinary.h"

namespace vorn::db {

using ColOverride = std::pair<std::string_view, std::string_view>;  // (expression, column)

std::string build_select_cols(std::span<const std::string_view> columns, std::string_view prefix,
                              std::span<const ColOverride> overrides);

template <RowType T>
std::string build_select_cols(std::string_view prefix = {}, std::span<const ColOverride> overrides = {}) {
  return build_select_cols(std::span<const std::string_view>(T::kColumns), prefix, overrides);
}

}  // namespace vorn::db
