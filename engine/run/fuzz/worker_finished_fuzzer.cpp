// The payload of a worker's finished message: a test's result with its coverage records, a
// discovery group's class, a batch's coverage. Whatever decodes encodes back to itself.
#include <span>

#include "base/error.h"
#include "run/worker/worker.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run::WorkerFinishedMsg msg;
  try {
    msg = run::decode_worker_finished(std::span<const uint8_t>(data, size));
  } catch (const IoError&) {
    return 0;
  }
  check(run::decode_worker_finished(run::encode_worker_finished(msg)) == msg, "a finished message changed on its way back");
  return 0;
}
