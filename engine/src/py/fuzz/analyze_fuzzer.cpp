// Parses and analyses arbitrary bytes as a Python module, for the code-object layouts of two
// interpreter versions: nothing may crash or reach a fatal check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/analysed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::py::PyParser parser;
  const std::string code(reinterpret_cast<const char*>(data), size);
  for (uint8_t minor : {uint8_t{10}, uint8_t{12}}) {
    vorn::py::testing::Analysed a(code, {3, minor}, &parser);
    if (a.num_units() == 0) __builtin_trap();  // unit 0 always exists
  }
  return 0;
}
