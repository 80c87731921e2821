/*
 * Loads a file whole and hands its bytes on unchanged once they pass the UTF-8 check.
 */
#include "yaml/rich_yaml.h"

#include "base/error.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace vorn::yaml::rich_yaml {

std::string read_text(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const IoError& e) {
    // Converted because from_file catches Error to add the path.
    throw Error::serialization(e.message());
  }
  if (!utf8_valid(text)) throw Error::serialization("stream did not contain valid UTF-8");
  return text;
}

}  // namespace vorn::yaml::rich_yaml
