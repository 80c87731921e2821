/*
 * Reads a file with plain system calls in 16 KiB pieces until end of file, turning a failed open
 * or read into a thrown IoError.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/utf8.h"

namespace vorn {

std::string read_file(const std::filesystem::path& path, std::string_view context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error_from_errno(errno, context);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw io_error_from_errno(err, context);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace vorn
