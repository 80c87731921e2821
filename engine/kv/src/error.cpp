/*
 * Builds the key-value errors, pairing each kind with its text, and names the kinds. Factories
 * that take a detail put it behind a fixed prefix, while those that wrap another error carry over
 * its text and keep a cause.
 */
#include "kv/error.h"

#include <fmt/format.h>

namespace vorn::kv {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Flatbuf: return "Flatbuf";
    case ErrorKind::Io: return "Io";
    case ErrorKind::InvalidResponse: return "InvalidResponse";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PutError: return "PutError";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::InvalidRequest: return "InvalidRequest";
    case ErrorKind::ClientDisconnected: return "ClientDisconnected";
    case ErrorKind::StoreError: return "StoreError";
    case ErrorKind::BlobStoreError: return "BlobStoreError";
  }
  // The switch has no default, so compilers can warn when a new kind lacks a name; only a value
  // outside the enumeration gets here.
  fatal("kv error kind out of range");
}

Error Error::flatbuf(std::string_view detail) {
  return Error(ErrorKind::Flatbuf, fmt::format("Cannot deserialize flatbuffer: {}", detail));
}

Error Error::io(const IoError& e) { return Error(ErrorKind::Io, e.message(), e.cause(), e.code()); }

Error Error::invalid_response(std::string_view detail) {
  return Error(ErrorKind::InvalidResponse, fmt::format("Client received an invalid response: {}", detail));
}

Error Error::not_found() { return Error(ErrorKind::NotFound, "Item not found in KV server"); }

Error Error::put_error(std::string_view text) { return Error(ErrorKind::PutError, fmt::format("PutError: {}", text)); }

Error Error::other(const vorn::Error& e) {
  // The whole chain becomes the text, and a copy of the error is stored as cause, so it outlives
  // the caught reference.
  return Error(ErrorKind::Other, e.chain(), std::make_exception_ptr(e));
}

}  // namespace vorn::kv
