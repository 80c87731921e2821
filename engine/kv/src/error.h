// The error of every key-value operation: a kind from the protocol's closed enumeration and
// its fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::kv {

enum class ErrorKind : uint8_t {
  Flatbuf,          // "Cannot deserialize flatbuffer: {}"
  Io,               // the I/O error's own text
  InvalidResponse,  // "Client received an invalid response: {}"
  NotFound,         // "Item not found in KV server"
  PutError,         // "PutError: {}"
  Other,            // a general error; its text is the whole chain
  // The service side of the protocol; these clients never produce them.
  Tls,
  InvalidRequest,      // "Server received an invalid request"
  ClientDisconnected,  // "Client disconnected"
  StoreError,
  BlobStoreError,
};

std::string_view error_kind_name(ErrorKind kind);

// The fixed details of InvalidResponse.
inline constexpr std::string_view kUnexpectedRequestId = "Unexpected request ID";
inline constexpr std::string_view kNotGetResponse = "Response type is not GetResponse";
inline constexpr std::string_view kNotPutResponse = "Failed to parse PutResponse";

class Error : public CodedError<ErrorKind> {
 public:
  static Error flatbuf(std::string_view detail);
  // Keeps the I/O error's kind (io_kind()) and its cause.
  static Error io(const IoError& e);
  static Error invalid_response(std::string_view detail);
  static Error not_found();
  static Error put_error(std::string_view text);
  // A general error: the text is its chain, the error itself the cause.
  static Error other(const vorn::Error& e);
  static Error other(std::string message) { return other(vorn::Error(std::move(message))); }

  // Only meaningful for Io.
  IoErrorKind io_kind() const { return io_kind_; }

 private:
  Error(ErrorKind kind, std::string text, std::exception_ptr cause = nullptr, IoErrorKind io_kind = IoErrorKind::Other)
      : CodedError(kind, std::move(text), std::move(cause)), io_kind_(io_kind) {}
  IoErrorKind io_kind_;
};

}  // namespace vorn::kv
