// Which cloud virtual machine this is (from the DMI identity files) and what its provider's
// instance-metadata service says about it.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::env {
struct HttpResponse;
class HttpClient;
}  // namespace vorn::env

namespace vorn::scheduler {

struct CloudVm {
  std::string instance_type;
  std::string region;
  std::string zone;
  std::string lifecycle;
  std::string instance_id;
  std::string_view provider;  // "aws", "gcp" or "azure"

  // "{provider} instance_type={} region={} zone={} lifecycle={} instance_id={}".
  std::string to_string() const;
  friend bool operator==(const CloudVm&, const CloudVm&) = default;
};

// Where the probe looks; tests point both at their own fixtures.
struct CloudProbe {
  std::string dmi_dir = "/sys/class/dmi/id";
  std::string base_url = "http://169.254.169.254";
  std::chrono::milliseconds timeout{500};           // each request, whole
  size_t max_body_bytes = size_t{1} << 20;          // more is an error of the fetch
};

// The trimmed content of <dmi_dir>/<name>; none when the file does not exist. Throws
// vorn::Error "reading {path}" caused by the I/O error for any other failure.
std::optional<std::string> read_dmi(const CloudProbe& probe, std::string_view name);

// The member `key` of a JSON object as text (a number in its JSON form). Throws vorn::Error
// "cloud metadata has no {key}" for anything else.
std::string read_json_field(const nlohmann::json& value, std::string_view key);
// read_json_field, then the text after its last '/'.
std::string read_json_path_tail(const nlohmann::json& value, std::string_view key);

// One GET of <base>/latest/<path>: with the token when there is one; without it, a failure
// names the path and the token's error. Throws vorn::Error.
env::HttpResponse aws_metadata(const env::HttpClient& client, const CloudProbe& probe,
                               const std::optional<std::string>& token, std::exception_ptr token_error,
                               std::string_view path);
CloudVm read_aws(const CloudProbe& probe);
CloudVm read_gcp(const CloudProbe& probe);
CloudVm read_azure(const CloudProbe& probe);

// The recognised provider's instance, or none when no rule matches. Throws vorn::Error.
std::optional<CloudVm> detect_cloud(const CloudProbe& probe = {});

}  // namespace vorn::scheduler
