// Parses and analyses arbitrary bytes as a Python module, for the code-object layouts of two
// interpreter versions, with a sink so that names, targets, values and scopes are reduced as
// a session would get them: nothing may crash or reach a fatal check, and every scope the
// pass opens is closed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/analysed.h"

namespace {

struct BalanceSink : vorn::py_source::ImportSink {
  void on_import(vorn::py_source::ImportStmt, vorn::py_source::BlockState, vorn::pgraph::CodeUnit&) override {}
  void enter_body(uint8_t, std::string_view, vorn::pgraph::SourceOffset, vorn::py_source::BlockState, vorn::pgraph::CodeUnit&,
                  bool) override {
    ++depth;
  }
  void exit_body() override { leave(); }
  void enter_scope(uint8_t, vorn::pgraph::SourceRange) override { ++depth; }
  void exit_scope() override { leave(); }
  void on_use(vorn::py_source::UseTag tag, vorn::pgraph::CodeUnit&, vorn::live::NameChain chain) override {
    if (tag == vorn::py_source::UseTag::Bound || chain.root.empty()) __builtin_trap();
  }
  void leave() {
    if (depth == 0) __builtin_trap();
    --depth;
  }
  size_t depth = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::py_source::PyParser parser;
  const std::string code(reinterpret_cast<const char*>(data), size);
  for (uint8_t minor : {uint8_t{10}, uint8_t{12}}) {
    BalanceSink sink;
    vorn::py_source::testing::Analysed a(code, {3, minor}, &parser, &sink);
    if (a.num_units() == 0) __builtin_trap();  // unit 0 always exists
    if (sink.depth != 0) __builtin_trap();
  }
  return 0;
}
