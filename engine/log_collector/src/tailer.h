// One followed log file: notices replacement and truncation, recognises the format once,
// starts at the last 15 minutes of history, reads whole new lines, joins continuation lines
// into records and turns them into rows: one resource and one span per writing process, one
// log row per record. Used by the collector thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time_fmt.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "db/telemetry.h"
#include "log_collector/sink.h"
#include "log_parse/log_parse.h"

namespace vorn::log_collector {

// A piece of this many bytes without a line feed is taken as a line: lines of any length
// are read in bounded pieces.
inline constexpr size_t kMaxLine = 65536;
inline constexpr size_t kHistoryWindow = 65536;
inline constexpr std::chrono::seconds kHistory{900};
inline constexpr uint32_t kMaxRecordLines = 500;
inline constexpr std::chrono::seconds kSpanInterval{10};

struct Writer {
  std::string name;
  Uuid resource_id;
  uint64_t span_id = 0;
  UtcTime first_time{};
  UtcTime last_time{};
  UtcTime last_flush{};
  bool dirty = false;
};

// Buffered reads of whole lines (8 KiB buffer), each at most kMaxLine bytes.
class LineReader {
 public:
  LineReader() = default;
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Seeks and forgets the buffer; false with errno set on failure.
  bool seek(uint64_t pos);
  // Appends up to and including the next line feed, at most `cap` bytes. 0 at the end; -1 with
  // errno set on a read error.
  ssize_t read_piece(std::string& out, size_t cap = kMaxLine);

 private:
  UniqueFd fd_;
  std::vector<char> buf_ = std::vector<char>(8192);
  size_t pos_ = 0, len_ = 0;
};

class Tailer {
 public:
  // A tailer with nothing opened yet.
  static Tailer create(std::string path);

  // One collection round; `round` is the UTC time the collector took at its start.
  void poll(Sink& sink, UtcTime round);
  void set_supervised_pid(uint32_t pid);
  void flush_pending(Sink& sink);
  void flush_spans(Sink& sink, bool force);
  void drop_writers() { writers_.clear(); }
  std::vector<std::pair<std::string, uint32_t>> take_spawn_events() { return std::exchange(spawn_events_, {}); }

  const std::string& path() const { return path_; }
  const std::string& log_source() const { return log_source_; }
  const std::optional<std::string>& supervisor_program() const { return supervisor_program_; }
  bool is_supervisord_log() const { return is_supervisord_log_; }
  const std::optional<log_parse::LogDescriptor>& descriptor() const { return descriptor_; }
  uint64_t offset() const { return offset_; }
  bool has_reader() const { return reader_.is_open(); }
  std::optional<uint32_t> supervised_pid() const { return supervised_pid_; }
  const std::map<uint32_t, Writer>& writers() const { return writers_; }

 private:
  struct Identity {
    uint64_t dev = 0, ino = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct Pending {
    db::Log row;
    uint32_t pid = 0;
    uint32_t lines = 0;
  };

  explicit Tailer(std::string path);
  bool reopen_if_needed(Sink& sink);
  bool open_new(Sink& sink, Identity id, UtcTime mtime);
  std::optional<UniqueFd> open_file();
  uint64_t search_history(LineReader& r, uint64_t length, const log_parse::LogDescriptor& d);
  std::optional<UtcTime> last_timed_line(LineReader& r, uint64_t length, const log_parse::LogDescriptor& d);
  void read_new_lines(Sink& sink, UtcTime round);
  void handle_line(Sink& sink, UtcTime round, std::string line);
  void create_writer(Sink& sink, uint32_t pid, UtcTime t);

  std::string path_;
  std::string log_source_;
  std::optional<std::string> supervisor_program_;
  bool is_supervisord_log_ = false;
  std::optional<Identity> identity_;
  std::optional<log_parse::LogDescriptor> descriptor_;
  LineReader reader_;
  uint64_t offset_ = 0;
  std::optional<Pending> pending_;
  std::optional<uint32_t> supervised_pid_;
  std::vector<std::pair<std::string, uint32_t>> spawn_events_;
  std::map<uint32_t, Writer> writers_;
};

}  // namespace vorn::log_collector
