// A database answer in "RowBinaryWithNamesAndTypes" decoded as job and span rows.
#include <cstddef>
#include <cstdint>

#include "db/job_status.h"
#include "db/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const char> body(reinterpret_cast<const char*>(data), size);
  try {
    (void)vorn::db::decode_rows<vorn::db::JobStatus>(body);
  } catch (const vorn::db::ChError&) {
  }
  try {
    (void)vorn::db::decode_rows<vorn::db::Span>(body);
  } catch (const vorn::db::ChError&) {
  }
  return 0;
}
