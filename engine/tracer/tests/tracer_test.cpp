// The process tracer and the console logger. The tracer lives once per process, so every
// test runs its body in a forked child of its own; the child's failures fail the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "fork_child.h"
#include "infra/process.h"
#include "recording_db.h"
#include "tracer/console.h"
#include "tracer/logger.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::tracer {
namespace {

// A deadlocked child never ends; a sanitizer run on a loaded machine is merely slow.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kChildLimit{10};
#else
// Bounds each of the 200 children in the fork loop of the last test; in_child has its own, longer
// default of 30 seconds.
constexpr std::chrono::seconds kChildLimit{2};
#endif

using namespace std::chrono;

// The child's exit code: 0 when its body passed.
int in_child(const std::function<void()>& body, milliseconds limit = seconds(30)) {
  // gtest records a failed check in the memory of the process that ran it, so the child's result
  // has to cross back as an exit code. A failed ASSERT merely returns from the body, and
  // HasFailure then turns it into 1. Callers compare the code with 0.
  return testing::run_in_child(
      [&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      limit);
}

// A pipe whose write end becomes the console. Made in the child, or attached there when the
// test program's own console already exists (an earlier test in this process printed).
struct ConsolePipe {
  // Construct it before the first Tracer::instance() or log call in a child, because the variable
  // names the descriptor the console is to use. O_NONBLOCK applies to both ends: read_all runs
  // while this process still holds the write end open, so a blocking read would wait for ever once
  // the pipe is empty.
  ConsolePipe() {
    if (::pipe2(fds, O_NONBLOCK) != 0) std::abort();
    ::setenv("VORN_CONSOLE_FD", std::to_string(fds[1]).c_str(), 1);
  }
  // Redirects the descriptor the console already holds, whatever number that is. If the console
  // took fds[1] itself, dup2 of a descriptor onto itself changes nothing, so calling this is
  // harmless in both cases.
  void attach() { ::dup2(fds[1], ConsoleOutput::get_default().fd()); }
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // An empty pipe gives -1 here and a closed one gives 0; both end the loop. The text is
      // consumed, so a second call returns just what was printed since the first.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // fds[0] is the read end, fds[1] the write end. There is no destructor: a pipe made in a forked
  // child goes away with it, and the test that makes one in the parent closes both ends itself.
  int fds[2];
};

// Flattens the recorded inserts into one list per row type, in the order they were written. Each
// call asks the store again, so the same Rows object sees rows added by a later flush.
struct Rows {
  explicit Rows(std::shared_ptr<testing::Store> s, size_t from = 0) : store(std::move(s)), skip(from) {}
  std::vector<db::Span> spans() const {
    std::vector<db::Span> out;
    for (const auto& i : inserts())
      for (const auto& s : i.spans) out.push_back(s);
    return out;
  }
  std::vector<db::Log> logs() const {
    std::vector<db::Log> out;
    for (const auto& i : inserts())
      for (const auto& l : i.logs) out.push_back(l);
    return out;
  }
  std::vector<db::Resource> resources() const {
    std::vector<db::Resource> out;
    for (const auto& i : inserts())
      for (const auto& r : i.resources) out.push_back(r);
    return out;
  }
  std::vector<testing::Insert> inserts() const {
    auto all = store->inserts();
    // Clamping keeps the start iterator inside the vector: with skip 3 and 2 inserts the range is
    // empty rather than out of bounds.
    return {all.begin() + static_cast<ptrdiff_t>(std::min(skip, all.size())), all.end()};
  }
  std::shared_ptr<testing::Store> store;
  // Counts inserts, not rows; one insert can carry several spans, logs and resources.
  size_t skip;
};

// Gives the tracer a recording database in place of a real one and returns the store behind it, so
// a test can flush the sender and then inspect what was written. The tests below expect a console
// level of 30 for a primary process and 50 otherwise.
std::shared_ptr<testing::Store> configure_recording(Tracer& t, bool primary = true,
                                                    std::optional<uint64_t> root_parent = std::nullopt,
                                                    TracerConfig config = TracerConfig::create()) {
  auto store = std::make_shared<testing::Store>();
  t.configure(config, testing::recording(store), "vassal-1", std::string("s1"), "vassal", Uuid::new_v4(), primary,
              root_parent);
  return store;
}

TEST(Tracer, CreationStartsTheRootSpanAndMarksTheEnvironment) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("VORN");
              // The first call in this child creates the tracer. VORN was unset just before, so
              // the value read back below can only come from that creation.
              Tracer& t = Tracer::instance();
              EXPECT_EQ(&t, &Tracer::instance());
              EXPECT_STREQ(std::getenv("VORN"), "1");
              EXPECT_EQ(t.console_level(), 30);
              auto res = t.resource();
              EXPECT_EQ(res->short_id, fmt::format("p{}", ::getpid()));
              EXPECT_EQ(res->framework, "vorn_py");
              EXPECT_EQ(res->app_name, "pytest");
              EXPECT_EQ(res->pid, static_cast<uint32_t>(::getpid()));
              EXPECT_EQ(res->ppid, static_cast<uint32_t>(::getppid()));
              EXPECT_FALSE(res->ip_addr.empty());
              auto root = t.root_context();
              // The span stack is shared between threads, so it is read under the context's lock,
              // here and in the tests below. The lock stays held until the body ends.
              auto lock = root->lock();
              ASSERT_EQ(root->stack.size(), 1u);
              EXPECT_EQ(root->stack[0].span.type, "trace.root");
              EXPECT_EQ(root->stack[0].span.name, "root");
              EXPECT_EQ(root->short_id, res->short_id);
            }),
            0);
}

TEST(Tracer, ConfigureShipsTheOpenSpansUnderTheRootParent) {
  EXPECT_EQ(in_child([] {
              Tracer& t = Tracer::instance();
              // Opened before configure, when no database is attached yet. The span must wait on
              // the stack and be shipped by configure, after the root span.
              SpanRef open = enter_span(db::Span::create("test", "t1"));
              auto store = configure_recording(t, true, 555);
              // Rows reach the store through the sender, so every look at the store in these tests
              // follows a flush; without it the counts would depend on timing.
              t.sender().flush(seconds(10));
              Rows rows(store);
              auto res = t.resource();
              EXPECT_EQ(res->short_id, "vassal-1");
              EXPECT_EQ(res->slot, "s1");
              EXPECT_EQ(res->kind, "vassal");
              auto spans = rows.spans();
              ASSERT_EQ(spans.size(), 2u);
              EXPECT_EQ(spans[0].type, "trace.root");
              // The root span was created before its parent was known; configure has to fill in
              // 555 before the row goes out.
              EXPECT_EQ(spans[0].parent_id, 555u);
              EXPECT_EQ(spans[1].id, open.span_id());
              EXPECT_EQ(spans[1].parent_id, spans[0].id);
              for (const auto& s : spans) EXPECT_EQ(s.resource_id, res->id);
              auto resources = rows.resources();
              ASSERT_EQ(resources.size(), 1u);
              EXPECT_EQ(resources[0], *res);
              // Finished, the span goes out again; a new one goes out at its start.
              ASSERT_TRUE(open.finish(1));
              SpanRef next = enter_span(db::Span::create("test", "t2"));
              t.sender().flush(seconds(10));
              spans = rows.spans();
              // Two rows from configure plus two new ones: t1 again, now with an end time, and t2
              // at its start with none. A span therefore yields one row when it opens and another
              // when it finishes.
              ASSERT_EQ(spans.size(), 4u);
              EXPECT_EQ(spans[2].id, open.span_id());
              EXPECT_NE(spans[2].end_time, UtcTime{});
              EXPECT_EQ(spans[3].id, next.span_id());
              EXPECT_EQ(spans[3].end_time, UtcTime{});
              // Primary: the primary level; the config is published.
              EXPECT_EQ(t.console_level(), 30);
              // The same config applied as a non-primary process moves the console level from 30
              // to 50.
              t.set_config(TracerConfig::create(), false);
              EXPECT_EQ(t.console_level(), 50);
            }),
            0);
}

TEST(Tracer, SetupPostForkGivesTheChildItsOwnIdentity) {
  EXPECT_EQ(in_child([] {
              Tracer& t = Tracer::instance();
              auto store = configure_recording(t);
              SpanRef open = enter_span(db::Span::create("test", "t1"));
              {
                auto root = t.root_context();
                auto lock = root->lock();
                // The flags are kept both in the span and in its stack entry, so both are set. The
                // forked child later expects them on the span it is given to continue.
                root->stack.back().span.flags = kTaskSpanFlag | 0x3;
                root->stack.back().flags = kTaskSpanFlag | 0x3;
              }
              t.sender().flush(seconds(10));
              // Marks where the parent's inserts end. The child inherits the store's contents
              // through fork and uses this count to look at its own rows alone.
              const size_t before = store->inserts().size();
              const auto parent_res = t.resource();
              const uint64_t root_id = [&] {
                auto root = t.root_context();
                auto lock = root->lock();
                return root->stack[0].span.id;
              }();
              // fork copies just the calling thread, so the tracer's threads are stopped first and
              // started again on each side: in the child after setup_post_fork, in the parent once
              // the child has ended.
              t.stop_threads();
              const int code = in_child([&] {
                // Must run before the child starts its threads or enters spans: it replaces the
                // resource and returns the span to continue. That span copies the type, name and
                // flags of the open one but has a new id, so parent and child don't write to the
                // same span.
                auto cont = t.setup_post_fork("w1", std::string("gw0"), "worker",
                                              db::RestartEvent{db::restart::MemoryRecycleRequest{}, 12.5f, 3.0f},
                                              {{"a", "b"}});
                ASSERT_TRUE(cont);
                EXPECT_EQ(cont->type, "test");
                EXPECT_EQ(cont->name, "t1");
                EXPECT_EQ(cont->flags, kTaskSpanFlag | 0x3);
                EXPECT_NE(cont->id, open.span_id());
                SpanRef c = enter_span(*cont);
                t.start_threads();
                // The parent's handle does nothing here.
                EXPECT_FALSE(open.finish(1));
                open.set_result(3);
                ASSERT_TRUE(c.finish(1));
                t.sender().flush(seconds(10));
                Rows rows(store, before);
                auto res = t.resource();
                EXPECT_NE(res->id, parent_res->id);
                EXPECT_EQ(res->pid, static_cast<uint32_t>(::getpid()));
                EXPECT_EQ(res->ppid, parent_res->pid);
                EXPECT_EQ(res->short_id, "w1");
                EXPECT_EQ(res->slot, "gw0");
                EXPECT_EQ(res->restart_reason, "MemoryRecycleRequest");
                // 12.5 has an exact binary form, so comparing floats for equality is sound here.
                EXPECT_EQ(res->prev_total_rss_mb, 12.5f);
                EXPECT_EQ(res->attribs, (db::StrMap{{"a", "b"}}));
                auto resources = rows.resources();
                ASSERT_EQ(resources.size(), 1u);
                EXPECT_EQ(resources[0].id, res->id);
                // After the fork the child may write rows for its continuation span alone. A row
                // with the parent's open or root span id would mean that inherited state was
                // shipped twice.
                for (const auto& s : rows.spans()) {
                  EXPECT_NE(s.id, open.span_id());
                  EXPECT_NE(s.id, root_id);
                  EXPECT_EQ(s.id, cont->id);
                  EXPECT_EQ(s.parent_id, open.span_id());  // continues under the parent's span
                  EXPECT_EQ(s.resource_id, res->id);
                }
                // The loop above passes trivially when there are no rows, so their presence is
                // checked separately.
                ASSERT_FALSE(rows.spans().empty());
                EXPECT_NE(rows.spans().back().end_time, UtcTime{});
              });
              EXPECT_EQ(code, 0);
              t.start_threads();
              ASSERT_TRUE(open.finish(1));  // still the parent's to finish
            }),
            0);
}

TEST(Tracer, ThreadedChildAndBaseSnapshot) {
  EXPECT_EQ(in_child([] {
              Tracer& t = Tracer::instance();
              auto store = configure_recording(t);
              SpanRef outer = enter_span(db::Span::create("test", "outer"));
              // Created while outer is the current span, which is how inner comes to have outer as
              // its parent although it lives in another context.
              TraceContextRef worker = TraceContext::create_threaded_child("gw3");
              // start_span names the context to use, whereas enter_span takes none. This lets the
              // test open a span for the worker without running a second thread.
              SpanRef inner = start_span(worker, db::Span::create("test", "in worker"));
              auto f = inner.finish(1);
              ASSERT_TRUE(f);
              EXPECT_EQ(f->span.parent_id, outer.span_id());
              EXPECT_NE(f->span.resource_id, t.resource()->id);
              t.update_base_snapshot();
              // Copied under the lock and compared after its release, so the calls that follow
              // don't run with the root context locked.
              const auto base = [&] {
                auto root = t.root_context();
                auto lock = root->lock();
                return root->base;
              }();
              EXPECT_EQ(base.wall, t.root_context()->last_snapshot.wall);
              // The base was taken a moment ago, so measured from it neither rss nor private
              // memory may show a change.
              auto d = calc_base_delta(base);
              EXPECT_EQ(d.rss, 0);
              EXPECT_EQ(d.private_mem, 0);
              t.sender().flush(seconds(10));
              Rows rows(store);
              // The main process has a resource row too, so the worker's is searched for by its
              // fields instead of by position.
              bool worker_row = false;
              for (const auto& r : rows.resources())
                if (r.short_id == "gw3" && r.slot == "gw3" && r.kind == "worker" && r.id == f->span.resource_id)
                  worker_row = true;
              EXPECT_TRUE(worker_row);
              bool logged = false;
              for (const auto& l : rows.logs())
                if (l.level == 10 && l.msg.starts_with("Updating worker base memory, prev=")) logged = true;
              EXPECT_TRUE(logged);
            }),
            0);
}

TEST(Logger, PrintsAndShipsByLevel) {
  struct Case {
    const char* label;
    const char* trace;
    // Levels in the order of the text list further down, not the order of printing. The entry 1 is
    // a marker for the base memory line; its row has level 10, which is why it is missing at
    // console level 30 and present with VORN_TRACE=1.
    std::vector<uint8_t> printed;
    std::vector<uint8_t> shipped;
  };
  // The tracer's own debug line (a base memory update) is held to the console level too.
  const Case cases[] = {
      {"console level 30", nullptr, {30}, {30, 20, 10}},
      {"VORN_TRACE=1", "1", {30, 20, 10, 5, 1}, {30, 20, 10, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(in_child([&] {
                ::unsetenv("VORN_DEBUG");
                // Set before the tracer exists in this child. Each case has its own process, so
                // one case's environment cannot leak into the next.
                if (c.trace) {
                  ::setenv("VORN_TRACE", c.trace, 1);
                } else {
                  ::unsetenv("VORN_TRACE");
                }
                ConsolePipe console;
                console.attach();
                Tracer& t = Tracer::instance();
                auto store = configure_recording(t);
                log::warn("tests", "warning {}", 0);
                log::info("tests", "info {}", 1);
                log::debug("tests", "debug {}", 2);
                log::trace("tests", "trace {}", 3);
                // This target is filtered out by name: the line must appear neither in the rows
                // nor on the console, even with VORN_TRACE=1.
                log::debug("env::http_client", "connection reused");
                t.update_base_snapshot();
                t.sender().flush(seconds(10));
                std::vector<uint8_t> shipped;
                for (const auto& l : Rows(store).logs()) {
                  if (l.scope_name == "env::http_client") ADD_FAILURE() << "filtered target shipped";
                  // The tracer logs debug lines of its own; counting one scope keeps them out of
                  // the comparison.
                  if (l.scope_name == "tests") shipped.push_back(l.level);
                }
                EXPECT_EQ(shipped, c.shipped);
                const std::string out = console.read_all();
                std::vector<uint8_t> printed;
                for (auto [lvl, text] : {std::pair<uint8_t, const char*>{30, "warning 0"}, {20, "info 1"}, {10, "debug 2"},
                                         {5, "trace 3"}, {1, "Updating worker base memory"}})
                  if (out.find(text) != std::string::npos) printed.push_back(lvl);
                EXPECT_EQ(printed, c.printed) << out;
                EXPECT_EQ(out.find("connection reused"), std::string::npos);
              }),
              0);
  }
}

TEST(Logger, SecondaryProcessPrintsOnlyCriticalRows) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("VORN_TRACE");
              ::unsetenv("VORN_DEBUG");
              ConsolePipe console;
              console.attach();
              Tracer& t = Tracer::instance();
              configure_recording(t, false);
              // Below the secondary level of 50, so it stays off the console. The two rows after
              // it enter through handle_log directly and meet the same threshold: 50 is printed,
              // 40 is not.
              log::error("tests", "an error");
              db::Log py = create_log("py", 50, "from python", {});
              Logger::handle_log(py);
              db::Log low = create_log("py", 40, "quiet", {});
              Logger::handle_log(low);
              // Nothing is flushed first: the test relies on a console line being in the pipe by
              // the time the log call returns.
              const std::string out = console.read_all();
              EXPECT_EQ(out.find("an error"), std::string::npos);
              EXPECT_EQ(out.find("quiet"), std::string::npos);
              EXPECT_NE(out.find("from python"), std::string::npos) << out;
            }),
            0);
}

// A signal's final write logs while another thread may hold the trace context: the line goes
// out without it after a bounded wait, and still only at or above the console level.
TEST(Logger, ContextHeldElsewhereKeepsTheConsoleLevel) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("VORN_TRACE");
              ::unsetenv("VORN_DEBUG");
              ConsolePipe console;
              console.attach();
              Tracer& t = Tracer::instance();
              configure_recording(t);
              TraceContextRef ctx = current_trace_context();
              std::atomic<bool> held{false}, done{false};
              std::thread holder([&] {
                // Held until the thread ends. held is set after the lock is taken, so the main
                // thread's wait guarantees that its log calls find the context locked.
                TraceContext::Lock lock = ctx->lock();
                held = true;
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              });
              while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              // Without the bound the test could deadlock: the log call would wait for the
              // context, and the holder gives it up only after done is set, further down in this
              // same thread.
              Logger::bound_context_waits(true);
              log::debug("tests", "held debug");
              log::warn("tests", "held warning");
              Logger::bound_context_waits(false);
              done = true;
              holder.join();
              const std::string out = console.read_all();
              EXPECT_EQ(out.find("held debug"), std::string::npos) << out;
              EXPECT_NE(out.find("held warning"), std::string::npos) << out;
            }),
            0);
}

TEST(LogExtractor, FieldsKeepFirstPositionAndLastValue) {
  LogExtractor ex;
  // The name "message" is special: its value goes to ex.message and makes no attribute. Strings
  // recorded this way are kept in quoted form.
  ex.record_str("message", "ignored as a field");
  ex.record_str("a", "x\"y");
  ex.record_i64("b", -4);
  ex.record_str("a", "second");
  ex.record_bool("c", true);
  ex.record_f64("d", 1.0);
  ex.record_f64("e", 0.25);
  // The largest unsigned 64-bit value, which would turn negative if it passed through a signed
  // integer.
  ex.record_u64("f", 18446744073709551615u);
  const uint8_t bytes[] = {0xde, 0xad};
  ex.record_bytes("g", bytes);
  EXPECT_EQ(ex.message, "\"ignored as a field\"");
  EXPECT_EQ(ex.attribs, (db::StrMap{{"a", "\"second\""},
                                    {"b", "-4"},
                                    {"c", "true"},
                                    {"d", "1.0"},
                                    {"e", "0.25"},
                                    {"f", "18446744073709551615"},
                                    {"g", "dead"}}));
  LogExtractor r;
  // A whole record brings its fields as ready text, so nothing is quoted here. The repeated k ends
  // as one entry holding 3, the last value.
  r.record(log::Record{log::Level::Info, "t", "the message", {{"k", "1"}, {"j", "2"}, {"k", "3"}}});
  EXPECT_EQ(r.message, "the message");
  EXPECT_EQ(r.attribs, (db::StrMap{{"k", "3"}, {"j", "2"}}));
}

TEST(Tracer, WithSpanFinishesItsSpanAlsoOnThrow) {
  EXPECT_EQ(in_child([] {
              Tracer& t = Tracer::instance();
              auto store = configure_recording(t);
              db::Span s = db::Span::create("test", "body");
              // The id is copied first because the span is moved into with_span on the next line.
              const uint64_t id = s.id;
              const int got = with_span(std::move(s), [&] {
                EXPECT_EQ(read_current_span_id(), id);
                return 7;
              });
              EXPECT_EQ(got, 7);
              db::Span s2 = db::Span::create("test", "throws");
              const uint64_t id2 = s2.id;
              EXPECT_THROW(with_span(std::move(s2), [] { throw Error("boom"); }), Error);
              t.sender().flush(seconds(10));
              // Spans also ship when they open, so rows without an end time are dropped. What
              // remains must be each id once, in order; the root span is still open and does not
              // appear.
              std::vector<uint64_t> finished;
              for (const auto& r : Rows(store).spans())
                if (r.end_time != UtcTime{}) finished.push_back(r.id);
              EXPECT_EQ(finished, (std::vector<uint64_t>{id, id2}));
              EXPECT_NE(read_current_span_id(), id2);  // the root span again
            }),
            0);
}

TEST(Tracer, CapturedConsoleLinesBecomeRows) {
  EXPECT_EQ(in_child([] {
              ConsolePipe console;
              console.attach();
              Tracer& t = Tracer::instance();
              // printed from the info level (-vv) on
              auto store = configure_recording(t, true, std::nullopt, TracerConfig::create(20));
              t.start_pty_logger();
              ASSERT_TRUE(t.pty_logger_running());
              t.start_pty_logger();  // one capture only
              // stdout may be buffered, so the text is flushed to its descriptor while the capture
              // is still running.
              std::fputs("hello from stdout\n", stdout);
              std::fflush(stdout);
              t.stop_threads();  // drains the capture, then stops the sender (writing what it holds)
              EXPECT_FALSE(t.pty_logger_running());
              // The sender was stopped along with the capture and has to run again before the
              // flush below.
              t.start_threads();
              t.sender().flush(seconds(10));
              std::vector<std::string> captured;
              for (const auto& l : Rows(store).logs())
                if (l.level == 21) captured.push_back(l.msg);
              // Captured lines are stored at level 21, just above the configured console level of
              // 20, so the line is also printed. The second start_pty_logger call must not make it
              // appear twice.
              EXPECT_EQ(captured, std::vector<std::string>{"hello from stdout"});
              EXPECT_NE(console.read_all().find(" . "), std::string::npos);
            }),
            0);
}

// Fails without the mend: a pseudo-terminal that cannot be opened stopped the process.
TEST(Tracer, NoPseudoTerminalRunsWithoutCapture) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks probe memory through a pipe: without descriptors they misreport.
  GTEST_SKIP() << "needs descriptors the sanitizers' own checks use";
#endif
  EXPECT_EQ(in_child([] {
              ::setenv("VORN_CONSOLE_FD", "2", 1);
              Tracer& t = Tracer::instance();
              configure_recording(t);
              log::CaptureSink capture;
              // No descriptor left for the pseudo-terminal's two ends.
              int highest = 0;
              // Finds the highest open descriptor. If it is 7, the limit becomes 8, so numbers 0
              // to 7 stay valid and no higher one can be opened; the dup loop then uses up any
              // free numbers among them.
              for (int fd = 0; fd < 1024; ++fd)
                if (::fcntl(fd, F_GETFD) != -1) highest = fd;
              rlimit lim{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
              ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
              // Fill any gaps below the limit.
              while (::dup(0) >= 0) {
              }
              t.start_pty_logger();
              EXPECT_FALSE(t.pty_logger_running());
              auto warnings = capture.messages(log::Level::Warning);
              // The failure must be reported once and must not stop the process.
              ASSERT_EQ(warnings.size(), 1u);
              EXPECT_TRUE(warnings[0].starts_with("Cannot capture the console, running without capture: "))
                  << warnings[0];
            }),
            0);
}

// Fails without the mend: a host name that is not UTF-8 stopped every process.
TEST(Tracer, NonUtf8HostNameIsDecodedLossily) {
  const int code = in_child([] {
    // Changing the host name needs a private UTS namespace, or the whole machine would be renamed.
    // Where that isn't permitted, _exit(77) leaves at once with a code distinct from the 0 and 1
    // of in_child, and the parent skips the test.
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(77);
    // The byte 0xff cannot occur in UTF-8, so it must come back as the replacement character
    // U+FFFD, encoded EF BF BD. The length passed on leaves out the terminating zero.
    const char name[] = "vorn\xff-host";
    if (::sethostname(name, sizeof name - 1) != 0) ::_exit(77);
    Tracer& t = Tracer::instance();
    EXPECT_EQ(t.resource()->hostname, "vorn\xEF\xBF\xBD-host");
    EXPECT_EQ(host_name(), "vorn\xEF\xBF\xBD-host");
  });
  if (code == 77) GTEST_SKIP() << "no UTS namespace here";
  EXPECT_EQ(code, 0);
}

TEST(Tracer, PanicHookLogsTheBacktraceBeforeAborting) {
  // Made in the parent so that the output can be read after the child has aborted. The constructor
  // also sets the console variable in this process, so it is removed again once the child is done.
  ConsolePipe console;
  const int code = in_child([&] {
    console.attach();
    Tracer::instance();
    fatal("broken invariant");
  });
  ::unsetenv("VORN_CONSOLE_FD");
  // A child killed by a signal is reported as 128 plus the signal number, so this shows a real
  // abort and not an ordinary failed check.
  EXPECT_EQ(code, 128 + SIGABRT);
  const std::string out = console.read_all();
  EXPECT_NE(out.find("vorn panic: broken invariant\n"), std::string::npos) << out;
  // The number of the first backtrace frame.
  EXPECT_NE(out.find("0: "), std::string::npos) << out;
  EXPECT_EQ(out.find("fatal: broken invariant"), std::string::npos);
  ::close(console.fds[0]);
  ::close(console.fds[1]);
}

// Fails without the fork handler: threads log and open spans while the main thread forks;
// a child that inherits a held lock waits for ever on its first log.
TEST(Tracer, ChildrenForkedBesideBusyThreadsCanLog) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "forks beside allocating threads are not run under AddressSanitizer";
#endif
  EXPECT_EQ(in_child(
                [] {
                  ::setenv("VORN_CONSOLE_FD", "2", 1);
                  ::setenv("VORN_DEBUG", "0", 1);
                  Tracer& t = Tracer::instance();
                  auto store = configure_recording(t);
                  // Shipping but not printing keeps the output small.
                  t.set_console_level(50);
                  std::atomic<bool> stop{false};
                  std::vector<std::thread> threads;
                  for (int i = 0; i < 4; ++i) {
                    // i is captured by value because the loop changes it while the threads run;
                    // the stop flag is shared by reference.
                    threads.emplace_back([&, i] {
                      while (!stop.load()) {
                        // The span leaves scope on each pass, so the threads keep opening and
                        // closing spans as well as logging, which keeps the locks busy at the
                        // moment of a fork.
                        SpanRef s = enter_span(db::Span::create("busy", fmt::format("t{}", i)));
                        log::info("tests", "busy {}", i);
                      }
                    });
                  }
                  int stuck = 0;
                  for (int n = 0; n < 200; ++n) {
                    // The child has just the forking thread; the four busy ones don't exist in it
                    // and could not release a lock they held. A child that hangs runs into
                    // kChildLimit and is counted as stuck.
                    const int code = testing::run_in_child(
                        [] {
                          log::info("tests", "child logs");
                          SpanRef s = enter_span(db::Span::create("child", "c"));
                          s.finish(1);
                          return 0;
                        },
                        kChildLimit);
                    if (code != 0) ++stuck;
                  }
                  stop = true;
                  // The threads must be joined before the vector is destroyed, since destroying a
                  // joinable std::thread terminates the process.
                  for (auto& th : threads) th.join();
                  EXPECT_EQ(stuck, 0);
                },
                seconds(240)),
            0);
}

}  // namespace
}  // namespace vorn::tracer
