/*
 * Pins the byte layout of an encoded LoadPlan and the arithmetic of LoadEta. The codec tests share
 * one fixed plan and its 40 hand-written bytes, then corrupt or splice those bytes at hard-coded
 * offsets, so a change to the layout shifts the offsets that follow it. The eta tests build import
 * graphs, walk them with add_module_deps and hand a CountedPaths from call to call, which is what
 * keeps a module from being added twice.
 */
#include "live/load_plan.h"

#include <pthread.h>

#include <deque>
#include <limits>

#include <gtest/gtest.h>

#include "codec_checks.h"
#include "live/error.h"
#include "live_fixture.h"

namespace vorn::live {
namespace {

using std::chrono::nanoseconds;
using Bytes = std::vector<uint8_t>;

LoadPlan sample() {
  LoadPlan p;
  p.collect_filter = true;
  p.collect_paths = {"/r/tests", "/r/b"};
  p.names.insert("z.py");
  p.names.insert("a/b.py");
  p.eta_all = {3, std::chrono::milliseconds(1500)};
  p.eta_loaded = {1, nanoseconds(7)};
  return p;
}

// Integers are base-128 varints, low group first: 80 ca b5 ee 01 is 500,000,000, the nanosecond
// part of 1.5 s. Tests below index into this array: the path count sits at 2, names fill 17 to 29,
// eta_all 30 to 36 and eta_loaded 37 to 39.
const Bytes kSampleBytes = {
    0x01,                                                            // collect_filter
    0x00,                                                            // report_savings
    0x02, 0x08, '/', 'r', '/', 't', 'e', 's', 't', 's', 0x04, '/', 'r', '/', 'b',  // collect_paths
    0x02, 0x04, 'z', '.', 'p', 'y', 0x06, 'a', '/', 'b', '.', 'p', 'y',           // names, insertion order
    0x03, 0x01, 0x80, 0xca, 0xb5, 0xee, 0x01,                                      // eta_all: 3, 1.5 s
    0x01, 0x00, 0x07,                                                              // eta_loaded: 1, 7 ns
};

TEST(LoadPlanCodec, GoldenBytesBothWays) {
  EXPECT_EQ(sample().encode(), kSampleBytes);
  const LoadPlan p = LoadPlan::decode(kSampleBytes);
  EXPECT_EQ(p, sample());
  EXPECT_EQ(p.names.items(), (std::vector<std::string>{"z.py", "a/b.py"}));
  EXPECT_EQ(LoadPlan::decode(LoadPlan{}.encode()), LoadPlan{});
}

TEST(LoadPlanCodec, RepeatedNameIsOneElement) {
  Bytes b = kSampleBytes;
  // names: "z.py" twice
  const Bytes names = {0x02, 0x04, 'z', '.', 'p', 'y', 0x04, 'z', '.', 'p', 'y'};
  // Cuts the 13 bytes of the names field, its count included, and puts the new list in the same
  // place. The count says 2, yet decoding must yield one element.
  b.erase(b.begin() + 17, b.begin() + 30);
  b.insert(b.begin() + 17, names.begin(), names.end());
  const LoadPlan p = LoadPlan::decode(b);
  EXPECT_EQ(p.names.items(), std::vector<std::string>{"z.py"});
}

TEST(LoadPlanCodec, MalformedInputIsAnEncodingError) {
  struct Case {
    const char* label;
    Bytes bytes;
  };
  auto with = [](size_t at, std::initializer_list<uint8_t> repl, size_t drop) {
    return testing::splice(kSampleBytes, at, repl, drop);
  };
  // Each case spoils one spot of the valid sample: ff ff 03 claims 65535 paths with fewer than 40
  // bytes left, offset 19 is the 'z' of "z.py", and 10^9 is one more than the largest nanosecond
  // part below a full second.
  const Case cases[] = {
      {"bool byte 2", with(1, {0x02}, 1)},
      {"count beyond the input", with(2, {0xff, 0xff, 0x03}, 1)},
      {"name not UTF-8", with(19, {0xff}, 1)},
      {"nanoseconds 10^9", with(39, {0x80, 0x94, 0xeb, 0xdc, 0x03}, 1)},
      {"trailing byte", [] {
         Bytes b = kSampleBytes;
         b.push_back(0);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::expect_encoding_error<LoadPlan>(c.bytes);
  }
}

TEST(LoadPlanCodec, TruncationAndByteFlipSweep) { testing::truncation_and_byte_flip_sweep<LoadPlan>(kSampleBytes); }

// Module cores with given load times and imports.
struct Modules {
  testing::Fixture f;
  // A deque, because add returns references and imports stores addresses, and both must survive
  // later push_backs.
  std::deque<pgraph::ModuleCore> cores;

  pgraph::ModuleCore& add(std::string name, nanoseconds load) {
    cores.push_back(f.core(name, name + ".py"));
    cores.back().load_time = load;
    return cores.back();
  }
  static void imports(pgraph::ModuleCore& a, pgraph::ModuleCore& b) { a.imported_mods.insert(&b); }
};

TEST(LoadEta, CyclesAndSharedImportsCountEachPathOnce) {
  Modules m;
  auto& a = m.add("a", nanoseconds(1));
  auto& b = m.add("b", nanoseconds(10));
  auto& c = m.add("c", nanoseconds(100));
  auto& d = m.add("d", nanoseconds(1000));
  Modules::imports(a, b);
  Modules::imports(a, c);
  Modules::imports(b, d);
  Modules::imports(c, d);
  Modules::imports(d, a);  // back to the start
  LoadEta eta;
  CountedPaths counted;
  // The module itself counts too, and d is reached through both b and c but added once: 1 + 10 +
  // 100 + 1000 = 1111.
  eta.add_module_deps(a, counted);
  EXPECT_EQ(eta, (LoadEta{4, nanoseconds(1111)}));
  // Paths counted before are not counted again in a later call.
  auto& e = m.add("e", nanoseconds(10000));
  Modules::imports(e, b);
  // Only e is new, since b and all it reaches are already in counted, so the sum grows by 10000.
  eta.add_module_deps(e, counted);
  EXPECT_EQ(eta, (LoadEta{5, nanoseconds(11111)}));
}

TEST(LoadEta, LoadTimesFromOutsideSaturateAndNeverGoNegative) {
  Modules m;
  // Adding b's 10 to max - 5 would overflow, so the sum stops at max. The negative time of c adds
  // 0 but still counts as a module.
  auto& a = m.add("a", nanoseconds::max() - nanoseconds(5));
  auto& b = m.add("b", nanoseconds(10));
  auto& c = m.add("c", nanoseconds::min());
  Modules::imports(a, b);
  Modules::imports(b, c);
  LoadEta eta;
  CountedPaths counted;
  eta.add_module_deps(a, counted);
  EXPECT_EQ(eta, (LoadEta{3, nanoseconds::max()}));
  // The saturated sum still travels.
  LoadPlan p;
  p.eta_all = eta;
  EXPECT_EQ(LoadPlan::decode(p.encode()), p);

  LoadEta neg;
  CountedPaths counted2;
  neg.add_module_deps(c, counted2);
  EXPECT_EQ(neg, (LoadEta{1, nanoseconds(0)}));
}

void* run_on_stack(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

// Runs `fn` on a thread with a 1 MiB stack.
void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run_on_stack, &fn), 0);
  // The thread works on fn, which lives in this frame, so the join must come before the return.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(LoadEta, LongImportChainAndItsCycleOnASmallStack) {
  // A recursive walk would have about 10 bytes of stack per module (1 MiB / 100,000), so only an
  // iterative one gets through.
  constexpr size_t kLen = 100'000;
  Modules m;
  std::vector<pgraph::ModuleCore*> chain;
  for (size_t i = 0; i < kLen; ++i) chain.push_back(&m.add(fmt::format("m{}", i), nanoseconds(2)));
  for (size_t i = 0; i + 1 < kLen; ++i) Modules::imports(*chain[i], *chain[i + 1]);
  Modules::imports(*chain.back(), *chain.front());
  LoadEta eta;
  on_small_stack([&] {
    CountedPaths counted;
    eta.add_module_deps(*chain.front(), counted);
  });
  EXPECT_EQ(eta, (LoadEta{kLen, nanoseconds(2 * kLen)}));
}

}  // namespace
}  // namespace vorn::live
