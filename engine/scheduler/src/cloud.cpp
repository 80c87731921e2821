/*
 * Identifies the cloud a machine runs on and describes the VM. Local DMI strings choose the
 * provider, and only then is that provider's metadata service asked over HTTP, so a machine with
 * no match makes no request. Each reader builds its own client from the probe's limits, parses the
 * JSON reply and fills a CloudVm. No match gives nullopt, while a failed request or a missing
 * field after a match throws, so callers can tell the two apart.
 */
#include "scheduler/cloud.h"

#include <nlohmann/json.hpp>
#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "infra/sysinfo.h"
#include "env/http_client.h"

namespace vorn::scheduler {

namespace {

env::HttpClient make_client(const CloudProbe& probe) {
  env::HttpSettings s;
  // The one probe timeout is set both as the connect limit and as the general limit.
  s.timeout = probe.timeout;
  s.connect_timeout = probe.timeout;
  s.max_response_bytes = probe.max_body_bytes;
  return env::HttpClient(s);
}

// Sends the request; a status of 400 or above is an error.
env::HttpResponse send(const env::HttpClient& client, std::string method, const std::string& url,
                       std::vector<env::HttpHeader> headers) {
  env::HttpRequest req{std::move(method), env::Url::parse(url), std::move(headers), {}, {}};
  env::HttpResponse r = client.send(req);
  if (r.status >= 400) throw vorn::Error(fmt::format("HTTP status {} from {}", r.status, url));
  return r;
}

nlohmann::json parse_json(const std::string& body) {
  try {
    // Library exceptions are turned into vorn::Error, the type the other failures here use.
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw vorn::Error(fmt::format("cloud metadata is not JSON: {}", e.what()));
  }
}

}  // namespace

std::string CloudVm::to_string() const {
  return fmt::format("{} instance_type={} region={} zone={} lifecycle={} instance_id={}", provider, instance_type,
                     region, zone, lifecycle, instance_id);
}

// A missing file gives nullopt, which compares unequal to any string, so detect_cloud simply moves
// on to its next check. Other read errors throw and end the detection.
std::optional<std::string> read_dmi(const CloudProbe& probe, std::string_view name) {
  const std::string path = fmt::format("{}/{}", probe.dmi_dir, name);
  try {
    return std::string(infra::trim_space(read_file(path)));
  } catch (const IoError& e) {
    if (e.code() == IoErrorKind::NotFound) return std::nullopt;
    throw vorn::Error::wrap(fmt::format("reading {}", path));
  }
}

std::string read_json_field(const nlohmann::json& value, std::string_view key) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) {
      if (it->is_string()) return it->get<std::string>();
      // Numbers become their JSON text, so an id of 123 reads as "123". Booleans, nulls, arrays
      // and objects fall through to the throw, as does a value that is not an object.
      if (it->is_number()) return it->dump();
    }
  }
  throw vorn::Error(fmt::format("cloud metadata has no {}", key));
}

// Keeps what follows the last slash: "projects/1/zones/us-central1-a" gives "us-central1-a". Text
// without a slash is returned whole, and a trailing slash gives an empty string.
std::string read_json_path_tail(const nlohmann::json& value, std::string_view key) {
  std::string text = read_json_field(value, key);
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// With a token the request is IMDSv2 and its errors pass through unchanged. Without one it is
// tried as IMDSv1, and a failure there also reports why the token request failed, since that may
// be the real cause.
env::HttpResponse aws_metadata(const env::HttpClient& client, const CloudProbe& probe,
                               const std::optional<std::string>& token, std::exception_ptr token_error,
                               std::string_view path) {
  const std::string url = fmt::format("{}/latest/{}", probe.base_url, path);
  if (token) return send(client, "GET", url, {{"X-aws-ec2-metadata-token", *token, true}});
  try {
    return send(client, "GET", url, {});
  } catch (const vorn::Error&) {
    throw vorn::Error::wrap(
        fmt::format("IMDSv1 {} after IMDSv2 token failure: {}", path, token_error ? error_chain(token_error) : ""));
  }
}

CloudVm read_aws(const CloudProbe& probe) {
  const env::HttpClient client = make_client(probe);
  std::optional<std::string> token;
  std::exception_ptr token_error;
  try {
    token = send(client, "PUT", probe.base_url + "/latest/api/token",
                 {{"X-aws-ec2-metadata-token-ttl-seconds", "60", true}})
                .body;
  } catch (const vorn::Error&) {
    // Kept rather than thrown, because the instance may still answer IMDSv1; it surfaces only if
    // that fails too.
    token_error = std::current_exception();
  }
  const nlohmann::json doc =
      parse_json(aws_metadata(client, probe, token, token_error, "dynamic/instance-identity/document").body);
  // This endpoint answers in plain text, so the body is used as it is, without JSON parsing.
  std::string lifecycle = aws_metadata(client, probe, token, token_error, "meta-data/instance-life-cycle").body;
  CloudVm vm;
  vm.instance_type = read_json_field(doc, "instanceType");
  vm.region = read_json_field(doc, "region");
  vm.zone = read_json_field(doc, "availabilityZone");
  vm.instance_id = read_json_field(doc, "instanceId");
  vm.lifecycle = std::move(lifecycle);
  vm.provider = "aws";
  return vm;
}

CloudVm read_gcp(const CloudProbe& probe) {
  const env::HttpClient client = make_client(probe);
  const nlohmann::json v = parse_json(send(client, "GET", probe.base_url + "/computeMetadata/v1/instance/?recursive=true",
                                           {{"Metadata-Flavor", "Google", true}})
                                          .body);
  CloudVm vm;
  vm.zone = read_json_path_tail(v, "zone");
  // The region is the zone without its last dash part: "us-central1-a" gives "us-central1". A zone
  // with no dash is an error.
  const size_t dash = vm.zone.rfind('-');
  if (dash == std::string::npos) throw vorn::Error(fmt::format("GCP zone {} has no region", vm.zone));
  vm.region = vm.zone.substr(0, dash);
  // The contains check must come first, since operator[] on a const json requires the key to
  // exist. Without the key, a null value goes to read_json_field, which throws.
  const nlohmann::json scheduling = v.is_object() && v.contains("scheduling") ? v["scheduling"] : nlohmann::json();
  // The flag is compared as the exact text "TRUE"; other text or a number means standard, and a
  // JSON boolean throws.
  vm.lifecycle = read_json_field(scheduling, "preemptible") == "TRUE" ? "preemptible" : "standard";
  vm.instance_type = read_json_path_tail(v, "machineType");
  vm.instance_id = read_json_field(v, "id");
  vm.provider = "gcp";
  return vm;
}

CloudVm read_azure(const CloudProbe& probe) {
  const env::HttpClient client = make_client(probe);
  const nlohmann::json v = parse_json(
      send(client, "GET", probe.base_url + "/metadata/instance/compute?api-version=2021-02-01", {{"Metadata", "true", true}})
          .body);
  CloudVm vm;
  vm.instance_type = read_json_field(v, "vmSize");
  vm.region = read_json_field(v, "location");
  // An empty zone string is accepted, but an absent key throws, as for the other fields.
  vm.zone = read_json_field(v, "zone");
  vm.lifecycle = read_json_field(v, "priority");
  vm.instance_id = read_json_field(v, "vmId");
  vm.provider = "azure";
  return vm;
}

std::optional<CloudVm> detect_cloud(const CloudProbe& probe) {
  // The checks run in order and the first match wins. These comparisons need the whole trimmed
  // text to be equal.
  if (read_dmi(probe, "sys_vendor") == "Amazon EC2") return read_aws(probe);
  // A second way to recognise AWS when the vendor string differs: a case-sensitive search for
  // "amazon" anywhere in the BIOS version.
  if (auto bios = read_dmi(probe, "bios_version"); bios && bios->find("amazon") != std::string::npos)
    return read_aws(probe);
  if (read_dmi(probe, "chassis_asset_tag") == "7783-7084-3265-9085-8269-3286-77") return read_azure(probe);
  if (read_dmi(probe, "product_name") == "Google Compute Engine") return read_gcp(probe);
  return std::nullopt;
}

}  // namespace vorn::scheduler
