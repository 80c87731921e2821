// An output file that appears at its path complete or not at all: written under a temporary
// name in the destination's directory, then renamed over the destination.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/unique_fd.h"

namespace vorn::cov_export {

class AtomicOutput {
 public:
  // Creates the empty temporary file beside `dest`. Throws IoError (a missing directory,
  // for one).
  explicit AtomicOutput(const std::filesystem::path& dest);
  // Removes the temporary file unless `commit` succeeded.
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // Absolute, so that no library reads it as a URI.
  const std::filesystem::path& temp_path() const { return temp_; }

  // Appends to the temporary file through its own descriptor. Throws IoError.
  void write(std::string_view bytes);
  // Closes the descriptor, for a writer that reopens the file by its path (it must have
  // flushed its content to disk itself before `commit`).
  void close_fd();
  // Flushes what `write` wrote, renames the file over the destination and flushes the
  // directory. Throws IoError; on failure the temporary file is removed.
  void commit();

 private:
  std::filesystem::path dest_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace vorn::cov_export
