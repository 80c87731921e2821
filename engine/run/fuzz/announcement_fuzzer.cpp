// The "JobLeader" entry's metadata is written by any process that reaches the key-value
// service. Any bytes either decode to an announcement whose address a vassal may dial and
// that encodes back to the same bytes, or are refused with an error.
#include <algorithm>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/msg_codec.h"
#include "run/session_builder.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "api/db/ch_client.h"
#include "run/notifier.h"
#include "run/test_scheduler.h"
#include "scheduler/session_report.h"
#include "scheduler/job_report.h"
#include "pgraph/module_env.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)vorn::run::hex_prefix(bytes);
  vorn::scheduler::ParallelSession s;
  try {
    s = vorn::run::decode_announcement(bytes);
  } catch (const vorn::Error&) {
    return 0;
  }
  vorn::check(vorn::run::is_announced_master_address(s.address), "an accepted announcement names a dialable address");
  const auto again = vorn::encode_msg(s);
  vorn::check(again.size() == size && std::equal(again.begin(), again.end(), data),
              "an accepted announcement encodes back to its bytes");
  return 0;
}
