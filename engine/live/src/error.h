// The session error: what an engine operation of the live session fails with. One exception
// type whose variant tells the kind (declaration order Io, MasterDown, Errno, Py, Other,
// Module, Signaled, InitFailed, MsgBus, Encoding); the extension module converts it into a
// Python exception by variant, and Python exceptions met by engine callbacks come back as its
// Py or Generic (Other) form.
//
// `what()` is the display text; `debug()` the variant name with its fields.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/error.h"

namespace vorn::api {
class Error;
}

namespace vorn::live {

struct ModuleError;

// The Python exception held by a Py error. Opaque here: only the extension module knows what
// is inside and how to drop it safely.
class PyExcBox {
 public:
  virtual ~PyExcBox() = default;
};

// "Io error when {when}: {source}"
struct IoVariant {
  IoError source;
  std::string when;
};
// "Master is down when {when}"
struct MasterDown {
  std::string when;
};
// "Errno when {when}: {errno text} (os error {n})"
struct ErrnoVariant {
  std::string when;
  int errno_value;
};
// "Python error when {when}: {message}"
struct PyVariant {
  std::shared_ptr<PyExcBox> exc;
  std::string message;  // the formatted exception
  std::string when;
};
// Any other engine error (Other): its text and chain of causes.
struct Generic {
  vorn::Error error;  // qualified: live::Error (errors.h) is another type
};
// "Module load error: {}" with the module error's display text.
struct ModuleVariant {
  std::string text;
};
struct Signaled {};    // "Signaled"
struct InitFailed {};  // "Worker init failed"
// "MsgBus error: {}" with the transport error's display text.
struct MsgBus {
  std::string text;
};
// A message that could not be decoded: "Encoding error: {}" with the decoder's text.
struct Encoding {
  std::string text;
};

using SessionErrorKind = std::variant<IoVariant, MasterDown, ErrnoVariant, PyVariant, Generic, ModuleVariant,
                                      Signaled, InitFailed, MsgBus, Encoding>;

class SessionError : public vorn::Error {
 public:
  explicit SessionError(SessionErrorKind kind);

  // Conversions.
  static SessionError module(const ModuleError& e);
  // A decoder's failure (the codec's IoError or any other error), by its text and causes.
  static SessionError encoding(const vorn::Error& e);
  // A general error with its causes.
  static SessionError other(const vorn::Error& e);
  // The database service error: Other, whose message is the error's display text (the error
  // itself is not kept).
  static SessionError from_db(const api::Error& e);

  const SessionErrorKind& kind() const noexcept { return kind_; }
  // "Io { source: \"…\", when: \"…\" }", "MasterDown { when: \"…\" }", "Signaled", ...
  std::string debug() const;

 private:
  SessionErrorKind kind_;
};

// One value decoded from the whole of `bytes`; the codec's failure becomes the session's
// Encoding error.
template <class T, class Decode>
T decode_or_encoding_error(Decode&& decode) {
  try {
    return decode();
  } catch (const IoError& e) {
    throw SessionError::encoding(e);
  }
}

}  // namespace vorn::live
