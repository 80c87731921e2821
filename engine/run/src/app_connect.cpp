/*
 * Opens a client connection to the master, blocks for one read and hands back the connection
 * together with the decoded reply and the key it used. Every other outcome leaves by exception,
 * and the local unique_ptr then destroys the client.
 */
#include "run/app_connect.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "scheduler/client.h"

namespace vorn::run {

AppConnection connect_app(std::string name, std::string_view address, const env::RoleConfig& role,
                          hub::ThreadHandler handler, std::chrono::nanoseconds hello_limit) {
  // A new random UUID for each call gives every connection its own key, even when one process
  // connects twice.
  const auto key = hub::ClientKey::app_session(Uuid::new_v4());
  std::unique_ptr<hub::BgClient> conn;
  try {
    conn = scheduler::SchedClient::create(std::move(name), address, role, key, scheduler::ClientType::Pytest,
                                          std::move(handler), hub::RunSecret::from_env());
  } catch (const vorn::Error& e) {
    throw vorn::Error(fmt::format("{:#}", e));
  }
  hub::ReadResult r;
  try {
    r = conn->read(hello_limit);
  } catch (...) {
    throw vorn::Error::wrap("reading process hello reply");
  }
  switch (r.kind) {
    case hub::ReadResult::Kind::Timeout:
      throw vorn::Error(fmt::format("no process hello reply from master at {}", address));
    case hub::ReadResult::Kind::Closed:
      throw vorn::Error("waiting for process hello reply");
    case hub::ReadResult::Kind::Messages:
      break;
  }
  // One read can deliver several messages, so the count is checked before front() is used; an
  // empty batch is refused here too.
  if (r.messages.size() != 1)
    throw vorn::Error(fmt::format("expected one process hello reply, got {}", r.messages.size()));
  AppHelloReply reply;
  try {
    reply = decode_app_hello_reply(r.messages.front().span());
  } catch (...) {
    throw vorn::Error::wrap("parsing process hello reply");
  }
  log::info("vorn_run::app", "Connected to master at {}, client_key={}", address, key);
  return {std::move(conn), std::move(reply), key};
}

}  // namespace vorn::run
