/*
 * Stores and reloads a job's per-module dependency classes as a compressed trace, and runs the
 * scheduler side that produces them. Planning turns each module's tests into one batch and leaves
 * it pending; dispatch hands pending batches to workers that asked for work, and each result that
 * comes back is recorded and triggers another dispatch. The pending and result lists live in the
 * scheduler's `discovery` state, whose absence means discovery is off. A later run that applies a
 * trace goes the other way: load, decode, then reduce the entries to the module map that ends up
 * in `deps_map`.
 */
#include "run/dep_discovery.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "graph_serde/core/serde.h"
#include "kv/provider.h"
#include "live/error.h"
#include "run/test_scheduler.h"
#include "zstd/encoder.h"
#include "live/lang_session.h"
#include "live/session_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"

namespace vorn::run {

namespace {

using namespace graph_serde;

constexpr const char* kDepDiscoveryLog = "run::discovery";

// Inside a catch block: the error being handled under `context`.
[[noreturn]] void fail(std::string context) {
  throw live::SessionError(live::Generic{vorn::Error::wrap(std::move(context))});
}
[[noreturn]] void fail_plain(std::string text) { throw live::SessionError(live::Generic{vorn::Error(std::move(text))}); }

// Runs `fn` and passes its result through; whatever it throws leaves as a SessionError carrying
// `context`. The trace code wraps each fallible call separately, so the message names the
// operation that failed.
template <class Fn>
auto step(std::string context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    fail(std::move(context));
  }
}

// Saving and loading both build the key here, from the id's raw bytes; a change to one side alone
// would make stored traces unreachable.
kv::Bytes key_of(const Uuid& id) { return {id.bytes().data(), id.bytes().size()}; }

}  // namespace

std::string_view dep_class_name(DepClass c) {
  switch (c) {
    case DepClass::NoDependencies: return "NoDependencies";
    case DepClass::InProcDeps: return "InProcDeps";
    case DepClass::ExternalDeps: return "ExternalDeps";
    case DepClass::Broken: return "Broken";
  }
  // Reached only by a value outside the enumerators, such as one cast from a bad integer.
  return "?";
}

std::vector<uint8_t> DiscoveryTrace::encode() const {
  // Optional so that the encoder can be constructed inside a step and a failure there gets its own
  // context.
  std::optional<zstd::Encoder> encoder;
  step("creating zstd encoder", [&] { encoder.emplace(3); });
  serialize::WriterOutput<zstd::Encoder> output(*encoder);
  serialize::Sink sink(output);
  SerializeSession session;
  step("serializing discovery trace", [&] { GraphSerde<DiscoveryTrace>::serialize(*this, session, sink); });
  // The sink has to hand its remaining output to the encoder before `finish` closes the frame, or
  // the tail of the trace would be lost.
  step("flushing discovery trace", [&] { sink.flush(); });
  return step("finishing zstd encoder", [&] { return std::move(*encoder).finish(); });
}

DiscoveryTrace DiscoveryTrace::decode(std::span<const uint8_t> frame) {
  // The header is checked before any decompression. The bound is 256 << 20 = 268435456 bytes, so a
  // frame that records 268435457 is refused at once.
  const std::optional<uint64_t> size = zstd::read_frame_content_size(frame);
  if (!size) fail_plain("discovery trace frame has no recorded content size");
  // The recorded size is the writer's word only: the content is decompressed under a fixed
  // bound and its true length checked against it.
  if (*size > kMaxTraceContent)
    fail_plain(fmt::format("discovery trace content of {} bytes exceeds {}", *size, kMaxTraceContent));
  const std::vector<uint8_t> content =
      step("decompressing discovery trace", [&] { return zstd::decompress_frame(frame, kMaxTraceContent); });
  if (content.size() != *size) {
    // `fail` wraps the exception being handled, so the mismatch is thrown and caught on the spot
    // to give it one.
    try {
      throw IoError(IoErrorKind::InvalidData, fmt::format("content of {} bytes, {} expected", content.size(), *size));
    } catch (...) {
      fail("decompressing discovery trace");
    }
  }
  return step("deserializing discovery trace", [&] {
    DeserializeSession session(StableAlloc::create());
    return from_bytes<DiscoveryTrace>(session, content);
  });
}

void DiscoveryTrace::save(const env::RoleConfig& role, const Uuid& job) const {
  // Tested here as well as in the overload below, so that an empty trace doesn't open a store
  // connection.
  if (entries.empty()) return;
  if (role.env.typ == env::EnvType::Offline) return save(nullptr, job);
  std::unique_ptr<kv::KvProvider> kv =
      step("creating kv client for discovery trace", [&] { return kv::connect(role); });
  save(kv.get(), job);
}

// With a null `kv` the trace is still encoded, because the log line reports the frame's size.
void DiscoveryTrace::save(kv::KvProvider* kv, const Uuid& job) const {
  if (entries.empty()) return;
  const std::vector<uint8_t> frame = encode();
  if (kv != nullptr)
    step("saving discovery trace to kv store", [&] { kv->put(kv::EntryKind::DiscoveryTrace, key_of(job), frame, {}); });
  log::info(kDepDiscoveryLog, "Discovery trace saved: job={} entries={} size={}", job, entries.size(), frame.size());
}

DiscoveryTrace DiscoveryTrace::load(const env::RoleConfig& role, const Uuid& job) {
  std::unique_ptr<kv::KvProvider> kv =
      step("creating kv client for discovery trace", [&] { return kv::connect(role); });
  return load(*kv, job);
}

DiscoveryTrace DiscoveryTrace::load(kv::KvProvider& kv, const Uuid& job) {
  const std::vector<uint8_t> frame = step(fmt::format("loading discovery trace for job {}", job),
                                          [&] { return kv.get_owned(kv::EntryKind::DiscoveryTrace, key_of(job)); });
  return decode(frame);
}

std::map<std::string, DepClass> DiscoveryTrace::build_module_classifications(
    std::span<const DiscoveryGroupResult> entries) {
  std::map<std::string, DepClass> out;
  for (const DiscoveryGroupResult& e : entries) {
    // Entries are taken in order and the last one wins: a module listed as NoDependencies and then
    // as Broken ends as Broken, with a warning. A repeat with the same class passes silently.
    auto [it, inserted] = out.try_emplace(e.name, e.dep_class);
    if (inserted) continue;
    if (it->second != e.dep_class)
      log::warn(kDepDiscoveryLog, "Duplicate discovery entry for module {}: {} vs {}, using latest", e.name, it->second,
                e.dep_class);
    it->second = e.dep_class;
  }
  return out;
}

}  // namespace vorn::run

// ---- the test scheduler's discovery operations

namespace vorn::run {

using scheduler::QueueId;
using scheduler::Task;
using scheduler::TaskId;
using scheduler::WorkerTask;

void TestScheduler::plan_discovery() {
  TestRegistry& reg = registry();
  // Tests are in id order; a stable sort by module keeps that order inside each module.
  std::vector<TestDef*> all;
  all.reserve(reg.tests.size());
  for (auto& [id, t] : reg.tests) all.push_back(t.get());
  std::stable_sort(all.begin(), all.end(), [](const TestDef* a, const TestDef* b) { return a->module < b->module; });
  std::vector<Task*> planned;
  size_t n_modules = 0;
  for (size_t i = 0; i < all.size();) {
    // [i, j) is the run of tests that share a module, which the sort made contiguous. For modules
    // a, a, b the runs are [0, 2) and [2, 3), giving two batches.
    size_t j = i;
    while (j < all.size() && all[j]->module == all[i]->module) ++j;
    std::vector<TestDef*> members(all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
    n_modules += 1;
    // A copy, because `members` is moved into the group definition further down while the name is
    // still needed.
    const std::string module(members.front()->module);
    const uint64_t batch_id = scheduler->next_task_id++;
    WorkerTask batch;
    batch.kind = scheduler::WorkerTaskKind::DiscoveryBatch;
    batch.name = module;
    batch.task_id = TaskId{batch_id, std::nullopt};
    batch.max_attempts = 1;
    batch.attempt = 1;
    bool unbounded = false;
    nanoseconds timeout{0};
    for (size_t p = 0; p < members.size(); ++p) {
      const TestDef& t = *members[p];
      WorkerTask item;
      item.kind = scheduler::WorkerTaskKind::Test;
      item.name = t.task_def.name;
      // An item is identified by its position in the batch plus the batch's id, so only the batch
      // consumes a number from `next_task_id`.
      item.task_id = TaskId{p, batch_id};
      item.max_attempts = 3;
      item.attempt = 1;
      item.timeout = t.timeout;
      item.select = t.task_def.select;
      if (t.timeout <= nanoseconds{0}) unbounded = true;
      timeout = saturating_add(timeout, t.timeout);
      batch.items.push_back(std::move(item));
    }
    // The batch may take as long as its tests together: 10 s and 20 s give 30 s. A single test
    // with a timeout of zero or less makes the whole batch 0, since a sum would ignore that test's
    // lack of a limit.
    batch.timeout = unbounded ? nanoseconds{0} : timeout;
    TestTaskDef& def = reg.add_task_def(TestTaskDef{TestTaskDiscovery{TestGroupDef::create(module, std::move(members))}});
    scheduler::TaskDef* task_def = &def.task_def();
    planned.push_back(stage(Task::create(task_def, {scheduler::Subtask{task_def, std::move(batch)}})));
  }
  log::info(kDepDiscoveryLog, "Discovery mode: {} modules, {} total tests", n_modules, reg.tests.size());
  discovery->pending.insert(discovery->pending.end(), planned.begin(), planned.end());
  scheduler->finish_init();
}

// Each round either returns or removes one pending batch, so the loop ends. The idle lists are
// rebuilt every round because the previous send can change worker states.
void TestScheduler::dispatch_pending_discovery() {
  if (!discovery) return;
  const uint64_t per_node = scheduler->parallel.workers_per_node;
  // While a node's main worker has node-mutex work unfinished, the scheduler sends nothing to
  // the node's workers: a batch handed to one of them would wait unsent, and nothing would
  // send it once the mutex is released. (The links' node state is only refreshed when the
  // node is reconciled, so the queue itself is asked.)
  auto holds_node_mutex = [&](uint64_t main) {
    auto it = scheduler->workers.find(main);
    if (it == scheduler->workers.end()) return false;
    const scheduler::WorkerQueue& q = it->second.queue(QueueId::NodeMutex);
    return q.pos < q.items.size();
  };
  while (true) {
    std::vector<uint64_t> main_idle, other_idle;
    for (const auto& [n, link] : scheduler->workers) {
      // `n - n % per_node` is the number of the node's main worker: with 4 workers per node,
      // worker 6 belongs to main worker 4.
      if (link.state != scheduler::WorkerState::RequestedWork || holds_node_mutex(n - n % per_node)) continue;
      (n % per_node == 0 ? main_idle : other_idle).push_back(n);
    }
    if (main_idle.empty() && other_idle.empty()) return;
    auto& pending = discovery->pending;
    auto it = pending.begin();
    // Only a main worker may take a batch from a queue other than Regular. With none idle, the
    // first Regular batch is taken and those skipped keep their place in line.
    if (main_idle.empty())
      it = std::find_if(pending.begin(), pending.end(), [](const Task* t) { return t->def->queue == QueueId::Regular; });
    if (it == pending.end()) return;
    Task* task = *it;
    pending.erase(it);
    uint64_t worker;
    // Regular work prefers a non-main worker, which keeps main workers free for the batches only
    // they can run.
    if (task->def->queue == QueueId::Regular)
      worker = other_idle.empty() ? main_idle.front() : other_idle.front();
    else
      worker = main_idle.front();
    send_discovery_task(worker, task);
  }
}

void TestScheduler::send_discovery_task(uint64_t worker, Task* task) {
  const WorkerTask& item = task->subtasks.front().item;
  log::info(kDepDiscoveryLog, "Sending discovery batch {} ({} tests) to worker #{}", item.name, item.items.size(), worker);
  Task* const one[] = {task};
  // The batch is queued before its node is reconciled, so that the reconciliation finds it. The
  // node's index is the worker number divided by the node size: worker 6 of 4 per node is on node
  // 1.
  scheduler->add_worker_tasks(worker, one);
  scheduler->reconcile_vassal(worker / scheduler->parallel.workers_per_node);
}

void TestScheduler::handle_discovery_finished(DiscoveryGroupResult result) {
  if (!discovery) {
    log::error(kDepDiscoveryLog, "Discovery result for {} while discovery is off; dropped", result.name);
    return;
  }
  // Logged before the push because the result is moved from there; hence also the `+ 1`, which
  // counts this result.
  log::info(kDepDiscoveryLog, "Discovery [{:>8}] {:>4}  {:>4} tests  split={}  {}", result.dep_class,
            discovery->results.size() + 1, result.n_tests,
            result.dep_class == DepClass::NoDependencies ? "yes" : "no", result.name);
  discovery->results.push_back(std::move(result));
  // The worker that delivered this result may be idle now, and batches still pending need a new
  // dispatch to reach it.
  dispatch_pending_discovery();
}

void TestScheduler::load_deps_map() {
  const std::optional<Uuid>& job = config->run.apply_discovery;
  if (!job) return;
  if (discovery) {
    log::warn(kDepDiscoveryLog, "discovery_baseline is ignored when discover_deps is also set");
    return;
  }
  DiscoveryTrace trace;
  try {
    trace = DiscoveryTrace::load(config->role, *job);
  } catch (const vorn::Error& e) {
    log::warn(kDepDiscoveryLog, "Failed to load discovery baseline {}: {:#}. Falling back to default scheduling.", *job, e);
    return;
  }
  std::map<std::string, DepClass> map = DiscoveryTrace::build_module_classifications(trace.entries);
  const auto in_proc = std::count_if(map.begin(), map.end(), [](const auto& e) { return e.second == DepClass::InProcDeps; });
  log::info(kDepDiscoveryLog, "Loaded discovery baseline {}: {} modules ({} in-proc will batch)", *job, map.size(), in_proc);
  // Assigned last, so the early returns above leave `deps_map` as it was.
  deps_map = std::move(map);
}

}  // namespace vorn::run
