// Line parse per format against memchr line splitting of the same buffer (the anchor: each
// parse should reach at least 1/100 of the split rate). Lines are ~110 bytes.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log_parse/log_parse.h"

namespace {

using namespace vorn::log_parse;

// The position matters: BM_LogParse_Format uses one index for the line, the pattern and the Format
// value. A new line has to go at the place of its format, and the benchmark's range has to grow
// with it.
const char* kLines[] = {
    "4242:M 01 Jan 2024 10:00:00.123 * Background saving started by pid 4711, keys 123456, expires 42, mem 12M",
    "2024-01-01T10:00:00.123456+02:00 build-host sshd[4242]: Accepted publickey for runner from 10.0.0.1 port 22",
    "2024-01-01 10:00:00.123 UTC [4242] LOG:  checkpoint complete: wrote 42 buffers (0.3%); 0 WAL file(s) added",
    "2024-01-01 10:00:00 4242 [Warning] Aborted connection 42 to db: 'shop' user: 'app' host: 'localhost' (Got",
    "2024-01-01 10:00:00.123 UTC [4242] LOG stats: 12 xacts/s, 34 queries/s, in 5678 B/s, out 9012 B/s, xact 1",
    "2024-01-01 10:00:00.123456+00:00 [info] <0.230.0> accepting AMQP connection <0.1234.0> (127.0.0.1:5 -> 1:2)",
    "2024-01-01 10:00:00,123 app.web.handlers - WARNING - request to /api/v1/items took 1234 ms, over the limit",
    "2024-01-01 10:00:00,123 INFO spawned: 'web' with pid 4242 from the supervisor configuration at /etc/sv.conf",
};
// A second line for the Postgres pattern, with user@database after the process id, which kLines[2]
// lacks.
const char* kPostgresUserDb =
    "2024-01-01 10:00:00.123 UTC [4242] app@shop ERROR:  duplicate key value violates unique constraint \"pk\"";

// The views point into text, so text must be complete before the first one is taken and must not
// change afterwards. A copied Buffer would still have views into the original.
struct Buffer {
  std::string text;
  std::vector<std::string_view> lines;
};

Buffer make(const char* line, size_t count) {
  Buffer b;
  for (size_t i = 0; i < count; ++i) b.text.append(line).push_back('\n');
  size_t start = 0;
  while (start < b.text.size()) {
    // Always finds a newline, because the loop above ends every line with one. The view stops just
    // before it, so the parsers see the bare line.
    size_t nl = b.text.find('\n', start);
    b.lines.emplace_back(b.text.data() + start, nl - start);
    start = nl + 1;
  }
  return b;
}

constexpr size_t kCount = 4096;

void BM_LogParse_MemchrSplit(benchmark::State& state) {
  Buffer b = make(kLines[2], kCount);
  for (auto _ : state) {
    const char* p = b.text.data();
    const char* end = p + b.text.size();
    size_t n = 0;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      // Reached only if the text did not end in a newline; such a tail would not be counted.
      if (!nl) break;
      p = static_cast<const char*>(nl) + 1;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  // Items are lines here as in run_parse, which makes the two rates directly comparable.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_LogParse_MemchrSplit);

// Times d.parse over lines that were split beforehand, so the splitting is not part of the result.
void run_parse(benchmark::State& state, const LogDescriptor& d, const char* line) {
  Buffer b = make(line, kCount);
  size_t matched = 0;
  for (auto _ : state) {
    for (std::string_view l : b.lines) {
      auto row = d.parse(l);
      matched += row.has_value();
      benchmark::DoNotOptimize(row);
    }
  }
  // All 4,096 lines must match on every pass. A single miss turns into an error, since rejecting a
  // line may take a very different time from parsing it.
  if (matched != state.iterations() * kCount) state.SkipWithError("line did not match");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

void BM_LogParse_Format(benchmark::State& state) {
  auto i = static_cast<size_t>(state.range(0));
  state.SetLabel(std::string(format_name(static_cast<Format>(i))));
  run_parse(state, LogDescriptor::with_pattern(i), kLines[i]);
}
// Both ends are included, which gives eight runs, one for each entry of kLines.
BENCHMARK(BM_LogParse_Format)->DenseRange(0, 7);

void BM_LogParse_PostgresUserDb(benchmark::State& state) {
  run_parse(state, LogDescriptor::with_pattern(static_cast<size_t>(Format::Postgres)), kPostgresUserDb);
}
BENCHMARK(BM_LogParse_PostgresUserDb);

// Uses the comma-millisecond application line that index 6 of the format benchmark also parses, so
// the two results can be set side by side.
void BM_LogParse_Generic(benchmark::State& state) { run_parse(state, LogDescriptor::generic(), kLines[6]); }
BENCHMARK(BM_LogParse_Generic);

// Detection of a ten-line sample of the last format (every earlier expression is tried).
void BM_LogParse_Detect(benchmark::State& state) {
  // The same line ten times. Items are counted per sample line, so one detection adds ten.
  std::vector<std::string> sample(10, kLines[7]);
  for (auto _ : state) benchmark::DoNotOptimize(detect(sample));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_LogParse_Detect);

}  // namespace
