// Differential: the terminal filter must give the same lines however reads split the bytes.
// The first byte picks a read size pattern; the rest is the terminal output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "infra/pty_logger.h"

namespace {

std::vector<std::string> run(const uint8_t* data, size_t size, uint8_t pattern) {
  std::vector<std::string> lines;
  vorn::infra::PtyReader reader([&](std::string l) { lines.push_back(std::move(l)); });
  vorn::infra::StreamBuffer buf;
  size_t off = 0;
  size_t step = 0;
  while (off < size) {
    // pattern 0: one read of everything; otherwise reads of 1..pattern bytes, varying.
    size_t want = pattern == 0 ? size : 1 + (step++ * 7 + off) % pattern;
    buf.fill([&](std::span<uint8_t> out) {
      size_t n = std::min({want, out.size(), size - off});
      std::memcpy(out.data(), data + off, n);
      off += n;
      return static_cast<ssize_t>(n);
    });
    reader.process_data(buf);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t pattern = data[0];
  ++data;
  --size;
  std::vector<std::string> whole = run(data, size, 0);
  std::vector<std::string> split = run(data, size, pattern);
  if (whole != split) abort();
  for (const std::string& l : whole)
    if (l.empty()) abort();  // empty lines are never delivered
  return 0;
}
