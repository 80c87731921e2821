/*
 * Builds the record of web, kv and db addresses a process connects to, from fixed offline values,
 * an env file overlaid with VORN_ variables, JSON fetched from the server at VORN_URL, or the
 * local daemon's config. new_for_client picks among the first three; a fetched record goes through
 * from_json and then fix_for, which rewrites its addresses for the network the client is on.
 * new_for_service reads only env files, and new_local needs no running server. The JSON helpers
 * throw JsonError, which from_json turns into IoError, so it does not leave this code.
 */
#include "env/env_config.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/error.h"
#include "base/log.h"
#include "base/url.h"
#include "env/http_client.h"
#include "env/tls_config.h"

// POSIX leaves this declaration to the program; from_env_file walks the array.
extern char** environ;

namespace vorn::env {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEnvConfigLog = "env::config";
// A name's position is its EnvType value: env_type_name indexes by the enum and json_type casts
// the index back, so the order here must follow the enum.
constexpr std::string_view kTypeNames[] = {"offline", "compose", "k8s", "local"};

// ---- JSON form ----

class JsonError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reader's description of an unexpected value.
std::string describe(const json& v) {
  // Scalars are shown with their value, arrays and objects by kind alone, so the message does not
  // grow with their contents.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string json_string(const json& v) {
  if (!v.is_string()) throw JsonError(fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

bool json_bool(const json& v) {
  if (!v.is_boolean()) throw JsonError(fmt::format("invalid type: {}, expected a boolean", describe(v)));
  return v.get<bool>();
}

// An integer within [lo, hi]; nlohmann's own conversion would wrap (70000 as u16 is 4464).
int64_t json_int(const json& v, int64_t lo, int64_t hi, std::string_view what) {
  // This test comes first because is_number_integer is also true for unsigned values. Comparing as
  // uint64_t before the cast keeps a number above the int64_t range from turning negative. `lo` is
  // not checked here, so it must not be positive; the callers pass 0 and the int32_t minimum.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) throw JsonError(fmt::format("invalid value: integer `{}`, expected {}", u, what));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    // Negative numbers land here: -1 for a u16 is below lo = 0 and is refused. A float such as 3.0
    // matches neither branch and is an invalid type.
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) throw JsonError(fmt::format("invalid value: integer `{}`, expected {}", i, what));
    return i;
  }
  throw JsonError(fmt::format("invalid type: {}, expected {}", describe(v), what));
}

EnvType json_type(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The variant may also be written as a map with one null member: {"k8s": null} reads the same
    // as "k8s".
    name = v.begin().key();
  } else {
    throw JsonError(fmt::format("invalid type: {}, expected variant identifier", describe(v)));
  }
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (name == kTypeNames[i]) return static_cast<EnvType>(i);
  }
  throw JsonError(fmt::format("unknown variant `{}`, expected one of `offline`, `compose`, `k8s`, `local`", name));
}

constexpr int kMaxJsonDepth = 64;

json parse_limited(std::string_view text) {
  std::set<std::string> top_keys;
  // Bounded nesting, and a repeated key of the record is refused instead of silently
  // taking the last one.
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // A JsonError thrown in here is not a json::exception, so it passes the catch below with its
    // message unchanged.
    if (depth > kMaxJsonDepth) throw JsonError("recursion limit exceeded");
    // Keys of the outermost object are reported at depth 1. A key repeated in a nested object is
    // not refused.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!top_keys.insert(k).second) throw JsonError(fmt::format("duplicate field `{}`", k));
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    throw JsonError(e.what());
  }
}

// The "services env" reading rules.
bool is_true(const EnvMap& m, const char* key) {
  auto it = m.find(key);
  // An absent key is false, and so is any other spelling: "True" and "yes" do not count.
  return it != m.end() && (it->second == "true" || it->second == "1");
}

std::string get_or_empty(const EnvMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string_view env_type_name(EnvType type) { return kTypeNames[static_cast<size_t>(type)]; }

std::string_view client_network_name(ClientNetwork network) {
  switch (network) {
    case ClientNetwork::Internal: return "internal";
    case ClientNetwork::External: return "external";
    case ClientNetwork::Docker: return "docker";
  }
  // The switch has no default, so a compiler can warn about an enumerator added without a name;
  // only a value outside the enum gets here.
  fatal("client network out of range");
}

bool docker_gateway_resolves() {
  addrinfo* res = nullptr;
  std::string name(kDockerGateway);
  // Only whether the name resolves matters, not the addresses. The lookup can block for as long as
  // the resolver takes.
  int rc = ::getaddrinfo(name.c_str(), "0", nullptr, &res);
  if (res != nullptr) ::freeaddrinfo(res);
  return rc == 0;
}

ClientNetwork client_network_from_url(std::string_view url, bool (*gateway_resolves)()) {
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    // The whole query has to match: "client=docker&x=1" is not recognised and falls through to the
    // gateway lookup, which is skipped when the query decides.
    if (query == "client=docker") return ClientNetwork::Docker;
    if (query == "client=internal") return ClientNetwork::Internal;
    if (query == "client=external") return ClientNetwork::External;
  }
  return gateway_resolves() ? ClientNetwork::Docker : ClientNetwork::External;
}

EnvConfig EnvConfig::from_json(std::string_view text) {
  try {
    json doc = parse_limited(text);
    if (!doc.is_object()) throw JsonError(fmt::format("invalid type: {}, expected struct EnvConfig", describe(doc)));
    // The returned reference points into `doc`, so it is valid only while `doc` lives.
    auto required = [&](const char* key) -> const json& {
      auto it = doc.find(key);
      if (it == doc.end()) throw JsonError(fmt::format("missing field `{}`", key));
      return *it;
    };
    EnvConfig c;
    c.typ = json_type(required("typ"));
    c.master_default_port = static_cast<uint16_t>(json_int(required("master_default_port"), 0, 65535, "u16"));
    c.web_addr = json_string(required("web_addr"));
    c.kv_addr = json_string(required("kv_addr"));
    c.db_addr = json_string(required("db_addr"));
    c.use_web_tunnel = json_bool(required("use_web_tunnel"));
    c.insecure = json_bool(required("insecure"));
    // From here on a missing field keeps the struct's default, but a field that is present must
    // have the right type: a null db_name is an error. Unknown fields are ignored.
    if (auto it = doc.find("db_name"); it != doc.end()) c.db_name = json_string(*it);
    if (auto it = doc.find("is_remote"); it != doc.end()) c.is_remote = json_bool(*it);
    if (auto it = doc.find("multi_tenant"); it != doc.end()) c.multi_tenant = json_bool(*it);
    if (auto it = doc.find("access_version"); it != doc.end()) {
      c.access_version = static_cast<int32_t>(json_int(*it, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max(), "i32"));
    }
    return c;
  } catch (const JsonError& e) {
    throw IoError(IoErrorKind::InvalidData, e.what());
  }
}

std::string EnvConfig::to_json() const {
  // Writes every key from_json reads, so a record survives the round trip except for env_home,
  // which is left out because it is a path on this machine.
  json doc = json::object();
  doc["typ"] = env_type_name(typ);
  doc["master_default_port"] = master_default_port;
  doc["web_addr"] = web_addr;
  doc["kv_addr"] = kv_addr;
  doc["db_addr"] = db_addr;
  doc["use_web_tunnel"] = use_web_tunnel;
  doc["insecure"] = insecure;
  doc["db_name"] = db_name;
  doc["is_remote"] = is_remote;
  doc["multi_tenant"] = multi_tenant;
  doc["access_version"] = access_version;
  // Invalid UTF-8 is replaced rather than refused: the record's texts come from files.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

EnvConfig EnvConfig::from_env_file(const fs::path& env_home, const fs::path& file) {
  log::info(kEnvConfigLog, "Loading env file {}", file.string());
  EnvMap m = read_env_file(file);
  // The environment wins over the file: VORN_WEB_ADDR replaces the file's WEB_ADDR, the first five
  // characters being the prefix.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("VORN_")) continue;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(kv.substr(0, eq));
    // Not-UTF-8 variables count as unset.
    if (auto v = env_var(name.c_str())) m.insert_or_assign(name.substr(5), *v);
  }
  // Checked after the overlay, so variables alone can supply these keys, and before the m.at calls
  // below, which would otherwise throw std::out_of_range. "offline" is not accepted as an ENV_TYPE
  // here.
  for (const char* key : {"ENV_TYPE", "WEB_ADDR", "KV_ADDR"}) {
    if (!m.contains(key)) {
      throw IoError(IoErrorKind::NotFound, fmt::format("Incomplete config at {} and VORN_URL not set", file.string()));
    }
  }
  EnvConfig c;
  const std::string& type = m.at("ENV_TYPE");
  std::string_view scheme = "https";
  if (type == "compose") {
    c.typ = EnvType::Compose;
  } else if (type == "k8s") {
    c.typ = EnvType::K8s;
  } else if (type == "local") {
    c.typ = EnvType::Local;
  } else {
    throw IoError(IoErrorKind::Other, fmt::format("Unknown ENV_TYPE: {}", type));
  }
  if (c.typ == EnvType::Local) {
    // Secured only when the file says so (`qk` writes INSECURE=false next to the
    // credentials it made); a file without the key predates them.
    c.insecure = !m.contains("INSECURE") || is_true(m, "INSECURE");
    scheme = "http";
  } else {
    // Outside the local type a missing INSECURE means secured, the reverse of the local rule.
    c.insecure = is_true(m, "INSECURE");
  }
  std::string mt = get_or_empty(m, "MULTI_TENANT");
  c.multi_tenant = mt == "1" || mt == "true" || mt == "yes";
  const std::string& web = m.at("WEB_ADDR");
  bool local_host = web.starts_with("localhost") || web.starts_with("127.");
  c.web_addr = url::ensure_scheme(web, local_host ? "http" : scheme);
  c.kv_addr = m.at("KV_ADDR");
  if (auto it = m.find("CLICKHOUSE_HTTPS_ADDR"); it != m.end()) c.db_addr = url::ensure_scheme(it->second, scheme);
  c.use_web_tunnel = is_true(m, "WEB_TUNNEL");
  c.is_remote = is_true(m, "IS_REMOTE");
  // The struct's own default name is dropped; an env file has no key for it.
  c.db_name.clear();
  c.access_version = 1;
  c.master_default_port = 40111;
  c.env_home = env_home;
  return c;
}

EnvConfig EnvConfig::new_for_client(bool offline, TlsConfig* tls) {
  // Offline needs neither an env file nor a request, so it returns before VORN_URL is looked at.
  if (offline) {
    EnvConfig c;
    c.typ = EnvType::Offline;
    c.web_addr = "http://localhost:29111";
    c.kv_addr = "localhost";
    c.db_addr = "http://localhost:29111";
    c.access_version = 1;
    c.insecure = true;
    c.env_home = get_env_home();
    return c;
  }
  std::optional<std::string> vorn_url = env_var("VORN_URL");
  if (!vorn_url) {
    fs::path home = get_env_home();
    return from_env_file(home, home / "services-client.env");
  }
  const std::string& u = *vorn_url;
  ClientNetwork network = client_network_from_url(u);
  // Has to precede client_config_to_web below, so that the request's settings are made with the
  // public roots in place. It also changes the caller's TlsConfig.
  if (tls != nullptr && network == ClientNetwork::External) tls->add_public_roots();
  std::string_view base = std::string_view(u).substr(0, u.find('?'));
  HttpSettings settings;
  if (tls != nullptr) settings.tls = tls->client_config_to_web();
  settings.connect_timeout = 10s;
  settings.timeout = 30s;
  settings.max_response_bytes = kMaxEnvResponseBytes;
  HttpClient client(std::move(settings));
  std::string request_url = fmt::format("{}/getEnvConfig?client={}", base, client_network_name(network));
  HttpResponse response;
  try {
    response = client.send(HttpRequest{"GET", Url::parse(request_url), {}, {}});
  } catch (const IoError& e) {
    throw IoError(IoErrorKind::Other, fmt::format("Failed to fetch env config from {}: {}", request_url, e.message()));
  }
  // An error page is no environment description; saying so beats a JSON parse error.
  if (response.status < 200 || response.status > 299) {
    throw IoError(IoErrorKind::Other,
                  fmt::format("Failed to fetch env config from {}: HTTP status {}", request_url, response.status));
  }
  EnvConfig c;
  try {
    c = from_json(response.body);
  } catch (const IoError& e) {
    throw IoError(IoErrorKind::Other, fmt::format("Failed to parse env config: {}", e.message()));
  }
  // The JSON carries no home, so the local one is filled in.
  c.env_home = get_env_home();
  return fix_for(std::move(c), network, u);
}

EnvConfig EnvConfig::new_for_service() {
  // VORN_URL plays no part for a service. Without VORN_HOME it reads the same file as a client
  // that has no VORN_URL.
  if (auto home = env_var_nonempty("VORN_HOME")) return from_env_file(*home, fs::path(*home) / "services.env");
  fs::path home = get_env_home();
  return from_env_file(home, home / "services-client.env");
}

std::pair<EnvConfig, DaemonConfig> EnvConfig::new_local() {
  DaemonConfig d = DaemonConfig::prepare();
  EnvConfig c;
  c.typ = EnvType::Local;
  c.env_home = get_env_home_for("local");
  // With the identities `qk daemon up` made, the daemon speaks only TLS.
  std::error_code ec;
  const bool tls = fs::exists(c.env_home / "web" / "tls" / "tls.crt", ec);
  c.web_addr = fmt::format("{}://localhost:{}", tls ? "https" : "http", d.listen.web_port);
  c.db_addr = c.web_addr + "/clickhouse";
  c.kv_addr = fmt::format("localhost:{}", d.listen.kv_port);
  c.insecure = !tls;
  c.access_version = 1;
  return {std::move(c), std::move(d)};
}

EnvConfig EnvConfig::fix_for(EnvConfig c, ClientNetwork network, std::string_view u, std::string_view gateway) {
  std::optional<std::string_view> scheme = url::get_url_scheme(u);
  std::string_view authority = url::get_url_authority(u);
  switch (network) {
    case ClientNetwork::Internal:
      // Inside the network the server's own host names work, so only the scheme follows the URL
      // the client used.
      if (scheme) c.web_addr = url::replace_url_scheme(c.web_addr, *scheme);
      break;
    case ClientNetwork::External:
      if (c.typ == EnvType::Compose || c.typ == EnvType::K8s) {
        if (scheme) {
          c.web_addr = url::replace_url_scheme(c.web_addr, *scheme);
          if (c.kv_addr.starts_with("http://") || c.kv_addr.starts_with("https://"))
            c.kv_addr = url::replace_url_scheme(c.kv_addr, *scheme);
        }
        c.web_addr = url::replace_url_authority(c.web_addr, authority);
        c.db_addr = c.web_addr + "/clickhouse";
      }
      break;
    case ClientNetwork::Docker:
      // The web address takes the authority that already worked for the fetch, while kv and db are
      // reached through the gateway host.
      c.web_addr = url::replace_url_authority(c.web_addr, authority);
      c.kv_addr = url::replace_url_host(c.kv_addr, gateway);
      c.db_addr = url::replace_url_host(c.db_addr, gateway);
      break;
  }
  // Comes last because it builds on the final web_addr; for a local environment it replaces the
  // db_addr set in the Docker case.
  if (c.typ == EnvType::Local) c.db_addr = c.web_addr + "/clickhouse";
  return c;
}

}  // namespace vorn::env
