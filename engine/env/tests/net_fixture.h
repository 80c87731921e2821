// Test helpers with real sockets and processes: the certificate set, the stand-in daemon
// (`qk daemon up --bg` in a temporary HOME on free ports) and a raw HTTP listener whose
// answers a test scripts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env/role_config.h"
#include "env_fixture.h"
#include "free_port.h"

extern char** environ;

namespace vorn::env::testing {

namespace fs = std::filesystem;

// The certificates of fixtures/make_certs.sh, made by the build.
inline const fs::path& certs() {
  static const fs::path dir = VORN_ENV_TEST_CERTS;
  return dir;
}

inline std::string cert_text(const std::string& name) {
  std::ifstream f(certs() / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A tls directory made of certificate-set files: tls.crt, tls.key, optional ca.crt.
inline void write_tls_dir(const fs::path& dir, const std::string& crt, const std::string& key,
                          std::optional<std::string> ca = std::nullopt) {
  fs::create_directories(dir);
  write_file(dir / "tls.crt", cert_text(crt));
  write_file(dir / "tls.key", cert_text(key));
  if (ca) write_file(dir / "ca.crt", cert_text(*ca));
}

// Runs a program with the environment changed by `vars` (nullopt unsets); returns its
// wait status.
inline int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& vars) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : vars) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

inline std::string qk_path() { return VORN_SOURCE_DIR "/services/bin/qk"; }

// Stops every daemon of a HOME when it goes out of scope, also when a test fails.
class DaemonStopper {
 public:
  explicit DaemonStopper(fs::path home) : home_(std::move(home)) {}
  ~DaemonStopper() { run_program({qk_path(), "daemon", "down"}, {{"HOME", home_.string()}, {"VORN_HOME", std::nullopt}}); }
  DaemonStopper(const DaemonStopper&) = delete;
  DaemonStopper& operator=(const DaemonStopper&) = delete;

 private:
  fs::path home_;
};

// Writes "daemon.yaml" with free ports into the local home under `home`; `insecure`: plain
// HTTP and TCP (the opt-in), else the daemon's default, secured by the credentials it makes.
inline std::pair<uint16_t, uint16_t> write_daemon_ports(const fs::path& home, bool insecure = true) {
  uint16_t web = free_port(), kv = free_port();
  while (kv == web) kv = free_port();
  write_file(home / ".vorn" / "local.env" / "daemon.yaml", "listen:\n  web_port: " + std::to_string(web) +
                                                               "\n  kv_port: " + std::to_string(kv) + "\n" +
                                                               (insecure ? "insecure: true\n" : ""));
  return {web, kv};
}

// The stand-in daemon in its own HOME; with `web_tls` (crt, key, ca names of the certificate
// set) it runs in TLS mode: its web port speaks HTTPS and its key-value port TLS.
class StandIn {
 public:
  struct WebTls {
    std::string crt, key;
    std::optional<std::string> ca;
  };
  explicit StandIn(std::optional<WebTls> web_tls = std::nullopt) : stopper_(dir_.path()) {
    if (web_tls) {
      // TLS mode wants an identity for both services.
      write_tls_dir(local_home() / "web" / "tls", web_tls->crt, web_tls->key, web_tls->ca);
      write_tls_dir(local_home() / "kv" / "tls", web_tls->crt, web_tls->key, web_tls->ca);
    }
    const std::map<std::string, std::optional<std::string>> env{{"HOME", dir_.path().string()},
                                                                 {"VORN_HOME", std::nullopt}};
    // A free port may be taken by another test between asking and binding: try fresh ones.
    for (int attempt = 0;; ++attempt) {
      std::tie(web_port, kv_port) = write_daemon_ports(dir_.path(), !web_tls);
      int status = run_program({qk_path(), "daemon", "up", "--bg"}, env);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
      run_program({qk_path(), "daemon", "down"}, env);
      if (attempt == 4) throw std::runtime_error("qk daemon up --bg failed");
    }
  }
  fs::path home() const { return dir_.path(); }
  fs::path local_home() const { return dir_.path() / ".vorn" / "local.env"; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(web_port);
  }
  // Its ClickHouse stand-in.
  std::string db_url(std::string_view scheme = "http") const { return url(scheme) + "/clickhouse"; }

  uint16_t web_port = 0, kv_port = 0;

 private:
  TempDir dir_;
  DaemonStopper stopper_;
};

// The collector's role at a database address, as the database clients' tests use it.
inline RoleConfig collector_role(std::string db_addr, EnvType typ = EnvType::Local) {
  RoleConfig rc;
  rc.env.typ = typ;
  rc.env.db_addr = std::move(db_addr);
  rc.role = &kCollectorRole;
  return rc;
}

// A loopback listener that answers every request with `respond(request head)`; an empty
// answer keeps the connection open without a word (a wedged server).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string&)> respond) : respond_(std::move(respond)) {
    fd_ = listen_loopback(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer = respond_(head);
      if (answer.empty()) {
        held_.push_back(c);
        continue;
      }
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

inline std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vorn::env::testing
