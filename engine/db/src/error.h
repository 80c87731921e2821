// The database client's error: a kind and the client's own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::db {

enum class ChErrorKind : uint8_t {
  InvalidParams,   // bind count or placeholder mismatch
  Network,         // cannot reach the server, or the connection broke; cause: the transport error
  Compression,     // a compressed block is malformed or its checksum is wrong
  RowNotFound,     // fetch_one without a row
  Decode,          // a row or header could not be read (truncated, bad UTF-8, bad value)
  BadResponse,     // the server answered with an error status
  SchemaMismatch,  // the row type does not suit the table's or result's columns
  TimedOut,        // the server or transport did not answer in time
  Custom,          // anything else (a value that cannot be written, ...)
};

// The kind's debug name ("Network", "TimedOut", ...).
std::string_view ch_error_kind_name(ChErrorKind kind);

using ChError = CodedError<ChErrorKind>;

inline constexpr std::string_view kRowNotFoundText = "no rows returned by a query that expected to return at least one row";

}  // namespace vorn::db
