#include "j4/session_init.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "tracer/runtime_debug.h"

namespace vorn::j4 {
namespace {

constexpr std::string_view kLog = "j4::session_init";

}  // namespace

std::optional<std::string> collect_python_tracebacks(TracebackDumpFn dump) {
  // An anonymous file: nothing named in a shared directory that others could pre-create,
  // link elsewhere or read.
  int fd = ::memfd_create("vorn_py_tracebacks", MFD_CLOEXEC);
  if (fd < 0) {
    log::warn(kLog, "Cannot create Python tracebacks file: {}", std::strerror(errno));
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (const char* message = dump(fd, nullptr, nullptr); message != nullptr) {
    log::warn(kLog, "Cannot dump Python tracebacks: {}", message);
  } else {
    std::string out;
    char buf[16384];
    bool ok = true;
    while (out.size() < kMaxTracebackText) {
      size_t want = std::min(sizeof buf, kMaxTracebackText - out.size());
      ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::warn(kLog, "Cannot read Python tracebacks from memfd: {}", std::strerror(errno));
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (ok) text = std::move(out);
  }
  ::close(fd);
  return text;
}

void install_python_traceback_collector() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* sym = ::dlsym(RTLD_DEFAULT, "_Py_DumpTracebackThreads");
    if (sym == nullptr) {
      log::warn(kLog, "Python tracebacks unavailable: dlsym _Py_DumpTracebackThreads failed");
      return;
    }
    auto dump = reinterpret_cast<TracebackDumpFn>(sym);
    tracer::add_debug_collector([dump] {
      if (std::optional<std::string> text = collect_python_tracebacks(dump))
        log::warn(kLog, "Python tracebacks:\n{}", *text);
    });
  });
}

}  // namespace vorn::j4
