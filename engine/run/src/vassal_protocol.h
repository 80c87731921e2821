// What a vassal says to its master and to its workers.
//
// Towards the master: whole transport messages in the binary message encoding (VassalInit,
// Sched2VassalMsg, Vassal2SchedMsg). Towards each worker: the worker channel, one Unix stream
// socket pair per worker carrying frames of a 4-byte host-order length and one message
// (Vassal2WorkerMsg, Worker2VassalMsg). Byte tables: docs/formats/vassal-channel.md.
//
// The master-vassal records carry the load plan, run settings, session report and coverage
// statistics of other components; they are templates over a `Types` bundle naming those
// four (`Types::LoadPlan`, `Types::RunConfig`, `Types::SessionReport`,
// `Types::CoverageStatsReport`), each with its own message encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/msg_codec.h"
#include "base/unique_fd.h"
#include "db/telemetry.h"
#include "scheduler/proto.h"

namespace vorn::run {

inline constexpr std::string_view kLogTarget = "vorn_run";

// ---- worker channel ----

struct ChannelSettings {
  // A frame announcing a longer payload breaks the channel: a garbage length (a test that
  // writes into an inherited descriptor) would otherwise swallow every later frame.
  uint32_t max_frame = uint32_t{1} << 20;
  // Frames above this are accepted with a warning.
  uint32_t warn_frame = 4096;
};

// Bytes read per recv_more.
inline constexpr size_t kRecvChunk = 256;

namespace v2w {
struct RequestRestart {
  friend bool operator==(const RequestRestart&, const RequestRestart&) = default;
};
struct ConfirmRestart {
  friend bool operator==(const ConfirmRestart&, const ConfirmRestart&) = default;
};
}  // namespace v2w
// Vassal to worker; every payload is one byte.
using Vassal2WorkerMsg = std::variant<v2w::RequestRestart, v2w::ConfirmRestart>;

namespace w2v {
// A test starts; an empty test id without a time-out marks the end of a batch.
struct TestStarted {
  scheduler::TaskId task_id;
  std::string test_id;
  std::optional<std::chrono::nanoseconds> timeout;
  static auto msg_fields(auto& self) { return std::tie(self.task_id, self.test_id, self.timeout); }
  friend bool operator==(const TestStarted&, const TestStarted&) = default;
};
struct Exiting {
  std::string reason;  // "no more work", "init failed"
  static auto msg_fields(auto& self) { return std::tie(self.reason); }
  friend bool operator==(const Exiting&, const Exiting&) = default;
};
struct Crashed {
  friend bool operator==(const Crashed&, const Crashed&) = default;
};
struct OfferRestart {
  friend bool operator==(const OfferRestart&, const OfferRestart&) = default;
};
struct Restarting {
  db::RestartEvent event;
  static auto msg_fields(auto& self) { return std::tie(self.event); }
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
}  // namespace w2v
// Worker to vassal.
using Worker2VassalMsg = std::variant<w2v::TestStarted, w2v::Exiting, w2v::Crashed, w2v::OfferRestart, w2v::Restarting>;

// A channel that can no longer be read: a frame beyond the limit or a message that does not
// decode. The reader stops draining it and treats it like a hang-up of the peer. The cause is
// the codec's error (or none for an oversized frame).
class ChannelBroken : public IoError {
 public:
  ChannelBroken(std::string message, std::exception_ptr cause = nullptr)
      : IoError(IoErrorKind::InvalidData, std::move(message), std::move(cause)) {}
};

// The two ends of a new channel, close-on-exec. `vassal` is non-blocking; `worker` blocks
// (the worker switches it while it checks the channel). Throws IoError.
struct ChannelPair {
  UniqueFd vassal;
  UniqueFd worker;
};
ChannelPair make_channel_pair();

// Switches O_NONBLOCK on or off. Throws IoError.
void set_nonblocking(int fd, bool on);

// The whole frame of one message: length (host order) and payload.
std::vector<uint8_t> encode_frame(const Vassal2WorkerMsg& msg);
std::vector<uint8_t> encode_frame(const Worker2VassalMsg& msg);

// One frame with one write-all. A would-block write of a non-blocking end fails instead of
// waiting. Throws IoError (never raises SIGPIPE).
void send(int fd, const Vassal2WorkerMsg& msg);
void send(int fd, const Worker2VassalMsg& msg);
void write_all(int fd, std::span<const uint8_t> bytes);

// One read of at most kRecvChunk bytes appended to `buf`. NoData when the read would block
// or the peer has hung up (peers learn of hang-ups from poll and the process table). Throws
// IoError for any other read failure.
enum class RecvMore : uint8_t { NoData, DataRead };
RecvMore recv_more(int fd, std::vector<uint8_t>& buf);

// Takes one message from the front of `buf` without reading: nothing while the frame is
// incomplete. Throws ChannelBroken (the buffer untouched) for a frame above the limit or an
// undecodable message.
std::optional<Vassal2WorkerMsg> take_vassal2worker(std::vector<uint8_t>& buf, const ChannelSettings& settings = {});
std::optional<Worker2VassalMsg> take_worker2vassal(std::vector<uint8_t>& buf, const ChannelSettings& settings = {});

// The worker's reader: one message, or nothing yet. Reads only while the buffered bytes do
// not hold a whole frame. Throws IoError (read) or ChannelBroken.
std::optional<Vassal2WorkerMsg> recv_framed(int fd, std::vector<uint8_t>& buf, const ChannelSettings& settings = {});
// The vassal's reader of one worker's messages, the same way.
std::optional<Worker2VassalMsg> recv_worker_msg(int fd, std::vector<uint8_t>& buf,
                                                const ChannelSettings& settings = {});

// Payload decoders (bytes after the message are ignored). Throw IoError.
Vassal2WorkerMsg decode_vassal2worker(std::span<const uint8_t> payload);
Worker2VassalMsg decode_worker2vassal(std::span<const uint8_t> payload);

// ---- master and vassal ----

// The worker numbers a vassal runs: first … end − 1.
struct WorkerRange {
  uint64_t first = 0;
  uint64_t end = 0;
  static auto msg_fields(auto& self) { return std::tie(self.first, self.end); }
  friend bool operator==(const WorkerRange&, const WorkerRange&) = default;
  uint64_t size() const { return end - first; }
};

// The workers the local vassal forks for a collection of `tests` tests: the first of its
// range, never more than the tests (a worker without a test only costs its fork), at least
// the node's main worker. The master plans on these alone, the vassal forks these alone.
WorkerRange forked_workers(WorkerRange range, uint64_t tests);

// One collected pytest item.
struct CollectedTest {
  std::string nodeid;
  std::vector<std::string> fixtures;
  scheduler::QueueId queue = scheduler::QueueId::Regular;
  std::optional<bool> tail_run;
  std::optional<uint8_t> max_runs;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::string> group;
  static auto msg_fields(auto& self) {
    return std::tie(self.nodeid, self.fixtures, self.queue, self.tail_run, self.max_runs, self.timeout, self.group);
  }
  friend bool operator==(const CollectedTest&, const CollectedTest&) = default;
};

template <class Types>
struct BasicCollectedTestsMsg {
  std::optional<typename Types::CoverageStatsReport> coverage_stats;
  std::vector<CollectedTest> tests;
  // A set: written in any order, read without relying on it.
  std::vector<std::string> deselected;
  std::vector<uint8_t> pgraph;  // the stored form of the vassal's program graph
  // pytest's collect reports that are not plain passes (errors the run goes on after, modules
  // skipped at import), serialised by the plugin for the master's summary and JUnit file.
  std::vector<uint8_t> collect_reports;
  static auto msg_fields(auto& self) {
    return std::tie(self.coverage_stats, self.tests, self.deselected, self.pgraph, self.collect_reports);
  }
  friend bool operator==(const BasicCollectedTestsMsg&, const BasicCollectedTestsMsg&) = default;
};

struct CollectErrors {
  std::vector<std::string> errors;
  std::vector<uint8_t> collect_reports;
  static auto msg_fields(auto& self) { return std::tie(self.errors, self.collect_reports); }
  friend bool operator==(const CollectErrors&, const CollectErrors&) = default;
};

// A node's collection outcome: 0 Ok (the tests), 1 Err. A struct around the variant so that
// the session interface can name it before the payload types are complete.
template <class Types>
struct BasicCollectedTestsResult {
  std::variant<BasicCollectedTestsMsg<Types>, CollectErrors> value;
  bool ok() const { return value.index() == 0; }
  friend bool operator==(const BasicCollectedTestsResult&, const BasicCollectedTestsResult&) = default;
};
template <class Types>
void encode(MsgWriter& w, const BasicCollectedTestsResult<Types>& r) {
  w.put(r.value);
}
template <class Types>
void decode(MsgReader& r, BasicCollectedTestsResult<Types>& v) {
  r.get(v.value);
}

// The master's reply to a vassal's hello.
template <class Types>
struct BasicVassalInit {
  WorkerRange worker_range;
  typename Types::LoadPlan load_plan;
  typename Types::RunConfig run_config;
  bool already_closed = false;
  static auto msg_fields(auto& self) {
    return std::tie(self.worker_range, self.load_plan, self.run_config, self.already_closed);
  }
  friend bool operator==(const BasicVassalInit&, const BasicVassalInit&) = default;
};

// Master to vassal: 0 Close with the final session report; no other index.
template <class Types>
struct BasicClose {
  typename Types::SessionReport report;
  static auto msg_fields(auto& self) { return std::tie(self.report); }
  friend bool operator==(const BasicClose&, const BasicClose&) = default;
};
template <class Types>
using BasicSched2VassalMsg = std::variant<BasicClose<Types>>;

// Vassal to master: 0 the node's collection, 1 a result made up for a killed worker's test.
template <class Types>
struct BasicCollectedTests {
  BasicCollectedTestsResult<Types> result;
  static auto msg_fields(auto& self) { return std::tie(self.result); }
  friend bool operator==(const BasicCollectedTests&, const BasicCollectedTests&) = default;
};
struct VassalTaskFinished {
  uint64_t worker = 0;
  scheduler::TaskFinishedMsg msg;
  static auto msg_fields(auto& self) { return std::tie(self.worker, self.msg); }
  friend bool operator==(const VassalTaskFinished&, const VassalTaskFinished&) = default;
};
template <class Types>
using BasicVassal2SchedMsg = std::variant<BasicCollectedTests<Types>, VassalTaskFinished>;

// Limits a vassal puts on its master's reply.
struct VassalInitLimits {
  // A wrong master must not make a vassal fork without bound.
  uint64_t max_workers = 1024;
};

// Throws "invalid worker range {first}..{end}" (IoError, InvalidData) unless first ≤ end and
// the range holds at most `max_workers` numbers.
void check_worker_range(const WorkerRange& range, const VassalInitLimits& limits);

// The hello reply, checked; any failure is "parsing vassal hello reply" with the cause.
template <class Types>
BasicVassalInit<Types> decode_vassal_init(std::span<const uint8_t> bytes, const VassalInitLimits& limits = {}) {
  try {
    auto init = decode_msg<BasicVassalInit<Types>>(bytes);
    check_worker_range(init.worker_range, limits);
    return init;
  } catch (const Error&) {
    throw Error::wrap("parsing vassal hello reply");
  }
}

}  // namespace vorn::run
