// The project rewriter on real files: edits applied in range order, a file replaced whole
// (mode kept, no temporary left), and the files it must leave alone: overlapping edits,
// content changed since analysis, a write that fails midway.
#include "live/project_rewriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <fmt/ranges.h>

#include "base/log.h"
#include "env_fixture.h"
#include "live/file_module.h"
#include "live_fixture.h"

namespace vorn::live {
namespace {

namespace fs = std::filesystem;
using env::testing::read_file;
using env::testing::TempDir;
using env::testing::write_file;
using pgraph::SourceOffset;
using pgraph::SourceRange;

// Offsets count from 0 and the end is exclusive: in "x = 1\n" the range 0 to 5 covers the
// statement without its newline.
SourceRange range(uint32_t s, uint32_t e) { return {SourceOffset(s), SourceOffset(e)}; }

// A temporary directory plus a session whose modules were read from files in it. Tests get modules
// by reference and may keep them while adding more, as f.modules holds pointers.
struct Project {
  TempDir tmp;
  testing::Fixture f;
  // Writes `text` at `rel` and analyses it as a module (reads it back from disk).
  FileModule& module(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const fs::path p = tmp.path() / rel;
    // The file must be on disk before SourceFile::create reads it below, since that reading is
    // what commit later compares with the disk.
    write_file(p, text);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    f.modules.push_back(FileModule::create(*f.session, pgraph::SourceFile::create(p), f.core(rel, rel), f.builtins.get()));
    return *f.modules.back();
  }
  fs::path path(const std::string& rel) const { return tmp.path() / rel; }
  // All names in the directory, sorted, so that a leftover temporary shows up whatever it is
  // called.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.insert(e.path().filename().string());
    return out;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file-type bits and keeps the permissions together with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(ProjectRewriter, EditsInRangeOrderAdjacentOnesToo) {
  log::CaptureSink logs;
  Project p;
  FileModule& m = p.module("a.py", "x = 1\ny = 2\nz = 3\n", 0755);
  FileModule& other = p.module("b.py", "b = 0\n");
  ProjectRewriter rw;
  // All ranges refer to the text as analysed, so the longer replacement of an earlier range does
  // not shift a later one. The third edit starts at 11, where this one ends, and replaces the
  // newline, which is why z ends up on the line of y.
  rw.edit(m, range(6, 11), "y = 'two'");  // "y = 2"
  rw.edit(m, range(0, 5), "x = 'one'");   // "x = 1", queued later, applied first
  rw.edit(m, range(11, 12), ";");          // right where the previous edit ends
  rw.edit(other, range(6, 6), "c = 1\n");  // an insertion at the end
  rw.commit();
  EXPECT_TRUE(rw.empty());
  EXPECT_EQ(read_file(p.path("a.py")), "x = 'one'\ny = 'two';z = 3\n");
  EXPECT_EQ(read_file(p.path("b.py")), "b = 0\nc = 1\n");
  EXPECT_EQ(mode_of(p.path("a.py")), 0755u) << "the exec bit stays";
  EXPECT_EQ(mode_of(p.path("b.py")), 0644u);
  EXPECT_EQ(p.listing(), (std::set<std::string>{"a.py", "b.py"})) << "no temporary left";
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty()) << fmt::format("{}", logs.messages(log::Level::Warning));
}

TEST(ProjectRewriter, AnEmptyCommitTouchesNothing) {
  Project p;
  p.module("a.py", "x = 1\n");
  struct stat before {};
  ASSERT_EQ(::stat(p.path("a.py").c_str(), &before), 0);
  ProjectRewriter rw;
  rw.commit();
  struct stat after {};
  ASSERT_EQ(::stat(p.path("a.py").c_str(), &after), 0);
  // A replaced file would have a new inode, so the same number shows that even a rewrite with
  // identical content did not happen.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(p.listing(), (std::set<std::string>{"a.py"}));
}

TEST(ProjectRewriter, FilesLeftAlone) {
  Project p;
  FileModule& overlap = p.module("overlap.py", "abcdef\nghij\n");
  FileModule& edited = p.module("edited.py", "x = 1\n");
  FileModule& gone = p.module("gone.py", "x = 1\n");
  FileModule& ok = p.module("ok.py", "x = 1\n");
  // Both changes come after module() has read the files, so the analysed text and the disk now
  // disagree. The range 0 to 1 would still fit the new text of edited.py; the content comparison
  // is what must reject it.
  write_file(p.path("edited.py"), "x = 1  # edited since\n");
  fs::remove(p.path("gone.py"));
  ProjectRewriter rw;
  rw.edit(overlap, range(0, 4), "A");
  rw.edit(overlap, range(2, 8), "B");  // starts inside the previous edit
  rw.edit(edited, range(0, 1), "y");
  rw.edit(gone, range(0, 1), "y");
  rw.edit(ok, range(0, 1), "y");
  log::CaptureSink logs;
  rw.commit();

  // One bad pair discards all edits of the file: the first edit, fine on its own, is not written
  // either.
  EXPECT_EQ(read_file(p.path("overlap.py")), "abcdef\nghij\n");
  EXPECT_EQ(read_file(p.path("edited.py")), "x = 1  # edited since\n");
  EXPECT_FALSE(fs::exists(p.path("gone.py")));
  EXPECT_EQ(read_file(p.path("ok.py")), "y = 1\n") << "one file's failure stops no other";
  // Warnings come in the order the files were created and queued. In the first, col 4 is the end
  // of the earlier edit and col 2 the start of the later one. The third is compared by prefix, as
  // its tail depends on the system's error text.
  const auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 3u) << fmt::format("{}", warnings);
  EXPECT_EQ(warnings[0], fmt::format("File \"{0}\", line 1, col 4: Invalid range until\nFile \"{0}\", line 1, col 2",
                                     p.path("overlap.py").string()));
  EXPECT_EQ(warnings[1], fmt::format("{}: changed since it was analysed, edits not written", p.path("edited.py").string()));
  EXPECT_TRUE(warnings[2].starts_with(fmt::format("Failed to rewrite source file {}: ", p.path("gone.py").string())))
      << warnings[2];
  EXPECT_EQ(p.listing(), (std::set<std::string>{"edited.py", "ok.py", "overlap.py"}));
}

TEST(ProjectRewriter, ThroughASymbolicLinkTheFileItNamesIsReplaced) {
  Project p;
  FileModule& m = p.module("real.py", "x = 1\n");
  fs::create_symlink(p.path("real.py"), p.path("link.py"));
  p.f.modules.push_back(FileModule::create(*p.f.session, pgraph::SourceFile::create(p.path("link.py")),
                                           p.f.core("link", "link.py"), p.f.builtins.get()));
  (void)m;
  ProjectRewriter rw;
  rw.edit(*p.f.modules.back(), range(4, 5), "2");
  rw.commit();
  // Putting the new file at the module's own path would turn link.py into a regular file and leave
  // real.py with its old text.
  EXPECT_TRUE(fs::is_symlink(p.path("link.py")));
  EXPECT_EQ(read_file(p.path("real.py")), "x = 2\n");
}

// A write that fails midway (the file-size limit, with SIGXFSZ ignored so write returns
// EFBIG): the original stays byte for byte and no temporary is left.
TEST(ProjectRewriter, AWriteThatFailsMidwayKeepsTheOriginal) {
  Project p;
  const std::string original = "x = 1\n# keep me\n";
  FileModule& m = p.module("a.py", original, 0750);
  ProjectRewriter rw;
  // 64 KiB against a limit of 8 KiB, so the write fails with part of the data already out.
  rw.edit(m, range(4, 5), std::string(64 * 1024, '9'));
  // The size limit cannot be raised again without privileges, so it is set in a child process,
  // which inherits the queued edit. The child leaves through _exit so that destructors and gtest's
  // own shutdown run in the parent alone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{8192, 8192};
    // Exit code 3 tells a refused limit apart from 1, a wrong log.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    log::CaptureSink logs;
    rw.commit();
    // A failed write is logged as an error, unlike the changed or vanished files above, which only
    // give warnings.
    const auto errors = logs.messages(log::Level::Error);
    ::_exit(errors.size() == 1 && errors[0].find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, in which case there is no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child logged the failed write as an error";
  EXPECT_EQ(read_file(p.path("a.py")), original);
  EXPECT_EQ(mode_of(p.path("a.py")), 0750u);
  EXPECT_EQ(p.listing(), (std::set<std::string>{"a.py"}));
}

}  // namespace
}  // namespace vorn::live
