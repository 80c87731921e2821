// Code units: where they start, their flags, class hashes, registries; code-object trees.
#include <gtest/gtest.h>

#include <algorithm>

#include "analysed.h"
#include "base/siphash.h"

namespace vorn::py_source {
namespace {

using pgraph::kUnitClass;
using pgraph::kUnitConstructor;
using pgraph::kUnitFunction;
using pgraph::kUnitHasRegistry;
using pgraph::kUnitMethod;
using pgraph::kUnitRegistry;
using pgraph::kUnitRegistryItem;
using testing::Analysed;

std::vector<uint32_t> starts(const Analysed& a) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < a.num_units(); ++i) out.push_back(a.unit(i).start.value);
  return out;
}

TEST(AstAnalyzer, UnitStarts) {
  const struct {
    const char* label;
    const char* source;
    std::vector<uint32_t> starts;
  } cases[] = {
      {"one statement", "a = 1\n", {0}},
      {"two statements", "import os\nx = 1\n", {0, 10}},
      {"if body at top level", "if x:\n    a = 1\n    b = 2\n", {0, 6, 16}},
      {"if body in a function", "def f():\n    if x:\n        a = 1\n        b = 2\n", {0}},
      {"loop body", "for i in x:\n    a = 1\n", {0}},
      {"after a semicolon", "a = 1; b = 2\n", {0, 6}},
      {"main block", "if __name__ == '__main__':\n    main()\n", {0, 27}},
      // A function is one unit in a type-checking block too.
      {"function in a type-checking block", "if TYPE_CHECKING:\n    def f():\n        a = 1\n        b = 2\n    x = 3\n",
       {0, 18, 59}},
      {"method of a type_check_only class", "@type_check_only\nclass A:\n    def f(self):\n        a = 1\n    y = 2\n",
       {0, 26, 57}},
      {"nested blocks of such a function", "if TYPE_CHECKING:\n    def f():\n        if a:\n            b = 1\n        c = 2\n",
       {0, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Analysed a(c.source);
    EXPECT_EQ(starts(a), c.starts);
  }
  Analysed one("a = 1\n");
  EXPECT_EQ(one.unit(0).hash, siphash24_128(std::string_view("a = 1\n")));
}

TEST(AstAnalyzer, MethodFlags) {
  Analysed a(
      "class A:\n"
      "    def __init__(self): pass\n"
      "    @staticmethod\n"
      "    def s(): pass\n"
      "    def m(self): pass\n");
  ASSERT_EQ(a.num_units(), 4u);
  EXPECT_EQ(a.unit(0).flags, kUnitClass);
  EXPECT_EQ(a.unit(1).flags, kUnitFunction | kUnitConstructor);
  EXPECT_EQ(a.unit(1).parent_class, &a.unit(0));
  EXPECT_EQ(a.unit(2).flags, kUnitFunction);
  EXPECT_EQ(a.unit(3).flags, kUnitFunction | kUnitMethod);
}

TEST(AstAnalyzer, ClassHashChainsBodyUnits) {
  Analysed a("class A:\n    x: int = 1\n    def f(self): pass\n");
  ASSERT_EQ(a.num_units(), 3u);
  const u128 header = siphash24_128(std::string_view("class A:\n"));
  const u128 x = siphash24_128(std::string_view("    x: int = 1\n"));
  EXPECT_EQ(a.unit(1).hash, x);
  std::string extra;
  for (u128 h : {header, x}) {
    const auto b = u128_to_le_bytes(h);
    extra.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  extra += std::string("\0f", 2);
  EXPECT_EQ(a.unit(0).hash, siphash24_128(extra));

  Analysed renamed("class A:\n    x: int = 1\n    def g(self): pass\n");
  Analysed body_edit("class A:\n    x: int = 1\n    def f(self): return 2\n");
  EXPECT_NE(renamed.unit(0).hash, a.unit(0).hash);
  EXPECT_EQ(body_edit.unit(0).hash, a.unit(0).hash);
  EXPECT_NE(body_edit.unit(2).hash, a.unit(2).hash);

  // A method's nested functions are its body: an edit of the body (here a `raise` that leaves
  // them unreachable) changes the method, not the class.
  const char* nested = "class A:\n    def f(self):\n        def g():\n            return 1\n        return g\n";
  const char* raised =
      "class A:\n    def f(self):\n        raise E\n        def g():\n            return 1\n        return g\n";
  Analysed n(nested), r(raised);
  ASSERT_EQ(n.num_units(), 2u);
  ASSERT_EQ(r.num_units(), 2u);
  EXPECT_EQ(r.unit(0).hash, n.unit(0).hash);
  EXPECT_NE(r.unit(1).hash, n.unit(1).hash);
  Analysed renamed_method("class A:\n    def h(self):\n        def g():\n            return 1\n        return g\n");
  EXPECT_NE(renamed_method.unit(0).hash, n.unit(0).hash);
}

// A plain class-level assignment stands for itself: its readers are the code naming the
// attribute, so an edit of it leaves the class's hash. What class machinery or the
// interpreter may read by itself (an annotation, a dunder, the body of a decorated class or
// of one given a metaclass, a statement below the class level) still changes the class.
TEST(AstAnalyzer, PlainClassAssignmentLeavesTheClassHash) {
  const struct {
    const char* before;
    const char* after;
    bool class_changes;
  } cases[] = {
      {"class A:\n    x = 1\n", "class A:\n    x = 2\n", false},
      {"class A(B):\n    x, y = 1, 2\n", "class A(B):\n    x, y = 1, 3\n", false},
      {"class A:\n    x = y = 1\n", "class A:\n    x = y = 2\n", false},
      {"class A:\n    x: int = 1\n", "class A:\n    x: int = 2\n", true},
      {"class A:\n    __slots__ = ('a',)\n", "class A:\n    __slots__ = ('b',)\n", true},
      {"@d\nclass A:\n    x = 1\n", "@d\nclass A:\n    x = 2\n", true},
      {"class A(metaclass=M):\n    x = 1\n", "class A(metaclass=M):\n    x = 2\n", true},
      {"class A:\n    if c:\n        x = 1\n", "class A:\n    if c:\n        x = 2\n", true},
      {"class A:\n    x += 1\n", "class A:\n    x += 2\n", true},
      {"class A:\n    x.y = 1\n", "class A:\n    x.y = 2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Analysed a(c.before), b(c.after);
    ASSERT_EQ(a.num_units(), b.num_units());
    EXPECT_EQ(a.unit(0).hash != b.unit(0).hash, c.class_changes);
    EXPECT_NE(a.unit(a.num_units() - 1).hash, b.unit(b.num_units() - 1).hash);
  }
}

// Each unit records the attribute names its code names, by key; code reading an object's
// whole namespace or a computed attribute records kAnyAttrKey.
TEST(AstAnalyzer, UnitsRecordTheAttributeNamesTheyName) {
  const std::string text =
      "def f(o):\n    return o.a.b + type(o).c\n"
      "def g(o):\n    return getattr(o, 'd') or attrgetter('e.f')(o)\n"
      "def h(o, n):\n    return getattr(o, n)\n"
      "def i(o):\n    return vars(o) or o.__dict__\n"
      "class K:\n    def m(self, n):\n        return getattr(self, n)\n"
      "def j(o):\n    return o.x.y(z)\n";
  Analysed a(text.c_str());
  auto names = [&](std::string_view at) {
    const pgraph::CodeUnit* u = nullptr;
    for (size_t i = 0; i < a.num_units(); ++i)
      if (a.unit(i).start.value <= text.find(at)) u = &a.unit(i);
    return u->attr_names;
  };
  auto keys = [](std::initializer_list<std::string_view> ns) {
    std::vector<uint64_t> out;
    for (std::string_view n : ns) out.push_back(pgraph::attr_name_key(n));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("def f"), keys({"a", "b", "c"}));
  EXPECT_EQ(names("def g"), keys({"d", "e", "f"}));
  EXPECT_EQ(names("def h"), std::vector<uint64_t>{pgraph::kAnyAttrKey});
  EXPECT_EQ(names("def i"), std::vector<uint64_t>{pgraph::kAnyAttrKey});
  EXPECT_EQ(names("    def m"), std::vector<uint64_t>{pgraph::kAnyAttrKey});
  EXPECT_EQ(names("def j"), keys({"x", "y"}));
}

// A class closes its unit's hash; a clause after it (elif, else, except, finally, case)
// starts a unit of its own, so an edit of the clause header still changes a hash.
TEST(AstAnalyzer, ClauseAfterClassStartsUnit) {
  const char* base = "if a:\n    class C: pass\nelif b == 'big':\n    x = 1\n";
  const char* edited = "if a:\n    class C: pass\nelif b == 'small':\n    x = 1\n";
  Analysed a(base), b(edited);
  EXPECT_EQ(starts(a), (std::vector<uint32_t>{0, 6, 18, 24, 41}));  // if, class, pass, elif, x
  EXPECT_NE(a.hashes(), b.hashes());
  Analysed t("try:\n    class C: pass\nexcept E:\n    pass\n");
  EXPECT_EQ(starts(t), (std::vector<uint32_t>{0, 5, 17, 23, 33}));
}

// A class inside a function or loop has no unit: the enclosing unit stays open, so later
// edits of the function still change its hash.
TEST(AstAnalyzer, ClassInFunctionKeepsUnitOpen) {
  Analysed a("def f():\n    class C: pass\n    return 1\n");
  Analysed b("def f():\n    class C: pass\n    return 2\n");
  ASSERT_EQ(a.num_units(), 1u);
  EXPECT_EQ(a.unit(0).flags, kUnitFunction | kUnitClass);
  EXPECT_NE(a.unit(0).hash, b.unit(0).hash);
  Analysed loop_a("for i in x:\n    class C: pass\n    y = 1\n");
  Analysed loop_b("for i in x:\n    class C: pass\n    y = 2\n");
  EXPECT_NE(loop_a.unit(0).hash, loop_b.unit(0).hash);
}

TEST(AstAnalyzer, Registries) {
  Analysed reg("X = {\n    'a': f,\n    'b': g,\n    'c': h,\n}\n");
  ASSERT_EQ(reg.num_units(), 5u);
  EXPECT_EQ(reg.unit(0).flags, kUnitRegistry | kUnitHasRegistry);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(reg.unit(i).flags, kUnitRegistryItem);
  EXPECT_EQ(reg.unit(0).child_units.size(), 3u);
  ASSERT_EQ(reg.unit(0).static_deps.size(), 1u);
  EXPECT_EQ(reg.unit(0).static_deps[0], &reg.unit(4));
  for (const char* plain : {"X = {'a': f, 'b': g, 'c': h}\n", "X = {\n    'a': f,\n    'b': 'g',\n    'c': h,\n}\n"}) {
    SCOPED_TRACE(plain);
    Analysed a(plain);
    ASSERT_EQ(a.num_units(), 1u);
    EXPECT_EQ(a.unit(0).flags, kUnitRegistry);
  }
}

std::vector<int> code_depths(const CodeObject& co, int depth = 0) {
  std::vector<int> out{depth};
  for (auto it = co.children.iter(); it != std::default_sentinel; ++it) {
    auto sub = code_depths(**it, depth + 1);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

// The order of children follows the interpreter's constants (checked against compile() by
// the oracle; these are the cases it taught).
TEST(AstAnalyzer, CodeObjectOrder) {
  const struct {
    const char* label;
    PyVersion version;
    const char* source;
    std::vector<int> depths;  // preorder; the start line of each code object after it
    std::vector<uint32_t> lines;
  } cases[] = {
      {"comprehension before its first iterable", {3, 11}, "[x for x in (lambda: 1)()]\n", {0, 1, 1}, {1, 1, 1}},
      {"inlined comprehension", {3, 12}, "[lambda: x for x in y]\n", {0, 1}, {1, 1}},
      {"generator always own", {3, 12}, "(x for x in y)\n", {0, 1}, {1, 1}},
      {"class body before bases", {3, 11}, "class A(f(lambda: 1)):\n    def m(self): pass\n", {0, 1, 2, 1}, {1, 1, 2, 1}},
      {"value before targets", {3, 11}, "x[lambda: 1] = lambda: 2\n", {0, 1, 1}, {1, 1, 1}},
      {"else before handlers", {3, 11},
       "try:\n    pass\nexcept E:\n    f = lambda: 1\nelse:\n    g = lambda: 2\n", {0, 1, 1}, {1, 6, 4}},
      {"handlers before else on 3.10", {3, 10},
       "try:\n    pass\nexcept E:\n    f = lambda: 1\nelse:\n    g = lambda: 2\n", {0, 1, 1}, {1, 4, 6}},
      {"dead branch", {3, 11}, "if False:\n    def f(): pass\nelse:\n    def g(): pass\n", {0, 1}, {1, 4}},
      {"constant-true assert on 3.11", {3, 11}, "assert 1, lambda: 1\n", {0, 1}, {1, 1}},
      {"constant-true assert on 3.12", {3, 12}, "assert 1, lambda: 1\n", {0}, {1}},
      {"type alias on 3.12", {3, 12}, "type X = int\n", {0, 1}, {1, 1}},
      {"type alias on 3.11", {3, 11}, "type X = int\n", {0}, {1}},
      {"generic function on 3.12", {3, 12}, "def f[T](): pass\n", {0, 1, 2}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Analysed a(c.source, c.version);
    ASSERT_EQ(a.refusal, ParseRefusal::None);
    EXPECT_EQ(code_depths(*a.root), c.depths);
    std::vector<uint32_t> lines;
    std::function<void(const CodeObject&)> walk = [&](const CodeObject& co) {
      lines.push_back(co.start == 0 && &co == &*a.root ? 1 : a.source.get_line_col(pgraph::SourceOffset(co.start)).line);
      for (auto it = co.children.iter(); it != std::default_sentinel; ++it) walk(**it);
    };
    walk(*a.root);
    EXPECT_EQ(lines, c.lines);
  }
}

// Code objects inside a function body are the function's, in a type-checking block too.
TEST(AstAnalyzer, FunctionsOfTypeCheckingBlocksAreFunctions) {
  Analysed a("if TYPE_CHECKING:\n    def f():\n        g = lambda: 1\n    h = lambda: 2\n");
  std::vector<bool> in_function;
  std::function<void(const CodeObject&)> walk = [&](const CodeObject& co) {
    in_function.push_back(co.in_function);
    for (auto it = co.children.iter(); it != std::default_sentinel; ++it) walk(**it);
  };
  walk(*a.root);
  EXPECT_EQ(in_function, (std::vector<bool>{false, true, true, true}));
}

// Import statements reach the sink as plain records, in order, with their block state.
TEST(AstAnalyzer, ImportStatementsReachTheSink) {
  struct Sink : ImportSink {
    void on_import(ImportStmt stmt, BlockState state, pgraph::CodeUnit&) override {
      std::string line = fmt::format("{}{} {} {}:", stmt.module_scope ? "" : "inner ", static_cast<int>(state),
                                     stmt.from ? "from" : "import", stmt.level);
      if (stmt.module) line += *stmt.module;
      for (const ImportAlias& a : stmt.aliases) line += " " + a.name + (a.as_name ? "=" + *a.as_name : "");
      line += fmt::format(" @{}-{}", stmt.range.start.value, stmt.range.end.value);
      got.push_back(line);
    }
    std::vector<std::string> got;
  } sink;
  testing::Analysed a(
      "from __future__ import annotations\n"
      "import a.b as c, d\n"
      "from ..x.y import (z as w, v)\n"
      "from . import *\n"
      "def f():\n"
      "    import  e . f\n"
      "class K:\n"
      "    from m import n\n",
      {}, nullptr, &sink);
  EXPECT_EQ(sink.got, (std::vector<std::string>{
                          "0 from 0:__future__ annotations @0-34",
                          "0 import 0: a.b=c d @35-53",
                          "0 from 2:x.y z=w v @54-83",
                          "0 from 1: * @84-99",
                          "inner 3 import 0: e.f @113-126",
                          "inner 0 from 0:m n @140-155",
                      }));
}

}  // namespace
}  // namespace vorn::py_source
