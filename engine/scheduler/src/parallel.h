// How one job spreads over nodes and worker processes, and the master's published endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/msg_codec.h"
#include "env/ci_meta.h"
#include "env/role_config.h"
#include "hub/direct/direct_socket.h"
#include "hub/transport.h"
#include "pgraph/job_ref.h"

namespace vorn::scheduler {

inline constexpr std::string_view kLogTarget = "vorn_scheduler";

// max(1, ceil(0.6 × cores)) in single precision, as the job's other processes compute it
// (25 cores give 16).
uint64_t default_workers(uint64_t cores);

// Worker numbers are job-wide: node i owns i × workers_per_node … (i + 1) × workers_per_node − 1;
// the first of each node is its main worker. Every constructor and the decoder keep
// workers_per_node ≥ 1, node_count ≥ 1 and node_index < node_count.
struct ParallelConfig {
  uint64_t num_cores = 0;
  std::string session_id;
  uint64_t node_index = 0;
  uint64_t node_count = 1;
  uint64_t workers_per_node = 1;

  static auto msg_fields(auto& self) {
    return std::tie(self.num_cores, self.session_id, self.node_index, self.node_count, self.workers_per_node);
  }
  friend bool operator==(const ParallelConfig&, const ParallelConfig&) = default;

  // Stand-alone: a fresh "vorn:standalone:{uuid}" session, node 0 of 1, the default workers.
  static ParallelConfig create_default();
  // From the environment's CI metadata and this process's CPUs; `workers` is the explicit
  // count. Throws vorn::Error (the CPU count's or the CI metadata's error, or a bad value).
  static ParallelConfig create(std::optional<uint64_t> workers);
  // The same from given facts (tests, and `create`).
  static ParallelConfig from_parts(uint64_t cores, const env::CiMeta& ci, std::optional<uint64_t> workers);

  // Throws vorn::Error naming the value that breaks the rules above.
  void validate() const;

  // (workers_per_node, first worker number of each node).
  std::pair<uint64_t, std::vector<uint64_t>> to_tuple() const;
  bool is_main_worker(uint64_t worker) const { return worker % workers_per_node == 0; }

  // CPU numbers for a worker: every other CPU from `first` on while its slot fits in half
  // the CPUs, else all CPUs from `first` up (none when first ≥ num_cores).
  std::vector<uint64_t> calc_affinity(uint64_t worker, uint64_t first) const;
  // Pins the calling thread to the first num_cores CPUs the process was allowed at start (the
  // same as 0 … num_cores − 1 unless a cpuset says otherwise). A failure is a warning.
  void reset_affinity() const;
};
void decode(MsgReader& r, ParallelConfig& c);

// The master's published description of itself.
struct ParallelSession {
  std::string address;  // "direct:{host}:{port}" or "tunnel:{server}:{job uuid}"
  uint64_t node_index = 0;
  uint64_t node_count = 1;
  pgraph::JobRef job;
  bool finished = false;
  bool tunnel = false;
  // Not part of this encoding: the election entry keeps it in its value, which readers that
  // know only the announcement ignore. Empty for a tunnel master and for older masters.
  hub::RunSecret secret;

  static auto msg_fields(auto& self) {
    return std::tie(self.address, self.node_index, self.node_count, self.job, self.finished, self.tunnel);
  }
  friend bool operator==(const ParallelSession&, const ParallelSession&) = default;

  struct Master;
  // Opens the master's endpoint (a listening socket on the first free port from the
  // environment's master_default_port, loopback only for one node, with a fresh run secret
  // its hub asks of every hello; or, with the web tunnel, the tunnel hub's listener at the
  // web service, named by the job's id, whose relay admits clients itself) and publishes it.
  // Throws scheduler::Error (Other).
  static Master new_master(const env::RoleConfig& role, const ParallelConfig& config, const pgraph::JobRef& job,
                           hub::DirectHubLimits limits = {});
};
void decode(MsgReader& r, ParallelSession& s);

struct ParallelSession::Master {
  ParallelSession session;
  std::unique_ptr<hub::Hub> hub;
};

}  // namespace vorn::scheduler
