/*
 * Checks how logical roots are interned and how logical paths compare. The registry maps each
 * normalized URI or component-wise path to one shared root, so the tests mostly compare
 * references: different spellings must give the same one, different kinds or directories must not.
 * The registry lives for the whole process and the tests share it, so those that inspect log lines
 * need keys no other test interns. The last tests cover roots made from a project directory, which
 * stay unnormalized until interned, and path equality, hashing and display.
 */
#include "lpath/logical_root.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "lpath/logical_path.h"

namespace vorn::lpath {
namespace {

TEST(LogicalRootRegistryDeath, GetBeforeInitIsFatal) {
  // Re-executes the binary for this test alone, so no earlier test has initialised it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, so the parentheses of "init()" are escaped.
  EXPECT_DEATH(LogicalRootRegistry::get(), "fatal: LogicalRootRegistry not initialized - call init\\(\\) first");
}

TEST(LogicalRootRegistry, InitIsIdempotentAndHoldsFixedRoots) {
  LogicalRootRegistry& a = LogicalRootRegistry::init();
  LogicalRootRegistry& b = LogicalRootRegistry::init();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&LogicalRootRegistry::get(), &a);
  EXPECT_EQ(a.fs_root().display(), "External(/)");
  EXPECT_EQ(a.named_root().display(), "Named");
  // An external path without components is the file-system root. This holds for the empty path
  // too, although it does not start with "/".
  EXPECT_EQ(a.intern(LogicalRoot::external("")), a.fs_root());
  EXPECT_EQ(a.intern(LogicalRoot::external("/")), a.fs_root());
  EXPECT_EQ(a.intern(LogicalRoot::external("//")), a.fs_root());
  EXPECT_EQ(a.intern(LogicalRoot::named()), a.named_root());
}

TEST(LogicalRootRegistry, RepositoryFormsInternToOneRoot) {
  auto& reg = LogicalRootRegistry::init();
  const char* forms[] = {
      " HTTPS://user@GitHost.example/Org/Repo.git/ ",
      "git+ssh://git@githost.example/Org/Repo",
      "git://GitHost.example/Org/Repo.git",
      "git@githost.example:Org/Repo.git",
  };
  // The first form needs nearly every step: outer spaces, scheme in capitals, user, host case,
  // trailing "/" and ".git". In the last form the ":" after the host becomes "/". "Org/Repo" keeps
  // its case in all of them.
  LogicalRootRef first = reg.intern(LogicalRoot::project_uri(forms[0]));
  EXPECT_EQ(first.display(), "ProjectUri(githost.example/Org/Repo)");
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    EXPECT_EQ(reg.intern(LogicalRoot::project_uri(f)), first);
  }
  // The project-directory form names the same text as a URI continuing into the tree.
  EXPECT_EQ(reg.intern(LogicalRoot::project_uri("https://githost.example/Org/Repo.git/sub/dir")),
            reg.intern(LogicalRoot::project_uri("githost.example/Org/Repo:sub/dir")));
}

TEST(LogicalRootRegistry, PathRootsCompareByComponents) {
  auto& reg = LogicalRootRegistry::init();
  auto p = reg.intern(LogicalRoot::project_path("/srv/proj-a"));
  // Doubled and trailing separators and an inner "." add no component, so both spellings find the
  // root interned above.
  EXPECT_EQ(reg.intern(LogicalRoot::project_path("/srv//proj-a/")), p);
  EXPECT_EQ(reg.intern(LogicalRoot::project_path("/srv/./proj-a")), p);
  // Project and external roots of one directory are different roots.
  auto e = reg.intern(LogicalRoot::external("/srv/proj-a"));
  EXPECT_NE(e, p);
  EXPECT_EQ(e.display(), "External(/srv/proj-a)");
  EXPECT_EQ(p.display(), "ProjectPath(/srv/proj-a)");
  // Not canonicalised: a relative directory is its own key.
  EXPECT_NE(reg.intern(LogicalRoot::project_path("srv/proj-a")), p);
}

TEST(LogicalRootRegistry, LogsNewProjectRootsAndEmptyKeys) {
  auto& reg = LogicalRootRegistry::init();
  log::CaptureSink capture;
  // These keys must be new to the process, since a known root logs nothing. The second URI
  // normalizes to the text of the first and finds its root.
  reg.intern(LogicalRoot::project_uri("https://h/logged/once"));
  reg.intern(LogicalRoot::project_uri("h/logged/once"));
  reg.intern(LogicalRoot::project_path("/logged/path"));
  reg.intern(LogicalRoot::external("/not/logged"));
  // White space alone is trimmed to an empty URI, which is reported as an error but still
  // interned.
  reg.intern(LogicalRoot::project_uri("  "));
  reg.intern(LogicalRoot::project_path(""));
  // Empty keys are logged as errors every time; whether they are new depends on earlier
  // tests in this process, so only the unique keys' info lines are checked.
  EXPECT_EQ(capture.messages(log::Level::Error),
            (std::vector<std::string>{"Empty LogicalRoot URI interned", "Empty LogicalRoot project path interned"}));
  auto all = capture.messages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "Interning LogicalRoot Project(h/logged/once)");
  // That this is the second line shows that the repeated URI logged nothing in between.
  EXPECT_EQ(all[1], "Interning LogicalRoot ProjectPath(/logged/path)");

}

TEST(LogicalRootRegistry, ConcurrentInterningYieldsOneRootPerKey) {
  auto& reg = LogicalRootRegistry::init();
  constexpr int kThreads = 8;
  constexpr int kKeys = 64;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own entry without a lock.
  std::vector<std::vector<const LogicalRoot*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          // The offset only rotates the order, so each thread still meets every key once a round:
          // thread 1 starts at key 7, thread 7 at key 49.
          int key = (k + t * 7) % kKeys;  // threads start at different keys
          // The remainder picks the kind of root, so URI, project path and external interning all
          // run at the same time.
          LogicalRoot root = key % 3 == 0   ? LogicalRoot::project_uri(fmt::format("https://conc/{}.git", key))
                             : key % 3 == 1 ? LogicalRoot::project_path(fmt::format("/conc/{}", key))
                                            : LogicalRoot::external(fmt::format("/ext/conc/{}", key));
          LogicalRootRef ref = reg.intern(std::move(root));
          // One round is recorded; the later ones repeat the lookups while other threads may still
          // be inserting.
          if (round == 0) seen[t].push_back(ref.get());
        }
      }
    });
  }
  // The results are read only after all threads have ended.
  for (auto& th : threads) th.join();
  // Every thread got the same root for every key; there is one distinct root per key.
  std::set<const LogicalRoot*> distinct;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kKeys});
    for (int k = 0; k < kKeys; ++k) {
      int key = (k + t * 7) % kKeys;
      int k0 = key;  // thread 0 met `key` at position key
      // Thread 1 met key 7 at position 0, so seen[1][0] is compared with seen[0][7].
      EXPECT_EQ(seen[t][k], seen[0][k0]);
      distinct.insert(seen[t][k]);
    }
  }
  // Equal pointers across threads would also result if different keys shared a root; the count of
  // 64 rules that out.
  EXPECT_EQ(distinct.size(), size_t{kKeys});
}

TEST(LogicalRoot, NewFromProjectDir) {
  std::optional<WorkspacePair> ws = WorkspacePair{"/work/repo", "https://h/o/r.git"};
  struct Case {
    const char* label;
    const char* dir;
    bool with_workspace;
    const char* display;
  } cases[] = {
      {"no workspace", "/work/repo/sub", false, "ProjectPath(/work/repo/sub)"},
      {"workspace dir itself", "/work/repo", true, "ProjectUri(https://h/o/r.git)"},
      {"workspace dir with trailing slash", "/work/repo/", true, "ProjectUri(https://h/o/r.git)"},
      {"subdirectory", "/work/repo/sub/dir", true, "ProjectUri(https://h/o/r.git:sub/dir)"},
      {"subdirectory with doubled separator", "/work/repo//sub/./dir/", true,
       "ProjectUri(https://h/o/r.git:sub/dir)"},
      {"outside", "/work/other", true, "ProjectUri(https://h/o/r.git)"},
      {"sibling sharing a text prefix", "/work/repo2/x", true, "ProjectUri(https://h/o/r.git)"},
      {"relative dir is not under an absolute workspace", "work/repo/sub", true, "ProjectUri(https://h/o/r.git)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogicalRoot r = LogicalRoot::new_from_project_dir(c.dir, c.with_workspace ? ws : std::nullopt);
    EXPECT_EQ(r.display(), c.display);
  }
  // Interning normalizes: the subdirectory root equals the URI continuing into the tree.
  auto& reg = LogicalRootRegistry::init();
  EXPECT_EQ(reg.intern(LogicalRoot::new_from_project_dir("/work/repo/sub/dir", ws)),
            reg.intern(LogicalRoot::project_uri("https://h/o/r.git/sub/dir")));
}

TEST(LogicalRoot, TagsAndIdentityBytes) {
  EXPECT_EQ(LogicalRoot::external("/x").tag(), RootTag::External);
  EXPECT_EQ(LogicalRoot::project_uri("u").tag(), RootTag::ProjectUri);
  EXPECT_EQ(LogicalRoot::named().tag(), RootTag::Named);
  EXPECT_EQ(LogicalRoot::project_path("/p").tag(), RootTag::ProjectPath);
  // The tag equals the stored discriminant, not the message form's variant index, which is 3 for
  // this kind.
  EXPECT_EQ(static_cast<int>(RootTag::ProjectPath), 4);
  // The identity bytes are the bare URI or path with no mark of the kind; Named has no text of its
  // own and uses its name.
  EXPECT_EQ(LogicalRoot::named().identity_bytes(), "Named");
  EXPECT_EQ(LogicalRoot::project_uri("h/o/r").identity_bytes(), "h/o/r");
  EXPECT_EQ(LogicalRoot::external("/a/b").identity_bytes(), "/a/b");
  // Non-UTF-8 path bytes display as replacement characters.
  EXPECT_EQ(LogicalRoot::external("/a\xFF").display(), "External(/a\xEF\xBF\xBD)");
}

TEST(LogicalPath, EqualityAndHash) {
  auto& reg = LogicalRootRegistry::init();
  auto r1 = reg.intern(LogicalRoot::project_uri("h/eq/one"));
  auto r2 = reg.intern(LogicalRoot::project_uri("h/eq/two"));
  struct Case {
    const char* label;
    const char* a;
    const char* b;
    bool same_root;
    bool equal;
  } cases[] = {
      {"identical", "a/b", "a/b", true, true},
      {"doubled separator", "a/b", "a//b", true, true},
      {"dot component and trailing separator", "a/b", "a/./b/", true, true},
      {"leading dot counts", "a/b", "./a/b", true, false},
      {"double dot counts", "a/b", "a/../a/b", true, false},
      {"absolute differs from relative", "/a", "a", true, false},
      {"different root", "a/b", "a/b", false, false},
      {"empty paths", "", "", true, true},
      {"empty and dot", "", ".", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogicalPath a{r1, c.a};
    LogicalPath b{c.same_root ? r1 : r2, c.b};
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a.to_owned() == b, c.equal);
    // Hashes are compared only for equal paths. Unequal ones may share a hash, as "/a" and "a" do,
    // because the leading separator takes no part in it.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
  // A map of owned paths can be searched with a borrowed one.
  std::unordered_set<LogicalPathBuf, LogicalPathHash, LogicalPathEq> set;
  set.insert(LogicalPath{r1, "src/app.py"}.to_owned());
  // The lookup works only if owned and borrowed paths hash alike by components: "src//app.py" must
  // land where "src/app.py" was stored.
  EXPECT_TRUE(set.contains(LogicalPath{r1, "src//app.py"}));
  EXPECT_FALSE(set.contains(LogicalPath{r2, "src/app.py"}));
  EXPECT_FALSE(set.contains(LogicalPath{r1, "/src/app.py"}));
}

TEST(LogicalPath, Display) {
  auto& reg = LogicalRootRegistry::init();
  auto r = reg.intern(LogicalRoot::project_uri("host/org/repo"));
  EXPECT_EQ(fmt::format("{}", LogicalPath{r, "src/app.py"}), "ProjectUri(host/org/repo):src/app.py");
  EXPECT_EQ(fmt::format("{}", LogicalPath{reg.named_root(), "pkg.mod"}), "Named:pkg.mod");
}

}  // namespace
}  // namespace vorn::lpath
