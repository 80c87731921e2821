// Logging facade: structured events on the Python logging scale, a cheap enabled check and
// a replaceable sink. Until the tracer installs its own sink, events go to stderr.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>  // not format.h: this header is included nearly everywhere

namespace vorn::log {

enum class Level : uint8_t { Trace = 5, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string_view target;  // component that logged, e.g. "graph_serde"
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

namespace detail {
extern std::atomic<uint8_t> g_min_level;
void dispatch(Record&& record);
}  // namespace detail

// Events below this level are dropped before any formatting happens.
void set_min_level(Level level);
Level min_level();

inline bool enabled(Level level) {
  return static_cast<uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// Installs the sink (nullptr restores the stderr sink); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// The sink slot's lock, for a fork handler to hold across fork() (a child whose parent had
// another thread inside it would wait for ever on its first event).
void lock_for_fork();
void unlock_after_fork();

inline void event(Level level, std::string_view target, std::string message,
                  std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::dispatch(Record{level, target, std::move(message), std::vector<Field>(fields)});
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  detail::dispatch(Record{level, target, fmt::format(f, std::forward<Args>(args)...), {}});
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warning, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void critical(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Critical, target, f, std::forward<Args>(args)...);
}

// Test helper: collects every event while alive (and lowers the level to Trace), then
// restores the previous sink and level.
class CaptureSink : public Sink {
 public:
  CaptureSink();
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Messages at or above `level`, in order.
  std::vector<std::string> messages(Level level = Level::Trace) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace vorn::log
