// The live session of a test language behind a reentrant lock, as the Python session keeps it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "graph_fixture.h"
#include "live/session_config.h"
#include "run/worker/worker_process.h"

namespace vorn::run::testing {

struct LockedSession {
  live::testing::TestLang lang;
  std::recursive_mutex mu;
  explicit LockedSession(live::RunConfig run = {}) {
    auto config = std::make_shared<live::SessionConfig>();
    config->run = run;
    lang.inner().config = config;
  }
  SessionAccess access() {
    return [this](const std::function<void(live::Session&)>& fn) {
      std::lock_guard lock(mu);
      fn(lang.inner());
    };
  }
};

}  // namespace vorn::run::testing
