// The normalized text of statements and expressions, and which pairs of sources hash alike.
#include <gtest/gtest.h>

#include "analysed.h"
#include "base/siphash.h"

namespace vorn::py_source {
namespace {

using testing::Analysed;

// One row of the text table. The source is analysed as a whole module, and the result must equal
// the text byte for byte, trailing spaces and newlines included. Plain C strings suffice because
// the rows are literals without a real NUL: the bytes case spells its zero as a backslash escape.
struct TextCase {
  const char* label;
  const char* source;
  const char* text;
};

// Pins the exact spelling of the normalized text, so any change to spacing, grouping or number
// formatting shows up here as a string difference.
TEST(Normalize, Texts) {
  // The expected text is a canonical form, not always runnable Python. A nested operation gets its
  // own parentheses, so a+b*c becomes a+(b*c), while explicit grouping such as (a and b) and c
  // stays distinct from the flat chain. A tuple element is followed by a comma and a space, a
  // string piece by a space. Numbers are written by value: 0x10 gives 16 and 1e3 gives 1000.0.
  // When adding rows with raw bytes, remember that a C++ \x escape swallows every hex digit after
  // it.
  const TextCase cases[] = {
      {"assignment", "x=1\n", "x = 1\n"},
      {"redundant parentheses", "x  =  (1)\n", "x = 1\n"},
      {"comment line", "# c\nx = 1  # d\n", "x = 1\n"},
      {"precedence", "a+b*c\n", "a+(b*c)\n"},
      {"explicit grouping", "(a + b) * c\n", "(a+b)*c\n"},
      {"quotes", "'a'\n", "\"a\" \n"},
      {"raw", "r'a'\n", "\"a\" \n"},
      {"implicit concatenation", "'a' 'b'\n", "\"a\" \"b\" \n"},
      {"bytes", "b'\\x00\"'\n", "b\"\\x00\\\"\"\n"},
      {"tab", "'\\t'\n", "\"\\x09\" \n"},
      {"accented letter", "'\xc3\xa9'\n", "\"\xc3\xa9\" \n"},
      {"named escape", "'\\N{DEGREE SIGN}'\n", "\"\xc2\xb0\" \n"},
      {"f-string", "f'{x!r:>{w}}'\n", "f\"{ x!r:>{ w}}\"\n"},
      {"self-documenting", "f'{x=}'\n", "f\"{ x=}\"\n"},
      {"f-string braces", "f'{{a}}'\n", "f\"{{a}}\"\n"},
      {"floats", "(1.0, 1., 1e0, 1e3, 1e-7)\n", "1.0, 1.0, 1.0, 1000.0, 0.0000001, \n"},
      {"integers", "(0x10, 1_000, 0o17, 0b11)\n", "16, 1000, 15, 3, \n"},
      {"big integer by value", "0x1_0000_0000_0000_0000\n", "18446744073709551616\n"},
      {"imaginary", "3j\n", "0+3j\n"},
      {"infinite float", "1e400\n", "inf\n"},
      {"tuple value", "x = (a, b)\n", "x = (a, b, )\n"},
      {"empty tuple", "x = ()\n", "x = ()\n"},
      {"return alone", "def f():\n    return\n", "def f():\n    return \n\n"},
      {"dead code", "def f():\n    return 1\n    print(2)\n", "def f():\n    return 1\n\n"},
      {"slice", "x[1:2]\n", "x[1:2:]\n"},
      {"method call", "a.b(c)\n", "(a.b)(c)\n"},
      {"attribute subscript", "a.b[0]\n", "(a.b)[0]\n"},
      {"call", "f(c)\n", "f(c)\n"},
      {"tuple subscript", "d[i, j]\n", "d[i, j, ]\n"},
      {"annotation subscript", "x: Dict[str, int]\n", "x: (Dict[(str, int, )])\n"},
      {"chained assignment", "a = b = 1\n", "a = b = 1\n"},
      {"flattened and", "a and b and c\n", "a and b and c\n"},
      {"grouped and", "(a and b) and c\n", "(a and b) and c\n"},
      {"expression tuple", "a, b\n", "a, b, \n"},
      {"comparison", "a not in b is not c\n", "a not in b is not c\n"},
      {"keywords after starred", "f(a=1, *b)\n", "f(*b, a=1)\n"},
      {"parameters", "def f(a, /, b: int = 1, *c, d, **e) -> R: pass\n",
       "def f(a, /, b: int = 1, *c, d, **e) -> R:\n    pass\n\n"},
      {"lambda", "f = lambda x: x\n", "f = ( \\\n    lambda x:x \\\n)\n"},
      {"comprehension", "y = [e for x in a if c]\n", "y =  \\\n    a     for x in [e     if c] \\\n\n"},
      {"comprehension statement", "[e for x in a]\n", "a for x in [e]\n"},
      {"except star", "try:\n    pass\nexcept* E:\n    pass\n", "try:\n    pass\nexcept* E:\n    pass\n\n"},
      {"bare except", "try:\n    pass\nexcept:\n    pass\n", "try:\n    pass\nexcept :\n    pass\n\n"},
      {"match patterns", "match p:\n    case [1, *r] | {'k': v, **kw} if g: pass\n    case C(x=0) as q: pass\n    case None: pass\n",
       "match p:\n    case [1, *r] | {\"k\" : v, **kw} if g:\n        pass\n    case C(x=0) as q:\n        pass\n"
       "    case None:\n        pass\n\n"},
      {"from import", "from ..a import (b as c, d)\n", "from ..a import b as c, d\n"},
      {"raw string ending in backslashes", "r'\\\\'\n", "\"\\\\\\\\\" \n"},
      {"NFKC identifier", "\xe2\x84\x8c = 1\n", "H = 1\n"},
  };
  for (const auto& c : cases) {
    // All cases share the same expectation lines, so the label is what tells a failing one apart.
    SCOPED_TRACE(c.label);
    Analysed a(c.source);
    // Checked apart from the text, so that a refused source is reported as such and not only as a
    // text mismatch. Neither expectation stops the loop, and the remaining cases still run.
    EXPECT_EQ(a.refusal, ParseRefusal::None);
    EXPECT_EQ(a.text, c.text);
  }
}

// Two sources and whether their hashes must agree. The sources are std::string, unlike those in
// TextCase, because some rows are built at run time, for example with 300 spaces of indentation or
// 70 binary zeros.
struct PairCase {
  const char* label;
  std::string a;
  std::string b;
  bool equal;
};

// Checks both directions: spelling that carries no meaning must not change the hashes, and a
// difference in meaning must change them.
TEST(Normalize, HashPairs) {
  // The unequal rows matter as much as the equal ones. In the separators row, [1, 23] and [12, 3]
  // have the same digits in the same order, so they differ only if the boundary between elements
  // counts. The bytes c3 a9 are two characters in latin-1 but one in utf-8, hence the unequal
  // pair. In the leading zeros row, 0b0001 followed by 70 zeros is 2 to the power 70, which is
  // 1180591620717411303424.
  const PairCase cases[] = {
      {"spacing", "x=f( a,b )\n", "x = f(a, b)\n", true},
      {"comments", "x = 1  # one\n", "# lead\nx = 1\n", true},
      {"quotes", "s = 'a\"b'\n", "s = \"a\\\"b\"\n", true},
      {"escapes", "s = '\\x41\\u00e9'\n", "s = 'A\xc3\xa9'\n", true},
      {"line breaks in brackets", "f(a,\n  b)\n", "f(a, b)\n", true},
      {"number spelling", "x = 0x10 + 1_0.0\n", "x = 16 + 10.\n", true},
      {"dead code", "def f():\n    return\n    x = 1\n", "def f():\n    return\n", true},
      {"conversion", "f'{x!r}'\n", "f'{x!s}'\n", false},
      {"self-documenting", "f'{x=}'\n", "f'{x}'\n", false},
      {"singleton pattern", "match a:\n    case None: pass\n", "match a:\n    case True: pass\n", false},
      {"capture name", "match a:\n    case x: pass\n", "match a:\n    case y: pass\n", false},
      {"as name", "match a:\n    case 1 as x: pass\n", "match a:\n    case 1 as y: pass\n", false},
      {"star name", "match a:\n    case [*x]: pass\n", "match a:\n    case [*y]: pass\n", false},
      {"rest name", "match a:\n    case {**x}: pass\n", "match a:\n    case {**y}: pass\n", false},
      {"keyword name", "match a:\n    case C(x=1): pass\n", "match a:\n    case C(y=1): pass\n", false},
      {"separators", "match a:\n    case [1, 23]: pass\n", "match a:\n    case [12, 3]: pass\n", false},
      {"except star", "try:\n    pass\nexcept* E:\n    pass\n", "try:\n    pass\nexcept E:\n    pass\n", false},
      {"operator", "x = a + b\n", "x = a - b\n", false},
      // Integers beyond 64 bits hash by value, whatever their spelling.
      {"big integer with underscores", "x = 100000000000000000000\n", "x = 100_000_000_000_000_000_000\n", true},
      {"big integer in hex", "x = 100000000000000000000\n", "x = 0x56bc75e2d63100000\n", true},
      {"big integer in octal and binary", "x = 0o12345670123456701234567\n",
       "x = 0b1010011100101110111000001010011100101110111000001010011100101110111\n", true},
      {"big integer's leading zeros", "x = 0b0001" + std::string(70, '0') + "\n", "x = 1180591620717411303424\n", true},
      {"64-bit boundary", "x = 18446744073709551616\n", "x = 0x1_0000_0000_0000_0000\n", true},
      {"big integers of other values", "x = 0x56bc75e2d63100000\n", "x = 0x56bc75e2d63100001\n", false},
      // The encoding declaration decides what the bytes mean.
      {"same bytes, two encodings", "# coding: latin-1\ns = '\xc3\xa9'\n", "# coding: utf-8\ns = '\xc3\xa9'\n", false},
      {"same text, two encodings", "# coding: latin-1\ns = '\xe9'\n", "# coding: utf-8\ns = '\xc3\xa9'\n", true},
      {"latin-1 name", "# -*- coding: latin-1 -*-\n\xe9 = 1\n", "\xc3\xa9 = 1\n", true},
      // Formatting the grammar used to refuse keeps every hash.
      {"lesser indent inside brackets", "if 1:\n    f(a +\n2)\n", "if 1:\n    f(a + 2)\n", true},
      {"lone carriage returns", "if 1:\r    x = '''a\rb'''\ry = 2\r", "if 1:\n    x = '''a\nb'''\ny = 2\n", true},
      {"carriage return and newline", "if 1:\r\n    x = 1\r\ny = 2\r\n", "if 1:\n    x = 1\ny = 2\n", true},
      {"wide indentation", "if 1:\n" + std::string(300, ' ') + "x = 1\n", "if 1:\n    x = 1\n", true},
      {"type() target spacing", "type(x).y = 1\n", "type( x ).y=1\n", true},
      {"type() target is not another call's", "type(x).y = 1\n", "typ(x).y = 1\n", false},
      {"print shifted", "print >> f, x\n", "(print >> f), x\n", true},
      {"character aliases", "s = '\\N{BEL}\\N{BYTE ORDER MARK}\\N{zwsp}'\n", "s = '\\x07\\ufeff\\u200b'\n", true},
      // A target or pattern in parentheses without a comma is no tuple of one.
      {"parenthesized loop target", "for k, (v) in x:\n    pass\n", "for k, v in x:\n    pass\n", true},
      {"loop target of one", "for k, (v) in x:\n    pass\n", "for k, (v,) in x:\n    pass\n", false},
      {"parenthesized assignment target", "(a), b = x\n", "a, b = x\n", true},
      {"assignment target of one", "(a) = x\n", "(a,) = x\n", false},
      {"parenthesized comprehension target", "[y for (y) in x]\n", "[y for y in x]\n", true},
      {"group pattern", "match a:\n    case (x): pass\n", "match a:\n    case x: pass\n", true},
      {"group pattern is no sequence", "match a:\n    case (x): pass\n", "match a:\n    case [x]: pass\n", false},
      {"empty bases", "class A():\n    pass\n", "class A:\n    pass\n", true},
      {"empty bases with a comment", "class A(  # c\n):\n    pass\n", "class A:\n    pass\n", true},
      {"splat of a call in a display", "a = [*x.y()]\n", "a = [*(x.y())]\n", true},
      {"splat of a call in a bare tuple", "a = *b, *x.y()\n", "a = (*b, *x.y())\n", true},
      {"splat of a call is no call of a splat", "a = [*f()]\n", "a = [*f]\n", false},
      {"tuple statement of one", "f(x),\n", "(f(x),)\n", true},
      {"tuple statement is no call", "f(x),\n", "f(x)\n", false},
      {"grouped or-pattern", "match a:\n    case (1 | 2): pass\n", "match a:\n    case 1 | 2: pass\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Analysed a(c.a), b(c.b);
    // Both sides must parse before their hashes mean anything here. A refused module is hashed
    // over its raw text, so two refused sources with different spelling would satisfy an unequal
    // row without testing normalization. A failed assertion leaves the whole test, skipping the
    // later rows.
    ASSERT_EQ(a.refusal, ParseRefusal::None);
    ASSERT_EQ(b.refusal, ParseRefusal::None);
    if (c.equal) {
      // The normalized texts are printed on failure because the hashes alone don't show where the
      // two sources diverge.
      EXPECT_EQ(a.hashes(), b.hashes()) << a.text << "\n" << b.text;
    } else {
      EXPECT_NE(a.hashes(), b.hashes()) << a.text;
    }
  }
}

// A module the parser refuses keeps one unit whose hash covers the raw text.
TEST(Normalize, RefusedModulesHashTheirText) {
  // The rows mix syntax errors with unsupported constructs, since both kinds of refusal must end
  // in the same fallback.
  const struct {
    const char* label;
    const char* source;
    ParseRefusal refusal;
  } cases[] = {
      {"syntax error", "def f(:\n", ParseRefusal::SyntaxError},
      {"python 2 print", "print 'a'\n", ParseRefusal::SyntaxError},
      {"bytes and text joined", "x = b'a' 'b'\n", ParseRefusal::Unsupported},
      {"bad escape", "x = '\\N{NO SUCH NAME}'\n", ParseRefusal::Unsupported},
      {"leading zeros", "x = 012\n", ParseRefusal::Unsupported},
      {"t-string", "x = t'{a}'\n", ParseRefusal::SyntaxError},  // unknown to the grammar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Analysed a(c.source);
    EXPECT_EQ(a.refusal, c.refusal);
    // An assertion and not an expectation, because the next line reads unit 0.
    ASSERT_EQ(a.num_units(), 1u);
    // The expected hash is computed here from the source bytes, without the C string's terminating
    // NUL. Nothing is normalized, so even a whitespace edit to a refused module changes its hash.
    EXPECT_EQ(a.unit(0).hash, siphash24_128(std::string_view(c.source)));
  }
}

// Nesting beyond the limit is refused before anything recurses; just below it the analysis
// runs on a 6 MiB stack (the sanitizers' frames included).
TEST(Normalize, DeepNesting) {
  std::string deep(kMaxDepth + 10, '(');
  // The closing parentheses match the opening ones, so the source is well formed and depth is the
  // only reason to refuse it.
  deep += "1" + std::string(kMaxDepth + 10, ')') + "\n";
  Analysed refused(deep);
  EXPECT_EQ(refused.refusal, ParseRefusal::TooDeep);
  std::string scopes = "x = ";
  // The inclusive bound gives kMaxScopeNesting + 1 lambdas, one past the limit, and the next line
  // closes as many brackets. With a limit of 2 the source would be x = lambda: [lambda: [lambda:
  // [1]]].
  for (uint32_t i = 0; i <= kMaxScopeNesting; ++i) scopes += "lambda: [";
  scopes += "1" + std::string(kMaxScopeNesting + 1, ']') + "\n";
  EXPECT_EQ(Analysed(scopes).refusal, ParseRefusal::TooDeep);

  std::string chain = "x = 1";
  // Addition groups to the left, so 1+1+1 is (1+1)+1 and each further term adds a level to the
  // tree, although the source has no brackets at all.
  for (uint32_t i = 0; i < kMaxDepth - 10; ++i) chain += "+1";
  chain += "\n";
  std::string lists = "x = " + std::string(kMaxDepth - 10, '[') + std::string(kMaxDepth - 10, ']') + "\n";
  // Comprehensions and lambdas take the most frames per level.
  std::string comps = "x = ";
  // Builds exactly kMaxScopeNesting nested comprehensions, the deepest allowed. With a limit of 2
  // the source is x = [[y for y in z] for y in z].
  for (uint32_t i = 0; i < kMaxScopeNesting; ++i) comps += "[";
  comps += "y";
  for (uint32_t i = 0; i < kMaxScopeNesting; ++i) comps += " for y in z]";
  comps += "\n";
  std::string lambdas = "x = ";
  for (uint32_t i = 0; i < kMaxScopeNesting; ++i) lambdas += "lambda: ";
  lambdas += "1\n";
  // Each source runs on a thread of its own, because a thread's stack size can be set through its
  // attributes. Running out of stack would crash the test program instead of failing an
  // expectation.
  for (const std::string* src : {&chain, &lists, &comps, &lambdas}) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 6 shifted left by 20 is 6291456 bytes, or 6 MiB.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{6} << 20), 0);
    // Carries the source into the thread and the refusal back out. It lives in this loop
    // iteration, so the thread must be joined before the iteration ends.
    struct Arg {
      const std::string* src;
      ParseRefusal refusal;
    } arg{src, ParseRefusal::None};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                    auto* a = static_cast<Arg*>(p);
                    // The temporary is built and destroyed within this statement, so tearing down
                    // the deep structures also happens on the small stack.
                    a->refusal = Analysed(*a->src).refusal;
                    return nullptr;
                  },
                  &arg),
              0);
    // Joining comes before the result is read: it guarantees that the thread has finished writing
    // the refusal.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(arg.refusal, ParseRefusal::None);
  }
}

}  // namespace
}  // namespace vorn::py_source
