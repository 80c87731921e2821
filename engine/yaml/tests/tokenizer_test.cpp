/*
 * Checks the tokenizer alone, from raw text to tokens, their positions and its error messages,
 * without the parser. Most cases sit in tables: a loop names the case with SCOPED_TRACE, runs a
 * fresh Tokenizer and compares the outcome with a literal. Token lists are compared as debug text,
 * which keeps the expectations readable, while quoted and block scalars are checked on the decoded
 * text. Since line breaks, indents and block scalars interact, an expected list spells out the
 * Indent and Newline tokens too, and the places where they are absent.
 */
#include "yaml/tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yaml/error.h"

namespace vorn::yaml {
namespace {

// Flattens the tokens to their debug text and drops line and column, so position changes don't
// show here; SpansCountCharactersFromColumnZero covers those.
std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  for (const TokenSpan& span : Tokenizer(text).tokenize()) out.push_back(debug_text(span.token));
  return out;
}

// Returns the error so that callers can compare its message. When nothing is thrown it records a
// non-fatal failure and returns a placeholder, so a table loop still goes on to its remaining
// cases.
Error error_of(std::string_view text) {
  try {
    Tokenizer(text).tokenize();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << text;
  return Error::serialization("none");
}

// `text` is a view and doesn't own its characters, so it must refer to storage that outlives the
// case, as the string literals here do.
struct TokenCase {
  const char* label;
  std::string_view text;
  std::vector<std::string> tokens;
};

// Expected lists start with Indent when the first line has content, even at column 0, and end with
// Eof. A tab counts as two columns of indent: `\t x` gives 2 + 1 = Indent(3). Just lower-case
// `null` and `~` become Null; other spellings stay plain scalars. A block scalar takes in its
// final line break, so the next key follows it with neither Newline nor Indent between them.
TEST(Tokenizer, TokenLists) {
  const TokenCase cases[] = {
      {"empty text", "", {"Eof"}},
      {"two blanks after colon",
       "key:  value",
       {"Indent(0)", R"(Scalar(Plain, "key"))", "MappingValue", R"(Scalar(Plain, "value"))", "Eof"}},
      {"final line feed",
       "key:  value\n",
       {"Indent(0)", R"(Scalar(Plain, "key"))", "MappingValue", R"(Scalar(Plain, "value"))", "Newline", "Eof"}},
      {"tab and space indent", "\t x", {"Indent(3)", R"(Scalar(Plain, "x"))", "Eof"}},
      {"blank line has no indent", "  \nx", {"Newline", "Indent(0)", R"(Scalar(Plain, "x"))", "Eof"}},
      {"null word", "a: null", {"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", "Null", "Eof"}},
      {"tilde", "a: ~", {"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", "Null", "Eof"}},
      // "\r\n" is a line break like "\n"; a carriage return elsewhere is an ordinary character.
      {"CRLF after a key",
       "a: \r\nb: x\r\n",
       {"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", "Newline", "Indent(0)", R"(Scalar(Plain, "b"))",
        "MappingValue", R"(Scalar(Plain, "x"))", "Newline", "Eof"}},
      {"CRLF after a quote", "\"x\"\r\n", {"Indent(0)", R"(Scalar(DoubleQuoted, "x"))", "Newline", "Eof"}},
      {"lone carriage return", "a\rb", {"Indent(0)", R"(Scalar(Plain, "a\rb"))", "Eof"}},
      {"Null is a plain scalar", "Null", {"Indent(0)", R"(Scalar(Plain, "Null"))", "Eof"}},
      {"NULL is a plain scalar", "NULL", {"Indent(0)", R"(Scalar(Plain, "NULL"))", "Eof"}},
      {"time is one scalar", "12:30:00", {"Indent(0)", R"(Scalar(Plain, "12:30:00"))", "Eof"}},
      {"inner colon", "a:b", {"Indent(0)", R"(Scalar(Plain, "a:b"))", "Eof"}},
      {"colon starts a token", ":x", {"Indent(0)", "MappingValue", R"(Scalar(Plain, "x"))", "Eof"}},
      {"comma outside brackets", "a, b", {"Indent(0)", R"(Scalar(Plain, "a, b"))", "Eof"}},
      {"comma inside brackets",
       "[a, b]",
       {"Indent(0)", "SequenceStart", R"(Scalar(Plain, "a"))", R"(Scalar(Plain, "b"))", "SequenceEnd", "Eof"}},
      {"bracket ends a scalar",
       "x[1]",
       {"Indent(0)", R"(Scalar(Plain, "x"))", "SequenceStart", R"(Scalar(Plain, "1"))", "SequenceEnd", "Eof"}},
      {"template after scalar keeps its blanks",
       "v: abc {{ .x }}",
       {"Indent(0)", R"(Scalar(Plain, "v"))", "MappingValue", R"(Scalar(Plain, "abc"))", R"(Template(" .x "))",
        "Eof"}},
      {"brace after word",
       "abc{x",
       {"Indent(0)", R"(Scalar(Plain, "abc"))", "MappingStart", R"(Scalar(Plain, "x"))", "Eof"}},
      {"nested template", "{{ a {{ b }} c }}", {"Indent(0)", R"(Template(" a {{ b }} c "))", "Eof"}},
      {"template spans lines", "{{ a\nb }}", {"Indent(0)", R"(Template(" a\nb "))", "Eof"}},
      {"single quotes doubled", "'it''s'", {"Indent(0)", R"(Scalar(SingleQuoted, "it's"))", "Eof"}},
      {"empty single quoted", "''", {"Indent(0)", R"(Scalar(SingleQuoted, ""))", "Eof"}},
      {"sequence entry", "- x", {"Indent(0)", "SequenceEntry", R"(Scalar(Plain, "x"))", "Eof"}},
      {"hyphen word", "-x", {"Indent(0)", R"(Scalar(Plain, "-x"))", "Eof"}},
      {"negative number", "-5", {"Indent(0)", R"(Scalar(Plain, "-5"))", "Eof"}},
      {"hyphen at end", "-", {"Indent(0)", "SequenceEntry", "Eof"}},
      {"document markers",
       "---\na\n...",
       {"Indent(0)", "DocumentStart", "Newline", "Indent(0)", R"(Scalar(Plain, "a"))", "Newline", "Indent(0)",
        "DocumentEnd", "Eof"}},
      {"marker before CRLF", "---\r\n", {"Indent(0)", "DocumentStart", "Newline", "Eof"}},
      {"marker not at column 0", "a: --- b", {"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", "DocumentStart",
                                               R"(Scalar(Plain, "b"))", "Eof"}},
      {"comment trimmed",
       "a: 1 #  note  ",
       {"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", R"(Scalar(Plain, "1"))", R"(Comment("note"))", "Eof"}},
      // "#" starts a comment only after a blank (or where a token starts).
      {"hash inside a word", "a#b", {"Indent(0)", R"(Scalar(Plain, "a#b"))", "Eof"}},
      {"hash in a URL",
       "u: https://h/view#results",
       {"Indent(0)", R"(Scalar(Plain, "u"))", "MappingValue", R"(Scalar(Plain, "https://h/view#results"))", "Eof"}},
      {"hash after a tab", "a\t#b", {"Indent(0)", R"(Scalar(Plain, "a"))", R"(Comment("b"))", "Eof"}},
      {"hash right after a quote", "'a'#b", {"Indent(0)", R"(Scalar(SingleQuoted, "a"))", R"(Comment("b"))", "Eof"}},
      {"key indicator", "? a", {"Indent(0)", "MappingKey", R"(Scalar(Plain, "a"))", "Eof"}},
      {"indicators inside a scalar", "a!&*b", {"Indent(0)", R"(Scalar(Plain, "a!&*b"))", "Eof"}},
      {"no newline or indent after a block scalar",
       "a: |\n  x\nnext: 1",
       {"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", R"(Scalar(Literal, "x\n"))", R"(Scalar(Plain, "next"))",
        "MappingValue", R"(Scalar(Plain, "1"))", "Eof"}},
      {"literal header at end", "|", {"Indent(0)", R"(Scalar(Literal, ""))", "Eof"}},
      {"folded header at end", ">", {"Indent(0)", R"(Scalar(Folded, ""))", "Eof"}},
  };
  for (const TokenCase& c : cases) {
    // The label is added to failure messages inside this iteration, which tells apart cases that
    // share the assertion below.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tokens_of(c.text), c.tokens);
  }
}

TEST(Tokenizer, SpansCountCharactersFromColumnZero) {
  const std::vector<TokenSpan> spans = Tokenizer("é: x\n  - y\n").tokenize();
  struct Expected {
    std::string token;
    size_t line;
    size_t column;
  };
  const std::vector<Expected> expected = {
      {"Indent(0)", 1, 0}, {R"(Scalar(Plain, "é"))", 1, 0}, {"MappingValue", 1, 1}, {R"(Scalar(Plain, "x"))", 1, 3},
      {"Newline", 1, 4},   {"Indent(2)", 2, 2},             {"SequenceEntry", 2, 2}, {R"(Scalar(Plain, "y"))", 2, 4},
      {"Newline", 2, 5},   {"Eof", 3, 0},
  };
  // Must be fatal: the loop indexes `expected` with positions from `spans`, so unequal lengths
  // could read past its end.
  ASSERT_EQ(spans.size(), expected.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(expected[i].token);
    EXPECT_EQ(debug_text(spans[i].token), expected[i].token);
    EXPECT_EQ(spans[i].line, expected[i].line);
    EXPECT_EQ(spans[i].column, expected[i].column);
  }
}

// The inputs are mostly raw strings, so the backslashes reach the tokenizer undecoded, while the
// expected texts use C++ escapes for the decoded characters. An unknown escape keeps its
// backslash: `\q` stays two characters. So does a backslash before a line feed, which is not
// treated as a line continuation.
TEST(Tokenizer, DoubleQuotedEscapes) {
  struct Case {
    const char* label;
    std::string_view quoted;
    std::string text;
  };
  // The expected NUL is built by count, since a std::string made from a plain literal would stop
  // at the NUL and be empty.
  const Case cases[] = {
      {"nul", R"("\0")", std::string(1, '\0')},
      {"bell backspace tab", R"("\a\b\t")", "\a\b\t"},
      {"line feed vtab formfeed cr", R"("\n\v\f\r")", "\n\v\f\r"},
      {"escape", R"("\e")", "\x1b"},
      {"blank slash quote backslash", R"("\ \/\"\\")", " /\"\\"},
      {"next line, nbsp, separators", R"("\N\_\L\P")", "\u0085\u00a0\u2028\u2029"},
      {"hex escape", R"("\x41\xe9")", "A\u00e9"},
      {"four digits", R"("\u00e9")", "\u00e9"},
      {"four digits upper case", R"("\u00C9")", "\u00c9"},
      {"eight digits", R"("\U0001F600")", "\U0001F600"},
      {"unknown letter kept", R"("a\qb")", "a\\qb"},
      {"digit kept", R"("\1")", "\\1"},
      {"backslash line feed kept", "\"a\\\nb\"", "a\\\nb"},
      {"line feed kept", "\"a\nb\"", "a\nb"},
      {"empty", R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<TokenSpan> spans = Tokenizer(c.quoted).tokenize();
    // Indent, the scalar and Eof. The check is fatal because the next line reads index 1.
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[1].token, Token::scalar(ScalarStyle::DoubleQuoted, c.text));
  }
}

TEST(Tokenizer, Errors) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string display;
  };
  const Case cases[] = {
      {"tag", "a: !x", "Unsupported YAML feature: Tags are not supported"},
      {"anchor", "a: &x 1", "Unsupported YAML feature: Anchors and aliases are not supported"},
      {"alias", "a: *x", "Unsupported YAML feature: Anchors and aliases are not supported"},
      {"single-quoted", "a: 'x", "Unexpected end of input while parsing single-quoted string"},
      {"double-quoted", "a: \"x", "Unexpected end of input while parsing double-quoted string"},
      {"escape at end", "a: \"x\\", "Unexpected end of input while parsing escape sequence"},
      {"template", "a: {{ x }", "Unexpected end of input while parsing template"},
      {"two of four digits", R"(a: "\u00")", "Syntax error at line 1, column 8: Invalid unicode escape: expected 4 hex digits"},
      {"non-hex digit", R"(a: "\xZ1")", "Syntax error at line 1, column 6: Invalid unicode escape: expected 2 hex digits"},
      {"digits missing at end", R"(a: "\U00)", "Syntax error at line 1, column 8: Invalid unicode escape: expected 8 hex digits"},
      {"surrogate", R"(a: "\ud800")", "Syntax error at line 1, column 10: Invalid unicode code point: U+D800"},
      {"above range", R"(a: "\U00110000")", "Syntax error at line 1, column 14: Invalid unicode code point: U+110000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(c.text).message(), c.display);
  }
}

// Expects the block header at the very start of the text, so that token 0 is the Indent and token
// 1 the block scalar. Tokens after the block are ignored, which lets cases add a line such as `x`
// to end it.
std::string block_text(std::string_view text) {
  const std::vector<TokenSpan> spans = Tokenizer(text).tokenize();
  EXPECT_GE(spans.size(), 2u);
  EXPECT_TRUE(spans[1].token.is_block_scalar()) << debug_text(spans[1].token);
  return spans[1].token.text;
}

// Folding turns a single break between lines of equal indent into a blank, and an empty line into
// one line feed: a, b, empty, c gives `a b\nc\n`. Breaks next to a deeper line stay. Indentation
// is removed by a fixed width, so a line of five blanks in a block indented by two keeps three.
// With no key before the header, content may start at column 0, and then `b: 1` is text and not a
// new key.
TEST(Tokenizer, BlockScalarChompingAndFolding) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string value;
  };
  const Case cases[] = {
      // The line feed of the last line is content too; chomping then keeps one (clip), none
      // (strip) or all of the trailing ones (keep).
      {"clip, no blank line", "|\n  a\n  b\nx", "a\nb\n"},
      {"strip, no blank line", "|-\n  a\n  b\nx", "a\nb"},
      {"keep, no blank line", "|+\n  a\n  b\nx", "a\nb\n"},
      {"clip, one blank line", "|\n  a\n  b\n\nx", "a\nb\n"},
      {"strip, one blank line", "|-\n  a\n  b\n\nx", "a\nb"},
      {"keep, one blank line", "|+\n  a\n  b\n\nx", "a\nb\n\n"},
      {"clip, two blank lines", "|\n  a\n  b\n\n\nx", "a\nb\n"},
      {"keep, two blank lines", "|+\n  a\n  b\n\n\nx", "a\nb\n\n\n"},
      {"to end of input", "|\n  a\n  b\n", "a\nb\n"},
      {"unfinished last line", "|\n  a\n  b", "a\nb"},
      {"folded", ">\n  a\n  b\n\n  c\nx", "a b\nc\n"},
      {"folded starts with empty line", ">\n\n  a\n  b\nx", "\na b\n"},
      {"folded keeps the breaks around deeper lines", ">\n  a\n    b\n  c\nx", "a\n  b\nc\n"},
      {"folded deeper line between empty lines", ">\n  a\n\n    b\n\n  c\nx", "a\n\n  b\n\nc\n"},
      {"explicit indentation", "|2\n  a\n    b\nx", "a\n  b\n"},
      {"more indented blank line keeps its blanks", "|\n  a\n     \n  b\nx", "a\n   \nb\n"},
      {"last indicator of a kind wins", "|+-\n  a\n\nx", "a"},
      {"header comment discarded", "| # note\n  a\nx", "a\n"},
      {"header without line feed", "|", ""},
      {"content at column zero runs to the end", "|\na\nb: 1", "a\nb: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(block_text(c.text), c.value);
  }
}

// A block that is a key's value must be indented deeper than the key's line; otherwise the
// keys after it used to be swallowed into its text.
TEST(Tokenizer, BlockValueNotDeeperThanItsKeyIsEmpty) {
  // `b` is at column 0, no deeper than the line of `a`, so the block ends before it takes any text
  // and `b` becomes a key of its own.
  EXPECT_EQ(tokens_of("a: |\nb: 1"),
            (std::vector<std::string>{"Indent(0)", R"(Scalar(Plain, "a"))", "MappingValue", R"(Scalar(Literal, ""))",
                                      R"(Scalar(Plain, "b"))", "MappingValue", R"(Scalar(Plain, "1"))", "Eof"}));
  // The limit is the indentation of the line, here 2, and not the column of the hyphen's content.
  // The second entry is also at 2, so the first block stays empty.
  EXPECT_EQ(tokens_of("  - >\n  - x"),
            (std::vector<std::string>{"Indent(2)", "SequenceEntry", R"(Scalar(Folded, ""))", "SequenceEntry",
                                      R"(Scalar(Plain, "x"))", "Eof"}));
  // The indicator counts columns from the start of the line, not from the parent key: 2 is refused
  // because the line of `b` is itself indented by 2, though `x` lies deeper. Column 5 is that of
  // the `|`.
  EXPECT_EQ(error_of("a:\n  b: |2\n    x\n  c: 1").message(),
            "Syntax error at line 2, column 5: Block scalar indentation indicator 2 is not deeper than its line's "
            "indentation 2");
}

}  // namespace
}  // namespace vorn::yaml
