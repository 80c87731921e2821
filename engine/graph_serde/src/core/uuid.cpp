/*
 * Formats the failure messages for byte-array and UUID decoding out of line, so the header's
 * templates carry only the calls.
 */
#include "graph_serde/core/uuid.h"

namespace vorn::graph_serde::detail {

void fail_not_bytes(const LogicalType& stored) { fail("cannot map {} to bytes", stored.describe()); }
void fail_bytes_len(const LogicalType& stored, size_t len) {
  fail("cannot map {} to bytes len {}", stored.describe(), len);
}
void fail_uuid_len(uint64_t len) { fail("uuid expects 16 bytes, got {}", len); }

}  // namespace vorn::graph_serde::detail
