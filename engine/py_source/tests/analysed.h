// Test, fuzz and benchmark helper: one source module analysed on its own arena.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "lpath/logical_root.h"
#include "pgraph/module.h"
#include "pgraph/module_env.h"
#include "py_source/ast_analyzer.h"
#include "py_source/py_parser.h"
#include "py_source/source_text.h"

namespace vorn::py_source::testing {

// Runs the whole analysis in its constructor: the code is decoded into a source file, an empty
// module core is built for it, then the parsed tree is visited to fill that core and the
// code-object tree under `root`. Callers then only read the results. Member order matters, as
// `make()` uses `arena`, `env` and `source` while `module` is being initialized.
struct Analysed {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::ModuleEnv env{*arena};
  pgraph::SourceFile source;
  graph_serde::StableBox<pgraph::SourceModuleCore> module;
  std::optional<CodeObject> root;
  ParseRefusal refusal = ParseRefusal::None;
  std::string text;  // the normalized text

  explicit Analysed(std::string code, PyVersion version = {}, PyParser* parser = nullptr, ImportSink* imports = nullptr)
      : source(pgraph::SourceFile::from_text("m.py", decoded(std::move(code)))), module(make()) {
    root.emplace(*arena, &source, 0, 0, 0, false);
    AnalysisModule am{*arena, *module, source, *root, version, 1, imports};
    // Filled only when the caller passes no parser; declared before `parsed` so that it is
    // destroyed after it.
    std::optional<PyParser> own;
    if (parser == nullptr) parser = &own.emplace();
    ParsedModule parsed = parser->parse(source.text());
    // A refusal does not stop the analysis, so a test that depends on a good parse has to check
    // this field.
    refusal = parsed.refusal();
    AstAnalyzer analyzer(am);
    analyzer.visit_ast(parsed);
    text = analyzer.text();
  }

  size_t num_units() const { return module->units.len(); }
  pgraph::CodeUnit& unit(size_t i) const { return **module->units.get(i); }
  // In unit order, so comparing two results also shows an added or removed unit.
  std::vector<u128> hashes() const {
    std::vector<u128> out;
    for (size_t i = 0; i < num_units(); ++i) out.push_back(unit(i).hash);
    return out;
  }

 private:
  // The text the session analyses: decoded per the encoding declaration.
  static std::string decoded(std::string code) {
    // When decoding yields nothing, the input bytes are analysed as given.
    std::optional<std::string> text = decode_source(code);
    return text ? std::move(*text) : std::move(code);
  }

  graph_serde::StableBox<pgraph::SourceModuleCore> make() {
    auto root_ref = lpath::LogicalRootRegistry::init().named_root();
    pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({"m", &env, 0}, *arena);
    pgraph::ModuleCore& core =
        arena->alloc(pgraph::ModuleCore::create(*arena, init, {root_ref, "m.py"}, pgraph::ModuleHash{}));
    return graph_serde::StableBox<pgraph::SourceModuleCore>::create(
        *arena, pgraph::SourceModuleCore::create(*arena, &core, pgraph::SourceOffset(static_cast<uint32_t>(source.text().size())),
                                                 source.num_lines(), pgraph::GitHash{}));
  }
};

}  // namespace vorn::py_source::testing
