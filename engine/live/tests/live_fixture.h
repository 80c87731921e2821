// A live session over an in-memory arena, with a builtins module and file modules made from
// text, for the live layer's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live/file_module.h"
#include "live/session.h"
#include "lpath/logical_root.h"

namespace vorn::live::testing {

// Owns a session and the modules built over it. Every module core is allocated in the session's
// arena, so the session has to exist before any helper except `root()` is called.
struct Fixture {
  Fixture() {
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    session = Session::create(arena, SessionContext{"base", {}, nullptr, false, false}, std::move(dirs));
    // Comes after the session is set, because `binary_core` uses its arena and registers the core
    // in its graph.
    builtins = std::make_unique<BinaryModule>(BinaryModule{binary_core("builtins"), {}});
  }
  lpath::LogicalRootRef root() {
    return lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/live/repo"));
  }
  pgraph::ModuleCore core(std::string_view name, std::string_view rel) {
    StableAlloc& a = session->arena();
    return pgraph::ModuleCore::create(a, pgraph::ModuleInit::with_alloc({name, session->root_env, 0}, a), {root(), std::string(rel)},
                              pgraph::ModuleHash{});
  }
  // The path is made up from the name: "builtins" becomes "builtins.so" under the test root.
  pgraph::ModuleCore* binary_core(std::string_view name) {
    return session->pgraph.add_bin_module(core(name, std::string(name) + ".so"));
  }
  // The returned reference stays valid when later calls grow `modules`, since the vector moves
  // only the owning pointers.
  FileModule& file(std::string_view name, std::string_view rel, std::string text = "x = 1\n") {
    modules.push_back(FileModule::create(*session, pgraph::SourceFile::from_text(std::string(rel), std::move(text)),
                                         core(name, rel), builtins.get()));
    return *modules.back();
  }

  // Declared first so that it is destroyed last, after the modules and builtins that point into
  // it.
  std::unique_ptr<Session> session;
  std::unique_ptr<BinaryModule> builtins;
  std::vector<std::unique_ptr<FileModule>> modules;
};

}  // namespace vorn::live::testing
