/*
 * Drives a `Tailer` by hand over real files: a test writes or appends lines, polls with a chosen
 * time and compares the rows kept by a `RecordingSink`. The tailer carries its offset, descriptor
 * and writers from one poll to the next, so the order of file changes and polls decides the
 * result. Covered are names from paths, format and zone detection, the amount of history read,
 * line assembly, and files that are truncated, replaced, moved or deleted.
 */
#include "log_collector/tailer.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "recording_sink.h"
#include "test_files.h"

namespace vorn::log_collector {
namespace {

using namespace std::chrono;
using namespace testing;

// Returns the first match. The marker for a missing key lets a test tell it from a key with an
// empty value.
std::string attr(const db::StrMap& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return v;
  return "<absent>";
}

std::vector<std::string> msgs(const RecordingSink& s) {
  std::vector<std::string> out;
  for (const db::Log& l : s.of<db::Log>()) out.push_back(l.msg);
  return out;
}

// Bytes this whole process has passed through read calls, whether or not they came from the page
// cache. Only the difference between two calls is useful, and it includes the small read of this
// file itself. The key is compared with its colon because the stream splits at whitespace.
uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

// Descriptors of this process open on `path`.
int open_descriptors_on(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    // `readlinkat` adds no terminating zero, so the string is built from the returned length.
    // Entries that are not links, such as "." and "..", give -1 and are skipped.
    ssize_t len = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    // Linux adds " (deleted)" to the link target once the name is removed, so a descriptor kept on
    // a deleted file is counted too.
    if (t == path || t == path + " (deleted)") ++n;
  }
  ::closedir(d);
  return n;
}

TEST(Tailer, NamesFromThePath) {
  struct Case {
    const char* path;
    const char* source;
    std::optional<std::string> program;
    bool supervisord;
  } cases[] = {
      {"/var/log/postgresql.log", "postgresql", std::nullopt, false},
      {"/var/log/app.1.log", "app.1", std::nullopt, false},
      {"/var/log/noext", "noext", std::nullopt, false},
      {"/l/web-stdout---supervisor-bfjbfxif.log", "web", "web", false},
      {"/l/my-app-stderr---supervisor-x1.log", "my-app", "my-app", false},
      {"/l/supervisord.log", "supervisord", std::nullopt, true},
      {"/l/bad-\xff.log", "bad-\xef\xbf\xbd", std::nullopt, false},
  };
  // The names are there before any poll. Only the last extension is cut, so app.1.log gives
  // "app.1", and a byte that is not UTF-8 becomes the replacement character, EF BF BD.
  for (const Case& c : cases) {
    Tailer t = Tailer::create(c.path);
    EXPECT_EQ(t.log_source(), c.source) << c.path;
    EXPECT_EQ(t.supervisor_program(), c.program) << c.path;
    EXPECT_EQ(t.is_supervisord_log(), c.supervisord) << c.path;
  }
}

TEST(Tailer, EmptyFileIsGenericUntilReplaced) {
  TempDir dir;
  std::string path = dir.file("app.log");
  write(path, "");
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  // The first poll settles the descriptor. With no lines to examine it is the generic one, and the
  // Python line appended later does not change that.
  t.poll(sink, now());
  ASSERT_TRUE(t.descriptor());
  EXPECT_FALSE(t.descriptor()->format());
  append(path, py_line(now(), "ERROR", "boom"));
  UtcTime round = now();
  t.poll(sink, round);
  EXPECT_FALSE(t.descriptor()->format());
  auto logs = sink.of<db::Log>();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, 23);  // the generic rule: no level word before ": "
  // The generic rule takes no time from the line, so the row gets the time passed to `poll`.
  EXPECT_EQ(logs[0].time, round);
  // A replacement is examined again.
  std::filesystem::remove(path);
  // The tailer still has the removed file open, so its inode cannot be reused and the new file is
  // seen as a different one.
  write(path, py_line(now(), "ERROR", "again"));
  t.poll(sink, now());
  EXPECT_EQ(t.descriptor()->format(), log_parse::Format::PythonLogging);
}

TEST(Tailer, RecordRowsCarryTheWriter) {
  TempDir dir;
  std::string path = dir.file("pg.log");
  // Cut to milliseconds because `pg_line` prints no more than that; otherwise the exact time
  // comparisons below would fail.
  UtcTime t0 = floor<milliseconds>(now()) - seconds(3);
  write(path, pg_line(t0, 10, "a") + pg_line(t0 + seconds(1), 11, "b") + pg_line(t0 + seconds(2), 10, "c"));
  // The last line is one second old, so a modification time of now gives a zone offset of zero.
  set_mtime(path, now());
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  t.poll(sink, now());
  auto res = sink.of<db::Resource>();
  // Three lines but two writers: pid 10 wrote the first and the third, and its resource is sent
  // once.
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].short_id, "pg[10]");
  EXPECT_EQ(res[1].short_id, "pg[11]");
  EXPECT_EQ(res[0].pid, 10u);
  EXPECT_EQ(res[0].framework, "log_tail");
  EXPECT_EQ(res[0].kind, "log_source");
  EXPECT_EQ(res[0].slot, "pg");
  EXPECT_EQ(res[0].app_name, "pg");
  EXPECT_EQ(res[0].id.version(), 4);
  EXPECT_EQ(attr(res[0].attribs, "log_file"), path);
  EXPECT_EQ(attr(res[0].attribs, "supervisor_program"), "<absent>");
  auto logs = sink.of<db::Log>();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].span_slug, "pg[10]");
  EXPECT_EQ(logs[0].resource_id, res[0].id);
  EXPECT_EQ(logs[1].resource_id, res[1].id);
  EXPECT_EQ(logs[2].span_slug, "pg[10]");
  EXPECT_EQ(logs[0].level, 20);
  EXPECT_EQ(attr(logs[0].attribs, "pid"), "10");
  EXPECT_EQ(attr(logs[0].attribs, "log_file"), path);
  EXPECT_TRUE(attr(logs[0].attribs, "collected_at").ends_with("+00:00"));
  EXPECT_TRUE(logs[0].job_id.is_nil());
  // Creation sent one span per writer; the rate limit holds the rest back for 10 s.
  auto spans = sink.of<db::Span>();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].type, "log_source");
  EXPECT_EQ(spans[0].id, logs[0].span_id);
  sink.clear();
  // False respects the rate limit and sends nothing; true, in the next call, overrides it.
  t.flush_spans(sink, false);
  EXPECT_TRUE(sink.of<db::Span>().empty());
  t.flush_spans(sink, true);
  spans = sink.of<db::Span>();
  ASSERT_EQ(spans.size(), 2u);
  // The span is sent again under the same id, now with its later end.
  EXPECT_EQ(spans[0].id, logs[0].span_id);
  EXPECT_EQ(spans[0].resource_id, res[0].id);
  EXPECT_EQ(logs[0].time, t0);
  EXPECT_EQ(spans[0].start_time, t0);
  // A span reaches from its writer's first line to its last: pid 10 wrote at t0 and at t0 + 2 s,
  // and the elapsed time is in nanoseconds.
  EXPECT_EQ(spans[0].end_time, t0 + seconds(2));
  EXPECT_EQ(spans[0].elapsed, 2'000'000'000u);
}

// The writer's zone comes from its last timed line against the file's modification time.
TEST(Tailer, ZoneOffsetFromTheLastTimedLine) {
  TempDir dir;
  std::string path = dir.file("py.log");
  UtcTime t = floor<milliseconds>(now()) - minutes(2);
  // Written by a process two hours east of UTC; the traceback line after it has no time.
  write(path, py_line(t - minutes(1) + hours(2), "INFO", "a") + py_line(t + hours(2), "INFO", "b") + "  trace\n");
  // The last timed line reads t + 2 h and the file was changed at t + 3 s. The difference of 7197
  // s must come out as the whole zone offset, 7200.
  set_mtime(path, t + seconds(3));
  Tailer tl = Tailer::create(path);
  RecordingSink sink;
  tl.poll(sink, now());
  EXPECT_EQ(tl.descriptor()->offset(), 7200);
  auto logs = sink.of<db::Log>();
  // The line without a time joins record "b", so three lines give two rows.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].time, t);
}

TEST(Tailer, HistoryStart) {
  TempDir dir;
  UtcTime n = now();
  RecordingSink sink;
  {
    SCOPED_TRACE("small file of the last hour");
    std::string path = dir.file("small.log");
    std::string text;
    // Thirteen lines, five minutes apart. The line m15 was stamped before the poll, so it is
    // slightly more than 15 minutes old by then and is left out, while m10 is kept.
    for (int m = 60; m >= 0; m -= 5) text += rabbit_line(n - minutes(m), fmt::format("m{}", m));
    write(path, text);
    Tailer t = Tailer::create(path);
    t.poll(sink, now());
    EXPECT_EQ(msgs(sink), (std::vector<std::string>{"m10", "m5", "m0"}));
  }
  sink.clear();
  {
    SCOPED_TRACE("last window all recent");
    std::string path = dir.file("big.log");
    std::string old, recent;
    for (int i = 0; old.size() < 200'000; ++i) old += rabbit_line(n - hours(2), fmt::format("old{}", i));
    for (int i = 0; recent.size() < 100'000; ++i) recent += rabbit_line(n - minutes(1), fmt::format("new{}", i));
    write(path, old + recent);
    // The first complete line after the window start.
    std::string all = old + recent;
    // The window start can fall inside a line. That partial line is skipped, and reading begins
    // after the next newline.
    size_t ws = all.size() - kHistoryWindow;
    size_t first = all.find('\n', ws) + 1;
    size_t expected = 0;
    // Counts the lines from there on. The text ends with a newline, so `find` always succeeds and
    // the last step lands exactly on the end.
    for (size_t p = first; p < all.size(); p = all.find('\n', p) + 1) ++expected;
    Tailer t = Tailer::create(path);
    t.poll(sink, now());
    auto m = msgs(sink);
    ASSERT_EQ(m.size(), expected);
    std::string first_line = all.substr(first, all.find('\n', first) - first);
    // The sink holds only the message, so it is compared with the tail of the raw line.
    EXPECT_TRUE(first_line.ends_with(" " + m[0])) << first_line;
  }
  sink.clear();
  {
    SCOPED_TRACE("all older: start at the end");
    std::string path = dir.file("old.log");
    // One hour and 16 minutes old: both are too old to be sent, and only what is appended after
    // the first poll counts.
    write(path, rabbit_line(n - hours(1), "a") + rabbit_line(n - minutes(16), "b"));
    Tailer t = Tailer::create(path);
    t.poll(sink, now());
    EXPECT_TRUE(msgs(sink).empty());
    append(path, rabbit_line(now(), "c"));
    t.poll(sink, now());
    EXPECT_EQ(msgs(sink), (std::vector<std::string>{"c"}));
  }
}

TEST(Tailer, LineWrittenInTwoPartsIsReadOnce) {
  TempDir dir;
  std::string path = dir.file("r.log");
  write(path, "");
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  t.poll(sink, now());
  std::string line = rabbit_line(now(), "whole message");
  // Twenty bytes without a newline. The next poll must hold them back without losing them.
  append(path, line.substr(0, 20));
  t.poll(sink, now());
  EXPECT_TRUE(msgs(sink).empty());
  append(path, line.substr(20));
  t.poll(sink, now());
  // A poll with nothing new must not send the line again.
  t.poll(sink, now());
  EXPECT_EQ(msgs(sink), (std::vector<std::string>{line.substr(0, line.size() - 1)}));  // generic: the whole line
}

TEST(Tailer, TruncationRereadsWithTheSameWriters) {
  TempDir dir;
  std::string path = dir.file("t.log");
  write(path, rabbit_line(now(), "one") + rabbit_line(now(), "two"));
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  t.poll(sink, now());
  ASSERT_EQ(msgs(sink).size(), 2u);
  auto descriptor = t.descriptor();
  // Rewrites the same file in place with one line instead of two, so its size falls below the
  // stored offset. Reading starts over, but the writer's resource and the descriptor are kept.
  write(path, rabbit_line(now(), "three"));
  t.poll(sink, now());
  EXPECT_EQ(msgs(sink).back(), "three");
  EXPECT_EQ(sink.of<db::Resource>().size(), 1u);
  EXPECT_EQ(t.descriptor(), descriptor);
}

TEST(Tailer, ReplacedFileIsReadFromItsStartWithNewResources) {
  TempDir dir;
  std::string path = dir.file("rot.log");
  write(path, rabbit_line(now(), "one"));
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  t.poll(sink, now());
  std::filesystem::rename(path, path + ".1");
  // Old lines: a new file is read from 0 whatever their age.
  write(path, rabbit_line(now() - hours(3), "two") + rabbit_line(now(), "three"));
  // The path now leads to another file, so its writers get new resources although the lines look
  // alike.
  t.poll(sink, now());
  EXPECT_EQ(msgs(sink), (std::vector<std::string>{"one", "two", "three"}));
  auto res = sink.of<db::Resource>();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_NE(res[0].id, res[1].id);
}

TEST(Tailer, ContinuationLines) {
  TempDir dir;
  std::string path = dir.file("sv.log");
  // Supervisor lines; a matching line with an impossible date has no time and continues.
  auto line = [](const std::string& date, const std::string& msg) { return date + " INFO " + msg + "\n"; };
  std::string today = date::format("%Y-%m-%d %H:%M:%S", floor<seconds>(now())) + ",000";
  std::string text = line(today, "record");
  text += "Traceback (most recent call last):\n  File \"x\", line 1\n";
  for (int i = 0; i < 600; ++i) text += line("2024-13-01 10:00:00,000", fmt::format("c{}", i));
  write(path, text);
  // Puts the modification time next to the first record's time, so no zone offset arises.
  set_mtime(path, now());
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  UtcTime round = now();
  t.poll(sink, round);
  auto logs = sink.of<db::Log>();
  // The traceback lines do not match the format and are dropped. The 600 lines with month 13 match
  // but have no time, so they attach to a record: c0 to c498 to the first, c500 to c599 to the one
  // that c499 starts.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].msg.starts_with("record\n2024-13-01 10:00:00,000 INFO c0\n"));
  // The first record line plus 499 continuations, joined by 499 newlines.
  EXPECT_EQ(std::count(logs[0].msg.begin(), logs[0].msg.end(), '\n'), 499);
  EXPECT_EQ(logs[0].msg.find("Traceback"), std::string::npos);
  // The 500th continuation starts its own record at the round time.
  EXPECT_TRUE(logs[1].msg.starts_with("c499\n"));
  EXPECT_EQ(logs[1].time, round);
}

TEST(Tailer, SupervisorAutoLog) {
  TempDir dir;
  std::string path = dir.file("web-stdout---supervisor-bfjbfxif.log");
  write(path, rabbit_line(now(), "hello"));
  Tailer t = Tailer::create(path);
  t.set_supervised_pid(4242);
  // Setting the same pid again is no change: the poll below still yields a single resource.
  t.set_supervised_pid(4242);
  RecordingSink sink;
  t.poll(sink, now());
  auto res = sink.of<db::Resource>();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].short_id, "web[4242]");
  EXPECT_EQ(res[0].app_name, "web");
  EXPECT_EQ(res[0].pid, 4242u);
  EXPECT_EQ(attr(res[0].attribs, "supervisor_program"), "web");
}

// The history search and the offset scan read the file about once, not once per window.
TEST(Tailer, FirstOpenOfALargeOldFileReadsItAboutOnce) {
  TempDir dir;
  std::string path = dir.file("big.log");
  UtcTime old = now() - hours(24 * 30);
  std::string block;
  // Builds one block of at least 1 MiB, which is then written repeatedly to reach the full size
  // cheaply.
  for (int i = 0; block.size() < (1u << 20); ++i) block += py_line(old, "INFO", fmt::format("request {} served", i));
  {
    std::ofstream out(path, std::ios::binary);
    // 64 MiB; 16 in the sanitizer trees, where each line costs ten times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kBlocks = 16;
#else
    constexpr int kBlocks = 64;
#endif
    for (int i = 0; i < kBlocks; ++i) out << block;
  }
  // The same time as in the lines, so the zone offset must be found to be 0.
  set_mtime(path, old);
  uint64_t size = std::filesystem::file_size(path);
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  uint64_t before = rchar();
  t.poll(sink, now());
  uint64_t read = rchar() - before;
  EXPECT_TRUE(msgs(sink).empty());
  // Nothing is recent enough to send, so the tailer stands at the end of the file.
  EXPECT_EQ(t.offset(), size);
  EXPECT_EQ(t.descriptor()->offset(), 0);
  // Leaves room for one pass by the history search and one by the offset scan. Starting over for
  // each window would go far beyond it.
  EXPECT_LT(read, 3 * size);
}

TEST(Tailer, LongLineIsReadInBoundedPieces) {
  TempDir dir;
  std::string path = dir.file("long.log");
  write(path, "");
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  t.poll(sink, now());
  const size_t len = 10u << 20;
  append(path, std::string(len, 'x') + "\n");
  t.poll(sink, now());
  auto m = msgs(sink);
  // Division rounded up: with a limit of 4, a line of 10 bytes would give (10 + 3) / 4 = 3 pieces.
  EXPECT_EQ(m.size(), (len + kMaxLine - 1) / kMaxLine);
  size_t total = 0;
  for (const auto& s : m) {
    EXPECT_LE(s.size(), kMaxLine);
    total += s.size();
  }
  EXPECT_EQ(total, len);
  // The newline is consumed but belongs to no piece, hence the one extra byte.
  EXPECT_EQ(t.offset(), len + 1);
}

TEST(Tailer, DeletedFileIsClosedAndTheSameFileResumes) {
  TempDir dir;
  std::string path = dir.file("gone.log");
  write(path, rabbit_line(now(), "one"));
  Tailer t = Tailer::create(path);
  RecordingSink sink;
  t.poll(sink, now());
  EXPECT_EQ(open_descriptors_on(path), 1);
  // Moved away and back: the same file resumes at its offset.
  std::filesystem::rename(path, path + ".tmp");
  // The path is gone at this poll, so the tailer closes its descriptor but remembers the file and
  // its offset.
  t.poll(sink, now());
  EXPECT_FALSE(t.has_reader());
  EXPECT_EQ(open_descriptors_on(path + ".tmp"), 0);
  // Written while nothing is open on the file. It must still arrive once the file is back, and
  // "one" must not be repeated.
  append(path + ".tmp", rabbit_line(now(), "two"));
  std::filesystem::rename(path + ".tmp", path);
  t.poll(sink, now());
  EXPECT_EQ(msgs(sink), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(sink.of<db::Resource>().size(), 1u);
  // Deleted: nothing stays open. (A second link keeps the inode from being reused by the
  // next file, which would then count as the same file.)
  std::filesystem::create_hard_link(path, path + ".keep");
  std::filesystem::remove(path);
  t.poll(sink, now());
  EXPECT_EQ(open_descriptors_on(path), 0);
  // A new file there reads from its start with a new resource.
  write(path, rabbit_line(now() - hours(2), "three"));
  t.poll(sink, now());
  EXPECT_EQ(msgs(sink).back(), "three");
  EXPECT_EQ(sink.of<db::Resource>().size(), 2u);
}

}  // namespace
}  // namespace vorn::log_collector
