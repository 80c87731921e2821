// The exception-table decoder on arbitrary bytes: no overread, and whatever decodes encodes
// back to a table that decodes to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "j4/bytecode_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::j4;
  auto entries = decode_exception_table(std::span<const uint8_t>(data, size));
  if (!entries) return 0;
  Bytes again = encode_exception_table(*entries);
  auto back = decode_exception_table(again);
  if (!back || *back != *entries) std::abort();
  return 0;
}
