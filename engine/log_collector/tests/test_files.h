// Temporary folders and file helpers for the tailer and collector tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "base/time_fmt.h"

namespace vorn::log_collector::testing {

// Creates a folder and removes it with its contents at the end of the scope. Declare it before
// anything that uses its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-logc-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place, so it needs a writable buffer, not a
    // literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code `remove_all` reports failure there and does not throw a filesystem error
    // out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream closes on return, so a poll that follows sees the text.
inline void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// An existing file is emptied in place and stays the same file; for a replacement, remove or
// rename it first.
inline void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
}

inline void set_mtime(const std::string& path, UtcTime t) {
  auto ns = t.time_since_epoch().count();
  // Sets access and modification time alike. 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

inline UtcTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// "2024-01-01 10:00:00.123456+00:00 [info] <0.1.0> msg": carries its own zone.
inline std::string rabbit_line(UtcTime t, const std::string& msg) {
  auto ms = std::chrono::time_point_cast<std::chrono::microseconds>(t);
  return date::format("%Y-%m-%d %H:%M:%S", ms) + "+00:00 [info] <0.1.0> " + msg + "\n";
}

// Python logging with the time written as UTC.
inline std::string py_line(UtcTime t, const std::string& level, const std::string& msg) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  std::string ts = date::format("%Y-%m-%d %H:%M:%S", ms);
  // The date and time to the second take 19 characters, so index 19 is the point before the
  // milliseconds, where Python's logging writes a comma.
  ts[19] = ',';
  return ts + " app - " + level + " - " + msg + "\n";
}

// Postgres with a pid, the time written as UTC.
inline std::string pg_line(UtcTime t, uint32_t pid, const std::string& msg) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return date::format("%Y-%m-%d %H:%M:%S", ms) + fmt::format(" UTC [{}] LOG:  {}\n", pid, msg);
}

}  // namespace vorn::log_collector::testing
