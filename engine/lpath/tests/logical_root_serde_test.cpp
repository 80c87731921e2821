/*
 * Checks that logical roots survive both of their encodings, the stored graph form and the binary
 * message form, and come back as the same interned reference. Small helpers build the expected
 * bytes by hand, so the layouts themselves are pinned and not just the round trip. The stored
 * tests depend on session state: the first write of a root on a session carries its body, later
 * ones only an object id, and the reader has to see them in the same order. Further tests feed
 * generated URIs, changed schemas and damaged bytes. The tests share one process-wide registry,
 * which each initialises before using it.
 */
#include "lpath/logical_root_serde.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <variant>

#include "base/log.h"
#include "graph_serde/core/string.h"
#include "lpath/normalize_uri.h"

namespace vorn::lpath {
namespace {

using graph_serde::DeserializeSession;
using graph_serde::GraphSerde;
using graph_serde::Kind;
using graph_serde::LogicalType;
using graph_serde::Schema;
using graph_serde::SerializeSession;
using graph_serde::Source;
using Bytes = std::vector<uint8_t>;

// Returns the message so that a test can compare it exactly. When nothing is thrown the
// placeholder text makes that comparison fail visibly; exceptions other than Error pass through.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// An inline string as stored: mark 2, a four-byte length with the low byte first, then the bytes.
// Only the low length byte is filled in, so `s` must be shorter than 256 bytes.
Bytes str_form(std::string_view s) {
  Bytes b = {2, static_cast<uint8_t>(s.size()), 0, 0, 0};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The caller supplies the session, because object ids registered by one decode are visible to the
// next on the same session.
LogicalRootRef decode_ref(const Bytes& bytes, const LogicalType& stored, DeserializeSession& ds) {
  Source src = Source::over_bytes(bytes);
  return GraphSerde<LogicalRootRef>::deserialize(ds, src, stored);
}

TEST(LogicalRootSerde, SchemaOfTheEnum) {
  Schema s = Schema::of<LogicalRootRef>();
  const LogicalType& root = s.root();
  ASSERT_EQ(root.kind, Kind::SharedRef);
  EXPECT_EQ(root.describe(), "&enum LogicalRoot");
  const LogicalType& e = *root.inner;
  ASSERT_EQ(e.variants.size(), 4u);
  // Discriminant 1 is not used, so the stored numbers differ from the position in `variants`;
  // Named, at position 2, has number 3 and no payload.
  const uint8_t discs[] = {0, 2, 3, 4};
  const size_t payloads[] = {1, 1, 0, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.variants[i].discriminant, discs[i]);
    ASSERT_EQ(e.variants[i].payload.size(), payloads[i]);
    if (payloads[i] == 1) {
      EXPECT_EQ(e.variants[i].payload[0]->kind, Kind::Str);
    }
  }
}

TEST(LogicalRootSerde, OneBodyThenBackReferencesAndRoundTrip) {
  auto& reg = LogicalRootRegistry::init();
  LogicalRootRef uri = reg.intern(LogicalRoot::project_uri("host/serde/repo"));
  struct Pair {
    LogicalRootRef a, b;
  };
  SerializeSession ss;
  Bytes first = graph_serde::to_bytes(uri, ss);
  Bytes second = graph_serde::to_bytes(uri, ss);
  // The first write is mark 2 (inline body), discriminant 2 (ProjectUri) and the string. The
  // second is mark 1 and the four-byte object id 0, the first id of this session.
  EXPECT_EQ(first, cat({{2, 2}, str_form("host/serde/repo")}));
  EXPECT_EQ(second, (Bytes{1, 0, 0, 0, 0}));

  // Each variant round-trips to the same interned root, on one session.
  LogicalRootRef roots[] = {reg.fs_root(), reg.named_root(), uri, reg.intern(LogicalRoot::project_path("/srv/sp")),
                            reg.intern(LogicalRoot::external("/opt/ext"))};
  // A new writer is needed here: `ss` has already written `uri` and would give a back reference in
  // round 0.
  SerializeSession ws;
  DeserializeSession rs(graph_serde::StableAlloc::create());
  // Round 0 writes five bodies and round 1 five back references. Reader and writer number objects
  // in order of appearance, so each value must be read once and in the order written for the ids
  // to match.
  for (int round = 0; round < 2; ++round) {
    for (LogicalRootRef r : roots) {
      SCOPED_TRACE(r.display());
      Bytes b = graph_serde::to_bytes(r, ws);
      EXPECT_EQ(b[0], round == 0 ? 2 : 1);
      EXPECT_EQ(graph_serde::from_bytes<LogicalRootRef>(rs, b), r);
    }
  }
}

TEST(LogicalRootSerde, StoredUriIsNormalizedAndInterned) {
  auto& reg = LogicalRootRegistry::init();
  Schema s = Schema::of<LogicalRootRef>();
  DeserializeSession ds(graph_serde::StableAlloc::create());
  LogicalRootRef r = decode_ref(cat({{2, 2}, str_form("https://Host/Org/Norm.git/")}), s.root(), ds);
  // Scheme, trailing "/" and ".git" go and the host is lower-cased, while "Org/Norm" keeps its
  // case.
  EXPECT_EQ(r, reg.intern(LogicalRoot::project_uri("host/Org/Norm")));
  // A plain enum where the program keeps a shared reference is read and interned too.
  DeserializeSession ds2(graph_serde::StableAlloc::create());
  // The stored type is the enum beneath the reference, so the data starts with discriminant 4 and
  // has no mark byte before it.
  EXPECT_EQ(decode_ref(cat({{4}, str_form("/srv/plain")}), *s.root().inner, ds2),
            reg.intern(LogicalRoot::project_path("/srv/plain")));
}

// A stored enum "LogicalRoot" with the given variants (discriminant, payload count of str).
struct StoredEnum {
  // Variants point into this vector, so a payload count may be at most 3 and the types must live
  // as long as `e` is used.
  std::vector<LogicalType> strs{LogicalType::of(Kind::Str), LogicalType::of(Kind::Str), LogicalType::of(Kind::Str)};
  LogicalType e{.kind = Kind::Enum, .name = "LogicalRoot"};
  StoredEnum(std::initializer_list<std::pair<uint8_t, size_t>> variants) {
    for (auto [d, n] : variants) {
      graph_serde::Variant v;
      v.discriminant = d;
      for (size_t i = 0; i < n; ++i) v.payload.push_back(&strs[i]);
      e.variants.push_back(v);
    }
  }
};

TEST(LogicalRootSerde, EvolutionAndErrors) {
  auto& reg = LogicalRootRegistry::init();
  LogicalType u32 = LogicalType::uint(4);
  struct Case {
    const char* label;
    StoredEnum stored;
    Bytes data;
    const char* error;  // null: decodes
    std::optional<LogicalRoot> expected;
  };
  // Each stored enum differs from the program's own. StoredEnum{{2, 3}} is discriminant 2 with
  // three strings: the first becomes the URI, and the other two must still be consumed or the next
  // value in the stream would be read from the wrong place.
  Case cases[] = {
      {"discriminant 1 is unknown after its payload", StoredEnum{{1, 1}}, cat({{1}, str_form("x")}),
       "enum LogicalRoot: unknown discriminant 1 and enum has no Default", std::nullopt},
      {"discriminant 5 is unknown", StoredEnum{{5, 0}}, {5}, "enum LogicalRoot: unknown discriminant 5 and enum has no Default",
       std::nullopt},
      {"discriminant not in the stored enum", StoredEnum{{0, 1}}, cat({{3}}),
       "enum LogicalRoot: discriminant 3 not in decoded schema", std::nullopt},
      {"variant stored without payload gives an empty path", StoredEnum{{4, 0}}, {4}, nullptr,
       LogicalRoot::project_path("")},
      {"extra payload values are skipped", StoredEnum{{2, 3}}, cat({{2}, str_form("h/extra/r"), str_form("a"), str_form("b")}),
       nullptr, LogicalRoot::project_uri("h/extra/r")},
      {"named skips stored payload", StoredEnum{{3, 2}}, cat({{3}, str_form("a"), str_form("b")}), nullptr,
       LogicalRoot::named()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A session for each case keeps ids from one case out of the next.
    DeserializeSession ds(graph_serde::StableAlloc::create());
    Source src = Source::over_bytes(c.data);
    if (c.error) {
      EXPECT_EQ(error_of([&] { GraphSerde<LogicalRootRef>::deserialize(ds, src, c.stored.e); }), c.error);
      // An "unknown discriminant" error comes only after the stored payload has been skipped, so
      // the source must be at its end. A discriminant missing from the stored schema has no
      // payload description to skip by, and nothing is checked for it.
      if (std::string_view(c.error).find("unknown") != std::string_view::npos) {
        EXPECT_EQ(src.remaining(), 0u);
      }
    } else {
      log::CaptureSink quiet;  // empty project path logs an error
      EXPECT_EQ(GraphSerde<LogicalRootRef>::deserialize(ds, src, c.stored.e), reg.intern(*c.expected));
      EXPECT_EQ(src.remaining(), 0u);
    }
  }
  DeserializeSession ds(graph_serde::StableAlloc::create());
  EXPECT_EQ(error_of([&] { decode_ref({0, 0, 0, 0}, u32, ds); }), "cannot map u32 to enum LogicalRoot");

  Schema s = Schema::of<LogicalRootRef>();
  // These inputs fail one step further each time: id 5 was never registered, 7 is neither mark 1
  // nor 2, a lone mark 2 has no discriminant behind it, and the last one promises a string of 9
  // bytes but holds 1. They share one session, so the check at the end covers all of them.
  EXPECT_EQ(error_of([&] { decode_ref({1, 5, 0, 0, 0}, s.root(), ds); }), "shared LogicalRoot: id 5 not cached");
  EXPECT_EQ(error_of([&] { decode_ref({7}, s.root(), ds); }), "shared ref: unexpected mark 7");
  EXPECT_EQ(error_of([&] { decode_ref({2}, s.root(), ds); }), "failed to fill whole buffer");
  EXPECT_EQ(error_of([&] { decode_ref({2, 2, 2, 9, 0, 0, 0, 'a'}, s.root(), ds); }),
            "string length 9 exceeds 1 bytes remaining in the stream");
  // A failed body leaves no object registered: the next inline root takes id 0.
  EXPECT_EQ(ds.take_state_snapshot().front(), 0u);
}

// Repository URIs pieced together from the parts that normalization acts on, deterministic.
std::vector<std::string> generated_uris(size_t n) {
  // ".git" and "/" are listed twice to double their chance, since most of the normalization steps
  // turn on them.
  static constexpr std::string_view kParts[] = {
      "https://", "HTTPS://", "ssh://", "git+ssh://", "git://", "file://", "user@", "@",  "Host", "host",
      "org",      "Repo",     ".git",   ".git",       "/",      "/",       ":",       "22", ".",    "git",
      " ",        "tools",    "ü",      "s3:",        "a"};
  // The fixed seed and the plain remainder give the same URIs on every platform; the standard's
  // distributions may differ between libraries.
  std::mt19937_64 rng(12);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    const size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) s += kParts[rng() % std::size(kParts)];
    out.push_back(std::move(s));
  }
  return out;
}

// An interned root's text is normalized again wherever it is read: in the registry, from a
// stored graph and from a message. Each must give back the same root, also for project
// directories whose own names end in ".git".
TEST(LogicalRootRoundTrip, EveryFormReadsBackAsTheSameRoot) {
  log::CaptureSink quiet;
  auto& reg = LogicalRootRegistry::init();
  EXPECT_EQ(reg.intern(LogicalRoot::new_from_project_dir("ws/tools.git", WorkspacePair{"ws", "https://host/org/repo.git"}))
                ->display(),
            "ProjectUri(host/org/repo:tools)");
  const Schema schema = Schema::of<LogicalRootRef>();
  std::vector<std::string> uris = generated_uris(20000);
  for (const char* dir : {"ws/tools.git", "ws/a.git.git", "ws/x/.git", "ws/sub/dir"}) {
    const std::string base[] = {"https://host/org/repo.git", "git@host:org/repo", "host/r.git.git"};
    for (const std::string& b : base) {
      // Four directories with three base URIs add twelve inputs that have ".git" on either side of
      // the ":".
      LogicalRoot r = LogicalRoot::new_from_project_dir(dir, WorkspacePair{"ws", b});
      uris.push_back(std::get<LogicalRoot::ProjectUri>(r.value()).uri);
    }
  }
  size_t mismatches = 0;
  for (const std::string& uri : uris) {
    const LogicalRootRef root = reg.intern(LogicalRoot::project_uri(uri));
    const std::string& text = std::get<LogicalRoot::ProjectUri>(root->value()).uri;
    // `text` is what the registry kept, so one more pass must leave it alone. Each later check
    // runs only while `ok` still holds.
    bool ok = normalize_dir_uri(text) == text;
    ok = ok && reg.intern(LogicalRoot::project_uri(text)) == root;
    // Stored form, on fresh sessions.
    SerializeSession ss;
    // A new session has not seen the root, so its URI text is written in full. A back reference
    // would skip the text and prove nothing about normalizing it again.
    const Bytes stored = graph_serde::to_bytes(root, ss);
    DeserializeSession ds(graph_serde::StableAlloc::create());
    ok = ok && decode_ref(stored, schema.root(), ds) == root;
    // Message form.
    ok = ok && decode_msg_exact<LogicalPathBuf>(encode_msg(LogicalPathBuf{root, "m.py"})).root == root;
    // Every mismatch is counted, but only the first five are printed.
    if (!ok && ++mismatches <= 5) ADD_FAILURE() << "root of '" << uri << "' reads back otherwise: " << text;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(LogicalPathBufMsg, BytesAndRoundTrip) {
  auto& reg = LogicalRootRegistry::init();
  struct Case {
    const char* label;
    LogicalRootRef root;
    Bytes prefix;
  } cases[] = {
      {"external", reg.intern(LogicalRoot::external("/e")), {0, 2, '/', 'e'}},
      {"project uri", reg.intern(LogicalRoot::project_uri("h/m/r")), {1, 5, 'h', '/', 'm', '/', 'r'}},
      {"named", reg.named_root(), {2}},
      {"project path", reg.intern(LogicalRoot::project_path("/p")), {3, 2, '/', 'p'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogicalPathBuf p{c.root, "a/b.py"};
    Bytes bytes = encode_msg(p);
    Bytes expected = c.prefix;
    // The literal is split because a hex escape takes in every hex digit that follows: "\x06a"
    // would be the one character 0x6A. The 6 is the length of "a/b.py".
    for (char ch : std::string_view("\x06" "a/b.py")) expected.push_back(static_cast<uint8_t>(ch));
    EXPECT_EQ(bytes, expected);
    LogicalPathBuf back = decode_msg_exact<LogicalPathBuf>(bytes);
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.root, c.root);  // the same interned root, not an equal copy
  }
  // A URI decoded from a message is normalized on interning, like a local one.
  Bytes msg = {1, 12};
  for (char ch : std::string_view("git@h:m/r.git")) msg.push_back(static_cast<uint8_t>(ch));
  msg[1] = 13;
  // Length 0 is an empty relative path. The message is now variant 1, 13 bytes of URI and no path.
  msg.push_back(0);
  EXPECT_EQ(decode_msg_exact<LogicalPathBuf>(msg).root, reg.intern(LogicalRoot::project_uri("h/m/r")));
}

TEST(LogicalPathBufMsg, MalformedAndUnencodable) {
  auto& reg = LogicalRootRegistry::init();
  struct Case {
    const char* label;
    // {1, 5, 'h'} promises five bytes and holds one, {2} is a complete Named root with no relative
    // path after it, and {0, 1, 0xFF, 0} has correct lengths but a byte that cannot occur in
    // UTF-8.
    Bytes bytes;
  } cases[] = {
      {"variant index 4", {4, 0}},
      {"empty", {}},
      {"payload cut short", {1, 5, 'h'}},
      {"relative path missing", {2}},
      {"overlong varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"payload not UTF-8", {0, 1, 0xFF, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(decode_msg<LogicalPathBuf>(c.bytes), IoError);
  }
  // The root is interned before the relative path is read: interning it again logs nothing.
  {
    log::CaptureSink capture;
    // Variant 3 with the nine bytes "/before/x" is complete; the data ends where the length of the
    // relative path should be. The decode throws, yet the root stays interned.
    EXPECT_THROW(decode_msg<LogicalPathBuf>(Bytes{3, 9, '/', 'b', 'e', 'f', 'o', 'r', 'e', '/', 'x'}), IoError);
    // No other test may intern "/before/x" first, because a root already known logs no line.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Interning LogicalRoot ProjectPath(/before/x)"});
    reg.intern(LogicalRoot::project_path("/before/x"));
    EXPECT_EQ(capture.messages().size(), 1u);
  }

  // A path that is not UTF-8 can be held in memory but not encoded, whether the bad byte is in the
  // relative path or in the root.
  EXPECT_THROW(encode_msg(LogicalPathBuf{reg.named_root(), "bad\xFF"}), IoError);
  EXPECT_THROW(encode_msg(LogicalPathBuf{reg.intern(LogicalRoot::external("/x\xFE")), "ok"}), IoError);
}

}  // namespace
}  // namespace vorn::lpath

namespace vorn::lpath {
namespace {

// Damaged input gives an IoError, never a crash: every prefix and single-byte change.
TEST(LogicalRootRobustness, PrefixesAndByteChanges) {
  auto& reg = LogicalRootRegistry::init();
  log::CaptureSink quiet;  // damaged roots are interned (and logged) like any other
  LogicalPathBuf path{reg.intern(LogicalRoot::project_uri("host/robust/repo")), "pkg/mod.py"};
  const Bytes msg = encode_msg(path);
  graph_serde::SerializeSession ss;
  const Bytes stored = graph_serde::to_bytes(path.root, ss);
  Schema schema = Schema::of<LogicalRootRef>();
  auto read_msg = [](const Bytes& b) { (void)decode_msg<LogicalPathBuf>(b); };
  auto read_stored = [&](const Bytes& b) {
    // A new session for each read, so that a changed mark byte cannot turn into a valid back
    // reference to a root from an earlier sample.
    DeserializeSession ds(graph_serde::StableAlloc::create());
    (void)decode_ref(b, schema.root(), ds);
  };
  // Only proper prefixes are tried; each one ends inside a field or before a required one, so it
  // must throw.
  for (size_t n = 0; n < msg.size(); ++n) EXPECT_THROW(read_msg(Bytes(msg.begin(), msg.begin() + n)), IoError) << n;
  for (size_t n = 0; n < stored.size(); ++n)
    EXPECT_THROW(read_stored(Bytes(stored.begin(), stored.begin() + n)), IoError) << n;
  for (const Bytes& sample : {msg, stored}) {
    for (size_t i = 0; i < sample.size(); ++i) {
      // The values hit different checks: 0x01 as the first stored byte means a back reference,
      // 0x05 is no variant in either form, 0x80 sets a varint's continuation bit, and 0xFF is not
      // UTF-8.
      for (uint8_t v : {0x00, 0x01, 0x05, 0x80, 0xFF}) {
        Bytes b = sample;
        b[i] = v;
        // A changed byte may still decode, for instance as another letter in a path, so no error
        // is demanded. Only IoError is accepted; another exception type fails the test.
        try {
          read_msg(b);
        } catch (const IoError&) {
        }
        try {
          read_stored(b);
        } catch (const IoError&) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn::lpath
