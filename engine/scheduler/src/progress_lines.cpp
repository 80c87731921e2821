// The master's console while a job runs: one line per result that needs attention (passing
// results folded into the next printed line) and the periodic status with a dump of stuck work.
#include <fmt/format.h>

#include "base/log.h"
#include "scheduler/parallel.h"
#include "scheduler/progress.h"
#include "scheduler/scheduler.h"

namespace vorn::scheduler {

namespace {

constexpr uint64_t kRedundantBit = 0x100000, kNewBit = 0x200000;
// Also limits the list of tasks that no worker holds.
constexpr size_t kListedPerWorker = 5;


double secs(std::chrono::duration<double> d) { return d.count(); }

// A zero count yields no text at all, so that part vanishes from the progress line.
std::string plus(uint64_t n, int fg) { return n == 0 ? std::string() : painted(fmt::format("+{}", n), fg); }

}  // namespace

// Counts a result and prints a line for it unless it can be folded. Folded results stay in the
// counters until the next line reports them.
void Scheduler::log_progress(const db::Span& span, uint64_t worker, bool duplicate, const Task& task) {
  const auto result = static_cast<SpanResult>(span.result);
  bool foldable = true;
  switch (result) {
    case SpanResult::Ok: ++folded_ok; break;
    case SpanResult::XFail: ++folded_xfail; break;
    case SpanResult::SkippedInCode:
    case SpanResult::SkippedByConfig:
    case SpanResult::SkippedRedundant: ++folded_skipped; break;
    default: foldable = false;
  }
  if (foldable) {
    // Once nothing is unfinished or staged, no later line may come to report the folded counts, so
    // the time limit no longer applies.
    const bool work_left = n_unfinished > 0 || !staged[0].empty() || !staged[1].empty() || !staged[2].empty();
    if (work_left) {
      const Mono now = clock().now();
      // A foldable result is held back if the last such line is under a second old, unless it ran
      // for at least 10 s. Failures neither wait for this limit nor reset it.
      if (now - last_progress_line < std::chrono::seconds(1) && span.elapsed < 10'000'000'000ULL) return;
      last_progress_line = now;
    }
  }
  std::string folded;
  // A printed OK or XFAIL has already counted itself, so a count of 1 adds no text, while three
  // OKs since the last line show as +3 OK.
  if (folded_ok >= 2) folded += " " + painted(fmt::format("+{} OK", folded_ok), sgr::kGreen);
  if (folded_xfail >= 2) folded += " " + painted(fmt::format("+{} XFAIL", folded_xfail), sgr::kGreen);
  if (folded_skipped >= 1) folded += " " + painted(fmt::format("+{} skipped", folded_skipped), sgr::kYellow);
  // The reset comes before the level check, so the counts also start afresh when the line itself
  // is not logged.
  folded_ok = folded_xfail = folded_skipped = 0;
  if (!log::enabled(log::Level::Info)) return;

  const bool failure = counts_as_failed(result);
  // The byte comes from the worker: an unknown one is shown as its number.
  const auto known = pgraph::span_result_from_byte(span.result);
  const std::string name = known ? std::string(pgraph::span_result_name(*known)) : fmt::format("{}", span.result);
  const std::string word = failure ? painted(name, sgr::kBrightWhite, sgr::kBgBrightRed) : painted(name, sgr::kBrightGreen);
  // The redundant bit wins if both bits are set.
  const std::string_view label = (span.flags & kRedundantBit) != 0 ? "redundant"
                                 : (span.flags & kNewBit) != 0     ? "new"
                                                                   : "selected";
  uint64_t pending = 0;
  for (const SelectResultGroup* g : {&report.new_, &report.selected, &report.redundant}) pending += g->n_pending_retry;
  const uint64_t passed = report.num_passed();
  // Failures awaiting a retry are shown apart: 5 failed with 2 pending prints +2 in yellow and +3
  // in red. The comparison keeps the unsigned difference from wrapping.
  const uint64_t failed = report.num_failed() > pending ? report.num_failed() - pending : 0;
  const uint64_t remaining = report.unfinished_count();
  const UtcTime utc = clock().utc_now();
  // Positive when the result arrives later than the plan expected: 95 s into the run with a
  // planned end of 90 s gives +5 s. Without a recorded start the run time counts as 0.
  const double lag = secs(utc - report.run_start_time.value_or(utc)) - secs(task.planned_end);
  const bool with_error = failure || (result == SpanResult::OkFlaky && !span.error.empty());
  // Avoids a division by zero for a span with no measured time. The percentage can pass 100: 3 s
  // of cpu and kcpu together over 2 s elapsed is 150.
  const double elapsed_ns = span.elapsed == 0 ? 1.0 : static_cast<double>(span.elapsed);
  const double cpu = 100.0 * (static_cast<double>(span.cpu) + static_cast<double>(span.kcpu)) / elapsed_ns;
  log::info(kLogTarget, "{} [{}{}{}{}={}] {} {} {:.1f}s worker #{} {}{} %cpu={}% lag={:+.3f}s bl={}{}",
            render_progress_bar(passed, failed, remaining, 20), remaining, plus(pending, sgr::kYellow),
            plus(passed, sgr::kBrightGreen), plus(failed, sgr::kBrightRed),
            painted(fmt::format("{}", task_defs.size()), sgr::kBrightWhite), word, folded,
            static_cast<double>(span.elapsed) / 1e9, worker, duplicate ? " (DUP)" : "", span.name, cpu, lag, label,
            with_error ? fmt::format(" | {}", span.error) : std::string());
}

void Scheduler::log_status(bool force) {
  const size_t unfinished = n_unfinished;
  // The dump appears on request, or when the unfinished count is nonzero and the same as at the
  // previous call.
  if (force || (unfinished_at_last_status != 0 && unfinished_at_last_status == unfinished)) {
    // Maps each unfinished subtask to the number of times it is found in the workers' queues.
    // Afterwards 0 means no worker holds it, and more than 1 means it is queued repeatedly.
    absl::flat_hash_map<TaskId, uint64_t> seen;
    for (const auto& [id, ref] : subtasks)
      if (ref.unfinished) seen.emplace(id, 0);
    std::string dump;
    for (const auto& [w, l] : workers) {
      const size_t count = l.unfinished_items();
      if (count == 0) continue;
      dump += fmt::format("Worker #{}: {} unfinished\n", w, count);
      // Every queued subtask is counted, so that the ones past the listing are not reported
      // as held by no worker; only the first five are listed.
      size_t listed = 0;
      for (QueueId q : {QueueId::NodeMutex, QueueId::MainOnly, QueueId::Regular}) {
        const WorkerQueue& queue = l.queue(q);
        for (size_t i = queue.pos; i < queue.items.size(); ++i) {
          const Task* t = queue.items[i];
          // Starting at pos and at finished skips the work already done, both whole tasks and the
          // first subtasks of the current one.
          for (size_t s = t->finished; s < t->subtasks.size(); ++s) {
            const WorkerTask& item = t->subtasks[s].item;
            auto it = seen.find(item.task_id);
            if (it != seen.end()) ++it->second;
            if (listed++ >= kListedPerWorker) continue;
            // The entry is queued although it is not marked unfinished, so it is listed as a
            // rerun.
            if (it == seen.end()) {
              dump += fmt::format("  [RERUN] {}#{}\n", item.name, item.attempt);
            } else if (it->second > 1) {
              dump += fmt::format("  [DUP: {}] {} ({})\n", it->second, item.name, item.attempt);
            } else {
              dump += fmt::format("  {} ({})\n", item.name, item.attempt);
            }
          }
        }
      }
      if (count > kListedPerWorker) dump += fmt::format("  ... and {} more\n", count - kListedPerWorker);
    }
    std::vector<TaskId> lost;
    for (const auto& [id, n] : seen)
      if (n == 0) lost.push_back(id);
    if (!lost.empty()) {
      dump += fmt::format("{} tasks not in any worker; first 5:\n", lost.size());
      for (size_t i = 0; i < lost.size() && i < kListedPerWorker; ++i) {
        // The ids were gathered from subtasks above and the map has not changed since, so at()
        // finds each one. Hash order decides which five are shown.
        const SubtaskRef& ref = subtasks.at(lost[i]);
        const WorkerTask& item = ref.task->subtasks[ref.index].item;
        dump += fmt::format("  {}#{}\n", item.name, item.attempt);
      }
    }
    log::warn(kLogTarget, "No tasks finished since last status: {} unfinished\n{}", unfinished, dump);
  }
  // Stored on every call, forced or not, so the next call compares with this one.
  unfinished_at_last_status = unfinished;

  uint64_t expected = 0, skipped = 0;
  for (const SelectResultGroup* g : {&report.new_, &report.selected, &report.redundant}) {
    expected += g->n_expected;
    skipped += g->skipped_in_code.num + g->skipped_by_config.num + g->skipped_redundant.num + g->skipped_after_error.num;
  }
  log::info(kLogTarget,
            "staged={} unfinished={}; report: total={} expected={} passed={} failed={} skipped={} unfinished={}",
            staged[0].size() + staged[1].size() + staged[2].size(), unfinished, report.n_total, expected,
            report.num_passed(), report.num_failed(), skipped, report.unfinished_count());
  // Spares the work of building the per-worker lines when they would not be logged.
  if (!log::enabled(log::Level::Info)) return;
  const Mono now = clock().now();
  for (const auto& [w, l] : workers) {
    // The progress figures cover only the worker's current class, while the time left is summed
    // over all three.
    const WorkerQueue& q = l.queue(l.current);
    nanoseconds left{0};
    for (QueueId id : {QueueId::NodeMutex, QueueId::MainOnly, QueueId::Regular}) left += l.time_left_for_q(id, now);
    std::string current;
    if (const Task* t = q.current(); t && !t->subtasks.empty())
      current = t->subtasks[std::min(t->finished, t->subtasks.size() - 1)].item.name;
    log::info(kLogTarget,
              "Worker #{} [{}] progress={}+{}/{} actual_delta={:+.1f}s last_finished={:.1f}s q={} batch #{} "
              "time_left={:.1f}s stolen={},{}finished reconnects={}  {}",
              w, worker_state_name(l.state), q.pos, q.left(), q.items.size(), l.drift, secs(now - l.last_finished_at),
              queue_id_name(l.current), l.batch, secs(left), l.stolen.size(), l.stolen_found, l.reconnects, current);
  }
}

}  // namespace vorn::scheduler
