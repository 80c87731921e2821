/*
 * Routes log records that passed the level check to one replaceable sink. The level is a relaxed
 * atomic, while the sink slot is guarded by a mutex that is held only to copy or swap the pointer.
 * The capture sink installs its own state in that slot and puts the former sink and level back
 * when destroyed.
 */
#include "base/log.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace vorn::log {

namespace detail {
std::atomic<uint8_t> g_min_level{static_cast<uint8_t>(Level::Info)};
}

namespace {

class StderrSink : public Sink {
 public:
  void write(const Record& r) override {
    std::string line = fmt::format("{} {}: {}", level_name(r.level), r.target, r.message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    // The whole line goes out in one call, so lines from several threads don't mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::mutex g_sink_mu;
// Built on first use, so an event logged during static initialization still finds a sink.
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> slot = std::make_shared<StderrSink>();
  return slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "LEVEL";
}

void set_min_level(Level level) {
  detail::g_min_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

Level min_level() { return static_cast<Level>(detail::g_min_level.load(std::memory_order_relaxed)); }

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  std::lock_guard lock(g_sink_mu);
  // After the swap `sink` holds the former one, which is returned to the caller.
  std::swap(sink_slot(), sink);
  return sink;
}

void lock_for_fork() { g_sink_mu.lock(); }
void unlock_after_fork() { g_sink_mu.unlock(); }

void detail::dispatch(Record&& record) {
  // The copy keeps the sink alive if another thread replaces it, and writing outside the lock lets
  // a sink log or call set_sink itself. Sinks must therefore cope with concurrent writes.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = sink_slot();
  }
  sink->write(record);
}

// The installed sink is the capture's state, so the logging slot never owns the CaptureSink.
struct CaptureSink::State : Sink {
  mutable std::mutex mu;
  std::vector<Record> records;
  std::deque<std::string> targets;  // owns the target texts; a deque keeps them in place

  void write(const Record& r) override {
    std::lock_guard lock(mu);
    Record copy = r;
    // The view may point at text that dies after this call, so it is cleared and the text is
    // stored in `targets` at the same index.
    copy.target = {};
    records.push_back(std::move(copy));
    targets.emplace_back(r.target);
  }
};

// The old level is read here, before the body lowers it to Trace.
CaptureSink::CaptureSink() : state_(std::make_shared<State>()), previous_level_(min_level()) {
  previous_ = set_sink(state_);
  set_min_level(Level::Trace);
}

// Restores what was current at construction, so nested captures must end in reverse order.
CaptureSink::~CaptureSink() {
  set_sink(std::move(previous_));
  set_min_level(previous_level_);
}

void CaptureSink::write(const Record& record) { state_->write(record); }

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mu);
  std::vector<Record> out = state_->records;
  // The views point into the capture's state, so returned records must not outlive it.
  for (size_t i = 0; i < out.size(); ++i) out[i].target = state_->targets[i];
  return out;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->records)
    if (r.level >= level) out.push_back(r.message);
  return out;
}

}  // namespace vorn::log
