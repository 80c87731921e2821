#!/usr/bin/python3
"""Differential test of the configuration YAML reader against python3-yaml.

Generates documents of the subset the reader supports (block mappings and sequences, lists at
their key's column, plain, quoted and block scalars, flow collections, comment lines, tail
comments, CRLF files, document markers) from a fixed seed, reads them with both readers and
compares the value trees. python3-yaml is loaded with the typing rules of our reader, so that
only the reading itself is compared.

The differences of our subset are listed in DIFFERENCES, each with its reason; each one is
checked too: our reader must give the documented result and the other reader another one, so
that a stale entry is noticed.

Usage: differential.py --dump <yaml_dump> [--count N] [--seed S] [--show N]
"""
import argparse
import decimal
import json
import math
import random
import re
import subprocess
import sys

import yaml


# ---------------------------------------------------------------------------------------------
# The other reader, with our typing rules for plain scalars.

class OurTypingLoader(yaml.SafeLoader):
    pass


OurTypingLoader.yaml_implicit_resolvers = {}
OurTypingLoader.add_implicit_resolver(
    "tag:yaml.org,2002:null", re.compile(r"^(?:~|null|Null|NULL|)$"), None)
OurTypingLoader.add_implicit_resolver(
    "tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"), None)
OurTypingLoader.add_implicit_resolver(
    "tag:yaml.org,2002:int", re.compile(r"^[-+]?[0-9]+$"), None)
OurTypingLoader.add_implicit_resolver(
    "tag:yaml.org,2002:float",
    re.compile(r"^[-+]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|(?i:inf|infinity|nan))$"), None)


def construct_int(loader, node):
    n = int(loader.construct_scalar(node))
    return n if -2**63 <= n < 2**63 else float(n)  # beyond 64 bits: a float, as ours


OurTypingLoader.add_constructor("tag:yaml.org,2002:int", construct_int)
OurTypingLoader.add_constructor(
    "tag:yaml.org,2002:float", lambda loader, node: float(loader.construct_scalar(node)))
OurTypingLoader.add_constructor(
    "tag:yaml.org,2002:bool", lambda loader, node: loader.construct_scalar(node).lower() == "true")


def key_text(k):
    """Our key of a scalar: the text of scalar_to_string."""
    if k is None:
        return ""
    if isinstance(k, bool):
        return "true" if k else "false"
    if isinstance(k, int):
        return str(k)
    if isinstance(k, float):
        if math.isnan(k):
            return "NaN"
        if math.isinf(k):
            return "inf" if k > 0 else "-inf"
        s = format(decimal.Decimal(repr(k)), "f")
        return s.rstrip("0").rstrip(".") if "." in s else s
    if isinstance(k, str):
        return k
    raise ValueError(f"key of kind {type(k).__name__}")


def normalize_theirs(v):
    if isinstance(v, dict):
        return ("map", tuple((key_text(k), normalize_theirs(x)) for k, x in v.items()))
    if isinstance(v, list):
        return ("seq", tuple(normalize_theirs(x) for x in v))
    if isinstance(v, float):
        return ("float", "nan" if math.isnan(v) else v)
    if isinstance(v, bool) or v is None or isinstance(v, (int, str)):
        return (type(v).__name__, v)
    raise ValueError(f"value of kind {type(v).__name__}")


def normalize_ours(v):
    if isinstance(v, dict) and "map" in v:
        return ("map", tuple((k, normalize_ours(x)) for k, x in v["map"]))
    if isinstance(v, dict) and "float" in v:
        f = float.fromhex(v["float"])
        return ("float", "nan" if math.isnan(f) else f)
    if isinstance(v, list):
        return ("seq", tuple(normalize_ours(x) for x in v))
    return (type(v).__name__, v)


def theirs(doc):
    try:
        return ("ok", normalize_theirs(yaml.load(doc, Loader=OurTypingLoader)))
    except yaml.YAMLError as e:
        return ("error", str(e).splitlines()[0])
    except ValueError as e:  # a collection as a key
        return ("error", str(e))


def ours_all(dump, docs):
    data = b"\0".join(d.encode("utf-8") for d in docs)
    out = subprocess.run([dump], input=data, capture_output=True, check=True).stdout
    results = []
    for line in out.decode("utf-8", "surrogateescape").split("\n")[:-1]:
        r = json.loads(line)
        results.append(("ok", normalize_ours(r["ok"])) if "ok" in r else ("error", r["error"]))
    if len(results) != len(docs):
        raise SystemExit(f"yaml_dump answered {len(results)} documents of {len(docs)}")
    return results


# ---------------------------------------------------------------------------------------------
# Documents of the subset.

PLAIN = [
    "alpha", "x y", "Europe/London", "https://ci.example.com/view#results", "a#b", "12:30", "a:b",
    "1.5", "-7", "007", "+5", "-0", "1e3", ".5", "1.", "true", "False", "TRUE", "null", "Null", "~",
    "yes", "0x1F", "1_000", ".inf", "NaN", "-Infinity", "inf", "9223372036854775808",
    "12345678901234567890", "\u00e9 \u00fc", "a, b", "-x", "path/to/file", "C:\\dir", "a'b",
    'say "hi"', "x  y", "\u65e5\u672c", "a-b_c.d", "10m", "1h 30m", "v1.2.3", "0.000001", "x?y",
    "a!b", "a&b", "a*b", "a|b", "a>b", "50%", "$HOME", "(x)", "a=b", "x;y", "^x", "2026-01-02",
]
FLOW_PLAIN = ["a", "b c", "1", "2.5", "true", "null", "~", "x/y", "-1", "k#v", "12:30", "\u00e9"]
WORDS = ["note", "set me", "the project", "TODO: later", "a # b", "\u00e9t\u00e9", "x: y", "'q'", ""]
KEYS = ["name", "id", "uri", "port", "web_port", "listen", "project", "a", "b", "c", "items",
        "extra_listen_addrs", "timezone", "public_url", "x-y", "a.b", "k1", "10", "2.5", "true",
        "null", "'quoted key'", '"dq: key"', "key with blanks"]
SAFE_CHARS = list("abcXYZ019 .,:#-_/'\\\"!&*|>%@`?[]{}") + ["\u00e9", "\u65e5", "\u00a0", "\t"]
DQ_ESCAPES = ["\\t", "\\n", "\\\\", '\\"', "\\x41", "\\u00e9", "\\U0001F600", "\\N", "\\L", "\\P",
              "\\_", "\\0", "\\a", "\\b", "\\e", "\\/", "\\ ", "\\r", "\\v", "\\f"]


class Gen:
    def __init__(self, rng):
        self.r = rng

    def chance(self, p):
        return self.r.random() < p

    def comment(self):
        w = self.r.choice(WORDS)
        return "#" + (" " + w if w else "")

    def tail(self):
        return "  " + self.comment() if self.chance(0.2) else ""

    def single_quoted(self):
        s = "".join(self.r.choice(SAFE_CHARS) for _ in range(self.r.randrange(0, 8)))
        return "'" + s.replace("'", "''") + "'"

    def double_quoted(self):
        parts = []
        for _ in range(self.r.randrange(0, 6)):
            if self.chance(0.4):
                parts.append(self.r.choice(DQ_ESCAPES))
            else:
                c = self.r.choice(SAFE_CHARS)
                parts.append({'"': '\\"', "\\": "\\\\"}.get(c, c))
        return '"' + "".join(parts) + '"'

    def scalar(self):
        x = self.r.random()
        if x < 0.55:
            return self.r.choice(PLAIN)
        if x < 0.75:
            return self.single_quoted()
        return self.double_quoted()

    def key(self, used):
        for _ in range(20):
            k = self.r.choice(KEYS)
            text = key_text(yaml.load(k, Loader=OurTypingLoader))
            if text not in used:
                used.add(text)
                return k
        k = f"k{len(used)}"
        used.add(k)
        return k

    def block_scalar(self, indent):
        """A block scalar for a value whose entry is at `indent`: header and content lines."""
        folded = self.chance(0.25)
        header = (">" if folded else "|") + self.r.choice(["", "-", "+"])
        if self.chance(0.1):
            header += "  " + self.comment()
        pad = " " * (indent + 2)
        lines = []
        for i in range(self.r.randrange(1, 4)):
            if i > 0 and self.chance(0.2):
                lines.append("")
            word = self.r.choice(["line", "x: y", "# not a comment", "a  b", "{{ no }}", "- item", "\u00e9"])
            extra = " " * self.r.choice([0, 0, 2]) if i > 0 and not folded else ""
            lines.append(pad + extra + word)
        if self.chance(0.3):
            lines.append("")
        return header, lines

    def flow(self, depth):
        if depth > 1 or self.chance(0.6):
            items = [self.r.choice(FLOW_PLAIN) if self.chance(0.7) else self.single_quoted()
                     for _ in range(self.r.randrange(0, 4))]
            return "[" + ", ".join(items) + "]"
        used = set()
        entries = []
        for _ in range(self.r.randrange(0, 3)):
            k = self.r.choice(["a", "b", "c", "d"])
            if k in used:
                continue
            used.add(k)
            entries.append(f"{k}: {self.flow(depth + 1) if self.chance(0.2) else self.r.choice(FLOW_PLAIN)}")
        return "{" + ", ".join(entries) + "}"

    def comment_lines(self, indent):
        out = []
        while self.chance(0.15):
            out.append(" " * self.r.choice([indent, indent, 0, indent + 4]) + self.comment())
        if self.chance(0.05):
            out.append("")
        return out

    def entry_value(self, lines, head, indent, depth):
        """Appends `head` (a key with its colon, or a dash) completed by a value."""
        x = self.r.random()
        if depth < 4 and x < 0.2:
            lines.append(head + (self.tail() if self.chance(0.5) else ""))
            self.mapping(lines, indent + 2, depth + 1, in_item=head.strip() == "-")
        elif depth < 4 and x < 0.35:
            lines.append(head + (self.tail() if self.chance(0.5) else ""))
            # A list under a key may sit at the key's column, as most writers put it.
            at = indent if head.strip() != "-" and self.chance(0.5) else indent + 2
            self.sequence(lines, at, depth + 1)
        elif x < 0.45:
            header, body = self.block_scalar(indent)
            lines.append(f"{head} {header}")
            lines.extend(body)
        elif x < 0.52:
            lines.append(f"{head} {self.flow(0)}{self.tail()}")
        elif x < 0.56:
            lines.append(head + self.tail())  # an empty value
        else:
            lines.append(f"{head} {self.scalar()}{self.tail()}")

    def mapping(self, lines, indent, depth, first_head=None, in_item=False):
        used = set()
        for i in range(self.r.randrange(1, 5)):
            # Comment lines before an item mapping's first key would need an id or name key.
            if i > 0 or not (first_head or in_item):
                lines.extend(self.comment_lines(indent))
            key = self.key(used)
            if i == 0 and first_head is not None:
                self.entry_value(lines, first_head + key + ":", indent, depth)
            else:
                self.entry_value(lines, " " * indent + key + ":", indent, depth)

    def sequence(self, lines, indent, depth):
        for _ in range(self.r.randrange(1, 4)):
            dash = " " * indent + "-"
            if depth < 4 and self.chance(0.35):
                self.mapping(lines, indent + 2, depth + 1, first_head=dash + " ")
            else:
                self.entry_value(lines, dash, indent, depth)

    def document(self):
        lines = []
        if self.chance(0.1):
            lines.append(self.comment())
        if self.chance(0.1):
            lines.append("---")
        if self.chance(0.85):
            self.mapping(lines, 0, 0)
        else:
            self.sequence(lines, 0, 0)
        if self.chance(0.05):
            lines.append("...")
        text = "\n".join(lines) + ("\n" if self.chance(0.8) else "")
        if self.chance(0.15):
            text = text.replace("\n", "\r\n")
        return text


# ---------------------------------------------------------------------------------------------
# The documented differences of our subset: (document, our result, reason). Our result is
# ("ok", value) or ("error", text) compared with the start of the message.

def m(*pairs):
    return ("map", tuple(pairs))


def s(v):
    return ("str", v)


DIFFERENCES = [
    ("a: x\n  y\n", ("error", "Syntax error at line 2"),
     "plain scalars are one line; other readers fold the next line in"),
    ("- x\n  - y\n", ("error", "Syntax error at line 2"),
     "plain scalars are one line; other readers read the one scalar 'x - y'"),
    ('a: "x\n  y"\n', ("ok", m(("a", s("x\n  y")))),
     "quoted scalars keep their line feeds and blanks as written; other readers fold them"),
    ("a: x[1]\n", ("error", "Syntax error at line 1"),
     "brackets and braces always end a plain scalar, as the writer quotes them"),
    ("a: %x\n", ("ok", m(("a", s("%x")))),
     "a plain scalar may start with %, @ or a backquote"),
    ("a: 1\na: 2\n", ("ok", m(("a", ("int", 1)), ("a", ("int", 2)))),
     "repeated keys are all kept (the typed reader refuses repeated fields)"),
    ("- a: 1\n    b: 2\n", ("error", "Syntax error at line 2"),
     "an item's mapping is at two columns after its dash"),
    ("a: |\n  x\n b: 1\n", ("error", "Syntax error at line 3"),
     "a line after a block scalar that belongs to no mapping is an error here"),
    ("key: {{ .x }}\n", ("ok", m(("key", ("NoneType", None)))),
     "double-brace templates are tokens of their own, kept for the writer"),
    ("a: !t x\n", ("error", "Unsupported YAML feature: Tags"), "tags are refused"),
    ("a: &x 1\nb: *x\n", ("error", "Unsupported YAML feature: Anchors"), "anchors and aliases are refused"),
    ("? a\n: 1\n", ("error", "Syntax error at line 1"), "complex keys are refused"),
    ("a: b: c\n", ("ok", m(("a", m(("b", s("c")))))), "a compact nested mapping on one line is read"),
    ("a:\n\tb: 1\n", ("ok", m(("a", m(("b", ("int", 1)))))), "a tab in the indentation counts two columns"),
    ("- a: 1\n# c\n- b: 2\n", ("error", "Syntax error at line 4, column 0: Sequence item mapping"),
     "a comment line above an item's mapping needs an id or name key in it, as the address that keeps the "
     "comment on a rewrite"),
]


def check_differences(dump):
    failures = []
    ours = ours_all(dump, [d for d, _, _ in DIFFERENCES])
    for (doc, expected, reason), got in zip(DIFFERENCES, ours):
        ok = got[0] == expected[0] and (got[1] == expected[1] if expected[0] == "ok"
                                        else got[1].startswith(expected[1]))
        if not ok:
            failures.append(f"documented difference ({reason}) no longer holds for {doc!r}: ours {got}")
        elif theirs(doc)[:1] == got[:1] and theirs(doc) == got:
            failures.append(f"documented difference ({reason}) is stale: both readers give {got} for {doc!r}")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--show", type=int, default=5)
    args = ap.parse_args()

    failures = check_differences(args.dump)
    gen = Gen(random.Random(args.seed))
    docs = [gen.document() for _ in range(args.count)]
    ours = ours_all(args.dump, docs)
    disagree = []
    their_errors = 0
    for doc, got in zip(docs, ours):
        want = theirs(doc)
        if want[0] == "error":
            their_errors += 1  # the generator left the subset: a fault of the generator
        if want != got:
            disagree.append((doc, got, want))
    for doc, got, want in disagree[:args.show]:
        failures.append(f"readers disagree on {doc!r}\n  ours:   {got}\n  theirs: {want}")
    print(f"{args.count} documents, {len(disagree)} read differently, {their_errors} refused by the other reader; "
          f"{len(DIFFERENCES)} documented differences")
    for f in failures:
        print(f)
    ok = not disagree and not failures and their_errors == 0
    print(f"{1 if ok else 0} passed, {0 if ok else 1} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
