// Text edits of project files, queued per file module and written back in one commit.
//
// A file is replaced, never rewritten in place: the new text goes to a temporary file beside
// it (same mode), is synced and renamed over the original, so a crash or a full disk leaves
// the old text. The edits apply to the text read at analysis; a file whose content changed
// since (another Git blob id than the module's) is left alone with a warning, as is a file
// whose edits overlap. A file that cannot be read or written is logged as an error and the
// commit goes on with the others.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pgraph/source_file.h"

namespace vorn::live {

class FileModule;

struct FileRewriter {
  FileModule* module;
  std::vector<std::pair<pgraph::SourceRange, std::string>> edits;
};

class ProjectRewriter {
 public:
  // Queues the replacement of `range` of the module's analysed text by `text`.
  void edit(FileModule& module, pgraph::SourceRange range, std::string text);
  // Writes every file with queued edits, in the order their first edit came, and empties
  // the table.
  void commit();

  bool empty() const { return files_.empty(); }

 private:
  void commit_file(FileRewriter& file);

  std::vector<FileRewriter> files_;
  std::unordered_map<const FileModule*, size_t> index_;
  bool committing_ = false;
};

}  // namespace vorn::live
