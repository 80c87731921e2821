/*
 * Turns an already published announcement into its finished form and stores it under the
 * parallel-session id. An offline role returns before any connection is made. Connecting, encoding
 * and writing each have their own try block, so an error names the step that failed.
 */
#include "run/announce_finished.h"

#include <memory>
#include <span>
#include <vector>

#include "base/msg_codec.h"
#include "kv/provider.h"
#include "env/role_config.h"
#include "scheduler/parallel.h"

namespace vorn::run {

void announce_finished(const scheduler::ParallelSession& published, const env::RoleConfig& role,
                       std::string_view parallel_session_id) {
  if (role.env.typ == env::EnvType::Offline) return;
  std::unique_ptr<kv::KvProvider> kv;
  try {
    kv = kv::connect(role);
  } catch (const Error&) {
    throw Error::wrap("cannot connect to KV during master startup");
  }
  std::vector<uint8_t> metadata;
  try {
    // Works on a copy: the other fields keep their published values, and the caller's announcement
    // is unchanged.
    scheduler::ParallelSession done = published;
    done.finished = true;
    metadata = encode_msg(done);
  } catch (const Error&) {
    throw Error::wrap("cannot serialize job announce");
  }
  const auto key = std::span(reinterpret_cast<const uint8_t*>(parallel_session_id.data()), parallel_session_id.size());
  try {
    kv->put(kv::EntryKind::JobLeader, key, {}, metadata);
  } catch (const Error&) {
    throw Error::wrap("cannot announce session master");
  }
}

}  // namespace vorn::run
