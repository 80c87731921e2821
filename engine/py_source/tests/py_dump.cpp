// Dumps what the analysis makes of Python files, for the oracle script: per file its units
// (ordinal, line, column, flags, hash) and its code-object tree in preorder (depth, line,
// column), or the reason the parse was refused.
//   py_dump [--version 3.N] [--text] FILE...
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "analysed.h"

using namespace vorn;

namespace {

void dump_code(const py_source::CodeObject& co, const pgraph::SourceFile& src, int depth, std::string& out) {
  const auto lc = src.get_line_col(pgraph::SourceOffset(co.start));
  fmt::format_to(std::back_inserter(out), "CODE {} {} {}\n", depth, lc.line, lc.col);
  for (auto it = co.children.iter(); it != std::default_sentinel; ++it) dump_code(**it, src, depth + 1, out);
}

}  // namespace

int main(int argc, char** argv) {
  py_source::PyVersion version;
  bool show_text = false;
  py_source::PyParser parser;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
      unsigned minor = 11;
      std::sscanf(argv[++i], "3.%u", &minor);
      version.minor = static_cast<uint8_t>(minor);
      continue;
    }
    if (std::strcmp(argv[i], "--text") == 0) {
      show_text = true;
      continue;
    }
    std::string out = fmt::format("FILE {}\n", argv[i]);
    try {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) throw std::runtime_error("cannot read");
      std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      py_source::testing::Analysed a(std::move(code), version, &parser);
      if (a.refusal != py_source::ParseRefusal::None) out += fmt::format("REFUSED {}\n", py_source::refusal_text(a.refusal));
      for (size_t u = 0; u < a.num_units(); ++u) {
        const pgraph::CodeUnit& unit = a.unit(u);
        const auto lc = a.source.get_line_col(unit.start);
        out += fmt::format("UNIT {} {} {} {} {}\n", unit.ordinal, lc.line, lc.col, unit.flags, u128_to_hex(unit.hash));
      }
      dump_code(*a.root, a.source, 0, out);
      if (show_text) out += "TEXT\n" + a.text + "ENDTEXT\n";
    } catch (const std::exception& e) {
      out += fmt::format("ERROR {}\n", e.what());
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
