// The stream's entry points used from two threads at once: each call runs on a deep stack,
// and the schemas built once for a type are shared by every decode. This folder's tests also
// run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "graph_serde/core/serde.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {

using namespace testing;

struct Link {
  uint32_t v = 0;
  std::optional<Link*> next;
  std::vector<uint32_t> payload;  // heap parts: a failed decode must free them
  friend constexpr auto graph_serde_describe(std::type_identity<Link>) {
    return record("Link", field<&Link::v>("v"), field<&Link::next>("next"), field<&Link::payload>("payload"));
  }
};

// Far deeper than the checked limit of an ordinary stack allows.
constexpr uint32_t kLinks = 3 * DeserializeSession::kMaxDepth;

// A chain of kLinks links, each pointing at the next.
std::vector<Link> chain() {
  std::vector<Link> links(kLinks);
  for (uint32_t i = 0; i < kLinks; ++i) {
    links[i].v = i;
    links[i].payload = {i, i + 1};
    if (i + 1 < kLinks) links[i].next = &links[i + 1];
  }
  return links;  // moved: the links keep their addresses
}

uint32_t length(const Link* first) {
  uint32_t n = 1;
  for (const Link* p = first; p->next; p = *p->next) ++n;
  return n;
}

TEST(DeepStack, TwoThreadsDecodeAtOnce) {
  std::vector<Link> links = chain();
  const std::vector<Link*> roots{&links[0]};
  SerializeSession ws;
  const Bytes message = to_bytes(roots, ws);
  const Bytes blob = on_deep_stack([&] { return blob_of(roots); });
  const Bytes cut(message.begin(), message.end() - 3);

  auto work = [&](std::vector<std::string>& errors) {
    DeserializeSession rs(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    const auto a = from_bytes<std::vector<Link*>>(rs, message);
    if (a.size() != 1 || length(a[0]) != kLinks) errors.push_back("message");
    DeserializeSession stored(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    const auto b = from_stored_bytes<std::vector<Link*>>(stored, blob);
    if (b.size() != 1 || length(b[0]) != kLinks) errors.push_back("stored");
    try {
      from_bytes<std::vector<Link*>>(rs, cut);
      errors.push_back("cut message decoded");
    } catch (const IoError&) {
    }
    SerializeSession again;
    if (to_bytes(a, again) != message) errors.push_back("written again");
  };
  std::vector<std::string> errors[2];
  std::thread other(work, std::ref(errors[1]));
  work(errors[0]);
  other.join();
  EXPECT_EQ(errors[0], std::vector<std::string>{});
  EXPECT_EQ(errors[1], std::vector<std::string>{});
}

// A call runs on the calling thread's own deep stack, or (under the sanitizers) on a parked
// thread that a fork ends first: the engine forks with its threads stopped, and the child must
// not wait for a thread it does not have. Either way a call nests in place, and a forked child
// decodes a chain far deeper than an ordinary stack allows.
TEST(DeepStack, CallsNestInPlaceAndWorkInAForkedChild) {
  std::vector<Link> links = chain();
  const std::vector<Link*> roots{&links[0]};
  SerializeSession ws;
  const Bytes message = to_bytes(roots, ws);
  auto deep_decode_ok = [&] {
    DeserializeSession rs(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    const auto a = from_bytes<std::vector<Link*>>(rs, message);
    return a.size() == 1 && length(a[0]) == kLinks;
  };
  auto nested = [] { return on_deep_stack([] { return on_deep_stack([] { return on_deep_stack(); }); }); };
  EXPECT_FALSE(on_deep_stack());
  EXPECT_TRUE(nested());
  EXPECT_FALSE(on_deep_stack()) << "still marked after the call returned";
  EXPECT_TRUE(deep_decode_ok());
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(nested() && deep_decode_ok() && !on_deep_stack() ? 0 : 1);
  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 3000 && (r = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(deep_decode_ok());
}

// An exception thrown on the deep stack reaches the caller, and the next call still runs there.
TEST(DeepStack, AnExceptionReachesTheCaller) {
  EXPECT_THROW(on_deep_stack([]() -> int { throw IoError(IoErrorKind::Other, "thrown on the deep stack"); }), IoError);
  EXPECT_FALSE(on_deep_stack());
  EXPECT_EQ(on_deep_stack([] { return on_deep_stack() ? 7 : 0; }), 7);
}

}  // namespace
}  // namespace vorn::graph_serde
