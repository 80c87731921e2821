// The database as the telemetry sender sees it: four inserts whose outcome nobody looks at.
// The real one goes through the role's synchronous ClickHouse client with a time limit per
// insert; tests put a recording one in its place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include "db/telemetry.h"
#include "env/role_config.h"

namespace vorn::tracer {

// Every insert runs to completion (or its time limit) on the calling thread. Failures are
// logged by the implementation and never thrown: the rows of a failed insert are gone.
class TeleDb {
 public:
  virtual ~TeleDb() = default;
  virtual void insert_spans(std::span<const db::Span> rows) = 0;
  virtual void insert_sub_spans(std::span<const db::SubSpan> rows) = 0;
  virtual void insert_logs(std::span<const db::Log> rows) = 0;
  virtual void insert_resource(const db::Resource& row) = 0;
};

// Takes everything and keeps nothing: benchmarks and tests that only need a sink.
class NullTeleDb final : public TeleDb {
 public:
  void insert_spans(std::span<const db::Span>) override {}
  void insert_sub_spans(std::span<const db::SubSpan>) override {}
  void insert_logs(std::span<const db::Log>) override {}
  void insert_resource(const db::Resource&) override {}
};

// Builds a database client; throws vorn::Error when it cannot.
using TeleDbFactory = std::function<std::unique_ptr<TeleDb>()>;

// What the sender keeps of the role configuration: the environment type and how to build
// database clients from it.
struct TeleDbConfig {
  env::EnvType env_type = env::EnvType::Offline;
  TeleDbFactory make_db;

  // Clients over the role's ClickHouse database; each insert ends after `insert_timeout`.
  static TeleDbConfig from_role(env::RoleConfig role, std::chrono::nanoseconds insert_timeout);
};

}  // namespace vorn::tracer
