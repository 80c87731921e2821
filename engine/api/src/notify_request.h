// The notification request sent to the web service, apart from users.h so that only its
// builders and senders parse the json library.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/users.h"

namespace vorn::api {

struct NotifyRequest {
  std::vector<NotifyUser> recipients;
  std::string job_id;
  std::string event;
  nlohmann::ordered_json message;

  // {"recipients":[…],"job_id":…,"event":…,"message":…}, compact. Throws vorn::Error when a
  // text is not UTF-8.
  std::string to_json() const;
};

// {"User":{"authority":…,"id":…}} or {"EmailOnly":{"email":…}}.
nlohmann::ordered_json to_json_value(const NotifyUser& u);

}  // namespace vorn::api
