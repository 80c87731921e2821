/*
 * Pins the wire format of the writer and reader sessions byte by byte, then reads the bytes back.
 * Both ends number strings in one table, and objects in one table per type, in the order they
 * first appear inline; later uses send just the number. No id travels with an inline item, so the
 * two ends must count alike, and several tests finish by comparing state snapshots from both
 * sides. The error tests feed hand-built bytes to a fresh reader and check the error kind and
 * text. The later tests cover removal, rollback and dropping cached objects.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "graph_serde/core/serde.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace session_test {

using namespace testing;

// Writes through one session into a byte vector.
struct Writer {
  // Members are built in declaration order, and `output` needs `out` just as `sink` needs
  // `output`, so this order must stay.
  SerializeSession session;
  Bytes out;
  serialize::VecOutput output{out};
  serialize::Sink sink{output};
  // Flushes first, so that bytes still held by the sink reach `out`. The exchange then leaves
  // `out` empty but in place: the sink can go on writing, the session keeps its ids, and each call
  // returns just the bytes since the last one.
  Bytes take() {
    sink.flush();
    return std::exchange(out, {});
  }
};

TEST(StringForm, BytesAndIds) {
  const std::string interned = "abc";
  // Equal text in a second string object has another address, which lets the second case show that
  // the writer looks strings up by storage and not by content.
  const std::string equal_copy = "abc";
  const std::string b = "B";
  struct Step {
    std::string_view s;
    bool uncached;
    Bytes want;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  // Mark 2 is an inline string, a little-endian u32 length and the text; mark 1 is followed by the
  // u32 id of an earlier string. An uncached string has the same bytes as any inline one, so the
  // reader cannot tell them apart and stores both. The writer has to count it too, or later ids
  // would name different strings on the two ends.
  const Case cases[] = {
      {"same storage twice: inline, then id 0",
       {{interned, false, cat({{2}, u32le(3), text("abc")})}, {interned, false, cat({{1}, u32le(0)})}}},
      {"equal text at two addresses: two inline forms",
       {{interned, false, cat({{2}, u32le(3), text("abc")})}, {equal_copy, false, cat({{2}, u32le(3), text("abc")})}}},
      {"an uncached string takes an id",
       {{interned, false, cat({{2}, u32le(3), text("abc")})},
        {b, true, cat({{2}, u32le(1), text("B")})},
        {interned, false, cat({{1}, u32le(0)})},
        {b, true, cat({{2}, u32le(1), text("B")})}}},
      {"empty string", {{std::string_view(), false, cat({{2}, u32le(0)})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Writer w;
    Bytes all;
    for (const Step& st : c.steps) {
      if (st.uncached) {
        w.session.write_str_uncached(w.sink, st.s);
      } else {
        w.session.write_str(w.sink, st.s);
      }
      // Taken after each step, so a wrong step is not hidden by the next. `all` joins the pieces
      // again, because the reader must see one stream for its ids to match.
      const Bytes got = w.take();
      EXPECT_EQ(hex(got), hex(st.want));
      all.insert(all.end(), got.begin(), got.end());
    }
    // The reader gives back every string, the back references from its table.
    DeserializeSession r = fresh_session();
    Source src = Source::over_bytes(all);
    for (const Step& st : c.steps) EXPECT_EQ(r.read_str(src), st.s);
    // The last number of a snapshot is the string count. If it is equal on both ends, the next
    // inline string gets the same id on each.
    EXPECT_EQ(r.take_state_snapshot().back(), w.session.take_state_snapshot().back());
  }
}

TEST(StringForm, ReaderErrors) {
  const auto other = IoErrorKind::Other;
  struct Case {
    const char* label;
    Bytes bytes;
    IoErrorKind kind;
    std::string text;
  };
  // Three strings are read first, so that id 3 is one past the table.
  const Bytes three = cat({{2}, u32le(1), text("a"), {2}, u32le(1), text("b"), {2}, u32le(1), text("c")});
  // The `three` prefix fills ids 0 to 2, so id 3 is the first bad one. In the length case the mark
  // and length are already consumed, which leaves nine bytes against a claimed ten. The last case
  // supplies two of the four length bytes, so the read itself runs out.
  const Case cases[] = {
      {"back reference past the table", cat({three, {1}, u32le(3)}), other,
       "Cannot deserialize str from cache, id=3 len=3"},
      {"mark 7", cat({three, {7}, u32le(0)}), other, "unexpected string mark: 7"},
      {"mark 0", cat({three, {0}, u32le(0)}), other, "unexpected string mark: 0"},
      {"mark 255 in hex", cat({three, {255}, u32le(0)}), other, "unexpected string mark: ff"},
      {"length above the budget", cat({three, {2}, u32le(10), Bytes(9, 'x')}), other,
       "string length 10 exceeds 9 bytes remaining in the stream"},
      {"ends inside the length", cat({three, {2, 1, 0}}), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeserializeSession r = fresh_session();
    Source src = Source::over_bytes(c.bytes);
    // The prefix must read without error, so that the failure checked below belongs to the fourth
    // string.
    for (int i = 0; i < 3; ++i) r.read_str(src);
    EXPECT_FAILS([&] { r.read_str(src); }, c.kind, c.text);
  }
}

TEST(StringForm, InvalidUtf8IsLoggedNotPrinted) {
  struct Case {
    const char* label;
    Bytes body;
    std::string failure;
  };
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the fault is at index 2,
  // after "ok". 0xE2 0x82 is a valid start of three bytes that simply ends, hence "incomplete".
  // 0xED 0xA0 0x80 would encode a surrogate, which UTF-8 forbids.
  const Case cases[] = {
      {"bad continuation", {'o', 'k', 0xC3, 0x28}, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"lone 0xFF", {0xFF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut off at the end", {'a', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
      {"surrogate", {0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The length is correct for the body, so the text itself is the one thing that can fail.
    const Bytes bytes = cat({{2}, u32le(static_cast<uint32_t>(c.body.size())), c.body});
    log::CaptureSink capture;
    ::testing::internal::CaptureStdout();
    DeserializeSession r = fresh_session();
    Source src = Source::over_bytes(bytes);
    EXPECT_FAILS([&] { r.read_str(src); }, IoErrorKind::Other, c.failure);
    // Fetching the output also ends the capture, which has to happen before the next round can
    // start a new one.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(capture.messages(log::Level::Error), std::vector<std::string>{"Failed to deserialize str: " + c.failure});
  }
}

TEST(SerializeSession, WriteUsizeRefusesU32Overflow) {
  Writer w;
  w.session.write_usize(w.sink, UINT32_MAX);
  // 2^32 is the first value that four bytes cannot hold; UINT32_MAX above still fits.
  EXPECT_FAILS([&] { w.session.write_usize(w.sink, uint64_t{1} << 32); }, IoErrorKind::Other,
               "cannot serialize length 4294967296: exceeds u32 wire width");
  // Four bytes in total: the refused call wrote nothing, not even a truncated length.
  EXPECT_EQ(hex(w.take()), "ff ff ff ff");
}

TEST(Source, BudgetBoundsCountsNotReads) {
  // Declared too small: reads go on, only counts and string lengths are checked against it.
  const Bytes bytes = cat({u32le(7), {2}, u32le(0), u32le(1)});
  serialize::SpanInput input(bytes);
  // The declared budget is 2, although the input holds 13 bytes.
  Source src = Source::new_bounded(input, 2);
  DeserializeSession r = fresh_session();
  EXPECT_EQ(src.read_u32(), 7u);
  // Reading four bytes against a budget of two stops at zero and does not wrap round to a huge
  // count.
  EXPECT_EQ(src.remaining(), 0u);
  EXPECT_EQ(r.read_str(src), "");
  src.reserve(0);
  // Four unread bytes are still in the input, yet a count of 1 is refused: the budget decides, not
  // the data.
  EXPECT_FAILS([&] { src.reserve(1); }, IoErrorKind::Other, "count 1 exceeds 0 bytes remaining in the stream");
}

TEST(Source, ReadsAcrossBufferRefills) {
  Bytes bytes(3 * Source::kBufferSize + 5);
  // Neighbouring bytes differ, and the pattern repeats after 256 bytes, so a small shift at a
  // refill would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  serialize::SpanInput input(bytes);
  Source src = Source::new_bounded(input, bytes.size());
  Bytes back(bytes.size());
  // Three bytes first put the buffer out of step, so the next read, two buffers long, starts in
  // the middle of one and has to cross refills. The remaining kBufferSize + 2 bytes come one at a
  // time.
  src.read_exact({back.data(), 3});
  src.read_exact({back.data() + 3, Source::kBufferSize * 2});
  for (size_t i = 3 + Source::kBufferSize * 2; i < back.size(); ++i) back[i] = src.read_byte();
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(src.remaining(), 0u);
  EXPECT_FAILS([&] { src.read_byte(); }, IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// ---- shared objects ----

struct Obj {
  uint32_t v = 0;
  std::optional<Obj*> next;
  // The fields are written in this order with no tag or count: `v` as four bytes, then the option
  // mark of `next`, 0 for none or 1 followed by a reference.
  friend constexpr auto graph_serde_describe(std::type_identity<Obj>) {
    return record("Obj", field<&Obj::v>("v"), field<&Obj::next>("next"));
  }
};

struct Tag {
  std::string_view name;
  friend constexpr auto graph_serde_describe(std::type_identity<Tag>) { return record("Tag", field<&Tag::name>("name")); }
};

TEST(SharedRef, SelfReferenceIsABackReferenceInsideTheBody) {
  Obj o{.v = 5};
  o.next = &o;
  SerializeSession ws;
  const Bytes bytes = to_bytes<Obj*>(&o, ws);
  // Inline mark, v = 5, option present, back reference, id 0. The object is referred to before its
  // body ends, so the writer has to register it before writing the fields, and the reader has to
  // fix its address before reading them.
  EXPECT_EQ(hex(bytes), hex(cat({{2}, u32le(5), {1}, {1}, u32le(0)})));
  DeserializeSession r = fresh_session();
  Obj* back = from_bytes<Obj*>(r, bytes);
  EXPECT_EQ(back->v, 5u);
  EXPECT_EQ(back->next, back);
}

TEST(SharedRef, SecondReferenceInASequenceIsItsId) {
  Obj a{.v = 1};
  Obj b{.v = 2};
  const std::vector<Obj*> refs{&a, &b, &a};
  SerializeSession ws;
  const Bytes bytes = to_bytes(refs, ws);
  // Count 3, then `a` inline as id 0, `b` inline as id 1, and `a` again as mark 1 with id 0.
  EXPECT_EQ(hex(bytes), hex(cat({u32le(3), {2}, u32le(1), {0}, {2}, u32le(2), {0}, {1}, u32le(0)})));
  DeserializeSession r = fresh_session();
  const auto back = from_bytes<std::vector<Obj*>>(r, bytes);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], back[2]);
  EXPECT_NE(back[0], back[1]);
  EXPECT_EQ(back[1]->v, 2u);
}

TEST(SharedRef, ReaderErrors) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string text;
  };
  // The first case reads two good objects, ids 0 and 1, so id 2 is the first that is not there.
  // The error names the type because ids are counted per type.
  const Case cases[] = {
      {"id one past the decoded objects", cat({u32le(3), {2}, u32le(1), {0}, {2}, u32le(2), {0}, {1}, u32le(2)}),
       "shared Obj: id 2 not cached"},
      {"back reference to a type never read", cat({u32le(1), {1}, u32le(0)}), "shared Obj: id 0 not cached"},
      {"mark 3", cat({u32le(1), {3}}), "shared ref: unexpected mark 3"},
      {"mark 0", cat({u32le(1), {0}}), "shared ref: unexpected mark 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeserializeSession r = fresh_session();
    EXPECT_FAILS([&] { from_bytes<std::vector<Obj*>>(r, c.bytes); }, IoErrorKind::Other, c.text);
  }
}

TEST(SharedRef, FailedMessageLeavesTheSessionAsBefore) {
  // One good object, then one whose `next` option mark is 9: the failed message registers
  // nothing, and the good one is not left to refer to.
  const Bytes good = cat({u32le(1), {2}, u32le(5), {0}});
  const Bytes bad = cat({u32le(2), {2}, u32le(1), {0}, {2}, u32le(2), {9}});
  DeserializeSession r = fresh_session();
  const auto first = from_bytes<std::vector<Obj*>>(r, good);
  EXPECT_FAILS([&] { from_bytes<std::vector<Obj*>>(r, bad); }, IoErrorKind::Other, "option: unexpected mark 9");
  // One Obj and no strings, as after the good message. The bad one had read a whole object and
  // begun another, and neither may keep an id, or the ids of the next message would be shifted.
  EXPECT_EQ(r.take_state_snapshot(), (std::vector<uint64_t>{1, 0}));
  EXPECT_FAILS([&] { from_bytes<std::vector<Obj*>>(r, cat({u32le(1), {1}, u32le(1)})); }, IoErrorKind::Other,
               "shared Obj: id 1 not cached");
  // These are vectors of pointers, so equality means the very same object, not an equal one.
  EXPECT_EQ(from_bytes<std::vector<Obj*>>(r, cat({u32le(1), {1}, u32le(0)})), first);
}

TEST(SharedRef, RemovedObjectIsWrittenAgainUnderANewId) {
  std::vector<Obj> objs(7);
  SerializeSession ws;
  std::vector<Obj*> first;
  for (Obj& o : objs) first.push_back(&o);
  const Bytes m1 = to_bytes(first, ws);
  // Forgets the address but does not hand back its id. Ids 0 to 6 are taken, so the object goes
  // out inline again as id 7 and the snapshot counts 8. Reusing id 4 would put the two ends out of
  // step.
  ws.get_cache(type_key<Obj>()).remove(&objs[4]);
  // Without the removal the second message would carry just id 4, and the reader would not learn
  // of this change.
  objs[4].v = 44;
  const Bytes m2 = to_bytes(std::vector<Obj*>{&objs[4], &objs[3]}, ws);
  EXPECT_EQ(hex(m2), hex(cat({u32le(2), {2}, u32le(44), {0}, {1}, u32le(3)})));
  EXPECT_EQ(ws.take_state_snapshot(), (std::vector<uint64_t>{8, 0}));

  DeserializeSession r = fresh_session();
  const auto a = from_bytes<std::vector<Obj*>>(r, m1);
  const auto b = from_bytes<std::vector<Obj*>>(r, m2);
  EXPECT_EQ(r.take_state_snapshot(), (std::vector<uint64_t>{8, 0}));
  EXPECT_NE(b[0], a[4]);  // the reader holds the old and the new state
  EXPECT_EQ(b[0]->v, 44u);
  EXPECT_EQ(a[4]->v, 0u);
  EXPECT_EQ(b[1], a[3]);
}

// A message of the graph connection test: objects of two types and some strings.
struct Message {
  std::vector<Tag*> tags;
  std::vector<Obj*> objs;
  std::vector<std::string_view> words;
  // The field order fixes the order in which the types are first met, and with it the order of the
  // snapshot: Tag, Obj, then strings.
  friend constexpr auto graph_serde_describe(std::type_identity<Message>) {
    return record("Message", field<&Message::tags>("tags"), field<&Message::objs>("objs"),
                  field<&Message::words>("words"));
  }
};

TEST(Session, MessagesReferBackToEarlierOnes) {
  // One connection: a writer session on one end, a reader session on the other.
  const std::string names[] = {"t0", "t1", "t2"};
  Tag tags[3] = {{names[0]}, {names[1]}, {names[2]}};
  Obj obj{.v = 9};
  const std::string words[] = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"};
  SerializeSession ws;
  DeserializeSession rs = fresh_session();

  Message m1{{&tags[0], &tags[1], &tags[2]}, {&obj}, {}};
  for (int i = 0; i < 8; ++i) m1.words.push_back(words[i]);
  const Bytes b1 = to_bytes(m1, ws);
  const auto snap1 = ws.take_state_snapshot();
  // Three tags, one object and eleven strings: the tag names take ids 0 to 2 and the eight words
  // take 3 to 10.
  EXPECT_EQ(snap1, (std::vector<uint64_t>{3, 1, 11}));
  const Message d1 = from_bytes<Message>(rs, b1);
  EXPECT_EQ(rs.take_state_snapshot(), snap1);

  // The second message names the same tags, object and some words again, plus a new word.
  const Message m2{{&tags[2], &tags[0]}, {&obj}, {words[0], words[8], names[1]}};
  const Bytes b2 = to_bytes(m2, ws);
  // Tag ids 2 and 0, object id 0, then three words. "w0" is string 3, "w8" is new and becomes
  // string 11, and "t1" is string 1, first sent as a tag name: names and words share one table,
  // while Tag and Obj count separately.
  EXPECT_EQ(hex(b2), hex(cat({u32le(2), {1}, u32le(2), {1}, u32le(0), u32le(1), {1}, u32le(0), u32le(3), {1},
                               u32le(3), {2}, u32le(2), text("w8"), {1}, u32le(1)})));
  const auto snap2 = ws.take_state_snapshot();
  EXPECT_EQ(snap2, (std::vector<uint64_t>{3, 1, 12}));
  const Message d2 = from_bytes<Message>(rs, b2);
  EXPECT_EQ(rs.take_state_snapshot(), snap2);
  // The reader's objects outlive the message that brought them, so the pointers from both messages
  // agree.
  EXPECT_EQ(d2.tags[0], d1.tags[2]);
  EXPECT_EQ(d2.tags[1], d1.tags[0]);
  EXPECT_EQ(d2.objs[0], d1.objs[0]);
  EXPECT_EQ(d2.words[0].data(), d1.words[0].data());  // the same view from the string table
  EXPECT_EQ(d2.words[1], "w8");
  EXPECT_EQ(d2.words[2], "t1");
  EXPECT_EQ(rs.cache_summary(), "Tag=3, Obj=1, strings=12");
}

TEST(Session, ForgettingBeforeTheTypeIsWrittenKeepsTheOrderOfTypes) {
  // A re-send that forgets an object of a type no message carried yet: the writer must not
  // list that type before the ones the reader meets first.
  const std::string name = "t0";
  Tag tag{name};
  Obj obj{.v = 1};
  SerializeSession ws;
  ws.forget(type_key<Obj>(), &obj);
  const Bytes bytes = to_bytes(Message{{&tag}, {&obj}, {}}, ws);
  DeserializeSession rs = fresh_session();
  (void)from_bytes<Message>(rs, bytes);
  // One Tag, one Obj and the string "t0": the early forget used up no id.
  EXPECT_EQ(ws.take_state_snapshot(), (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(rs.take_state_snapshot(), ws.take_state_snapshot());

  // Once written, forgetting works as before: the next reference is inline under a new id.
  ws.forget(type_key<Obj>(), &obj);
  const Bytes again = to_bytes(std::vector<Obj*>{&obj}, ws);
  EXPECT_EQ(hex(again), hex(cat({u32le(1), {2}, u32le(1), {0}})));
  // The object took a second Obj id; the Tag and string counts did not move.
  EXPECT_EQ(ws.take_state_snapshot(), (std::vector<uint64_t>{1, 2, 1}));
}

// A write that failed part-way is undone: what it cached (objects, strings, a type met for the
// first time) is forgotten, so the next message writes it inline and both ends stay in step.
TEST(Session, RollbackForgetsWhatAFailedWriteCached) {
  const std::string n0 = "t0", n1 = "t1";
  Tag t0{n0}, t1{n1};
  Obj obj{.v = 1};
  SerializeSession ws;
  DeserializeSession rs = fresh_session();
  (void)from_bytes<Message>(rs, to_bytes(Message{{&t0}, {}, {}}, ws));
  // Must be taken before the write that may fail, since this is the state that rollback returns
  // to.
  const std::vector<uint64_t> before = ws.take_state_snapshot();
  (void)to_bytes(Message{{&t0, &t1}, {&obj}, {}}, ws);  // never delivered
  EXPECT_NE(ws.take_state_snapshot(), before);
  ws.rollback(before);
  EXPECT_EQ(ws.take_state_snapshot(), before);
  // `t0` was delivered and can go as a back reference. Without the rollback `t1` and `obj` would
  // go that way too, with ids the reader has not seen.
  const Message back = from_bytes<Message>(rs, to_bytes(Message{{&t0, &t1}, {&obj}, {}}, ws));
  EXPECT_EQ(back.tags.size(), 2u);
  EXPECT_EQ(back.objs[0]->v, 1u);
  EXPECT_EQ(rs.take_state_snapshot(), ws.take_state_snapshot());
}

// Copies, temporaries and moved-from objects are counted as well, so a test has to compare
// differences. The moves are declared because a user-declared destructor suppresses the implicit
// ones.
struct Counted {
  static inline int destroyed = 0;
  uint32_t v = 0;
  Counted() = default;
  Counted(const Counted&) = default;
  Counted(Counted&&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { ++destroyed; }
  friend constexpr auto graph_serde_describe(std::type_identity<Counted>) {
    return record("Counted", field<&Counted::v>("v"));
  }
};

struct Both {
  std::vector<Counted*> cs;
  std::vector<Tag*> ts;
  friend constexpr auto graph_serde_describe(std::type_identity<Both>) {
    return record("Both", field<&Both::cs>("cs"), field<&Both::ts>("ts"));
  }
};

TEST(DeserializeSession, DropCachedDestroysTheTypesObjects) {
  Counted c1, c2;
  Tag t{"x"};
  SerializeSession ws;
  const Bytes bytes = to_bytes(Both{{&c1, &c2}, {&t}}, ws);
  DeserializeSession r = fresh_session();
  const Both back = from_bytes<Both>(r, bytes);
  EXPECT_EQ(r.cache_summary(), "Counted=2, Tag=1, strings=1");
  // Read after decoding, so that objects destroyed on the way there do not count.
  const int before = Counted::destroyed;
  r.drop_cached<Counted>();
  EXPECT_EQ(Counted::destroyed - before, 2);
  EXPECT_EQ(r.cache_summary(), "Tag=1, strings=1");
  // The ids of a dropped type lead to null, while other types keep theirs. The pointers in
  // `back.cs` now dangle, so just `back.ts` is used below.
  EXPECT_EQ(r.cached(type_key<Counted>(), 0), nullptr);
  EXPECT_EQ(r.cached(type_key<Tag>(), 0), back.ts[0]);
}

}  // namespace session_test
}  // namespace
}  // namespace vorn::graph_serde
