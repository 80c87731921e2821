// Captures log events for one scope.
#pragma once

#include <memory>
#include <mutex>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vorn::run::testing {

// Swaps a collecting sink into the log for the object's lifetime and puts the previous one back at
// the end, so captures must nest. Writers append under the mutex, and take() moves the lines out
// and leaves the list empty, so each call returns only what came since the last.
struct LogCapture {
  struct Events : log::Sink {
    void write(const log::Record& r) override {
      std::lock_guard lock(mu);
      lines.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  LogCapture() : events(std::make_shared<Events>()), old(log::set_sink(events)) {}
  ~LogCapture() { log::set_sink(old); }
  std::vector<std::string> take() {
    std::lock_guard lock(events->mu);
    return std::exchange(events->lines, {});
  }
  // Must stay declared before old: members initialise in declaration order, and old's initialiser
  // passes events to set_sink.
  std::shared_ptr<Events> events;
  std::shared_ptr<log::Sink> old;
};

// Whether any captured line contains the text.
inline bool has_line(const std::vector<std::string>& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace vorn::run::testing
