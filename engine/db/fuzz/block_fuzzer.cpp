// A compressed answer body, unpacked.
#include <cstddef>
#include <cstdint>

#include "db/compress.h"
#include "db/error.h"

// Malformed input may end in ChError; another exception type escapes and stops the fuzzing run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)vorn::db::decompress({reinterpret_cast<const char*>(data), size});
  } catch (const vorn::db::ChError&) {
  }
  return 0;
}
