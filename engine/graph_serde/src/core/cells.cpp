/*
 * Holds the failure paths of the header templates, so those templates carry only a call. Bad
 * stored data goes to fail with the details that identify it.
 */
#include "graph_serde/core/cells.h"

namespace vorn::graph_serde::detail {

void fail_once_cell_mark(uint8_t mark) { fail("once_cell: unexpected mark {}", mark); }
// Uses fatal because the graph being written is at fault, not stored input.
void fail_null_box() { fatal("null box written to a graph stream"); }

}  // namespace vorn::graph_serde::detail

#include "graph_serde/core/stable_serde.h"

namespace vorn::graph_serde::detail {

void fail_owned_twice(std::string_view type_name) {
  fail("shared {}: object taken over by two owning containers", type_name);
}
void fail_key_under_construction(std::string_view type_name) {
  fail("shared {}: set key read before its object is decoded", type_name);
}
void fail_owner_inside(std::string_view type_name) {
  fail("shared {}: taken over by an owner inside its own body", type_name);
}

}  // namespace vorn::graph_serde::detail
