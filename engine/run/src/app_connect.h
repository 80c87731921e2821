// An application process's connection to its master: the hello as an application client
// and the wait, bounded, for the master's single reply.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "env/role_config.h"
#include "hub/bg_client.h"
#include "hub/transport.h"
#include "run/app_messages.h"

namespace vorn::run {

struct AppConnection {
  std::unique_ptr<hub::BgClient> conn;
  AppHelloReply reply;
  hub::ClientKey key;
};

// A master that died before the application started never answers: the wait ends here.
inline constexpr std::chrono::nanoseconds kAppHelloReplyLimit = std::chrono::seconds(60);

// Connects with a fresh App key (client type Pytest), presenting the run secret of this
// process's environment (the starter's run handed it down), and waits for the hello reply. Throws
// vorn::Error: "no process hello reply from master at {}", "waiting for process hello reply",
// "expected one process hello reply, got {}", or the contexts "reading process hello reply"
// and "parsing process hello reply" over their causes.
AppConnection connect_app(std::string name, std::string_view address, const env::RoleConfig& role,
                          hub::ThreadHandler handler, std::chrono::nanoseconds hello_limit = kAppHelloReplyLimit);

}  // namespace vorn::run
