// A stored baseline on through the selector: the input is a stored graph's content, framed
// honestly so the decoder is reached, then loaded, registered and compared with a small
// current program, once as a branch baseline and once as a rerun's; the input
// is also tried as a whole blob, and as the job's record of changed files. Anything may be
// refused with the session's error; nothing else may escape and nothing may stop the process.
#include "../../pgraph/fuzz/fuzz_support.h"
#include "live/error.h"
#include "selector_fixture.h"
#include "zstd/encoder.h"

using namespace vorn;

namespace {
// Debug lines are built (the walk's per-hunk line reads the graphs) and dropped.
struct Discard : log::Sink {
  void write(const log::Record&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pgraph::fuzz::set_up();
  static const bool debug = [] {
    log::set_sink(std::make_shared<Discard>());
    log::set_min_level(log::Level::Debug);
    return true;
  }();
  (void)debug;
  zstd::Encoder encoder(3);
  encoder.write_all({data, size});
  const std::vector<uint8_t> blob = std::move(encoder).finish();

  run::testing::SelectLang lang(run::testing::ProgramSpec{});
  run::testing::MemKv kv;
  const pgraph::JobRef job = run::testing::job_ref("j0101.1");
  auto load = [&](std::span<const uint8_t> stored, bool rerun) {
    run::testing::put_baseline(kv, job.id, {stored.begin(), stored.end()});
    // The job's record of changed files, read beside the graph, is stored data as well.
    kv.put(kv::EntryKind::WorktreeFiles, {job.id.bytes().data(), 16}, {data, size}, {});
    run::TestSelector sel(graph_serde::StableAlloc::create(), {});
    db::JobStatus row;
    try {
      sel.load_baseline(job, kv, lang, row, rerun, !rerun);
    } catch (const live::SessionError&) {
    }
  };
  load(blob, false);
  load(blob, true);
  load({data, size}, false);  // the input as a whole blob, as it comes
  return 0;
}
