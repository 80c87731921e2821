// The parent's decoder of an early-init child's report: any bytes decode or throw IoError;
// what decodes encodes to bytes that decode to the same report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/error.h"
#include "j4/early_init_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vorn::j4::EarlyInitReport r = vorn::j4::decode_early_init_report({data, size});
    const std::vector<uint8_t> again = vorn::j4::encode_early_init_report(r);
    const vorn::j4::EarlyInitReport back = vorn::j4::decode_early_init_report(again);
    if (back.error != r.error || back.coverage != r.coverage) std::abort();
  } catch (const vorn::IoError&) {
  }
  return 0;
}
