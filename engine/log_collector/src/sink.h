// Where the collector's rows leave: a `Sink` takes resource, span and log rows by value.
// `TeleSink` is the production one: it hands each row to the process's telemetry sender.
#pragma once

#include <memory>

#include "db/telemetry.h"

namespace vorn::log_collector {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void resource(db::Resource row) = 0;
  virtual void span(db::Span row) = 0;
  virtual void log(db::Log row) = 0;
};

// Forwards to the sink registered with set_telemetry_target, else to the tracer's telemetry
// sender; rows are dropped while neither exists.
class TeleSink final : public Sink {
 public:
  void resource(db::Resource row) override;
  void span(db::Span row) override;
  void log(db::Log row) override;
};

// A test (or another sender) registers itself here (nullptr unregisters); returns the previous one.
std::shared_ptr<Sink> set_telemetry_target(std::shared_ptr<Sink> target);

}  // namespace vorn::log_collector
