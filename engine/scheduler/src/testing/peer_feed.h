// Feeds bytes as worker messages into a scheduler that has work out on three workers: the
// fuzzer's and the sweep test's way of checking that nothing a worker sends reaches a fatal
// check. Input: records of [worker byte][length byte][that many message bytes]; every eight
// records make one hub batch.
#pragma once

#include <deque>
#include <span>
#include <vector>

#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::scheduler::testing {

struct PeerFeed {
  std::deque<TaskDef> defs;
  std::deque<Task> tasks;
  std::unique_ptr<Scheduler> s;
  ScriptedHub* hub = nullptr;

  PeerFeed() {
    auto clock = std::make_shared<VirtualClock>();
    SchedulerArgs a;
    a.parallel.node_count = 1;
    a.parallel.workers_per_node = 3;
    auto h = std::make_unique<ScriptedHub>(clock);
    hub = h.get();
    a.hub = std::move(h);
    a.db = testing::offline_db();
    a.clock = clock;
    s = Scheduler::create(std::move(a));
    // Tasks 0..11 as six two-subtask tasks, two per worker; batch 12 (a discovery batch).
    uint64_t next = 0;
    for (uint64_t w = 0; w < 3; ++w) {
      s->add_worker(w, ClientType::Pytest);
      std::vector<Task*> mine;
      for (int k = 0; k < (w == 0 ? 3 : 2); ++k) {
        absl::InlinedVector<Subtask, 1> subs;
        const int n = w == 0 && k == 2 ? 1 : 2;
        for (int i = 0; i < n; ++i) {
          TaskDef& d = defs.emplace_back();
          d.name = "t" + std::to_string(next);
          d.own_time = std::chrono::seconds(1);
          d.single_attempt = next % 5 == 0;
          WorkerTask wt;
          wt.kind = w == 0 && k == 2 ? WorkerTaskKind::DiscoveryBatch : WorkerTaskKind::Test;
          wt.name = d.name;
          wt.task_id = TaskId{next++, std::nullopt};
          wt.attempt = 1 + static_cast<uint32_t>(next % 2);
          subs.push_back(Subtask{&d, std::move(wt)});
        }
        TaskDef* own = subs.front().def;
        Task& t = tasks.emplace_back(Task::create(own, std::move(subs)));
        t.planned = std::chrono::seconds(2);
        mine.push_back(&t);
      }
      s->add_worker_tasks(w, mine);
    }
    std::vector<hub::PollEvent> hello;
    for (uint64_t w = 0; w < 3; ++w) {
      hello.push_back(worker_hello(w, process_uuid(w)));
      hello.push_back(worker_message(w, w2s::RequestWork{0}));
    }
    hub->push(std::move(hello));
    s->poll(nanoseconds(0), nullptr);
    s->reconcile_vassal(0);
  }

  void poll_once() {
    try {
      s->poll(nanoseconds(0), nullptr);
    } catch (const Error&) {
    }
    s->reconcile_vassal(0);
  }

  void feed(std::span<const uint8_t> data) {
    std::vector<hub::PollEvent> batch;
    size_t i = 0;
    while (i + 2 <= data.size()) {
      const uint8_t who = data[i];
      const size_t len = std::min<size_t>(data[i + 1], data.size() - i - 2);
      std::vector<uint8_t> bytes(data.begin() + static_cast<ptrdiff_t>(i + 2),
                                 data.begin() + static_cast<ptrdiff_t>(i + 2 + len));
      i += 2 + len;
      const uint64_t w = who % 5;  // 3 and 4 were never registered
      if (who >= 0xf0) batch.push_back(disconnected(hub::ClientKey::worker(w)));
      else if (who >= 0xe0) batch.push_back(worker_hello(w, process_uuid(who)));
      else batch.push_back(raw_message(hub::ClientKey::worker(w), std::move(bytes)));
      if (batch.size() == 8) {
        hub->push(std::exchange(batch, {}));
        poll_once();
      }
    }
    if (!batch.empty()) {
      hub->push(std::move(batch));
      poll_once();
    }
    poll_once();  // a carried error
    s->finish();
  }
};

// One record of the feed format.
inline void append_record(std::vector<uint8_t>& out, uint8_t who, const std::vector<uint8_t>& msg) {
  out.push_back(who);
  out.push_back(static_cast<uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
}

}  // namespace vorn::scheduler::testing
