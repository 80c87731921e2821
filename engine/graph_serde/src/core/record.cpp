/*
 * Builds the error messages for record, enum, sequence and map readers, naming the stored type or
 * the field that could not be mapped.
 */
#include "graph_serde/core/record.h"

namespace vorn::graph_serde::detail {

void fail_not_struct(const LogicalType& stored, std::string_view record) {
  fail("cannot map {} to struct {}", stored.describe(), record);
}
void fail_not_enum(const LogicalType& stored, std::string_view name) {
  fail("cannot map {} to enum {}", stored.describe(), name);
}
void fail_field_absent(std::string_view field) {
  fail("field {} absent from decoded schema and has no Default", field);
}
// The byte read is missing from the stored type's own variants, so the payload cannot even be
// skipped.
void fail_discriminant_not_in_schema(const LogicalType& stored, uint8_t d) {
  fail("enum {}: discriminant {} not in decoded schema", stored.name, d);
}
// Here the stored type does list the variant, but the program's enum has no value for it;
// decode_enum calls this after skipping the payload.
void fail_unknown_discriminant(const LogicalType& stored, uint8_t d) {
  fail("enum {}: unknown discriminant {} and enum has no Default", stored.name, d);
}

}  // namespace vorn::graph_serde::detail

#include "graph_serde/core/collections.h"

namespace vorn::graph_serde::detail {

void fail_not_seq(const LogicalType& stored) { fail("cannot map {} to seq", stored.describe()); }
void fail_not_map(const LogicalType& stored) { fail("cannot map {} to map", stored.describe()); }

}  // namespace vorn::graph_serde::detail
