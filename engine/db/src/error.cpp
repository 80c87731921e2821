/*
 * Turns an error kind into fixed text.
 */
#include "db/error.h"

namespace vorn::db {

std::string_view ch_error_kind_name(ChErrorKind kind) {
  switch (kind) {
    case ChErrorKind::InvalidParams: return "InvalidParams";
    case ChErrorKind::Network: return "Network";
    case ChErrorKind::Compression: return "Compression";
    case ChErrorKind::RowNotFound: return "RowNotFound";
    case ChErrorKind::Decode: return "Decode";
    case ChErrorKind::BadResponse: return "BadResponse";
    case ChErrorKind::SchemaMismatch: return "SchemaMismatch";
    case ChErrorKind::TimedOut: return "TimedOut";
    case ChErrorKind::Custom: return "Custom";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled above.
  return "Custom";
}

}  // namespace vorn::db
