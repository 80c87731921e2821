/*
 * Turns errors of the database client, local I/O and the base layer into the service layer's
 * Error. Each factory fixes three things at construction: the shown text, a copy of the source
 * error where there is one, and a debug payload. debug() later only puts the kind's name around
 * that payload.
 */
#include "api/error.h"

#include <fmt/format.h>

#include "base/fmt_util.h"

namespace vorn::api {

namespace {

// Rethrows to recover the dynamic type. The first matching handler wins, so specific types must
// stay above general ones. The pointer must not be null, which std::rethrow_exception does not
// allow; callers test the cause first or pass a fresh pointer.
std::string any_debug(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const db::ChError& e) {
    return ch_error_debug(e);
  } catch (const IoError& e) {
    return fmt::format("IoError({}, {})", io_error_kind_name(e.code()), debug_str(e.message()));
  } catch (const vorn::Error& e) {
    return fmt::format("Error({})", debug_str(e.message()));
  } catch (const std::exception& e) {
    return debug_str(e.what());
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

std::string ch_error_debug(const db::ChError& e) {
  if (e.code() == db::ChErrorKind::TimedOut) return std::string(db::ch_error_kind_name(e.code()));
  return fmt::format("{}({})", db::ch_error_kind_name(e.code()), debug_str(e.message()));
}

std::string format_error_chain(const vorn::Error& e) { return e.chain(); }

Error Error::db(const db::ChError& e) {
  auto src = std::make_exception_ptr(e);
  std::string text;
  switch (e.code()) {
    case db::ChErrorKind::TimedOut: text = fmt::format("Database connection timed out: {}", ch_error_debug(e)); break;
    case db::ChErrorKind::Network: {
      // The transport's own cause says more than its wrapper.
      std::string inner = e.cause() ? any_debug(e.cause()) : ch_error_debug(e);
      if (e.cause()) {
        try {
          std::rethrow_exception(e.cause());
        } catch (const vorn::Error& io) {
          // Looks one level further: when the cause has a cause of its own, only that inner one is
          // shown. A cause that is no vorn::Error ends in the empty handler and keeps the text
          // from above.
          if (io.cause()) inner = any_debug(io.cause());
        } catch (...) {
        }
      }
      text = fmt::format("Database connection failed: {}", inner);
      break;
    }
    default: text = fmt::format("Database error: {}", e.message());
  }
  // The payload keeps the kind even where the shown text, as in the default case, has only the
  // message.
  return Error(ErrorKind::Db, std::move(text), std::move(src), ch_error_debug(e));
}

Error Error::bad_request(std::string text) {
  std::string shown = fmt::format("Bad request: {}", text);
  return Error(ErrorKind::BadRequest, std::move(shown), nullptr, debug_str(text));
}

Error Error::io(const IoError& e) {
  return Error(ErrorKind::Io, fmt::format("IO error: {}", e.message()), std::make_exception_ptr(e),
               any_debug(std::make_exception_ptr(e)));
}

Error Error::not_found() { return Error(ErrorKind::NotFound, "Not found", nullptr, {}); }

Error Error::forbidden(std::string text) {
  std::string shown = fmt::format("Forbidden: {}", text);
  return Error(ErrorKind::Forbidden, std::move(shown), nullptr, debug_str(text));
}

Error Error::other(const vorn::Error& e) {
  return Error(ErrorKind::Other, format_error_chain(e), std::make_exception_ptr(e), debug_str(format_error_chain(e)));
}

std::string Error::debug() const {
  // Indexed by the value of kind_, so the order must match ErrorKind.
  static constexpr std::string_view kNames[] = {"Db", "BadRequest", "Io", "NotFound", "Forbidden", "Other"};
  std::string_view name = kNames[static_cast<size_t>(kind_)];
  if (kind_ == ErrorKind::NotFound) return std::string(name);
  return fmt::format("{}({})", name, payload_debug_);
}

}  // namespace vorn::api
