/*
 * Holds the error exits of the integer, boolean and string readers, and writes filesystem paths as
 * strings.
 */
#include "graph_serde/core/primitives.h"

#include <filesystem>

#include "base/utf8.h"
#include "graph_serde/core/string.h"

namespace vorn::graph_serde {

void detail::fail_not_int(const LogicalType& stored) { fail("cannot map {} to int", stored.describe()); }
void detail::fail_int_width(uint8_t stored, uint8_t target) {
  fail("cannot map int width {} to target width {}", stored, target);
}
void detail::fail_not_bool(const LogicalType& stored) { fail("cannot map {} to bool", stored.describe()); }
void detail::fail_not_str(const LogicalType& stored) { fail("cannot map {} to str", stored.describe()); }

void GraphSerde<std::filesystem::path>::serialize(const std::filesystem::path& v, SerializeSession& session,
                                                  serialize::Sink& sink) {
  const std::string& bytes = v.native();
  // A native path may hold bytes that are not UTF-8. Such a path is stored as its lossy text and
  // so does not read back byte for byte.
  if (utf8_valid(bytes)) {
    session.write_str(sink, bytes);
    return;
  }
  session.write_str_uncached(sink, utf8_lossy(bytes));
}

}  // namespace vorn::graph_serde
