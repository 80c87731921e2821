// Finding a stored job by its id or its short reference ("j0311.2", "311.2", "7").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/time_fmt.h"
#include "db/rowbinary.h"

namespace date {
class time_zone;
}

namespace vorn::db {
struct JobStatus;
}  // namespace vorn::db

namespace vorn::api {

class ChClient;

// What a job name stands for.
struct JobById {
  std::string id;
  bool operator==(const JobById&) const = default;
};
struct JobByDate {
  db::Date date;
  int32_t serial = 0;
  bool operator==(const JobByDate&) const = default;
};
using JobKey = std::variant<JobById, JobByDate>;

// Resolves a name against `today`, the current date in the zone of job dates. Throws
// Error (BadRequest) "Invalid job date: {}" or "Invalid job serial: {}".
JobKey resolve_job_name(std::string_view name, db::Date today);

// The query context of the service API: a handle on the process's database client.
class ApiContext {
 public:
  using Clock = std::function<UtcTime()>;

  // `client` must outlive the context. `zone` is the zone of job dates (db::job_zone of the
  // project's setting; nullptr: UTC); `now` is the clock that says what "today" is.
  explicit ApiContext(const ChClient& client, const date::time_zone* zone = nullptr, Clock now = {});

  // The job's status row. Throws Error: BadRequest for a malformed short reference,
  // NotFound, Db.
  db::JobStatus get_job(std::string_view name) const;

  const ChClient& client() const { return *client_; }

 private:
  const ChClient* client_;
  const date::time_zone* zone_;
  Clock now_;
};

}  // namespace vorn::api
