/*
 * Turns failures into text, maps errno values to error kinds and ends the process on a broken
 * invariant. Both chain functions share one walker, which goes from the outermost error down
 * through the stored causes. The only shared state is the fatal hook, an atomic pointer that one
 * thread may swap while another is failing.
 */
#include "base/error.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn {

namespace {

// Appends to whatever `out` already holds, so a caller can put its own text first. A null pointer
// appends nothing.
void append_chain(std::string& out, const std::exception_ptr& e) {
  int depth = 0;
  std::exception_ptr cur = e;
  // Causes are a chain built by wrapping; the bound only guards against a cycle.
  while (cur && depth++ < 64) {
    // Tests the text, not the depth, so an empty outer message leaves no leading ": ".
    if (!out.empty()) out += ": ";
    try {
      // An exception_ptr can't be inspected directly; rethrowing it and catching by type is how
      // its content is reached.
      std::rethrow_exception(cur);
    } catch (const Error& err) {
      out += err.message();
      // Replacing `cur` drops its reference, but `err` stays valid because the exception being
      // handled lives until the handler ends.
      cur = err.cause();
    } catch (const std::exception& err) {
      out += err.what();
      // Only Error stores a cause, so any other type ends the chain.
      cur = nullptr;
    } catch (...) {
      out += "unknown error";
      cur = nullptr;
    }
  }
}

}  // namespace

std::string Error::chain() const {
  std::string out = message_;
  append_chain(out, cause_);
  return out;
}

std::string error_chain(const std::exception_ptr& e) {
  std::string out;
  append_chain(out, e);
  return out;
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "other";
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "already exists";
    case IoErrorKind::InvalidInput: return "invalid input";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of data";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::WouldBlock: return "would block";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::WriteZero: return "write zero";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn about a kind that has no name.
  return "other";
}

IoError io_error_from_errno(int err, std::string_view context) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    case ENOTCONN: kind = IoErrorKind::NotConnected; break;
    case ENOSYS:
    case EOPNOTSUPP: kind = IoErrorKind::Unsupported; break;
    default: break;
  }
  char buf[256];
  // This is the GNU form, which may return a static string and leave `buf` untouched, so the
  // result is used and not the buffer.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg = context.empty() ? fmt::format("{} (os error {})", text, err)
                                    : fmt::format("{}: {} (os error {})", context, text, err);
  return IoError(kind, std::move(msg));
}

namespace {
std::atomic<FatalHook> g_fatal_hook{nullptr};
}  // namespace

// The exchange hands back the old hook in one atomic step, so two concurrent callers can't both
// receive the same one.
FatalHook set_fatal_hook(FatalHook hook) { return g_fatal_hook.exchange(hook); }

void fatal(std::string_view text) {
  if (FatalHook hook = g_fatal_hook.load()) {
    hook(text);
  } else {
    // A string_view need not end in a zero byte, so the length is passed as the precision.
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  }
  // Also runs after a hook that returns, which keeps the [[noreturn]] promise.
  std::abort();
}

}  // namespace vorn
