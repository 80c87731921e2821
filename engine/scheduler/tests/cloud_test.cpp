/*
 * Runs the cloud detection against a temporary folder of DMI files and a small HTTP server on
 * loopback, so that results do not depend on the machine, except in the last test. A test writes
 * DMI files to choose the cloud, sets routes to choose the metadata answers, and compares the one
 * line that probe_line makes of the outcome. The server records a request before it answers, so
 * the headers can be checked once the probe has returned.
 */
#include "scheduler/cloud.h"

#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"

#include "env/runtime.h"
#include "test_util.h"

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP responder: "METHOD path" to an answer; unknown routes get 404.
class Responder {
 public:
  // `status` and `body` count only for Plain; the other two kinds ignore them.
  struct Answer {
    int status = 200;
    std::string body;
    enum Kind { Plain, Silent, Endless } kind = Plain;
  };

  // The thread starts in the body, when the members declared below `fd_`, such as the lock and the
  // routes, exist. `port_` is declared above `fd_` so that its `= 0` does not overwrite the port
  // stored here.
  Responder() : fd_(testing::listen_loopback(port_)) { thread_ = std::thread([this] { serve(); }); }
  ~Responder() {
    stop_ = true;
    // The accept thread is joined first: it alone adds to `conns_`, so afterwards the list can be
    // walked without a lock.
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  void route(std::string key, Answer a) {
    std::lock_guard lock(mu_);
    routes_[std::move(key)] = std::move(a);
  }
  // The headers of every request, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice `stop_` soon after the destructor sets it.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // One thread per connection keeps a Silent or Endless answer from blocking later requests.
      if (c >= 0) conns_.emplace_back([this, c] { handle(c); });
    }
  }
  bool wait_readable(int c) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // The key is the text before the second space: "PUT /latest/api/token HTTP/1.1" gives "PUT
    // /latest/api/token", and a query string stays part of it. Without any space, sp1 + 1 wraps to
    // 0, the second search fails too, and the empty key leads to the 404.
    const size_t sp1 = req.find(' ');
    const size_t sp2 = req.find(' ', sp1 + 1);
    std::string key = sp2 == std::string::npos ? "" : req.substr(0, sp2);
    Answer a{404, "not here", Answer::Plain};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req.substr(0, req.find("\r\n\r\n")));
      if (auto it = routes_.find(key); it != routes_.end()) a = it->second;
    }
    if (a.kind == Answer::Silent) {
      // Reads and drops input until the client hangs up or the test ends; nothing is sent.
      while (wait_readable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
    } else if (a.kind == Answer::Endless) {
      // There is no Content-Length, so only the close of the connection ends the body.
      // MSG_NOSIGNAL turns a write to a client that has hung up into an error that ends the loop,
      // where SIGPIPE would end the whole test process.
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'x');
      while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    } else {
      const std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           a.status, a.body.size(), a.body);
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> seen_;
};


const char* kAwsDoc = R"({"instanceType":"m5.large","region":"us-east-1","availabilityZone":"us-east-1a","instanceId":"i-0abc"})";

// Folds the three outcomes into one text: the machine's line, "none" when no cloud is recognised,
// or "error: " with the message and its contexts.
std::string probe_line(const CloudProbe& probe) {
  try {
    auto vm = detect_cloud(probe);
    return vm ? vm->to_string() : "none";
  } catch (const vorn::Error& e) {
    return fmt::format("error: {:#}", e);
  }
}

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    env::runtime_init();
    probe.dmi_dir = dmi.path();
    probe.base_url = http.base();
  }
  testing::TempTree dmi;
  Responder http;
  CloudProbe probe;
};

TEST_F(Cloud, Recognition) {
  EXPECT_EQ(probe_line(probe), "none");  // no DMI files at all: no line, no request
  dmi.write("product_name", "Standard PC\n");
  EXPECT_EQ(probe_line(probe), "none");
  EXPECT_TRUE(http.requests().empty());
  // "amazon" after a version number in bios_version, sys_vendor absent.
  dmi.write("bios_version", "1.0-amazon\n");
  http.route("PUT /latest/api/token", {200, "tok"});
  http.route("GET /latest/dynamic/instance-identity/document", {200, kAwsDoc});
  http.route("GET /latest/meta-data/instance-life-cycle", {200, "on-demand"});
  EXPECT_EQ(probe_line(probe),
            "aws instance_type=m5.large region=us-east-1 zone=us-east-1a lifecycle=on-demand instance_id=i-0abc");
  const auto reqs = http.requests();
  // Only the last probe asked for anything: the token, the document and the life cycle, once each.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].find("X-aws-ec2-metadata-token-ttl-seconds: 60"), std::string::npos);
  EXPECT_NE(reqs[1].find("X-aws-ec2-metadata-token: tok"), std::string::npos);
}

// A missing DMI file is passed over, as in the test above, but one that exists and cannot be read
// must end the detection with its path in the message.
TEST_F(Cloud, UnreadableVendorIsReported) {
  std::filesystem::create_directory(dmi.path() + "/sys_vendor");  // a folder: EISDIR, even for root
  const std::string line = probe_line(probe);
  EXPECT_TRUE(line.starts_with("error: reading " + dmi.path() + "/sys_vendor: ")) << line;
}

TEST_F(Cloud, AwsTokenFailure) {
  dmi.write("sys_vendor", "Amazon EC2\n");
  http.route("PUT /latest/api/token", {403, "no"});
  http.route("GET /latest/dynamic/instance-identity/document", {200, kAwsDoc});
  http.route("GET /latest/meta-data/instance-life-cycle", {200, "spot"});
  EXPECT_EQ(probe_line(probe),
            "aws instance_type=m5.large region=us-east-1 zone=us-east-1a lifecycle=spot instance_id=i-0abc");
  EXPECT_EQ(http.requests()[1].find("X-aws-ec2-metadata-token:"), std::string::npos);

  // The token route still answers 403, so this probe fails twice and the message must name both
  // causes.
  http.route("GET /latest/dynamic/instance-identity/document", {500, "down"});
  const std::string base = http.base();
  EXPECT_EQ(probe_line(probe),
            fmt::format("error: IMDSv1 dynamic/instance-identity/document after IMDSv2 token failure: HTTP status 403 "
                        "from {0}/latest/api/token: HTTP status 500 from {0}/latest/dynamic/instance-identity/document",
                        base));

  http.route("GET /latest/dynamic/instance-identity/document",
             {200, R"({"instanceType":"m5.large","region":"r","availabilityZone":"z"})"});
  EXPECT_EQ(probe_line(probe), "error: cloud metadata has no instanceId");
}

TEST_F(Cloud, Gcp) {
  dmi.write("product_name", "Google Compute Engine\n");
  struct Case {
    const char* label;
    std::string body;
    std::string want;
  };
  // Zone and machine type are cut to the text after the last slash, and the region is the zone up
  // to its last hyphen: europe-west1-b gives europe-west1. The id may be a number or text. The
  // body with only a zone lacks machineType and id as well, so its error shows that preemptible is
  // read before them.
  const Case cases[] = {
      {"standard",
       R"({"zone":"projects/1/zones/europe-west1-b","scheduling":{"preemptible":"FALSE"},"machineType":"projects/1/machineTypes/n2-standard-8","id":4242})",
       "gcp instance_type=n2-standard-8 region=europe-west1 zone=europe-west1-b lifecycle=standard instance_id=4242"},
      {"preemptible",
       R"({"zone":"z/us-a","scheduling":{"preemptible":"TRUE"},"machineType":"e2","id":"7"})",
       "gcp instance_type=e2 region=us zone=us-a lifecycle=preemptible instance_id=7"},
      {"zone without region", R"({"zone":"projects/1/zones/nowhere"})", "error: GCP zone nowhere has no region"},
      {"no scheduling", R"({"zone":"a-b"})", "error: cloud metadata has no preemptible"},
      {"id not text or number", R"({"zone":"a-b","scheduling":{"preemptible":"FALSE"},"machineType":"m","id":null})",
       "error: cloud metadata has no id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http.route("GET /computeMetadata/v1/instance/?recursive=true", {200, c.body});
    EXPECT_EQ(probe_line(probe), c.want);
  }
  EXPECT_NE(http.requests().back().find("Metadata-Flavor: Google"), std::string::npos);
}

TEST_F(Cloud, Azure) {
  dmi.write("chassis_asset_tag", "7783-7084-3265-9085-8269-3286-77\n");
  http.route("GET /metadata/instance/compute?api-version=2021-02-01",
             {200, R"({"vmSize":"Standard_D2s_v3","location":"westeurope","zone":"","priority":"Regular","vmId":"abc"})"});
  // An empty zone is accepted and leaves nothing after "zone=".
  EXPECT_EQ(probe_line(probe),
            "azure instance_type=Standard_D2s_v3 region=westeurope zone= lifecycle=Regular instance_id=abc");
  EXPECT_NE(http.requests().back().find("Metadata: true"), std::string::npos);
}

TEST_F(Cloud, SilentAndEndlessServersAreBounded) {
  dmi.write("chassis_asset_tag", "7783-7084-3265-9085-8269-3286-77\n");
  probe.timeout = 300ms;
  http.route("GET /metadata/instance/compute?api-version=2021-02-01", {200, "", Responder::Answer::Silent});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe_line(probe).starts_with("error: ")) << probe_line(probe);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A body beyond 1 MiB is an error of the fetch, well before the time-out.
  probe.timeout = 20s;
  http.route("GET /metadata/instance/compute?api-version=2021-02-01", {200, "", Responder::Answer::Endless});
  t0 = std::chrono::steady_clock::now();
  const std::string line = probe_line(probe);
  EXPECT_TRUE(line.starts_with("error: ")) << line;
  // Half of the time-out, so passing shows that the size limit ended the fetch and not the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(CloudJson, Fields) {
  const auto v = nlohmann::json::parse(R"({"s":"a/b/c","n":12,"f":1.5,"b":true,"z":null,"o":{},"l":[]})");
  EXPECT_EQ(read_json_field(v, "s"), "a/b/c");
  EXPECT_EQ(read_json_path_tail(v, "s"), "c");
  EXPECT_EQ(read_json_field(v, "n"), "12");
  EXPECT_EQ(read_json_field(v, "f"), "1.5");
  // Text and numbers can be read as fields; the other JSON types give the same error as a missing
  // key.
  for (const char* key : {"b", "z", "o", "l", "missing"}) {
    SCOPED_TRACE(key);
    try {
      (void)read_json_field(v, key);
      ADD_FAILURE();
    } catch (const vorn::Error& e) {
      EXPECT_EQ(e.message(), fmt::format("cloud metadata has no {}", key));
    }
  }
  EXPECT_THROW((void)read_json_field(nlohmann::json::array(), "s"), vorn::Error);
}

TEST(CloudDmi, ThisMachine) {
  // No cloud markers here, or a real cloud: either way the probe finishes.
  CloudProbe probe;
  // `dmi_dir` keeps its default, so the outcome depends on the host and is not compared. If a
  // marker is found, the requests go to a loopback port and not to a metadata service.
  probe.base_url = "http://127.0.0.1:1";
  probe.timeout = 200ms;
  EXPECT_NO_FATAL_FAILURE((void)probe_line(probe));
}

}  // namespace
}  // namespace vorn::scheduler
