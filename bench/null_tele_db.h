// A telemetry database that keeps nothing, for benchmarks whose sender thread must write
// somewhere.
#pragma once

#include <span>

#include "tracer/tele_db.h"

namespace vorn::bench {

class NullDb final : public tracer::TeleDb {
 public:
  void insert_spans(std::span<const db::Span>) override {}
  void insert_sub_spans(std::span<const db::SubSpan>) override {}
  void insert_logs(std::span<const db::Log>) override {}
  void insert_resource(const db::Resource&) override {}
};

}  // namespace vorn::bench
