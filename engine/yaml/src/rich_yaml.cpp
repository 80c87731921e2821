#include "yaml/rich_yaml.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorn::yaml::rich_yaml {

namespace {

Error os_error(int err) { return Error::serialization(fmt::format("{} (os error {})", std::strerror(err), err)); }

}  // namespace

std::string read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw os_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utf8_valid(text)) throw Error::serialization("stream did not contain valid UTF-8");
  return text;
}

}  // namespace vorn::yaml::rich_yaml
