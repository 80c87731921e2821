// Identifiers, dotted names from paths, lookup-name checks and module file kinds.
#include "py_source/module_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::py_source {
namespace {

// Each row pairs UTF-8 text with the expected verdict. Non-ASCII characters are spelled as byte
// escapes, and a hex escape takes in every hex digit after it, so a new row with a letter from a
// to f right behind one must split the literal.
TEST(ModuleNames, IsPythonIdentifier) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"", false},        {"a", true},          {"_", true},          {"_1", true},
      {"1a", false},      {"a-b", false},       {"a.b", false},       {"class", true},  // keywords count
      {"caf\xc3\xa9", true},                    // é continues
      {"\xc3\xa9t\xc3\xa9", true},              // é starts
      {"\xe2\x84\x98", true},                   // ℘: XID_Start by its Other_ID_Start property
      {"a\xe2\x80\xbf", true},                  // ‿ connector punctuation continues
      {"\xe2\x80\xbf", false},                  // but does not start
      {"a\xff", false},                         // invalid UTF-8
      {"a b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_python_identifier(c.text), c.want);
  }
}

// A part that is no identifier does not stop the join: my-pkg/mod still yields my-pkg.mod, and one
// such part is enough to clear the flag. A trailing slash adds no empty part, and the invalid byte
// 0xff comes out as U+FFFD, the bytes ef bf bd.
TEST(ModuleNames, JoinDotted) {
  struct Case {
    const char* rel;
    const char* name;
    bool all;
  };
  const Case cases[] = {
      {"pkg/mod", "pkg.mod", true},
      {"a", "a", true},
      {"my-pkg/mod", "my-pkg.mod", false},
      {"pkg/1mod", "pkg.1mod", false},
      {"pkg/sub/", "pkg.sub", true},
      {"bad\xff/m", "bad\xef\xbf\xbd.m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const DottedName d = join_dotted(c.rel);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.all_identifiers, c.all);
  }
}

TEST(ModuleNames, LookupNames) {
  // The explicit length keeps all three bytes. Built from the bare literal, the string would end
  // at the NUL and become "a", which is accepted below.
  const std::string with_nul("a\0b", 3);
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a..b"),
                                 std::string(".a"), std::string("a."), std::string("a/b"), std::string("../etc"),
                                 std::string("a.../b"), with_nul}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_lookup_name(bad));
  }
  // This check is looser than the identifier test: my-pkg.x passes here although its hyphen makes
  // join_dotted clear all_identifiers.
  for (const char* good : {"a", "a.b.c", "my-pkg.x", "\xc3\xa9"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(is_lookup_name(good));
  }
}

TEST(ModuleNames, ClassifyModuleFile) {
  // The suffixes carry no leading dot. The foo row ends in both the first and the last entry, and
  // its expected path foo needs the longer one to win; a match on "so" would leave
  // foo.cpython-312-x86_64-linux-gnu.
  const std::vector<std::string> exts = {"cpython-312-x86_64-linux-gnu.so", "abi3.so", "so"};
  struct Case {
    const char* path;
    bool is_dir;
    ModuleFileKind kind;
    // Null and "" differ: the .pyx row expects a path that is present but empty.
    const char* module_path;  // null: none
  };
  const Case cases[] = {
      {"pkg/__init__.py", false, ModuleFileKind::Package, "pkg"},
      {"__init__.py", false, ModuleFileKind::Package, nullptr},  // directly in the root
      {"pkg/mod.py", false, ModuleFileKind::Plain, "pkg/mod"},
      {"pkg/dir.py", true, ModuleFileKind::Plain, "pkg/dir"},  // the name decides first
      {"pkg/ns", true, ModuleFileKind::NamespaceDir, "pkg/ns"},
      {"foo.cpython-312-x86_64-linux-gnu.so", false, ModuleFileKind::Extension, "foo"},
      {"cpython-312-x86_64-linux-gnu.so", false, ModuleFileKind::Extension, "cpython-312-x86_64-linux-gnu"},  // "so"
      {"x.abi3.so", false, ModuleFileKind::Extension, "x"},
      {"so", false, ModuleFileKind::Other, nullptr},     // only the suffix
      {"xso", false, ModuleFileKind::Other, nullptr},    // no dot before it
      {"m.pyx", false, ModuleFileKind::Cython, "m"},
      {"m.pxd", false, ModuleFileKind::Cython, "m"},
      {".pyx", false, ModuleFileKind::Cython, ""},       // four characters are longer than three
      {"m.pyc", false, ModuleFileKind::Bytecode, "m"},
      {"README.md", false, ModuleFileKind::Other, nullptr},
      {"", false, ModuleFileKind::Other, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ModuleFile f = classify_module_file(c.path, c.is_dir, exts);
    EXPECT_EQ(f.kind, c.kind);
    if (c.module_path == nullptr) {
      EXPECT_FALSE(f.module_path.has_value());
    } else {
      // ASSERT ends the test here, since the next line dereferences the optional.
      ASSERT_TRUE(f.module_path.has_value());
      EXPECT_EQ(f.module_path->native(), c.module_path);
    }
  }
}

}  // namespace
}  // namespace vorn::py_source
