// Signed POSTs per second to the TLS stand-in web service: the engine's ApiClient (signing
// each request, Ed25519 key) against a bare libcurl handle that reuses one connection and
// headers signed once. Both post the same notification body; compare the two rates of one run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "env/api_client.h"
#include "env/http_signature.h"
#include "env/runtime.h"
#include "free_port.h"

namespace {

namespace fs = std::filesystem;
using vorn::env::testing::free_port;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Certificates and a stand-in daemon with an HTTPS web port, in a temporary HOME; stopped
// and removed at exit.
struct Fixture {
  fs::path dir;
  fs::path certs;
  uint16_t port = 0;

  // The order matters: the certificates must exist before they are copied, and the configuration
  // and TLS files must be in place before the daemon starts.
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in tmpl itself, so dir can be set only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    certs = dir / "certs";
    run("bash " VORN_SOURCE_DIR "/engine/env/tests/fixtures/make_certs.sh " + certs.string());
    fs::path local = dir / ".vorn" / "local.env";
    fs::create_directories(local / "web" / "tls");
    // Kept in the member because base() later builds the URL from the same port that goes into
    // daemon.yaml.
    port = free_port();
    std::ofstream(local / "daemon.yaml") << "listen:\n  web_port: " << port << "\n  kv_port: " << free_port() << "\n";
    fs::copy_file(certs / "web_local.crt", local / "web" / "tls" / "tls.crt");
    fs::copy_file(certs / "web_local.key", local / "web" / "tls" / "tls.key");
    fs::copy_file(certs / "ca.crt", local / "web" / "tls" / "ca.crt");
    run(qk("up --bg"));
  }
  ~Fixture() {
    // The daemon is stopped before its directory is removed, since its configuration and
    // certificates are in there.
    run(qk("down"));
    fs::remove_all(dir);
  }
  // Builds the daemon command line with HOME set to the temporary directory and VORN_HOME unset,
  // so a value in the caller's environment does not reach the command. Its standard output is
  // discarded.
  std::string qk(const std::string& args) const {
    return "env -u VORN_HOME HOME=" + dir.string() + " " VORN_SOURCE_DIR "/services/bin/qk daemon " + args + " >/dev/null";
  }
  static void run(const std::string& cmd) {
    // A command that fails ends the whole process, so nothing is timed against a service that was
    // only partly set up.
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
};

// Built on first use and shared by both benchmarks, so one daemon serves both. A run that selects
// neither of them does not start it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string kBody = R"({"recipients":[],"job_id":"bench","event":"started","message":{}})";
constexpr const char* kPath = "/api/collector/notifyUser";

void BM_ApiClient_SignedPost(benchmark::State& state) {
  Fixture& f = fixture();
  auto tls = std::make_shared<const vorn::env::TlsConfig>(vorn::env::TlsConfig::create(
      slurp(f.certs / "client_ed25519.crt"), slurp(f.certs / "client_ed25519.key"), slurp(f.certs / "ca.crt")));
  // The client and its TLS configuration are made once, outside the loop; building and sending the
  // request is what gets timed.
  vorn::env::ApiClient client(f.base(), tls);
  for (auto _ : state) {
    auto r = client.post(kPath).body(kBody, "application/json").send();
    if (r.status != 200) state.SkipWithError("status not 200");
  }
  state.SetItemsProcessed(state.iterations());
}
// Uses wall-clock time because the wait for the server's answer is part of a request but uses no
// CPU here.
BENCHMARK(BM_ApiClient_SignedPost)->UseRealTime();

// Returning the full size tells libcurl that the data was consumed; a different count would make
// the transfer fail. Without a callback the response body would go to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_ApiClient_BareCurlPost(benchmark::State& state) {
  Fixture& f = fixture();
  vorn::env::runtime_init();
  auto tls = vorn::env::TlsConfig::create(slurp(f.certs / "client_ed25519.crt"), slurp(f.certs / "client_ed25519.key"),
                                          slurp(f.certs / "ca.crt"));
  curl_slist* headers = nullptr;
  // Signs once for this method and path, so the loop sends the same headers again and no signing
  // cost enters the baseline.
  for (auto& [name, value] : vorn::env::HttpSignature::sign(tls, "POST", kPath).into_headers()) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "content-type: application/json");
  // A header name with nothing after the colon tells libcurl to leave out that header, so it does
  // not pause for a 100-continue answer.
  headers = curl_slist_append(headers, "Expect:");
  CURL* c = curl_easy_init();
  std::string url = f.base() + kPath;
  std::string crt = (f.certs / "client_ed25519.crt").string(), key = (f.certs / "client_ed25519.key").string(),
              ca = (f.certs / "ca.crt").string();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only this pointer, so the body must outlive the transfers; kBody is a namespace
  // constant. The size is given separately, so no terminator is needed.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  curl_easy_setopt(c, CURLOPT_SSLCERT, crt.c_str());
  curl_easy_setopt(c, CURLOPT_SSLKEY, key.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    long status = 0;
    // Performing on the same handle lets libcurl keep the connection open, so the TLS handshake is
    // not repeated while the server allows reuse.
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) state.SkipWithError("status not 200");
  }
  state.SetItemsProcessed(state.iterations());
  // The handle goes first because it still refers to the header list.
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_ApiClient_BareCurlPost)->UseRealTime();

}  // namespace
