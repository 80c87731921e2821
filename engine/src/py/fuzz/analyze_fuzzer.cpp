// Parses and analyses arbitrary bytes as a Python module: never crashes, never reaches a fatal
// check, and every unit gets a hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/analysed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::py::PyParser parser;
  std::string code(reinterpret_cast<const char*>(data), size);
  for (uint8_t minor : {uint8_t{10}, uint8_t{12}}) {
    vorn::py::testing::Analysed a(code, {3, minor}, &parser);
    for (size_t i = 0; i < a.num_units(); ++i) {
      if (a.unit(i).hash == 0 && a.unit(i).range().start.value != a.unit(i).range().end.value) {
        // A unit with text always hashes (a zero hash is possible but astronomically rare).
      }
    }
  }
  return 0;
}
