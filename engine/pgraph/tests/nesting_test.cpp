// Stored data can nest values as deep as it likes (a stored type may even be an option of
// itself); the decoders give up at the session's nesting limit with an error. Each record of
// the graph is read through the deepest such nesting on a thread with three quarters of the
// default 8 MiB stack, where it must fail cleanly, also with the sanitizers' larger frames.
#include <pthread.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "base/log.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/fat_deps_collector.h"
#include "pgraph/pgraph.h"
#include "serde_util.h"
#include "test_util.h"

namespace vorn::pgraph {
namespace {

using graph_serde::DeserializeSession;
using graph_serde::GraphSerde;
using graph_serde::Kind;
using graph_serde::LogicalType;
using graph_serde::Source;
using graph_serde::StableAlloc;

// Runs `fn` on a thread with a stack of `bytes` and waits for it.
void on_stack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Three quarters of the default 8 MiB: the decoder runs below the frames of its callers (the
// Python interpreter among them), which keep the rest.
size_t stack_bytes() {
  const char* env = std::getenv("VORN_NESTING_STACK");  // to measure the margin
  return env != nullptr ? std::strtoull(env, nullptr, 10) : size_t{6} << 20;
}

// Reads a T whose stored type is an option of itself, from data that says "present" at every
// level: the decoder descends until the nesting limit stops it.
template <class T>
std::string read_endless_option() {
  LogicalType endless = LogicalType::option(nullptr);
  endless.inner = &endless;
  const std::vector<uint8_t> ones(4 * DeserializeSession::kMaxDepth, 1);
  DeserializeSession ds(StableAlloc::create());
  Source source = Source::over_bytes(ones);
  try {
    GraphSerde<T>::deserialize(ds, source, endless);
  } catch (const IoError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(DecodeNesting, WrappersAroundThemselvesCostNoStack) {
  log::CaptureSink quiet;
  testing::registry();
  struct Case {
    const char* type;
    std::string (*read)();
  };
  const Case cases[] = {
      {"CorePGraph", read_endless_option<CorePGraph>},
      {"PGraphDelta", read_endless_option<PGraphDelta>},
      {"FatDepsCollector", read_endless_option<FatDepsCollector>},
      {"SourceModuleCore", read_endless_option<SourceModuleCore>},
      {"ModuleCore", read_endless_option<ModuleCore>},
      {"CodeUnit", read_endless_option<CodeUnit>},
      {"CoverageSpan", read_endless_option<CoverageSpan>},
      {"DepsCollector", read_endless_option<DepsCollector>},
      {"ScopeCore", read_endless_option<ScopeCore>},
      {"SymbolCore", read_endless_option<SymbolCore>},
      {"ModuleEnv", read_endless_option<ModuleEnv>},
      {"JobRef", read_endless_option<JobRef>},
      {"NotLoadedFile", read_endless_option<NotLoadedFile>},
      {"StableVec<SourceModuleCore>", read_endless_option<StableVec<StableBox<SourceModuleCore>>>},
      {"SpanMap", read_endless_option<SpanMap>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string outcome;
    on_stack(stack_bytes(), [&] { outcome = c.read(); });
    EXPECT_EQ(outcome, "value nesting exceeds 2048 levels");
  }
}

// Stored types built by hand: a record whose fields lead back to itself, the way corrupt or
// hostile data can nest objects inside objects without end.
struct StoredTypes {
  std::deque<LogicalType> pool;
  LogicalType* add(LogicalType t) { return &pool.emplace_back(std::move(t)); }
  LogicalType* record(std::string_view name) {
    LogicalType t;
    t.kind = Kind::Struct;
    t.name = name;
    return add(std::move(t));
  }
  template <class T>
  LogicalType* ref(const LogicalType* target) {
    LogicalType t;
    t.kind = Kind::SharedRef;
    t.inner = target;
    t.decoder = graph_serde::type_key<T>();
    return add(std::move(t));
  }
  LogicalType* seq(const LogicalType* element) { return add(LogicalType::seq(element)); }
  static void field(LogicalType* record, std::string_view name, const LogicalType* type, uint32_t target) {
    record->fields.push_back(graph_serde::Field{name, {}, type, target});
  }
};

// `pattern` repeated: the bytes of one level of the nesting.
std::vector<uint8_t> repeat(std::initializer_list<uint8_t> pattern) {
  std::vector<uint8_t> out;
  while (out.size() < 64 * 1024) out.insert(out.end(), pattern);
  return out;
}

template <class T>
std::string read_nested(const LogicalType& stored, const std::vector<uint8_t>& bytes) {
  DeserializeSession ds(StableAlloc::create());
  Source source = Source::over_bytes(bytes);
  try {
    ds.all_or_nothing([&] { GraphSerde<T>::deserialize(ds, source, stored); });
  } catch (const IoError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(DecodeNesting, RecordsInsideThemselvesStopAtTheLimit) {
  log::CaptureSink quiet;
  StoredTypes t;
  // One u32 count of 1, then an inline shared object (mark 2), per level.
  const std::vector<uint8_t> count_and_object = repeat({1, 0, 0, 0, 2});

  LogicalType* unit_by_deps = t.record("CodeUnit");
  t.field(unit_by_deps, "static_deps", t.seq(t.ref<CodeUnit>(unit_by_deps)), 11);

  LogicalType* unit_by_collector = t.record("CodeUnit");
  LogicalType* collector = t.record("DepsCollector");
  t.field(collector, "units", t.seq(t.ref<CodeUnit>(unit_by_collector)), 0);
  t.field(unit_by_collector, "collector", t.add(LogicalType::option(collector)), 10);

  LogicalType* module = t.record("SourceModuleCore");
  LogicalType* unit_of_module = t.record("CodeUnit");
  t.field(module, "units", t.seq(t.ref<CodeUnit>(unit_of_module)), 5);
  t.field(unit_of_module, "module", t.ref<SourceModuleCore>(module), 0);

  LogicalType* span = t.record("CoverageSpan");
  LogicalType* span_collector = t.record("DepsCollector");
  t.field(span_collector, "called_spans", t.seq(t.ref<CoverageSpan>(span)), 5);
  t.field(span, "collector", span_collector, 5);

  LogicalType* core = t.record("ModuleCore");
  t.field(core, "imported_mods", t.seq(t.ref<ModuleCore>(core)), 8);

  LogicalType* scope = t.record("ScopeCore");
  t.field(scope, "own_children", t.add(LogicalType::map(t.add(LogicalType::of(Kind::Str)), scope)), 1);

  LogicalType* symbol = t.record("SymbolCore");
  t.field(symbol, "alias_targets", t.seq(t.ref<SymbolCore>(symbol)), 2);

  LogicalType* skipped = t.record("CodeUnit");
  LogicalType* endless_seq = t.add(LogicalType::seq(nullptr));
  endless_seq->inner = endless_seq;
  t.field(skipped, "unknown", endless_seq, UINT32_MAX);
  skipped->fields.back().target_index.reset();

  struct Case {
    const char* label;
    std::function<std::string()> read;
  };
  const Case cases[] = {
      {"unit in its static dependencies", [&] { return read_nested<CodeUnit>(*unit_by_deps, count_and_object); }},
      {"unit in its collector's units",
       [&] { return read_nested<CodeUnit>(*unit_by_collector, repeat({1, 1, 0, 0, 0, 2})); }},
      {"module in its unit's module",
       [&] { return read_nested<SourceModuleCore>(*module, repeat({1, 0, 0, 0, 2, 2})); }},
      {"span in its collector's called spans", [&] { return read_nested<CoverageSpan>(*span, count_and_object); }},
      {"module core in its imports", [&] { return read_nested<ModuleCore>(*core, count_and_object); }},
      {"scope in its children", [&] { return read_nested<ScopeCore>(*scope, repeat({1, 0, 0, 0, 2, 0, 0, 0, 0})); }},
      {"symbol in its alias targets", [&] { return read_nested<SymbolCore>(*symbol, count_and_object); }},
      {"an unknown field skipped", [&] { return read_nested<CodeUnit>(*skipped, repeat({1, 0, 0, 0})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string outcome;
    on_stack(stack_bytes(), [&] { outcome = c.read(); });
    EXPECT_EQ(outcome, "value nesting exceeds 2048 levels");
  }
}

}  // namespace
}  // namespace vorn::pgraph
