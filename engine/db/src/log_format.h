// Pieces of the console's log line: the elapsed-time column and the coloured content
// (level badge, scope, message, fields). Colours are always written.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::db::log_format {

class TextWriter {
 public:
  virtual ~TextWriter() = default;
  // False when the text could not be written.
  virtual bool write(std::string_view text) = 0;
};

class StringWriter : public TextWriter {
 public:
  bool write(std::string_view text) override {
    out.append(text);
    return true;
  }
  std::string out;
};

// "HH:MM:SS.mmm " below a day, "DDDd HH:MM:SS.mmm " from a day on; "-" first when negative.
// Returns false when a write failed (nothing more is written then).
bool format_elapsed(std::chrono::nanoseconds d, TextWriter& w);

using LogField = std::pair<std::string_view, std::string_view>;

bool format_log_content(TextWriter& w, uint8_t level, std::string_view scope, std::string_view msg,
                        std::span<const LogField> fields);

}  // namespace vorn::db::log_format
