/*
 * Follows one log file and hands its content to a Sink as resources, spans and log rows. Each poll
 * settles which file the path names now, reads complete lines from offset_, then sends the pending
 * record and the spans that are due. A parsed line waits in pending_, where continuation lines
 * join it, and leaves with the ids of the Writer for its pid, so that writer has to exist until
 * the record is flushed. offset_ outlives the reader, which lets a closed file be resumed.
 */
#include "log_collector/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "log_collector/supervisor.h"
#include "tracer/machine_id.h"

namespace vorn::log_collector {
namespace {

constexpr std::string_view kTailerLog = "log_collector";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string_view trim_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Asked once and kept for the process. The zeroed buffer is passed one byte short, so a cut-off
// name is still terminated; failure or a name that is not UTF-8 gives an empty string.
const std::string& host_name() {
  static const std::string name = [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    std::string s(buf);
    return utf8_valid(s) ? s : std::string();
  }();
  return name;
}

int32_t local_utc_offset() {
  time_t now = ::time(nullptr);
  tm local{};
  if (!::localtime_r(&now, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

UtcTime from_timespec(const timespec& ts) {
  return UtcTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

UtcTime tail_clock_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Calls fn(start, line) for each line that starts before `limit`, from `from` on (after the
// rest of a partial line there when `skip_partial`); fn returns true to stop. Returns where
// the first such line starts, or none on a seek or read error.
template <class F>
std::optional<uint64_t> scan_lines(LineReader& r, uint64_t from, uint64_t limit, bool skip_partial, F&& fn) {
  if (!r.seek(from)) return std::nullopt;
  uint64_t pos = from;
  std::string piece;
  if (skip_partial) {
    ssize_t n = r.read_piece(piece);
    if (n < 0) return std::nullopt;
    pos += static_cast<uint64_t>(n);
  }
  uint64_t first = pos;
  while (pos < limit) {
    piece.clear();
    ssize_t n = r.read_piece(piece);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    uint64_t start = pos;
    pos += static_cast<uint64_t>(n);
    if (fn(start, trim_eol(piece))) break;
  }
  return first;
}

}  // namespace

bool LineReader::seek(uint64_t pos) {
  // Bytes still buffered belong to the old position and would be returned before those at the new
  // one.
  pos_ = len_ = 0;
  return ::lseek(fd_.get(), static_cast<off_t>(pos), SEEK_SET) >= 0;
}

// Refills the buffer when it is used up, so one piece may span several reads. A piece without a
// line feed means the cap or the end of the file was reached. On -1, bytes already appended are
// gone from the buffer, which is why read_new_lines seeks back to offset_.
ssize_t LineReader::read_piece(std::string& out, size_t cap) {
  size_t taken = 0;
  while (taken < cap) {
    if (pos_ == len_) {
      ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t avail = std::min(len_ - pos_, cap - taken);
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    out.append(start, n);
    pos_ += n;
    taken += n;
    if (nl) break;
  }
  return static_cast<ssize_t>(taken);
}

Tailer Tailer::create(std::string path) { return Tailer(std::move(path)); }

Tailer::Tailer(std::string path) : path_(std::move(path)) {
  supervisor_program_ = supervisor::program_of_auto_log(path_);
  std::filesystem::path p(path_);
  is_supervisord_log_ = p.filename() == "supervisord.log";
  if (supervisor_program_) {
    log_source_ = *supervisor_program_;
  } else if (p.has_filename()) {
    log_source_ = utf8_lossy(p.stem().string());
  } else {
    log_source_ = "log";
  }
}

void Tailer::set_supervised_pid(uint32_t pid) {
  if (supervised_pid_ == pid) return;
  log::debug(kTailerLog, "{}: supervisor pid {} -> {}", log_source_, supervised_pid_.value_or(0), pid);
  supervised_pid_ = pid;
}

std::optional<UniqueFd> Tailer::open_file() {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log::debug(kTailerLog, "{}: {}", path_, os_error(errno));
    return std::nullopt;
  }
  return fd;
}

// The flushes run even when the file cannot be opened. Because no record stays pending between
// rounds, a continuation line that comes first in the next round finds nothing to join and becomes
// a row of its own.
void Tailer::poll(Sink& sink, UtcTime round) {
  if (reopen_if_needed(sink) && reader_.is_open()) read_new_lines(sink, round);
  flush_pending(sink);
  flush_spans(sink, false);
}

bool Tailer::reopen_if_needed(Sink& sink) {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    int err = errno;
    log::debug(kTailerLog, "{}: {}", path_, os_error(err));
    // The path is gone: let go of the file so a deleted one does not stay open. The same
    // file coming back resumes at its offset; another one is read from its start.
    if (err == ENOENT || err == ENOTDIR) reader_ = LineReader();
    return false;
  }
  Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // Device and inode tell a replaced file from the same one. A missing descriptor also leads to
  // open_new, since no line can be parsed without it.
  if (!identity_ || *identity_ != id || !descriptor_) return open_new(sink, id, from_timespec(st.st_mtim));
  if (!reader_.is_open()) {
    auto fd = open_file();
    if (!fd) return false;
    reader_ = LineReader(std::move(*fd));
    if (!reader_.seek(offset_)) {
      log::debug(kTailerLog, "{}: {}", path_, os_error(errno));
      reader_ = LineReader();
      return false;
    }
  }
  // With 5000 bytes consumed and 1200 now in the file, reading restarts at 0 through a fresh
  // reader. The descriptor and the writers are kept.
  if (offset_ > static_cast<uint64_t>(st.st_size)) {
    log::debug(kTailerLog, "{}: truncated, rereading from 0", path_);
    offset_ = 0;
    auto fd = open_file();
    if (!fd) {
      reader_ = LineReader();
      return false;
    }
    reader_ = LineReader(std::move(*fd));
  }
  return true;
}

bool Tailer::open_new(Sink& sink, Identity id, UtcTime mtime) {
  // The order matters: flush_pending discards a record whose writer is gone, and flush_spans walks
  // the writers, so both run before the map is cleared.
  flush_pending(sink);
  flush_spans(sink, true);
  writers_.clear();
  auto fd = open_file();
  if (!fd) return false;
  bool had_identity = identity_.has_value();
  identity_ = id;
  reader_ = LineReader();

  std::vector<std::string> sample;
  // The sample has its own descriptor and therefore its own file position. It may be empty, and it
  // ends early at a piece that is not valid UTF-8.
  if (UniqueFd second(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); second) {
    LineReader r(std::move(second));
    while (sample.size() < 10) {
      std::string piece;
      if (r.read_piece(piece) <= 0 || !utf8_valid(piece)) break;
      sample.push_back(std::move(piece));
    }
  }
  log_parse::LogDescriptor d = log_parse::detect(sample);

  LineReader reader(std::move(*fd));
  struct stat st{};
  uint64_t length = ::fstat(reader.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // The offset has to be set before search_history compares row times with its cutoff. It is
  // inferred from the last timed line and the file's modification time, or else taken from the
  // local zone as it is now.
  if (d.needs_offset()) {
    std::optional<int32_t> offset;
    if (auto last = last_timed_line(reader, length, d)) offset = log_parse::infer_offset(*last, mtime);
    d.set_offset(offset.value_or(local_utc_offset()));
  }
  std::string format = d.format() ? fmt::format("Some({})", log_parse::format_name(*d.format())) : "None";
  log::debug(kTailerLog, "{}: format {} offset {}", path_, format,
             log_parse::format_offset(d.needs_offset() ? d.offset() : 0));

  // had_identity was taken before identity_ was overwritten: a replacement is read from 0, a first
  // file from its recent history.
  uint64_t start = had_identity ? 0 : search_history(reader, length, d);
  if (!reader.seek(start)) {
    log::debug(kTailerLog, "{}: {}", path_, os_error(errno));
    return false;
  }
  descriptor_ = d;
  reader_ = std::move(reader);
  offset_ = start;
  return true;
}

// Windows of 64 KiB back from the end; each scans only the lines that start before the
// previous window's first line, so the whole file is read about once.
std::optional<UtcTime> Tailer::last_timed_line(LineReader& r, uint64_t length, const log_parse::LogDescriptor& d) {
  // With a length of 150000 the windows start at 84464, 18928 and 0. If the first whole line of
  // the first window starts at 84500, the second one reads lines starting before 84500 and so
  // picks up the line that crosses 84464.
  uint64_t end = length, limit = length;
  for (;;) {
    uint64_t ws = end > kHistoryWindow ? end - kHistoryWindow : 0;
    std::optional<UtcTime> last;
    auto first = scan_lines(r, ws, limit, ws > 0, [&](uint64_t, std::string_view line) {
      if (auto row = d.parse(line); row && row->time != UtcTime{}) last = row->time;
      return false;
    });
    if (!first) return std::nullopt;
    if (last || ws == 0) return last;
    limit = std::min(limit, *first);
    end = ws;
  }
}

// Returns the earliest recent line of the newest window that has one; older windows are read only
// while none is found. A file without a recent timed line gives its length, so just text appended
// later is read. A read error gives 0.
uint64_t Tailer::search_history(LineReader& r, uint64_t length, const log_parse::LogDescriptor& d) {
  UtcTime cutoff = tail_clock_now() - kHistory;
  uint64_t end = length, limit = length;
  for (;;) {
    uint64_t ws = end > kHistoryWindow ? end - kHistoryWindow : 0;
    std::optional<uint64_t> found;
    auto first = scan_lines(r, ws, limit, ws > 0, [&](uint64_t start, std::string_view line) {
      auto row = d.parse(line);
      if (row && row->time != UtcTime{} && row->time >= cutoff) found = start;
      return found.has_value();
    });
    if (!first) return 0;
    if (found) return *found;
    if (ws == 0) return length;
    limit = std::min(limit, *first);
    end = ws;
  }
}

void Tailer::read_new_lines(Sink& sink, UtcTime round) {
  std::string piece;
  for (;;) {
    piece.clear();
    ssize_t n = reader_.read_piece(piece);
    if (n < 0) {
      log::debug(kTailerLog, "read failed: {}", os_error(errno));
      // Whatever part was read is read again next round.
      reader_.seek(offset_);
      return;
    }
    if (n == 0) return;
    // A tail such as "hel" is left until its line feed arrives and is then read from its start. A
    // full piece of 65536 bytes passes, as waiting would reread the same bytes each round.
    if (piece.back() != '\n' && piece.size() < kMaxLine) {
      // Not complete yet: read it again next round.
      reader_.seek(offset_);
      return;
    }
    // Counts raw bytes, line ending included, before utf8_lossy can change the length.
    offset_ += static_cast<uint64_t>(n);
    std::string line = utf8_lossy(trim_eol(piece));
    if (!line.empty()) handle_line(sink, round, std::move(line));
  }
}

void Tailer::handle_line(Sink& sink, UtcTime round, std::string line) {
  if (is_supervisord_log_)
    if (auto ev = supervisor::spawn_event(line)) spawn_events_.push_back(std::move(*ev));
  if (!descriptor_) return;
  auto row = descriptor_->parse(line);
  if (!row) return;
  if (descriptor_->format() && row->time == UtcTime{} && pending_ && pending_->lines < kMaxRecordLines) {
    pending_->row.msg.push_back('\n');
    pending_->row.msg += line;
    ++pending_->lines;
    return;
  }
  if (row->time == UtcTime{}) row->time = round;
  // A pid in the line wins over the supervised one. With neither, or with a pid that is not a
  // number and no supervised one, the row goes to the shared writer 0.
  std::optional<uint32_t> pid;
  for (const auto& [k, v] : row->attribs)
    if (k == "pid") pid = supervisor::parse_u32(v);
  uint32_t p = pid.value_or(supervised_pid_.value_or(0));
  flush_pending(sink);
  if (!writers_.contains(p)) create_writer(sink, p, row->time);
  pending_ = Pending{std::move(*row), p, 1};
}

void Tailer::create_writer(Sink& sink, uint32_t pid, UtcTime t) {
  Writer w;
  w.name = pid == 0 ? log_source_ : fmt::format("{}[{}]", log_source_, pid);
  w.resource_id = Uuid::new_v4();

  db::Resource res;
  res.id = w.resource_id;
  res.short_id = w.name;
  res.hostname = host_name();
  res.pid = pid;
  res.framework = "log_tail";
  res.app_name = log_source_;
  res.create_time = t;
  res.kind = "log_source";
  res.boot_id = tracer::machine_id::boot_id();
  res.pod_uid = tracer::machine_id::pod_uid();
  res.container_id = tracer::machine_id::container_id();
  res.attribs.emplace_back("log_file", path_);
  if (supervisor_program_) res.attribs.emplace_back("supervisor_program", *supervisor_program_);
  res.slot = log_source_;

  db::Span span = db::Span::create("log_source", w.name);
  span.resource_id = w.resource_id;
  span.start_time = span.end_time = t;

  w.span_id = span.id;
  // last_flush starts at the row's time, not at the clock: a first row stamped 30 seconds ago
  // makes the span due again in the same round, while a current one waits for kSpanInterval.
  w.first_time = w.last_time = w.last_flush = t;
  w.dirty = true;
  writers_.emplace(pid, std::move(w));
  sink.resource(std::move(res));
  sink.span(std::move(span));
}

void Tailer::flush_pending(Sink& sink) {
  if (!pending_) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  auto it = writers_.find(p.pid);
  if (it == writers_.end()) return;
  Writer& w = it->second;
  // Row times may run backwards; the end of the span moves only forward.
  w.last_time = std::max(w.last_time, p.row.time);
  w.dirty = true;
  p.row.span_slug = w.name;
  p.row.span_id = w.span_id;
  p.row.resource_id = w.resource_id;
  p.row.attribs.emplace_back("log_file", path_);
  p.row.attribs.emplace_back("collected_at", format_rfc3339(tail_clock_now(), FracDigits::Auto, false));
  sink.log(std::move(p.row));
}

void Tailer::flush_spans(Sink& sink, bool force) {
  UtcTime now = tail_clock_now();
  for (auto& [pid, w] : writers_) {
    if (!w.dirty) continue;
    if (!force && now - w.last_flush < kSpanInterval) continue;
    db::Span span = db::Span::create("log_source", w.name);
    // Reusing the stored id makes each flush repeat the same span with its current end.
    span.id = w.span_id;
    span.resource_id = w.resource_id;
    span.start_time = w.first_time;
    span.end_time = w.last_time;
    int64_t elapsed = 0;
    // A difference that does not fit in 64 signed bits gives 0 instead of a wrapped value.
    if (__builtin_sub_overflow(w.last_time.time_since_epoch().count(), w.first_time.time_since_epoch().count(),
                               &elapsed) || elapsed < 0)
      elapsed = 0;
    span.elapsed = static_cast<uint64_t>(elapsed);
    sink.span(std::move(span));
    w.dirty = false;
    w.last_flush = now;
  }
}

}  // namespace vorn::log_collector
