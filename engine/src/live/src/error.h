// The session error: what an engine operation of the live session fails with. One exception
// type whose variant tells the kind; the extension module converts it into a Python exception
// by variant, and Python exceptions met by engine callbacks come back as its Py or Generic form.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/error.h"

namespace vorn::live {

// The Python exception held by a Py error. Opaque here: only the extension module knows what
// is inside and how to drop it safely.
class PyExcBox {
 public:
  virtual ~PyExcBox() = default;
};

struct IoVariant {
  IoError source;
  std::string when;
};
struct MasterDown {
  std::string when;
};
struct ErrnoVariant {
  std::string when;
  int errno_value;
};
struct PyVariant {
  std::shared_ptr<PyExcBox> exc;
  std::string message;
  std::string when;
};
// Any other engine error: its text and chain of causes.
struct Generic {
  Error error;
};
// A module-resolution error, by its display text.
struct ModuleVariant {
  std::string text;
};
struct Signaled {};
struct InitFailed {};
// A message that could not be decoded, by the decoder's text.
struct MsgDecode {
  std::string text;
};
// A session-transport error, by its display text.
struct MsgBus {
  std::string text;
};

using SessionErrorKind = std::variant<IoVariant, MasterDown, ErrnoVariant, PyVariant, Generic, ModuleVariant,
                                      Signaled, InitFailed, MsgDecode, MsgBus>;

class SessionError : public vorn::Error {
 public:
  explicit SessionError(SessionErrorKind kind);

  const SessionErrorKind& kind() const noexcept { return kind_; }

 private:
  SessionErrorKind kind_;
};

}  // namespace vorn::live
