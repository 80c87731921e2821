// The worker channel on real socket pairs, the golden bytes of every vassal message, and
// byte sweeps of their decoders.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/hex.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal_protocol.h"
#include "sweep.h"

namespace vorn::run {
namespace {

using namespace std::chrono;
using testing::StandInTypes;

// Builds a length prefix by hand, so a test can announce a length that encode_frame would not
// produce. The memcpy keeps host byte order, which gives the expected 1, 0, 0, 0 for n = 1 on a
// little-endian machine.
std::vector<uint8_t> le32(uint32_t n) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &n, 4);
  return b;
}
// The first argument is taken by value and extended, so the caller's vector stays as it was.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Takes two digits per byte, so "0161" becomes {0x01, 0x61}. The bound i + 1 < size drops an odd
// last digit and does not underflow on an empty string.
std::vector<uint8_t> hex_decode(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
void put(int fd, const std::vector<uint8_t>& bytes) { write_all(fd, bytes); }

// Reads the worker's end the way the worker does: non-blocking while it checks.
struct WorkerEnd {
  ChannelPair ch = make_channel_pair();
  // Holds bytes that were read but not yet taken as a frame. It has to outlive each recv, because
  // one frame may arrive over several reads and one read may bring several frames.
  std::vector<uint8_t> buf;
  // Without this a recv on an incomplete frame could block the test instead of returning nothing.
  WorkerEnd() { set_nonblocking(ch.worker.get(), true); }
  std::optional<Vassal2WorkerMsg> recv() { return recv_framed(ch.worker.get(), buf); }
};

TEST(WorkerChannel, PartCases) {
  {
    SCOPED_TRACE("one byte per read: nothing until the frame is whole");
    WorkerEnd w;
    const auto frame = encode_frame(Vassal2WorkerMsg{v2w::ConfirmRestart{}});
    // The frame is a four-byte little-endian length (1) and then the payload, here just the
    // variant index of ConfirmRestart.
    ASSERT_EQ(frame, (std::vector<uint8_t>{1, 0, 0, 0, 1}));
    // Sends all but the last byte: the four length bytes, each of which must leave recv with
    // nothing to return.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
      put(w.ch.vassal.get(), {frame[i]});
      EXPECT_FALSE(w.recv()) << "after byte " << i;
    }
    put(w.ch.vassal.get(), {frame.back()});
    auto got = w.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->index(), 1u);
    // A taken frame must leave the buffer, or the next recv would parse it a second time.
    EXPECT_TRUE(w.buf.empty());
  }
  {
    SCOPED_TRACE("two frames in one read, the second without reading again");
    WorkerEnd w;
    put(w.ch.vassal.get(), cat(encode_frame(Vassal2WorkerMsg{v2w::RequestRestart{}}),
                               encode_frame(Vassal2WorkerMsg{v2w::ConfirmRestart{}})));
    EXPECT_EQ(w.recv()->index(), 0u);
    // The socket is empty now; the second frame comes from the buffer.
    uint8_t probe;
    // MSG_PEEK consumes nothing, and -1 with MSG_DONTWAIT means there is nothing to read. So the
    // first recv moved both frames into the buffer.
    EXPECT_EQ(::recv(w.ch.worker.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    EXPECT_EQ(w.recv()->index(), 1u);
    EXPECT_FALSE(w.recv());
  }
  {
    SCOPED_TRACE("4 bytes announcing 1: nothing until the fifth");
    WorkerEnd w;
    put(w.ch.vassal.get(), le32(1));
    EXPECT_FALSE(w.recv());
    // The length stays buffered while its payload is missing; dropping it would make the next byte
    // look like the start of a new frame.
    EXPECT_EQ(w.buf.size(), 4u);
    put(w.ch.vassal.get(), {0});
    EXPECT_EQ(w.recv()->index(), 0u);
  }
  // Both frames are whole, so waiting for more is no answer: {1, 0, 0, 0, 2} names an alternative
  // that does not exist, and {0, 0, 0, 0} has no index byte at all.
  for (auto [label, payload] : {std::pair{"index 2", std::vector<uint8_t>{2}}, std::pair{"empty", std::vector<uint8_t>{}}}) {
    SCOPED_TRACE(label);
    WorkerEnd w;
    const auto frame = cat(le32(static_cast<uint32_t>(payload.size())), payload);
    put(w.ch.vassal.get(), frame);
    EXPECT_THROW(w.recv(), ChannelBroken);
    EXPECT_EQ(w.buf, frame) << "the rejected frame stays";
    EXPECT_THROW(w.recv(), ChannelBroken) << "and fails again";
  }
  {
    SCOPED_TRACE("peer closed: nothing yet, for ever");
    WorkerEnd w;
    w.ch.vassal.reset();
    // On the worker's side a closed peer looks the same as a silent one: no message and no
    // exception, however often it asks.
    EXPECT_FALSE(w.recv());
    EXPECT_FALSE(w.recv());
  }
}

// Fault: the length had no bound, so one garbage length swallowed every later frame as
// payload while the buffer grew.
TEST(WorkerChannel, GarbageLengthBreaksTheChannel) {
  ChannelPair ch = make_channel_pair();
  std::vector<uint8_t> buf;
  // Read as little-endian, the first four bytes announce 0xefbeadde bytes of payload. The valid
  // Exiting frame behind them must not be waited for as part of it.
  put(ch.worker.get(), cat({0xde, 0xad, 0xbe, 0xef}, encode_frame(Worker2VassalMsg{w2v::Exiting{"no more work"}})));
  EXPECT_THROW(recv_worker_msg(ch.vassal.get(), buf), ChannelBroken);
  // The refusal has to come from the first chunk read, before the buffer can grow towards the
  // announced length.
  EXPECT_LE(buf.size(), kRecvChunk);

  // At the limit itself a frame is still read; one byte more is not.
  ChannelSettings small{.max_frame = 16, .warn_frame = 8};
  // max_frame counts the payload alone, so this 20-byte buffer is within the limit. Its first zero
  // is the index of RequestRestart, and the 15 bytes after it do not make the frame fail.
  std::vector<uint8_t> at_limit = cat(le32(16), std::vector<uint8_t>(16, 0));
  auto copy = at_limit;
  EXPECT_TRUE(take_vassal2worker(copy, small));
  // Only the header is given, so the length must be refused before any payload arrives.
  std::vector<uint8_t> over = cat(le32(17), {});
  EXPECT_THROW(take_vassal2worker(over, small), ChannelBroken);
}

// Sends one stream of seven frames in pieces of a fixed size, so the cuts fall inside lengths,
// inside payloads and across frame borders. The 5000-character name makes the last frame longer
// than even the largest piece, 4099 bytes.
TEST(WorkerChannel, WriterSplittingFramesAtEveryOffset) {
  const std::vector<Worker2VassalMsg> msgs = {
      w2v::TestStarted{{7, 3}, "t.py::a", seconds(30)},
      w2v::TestStarted{{8, std::nullopt}, "", std::nullopt},
      w2v::Exiting{"no more work"},
      w2v::Crashed{},
      w2v::OfferRestart{},
      w2v::Restarting{db::RestartEvent{db::restart::TestTimeout{minutes(2)}, 812.5f, 96.25f}},
      w2v::TestStarted{{9, std::nullopt}, std::string(5000, 'x'), milliseconds(1500)},
  };
  std::vector<uint8_t> stream;
  for (const auto& m : msgs) stream = cat(stream, encode_frame(m));
  for (size_t split : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{255}, size_t{4099}}) {
    SCOPED_TRACE(split);
    ChannelPair ch = make_channel_pair();
    // Writing on its own thread lets the reader run between pieces and meet partial frames.
    std::thread writer([&] {
      for (size_t off = 0; off < stream.size(); off += split) {
        const size_t n = std::min(split, stream.size() - off);
        write_all(ch.worker.get(), std::span(stream.data() + off, n));
      }
    });
    std::vector<Worker2VassalMsg> got;
    std::vector<uint8_t> buf;
    while (got.size() < msgs.size()) {
      // Each wake-up takes every whole frame before polling again. A frame left in buf would not
      // make the socket readable, so the poll could wait although a message was there.
      pollfd p{ch.vassal.get(), POLLIN, 0};
      // Both a time-out (0) and an error (-1) fail here, so a lost message ends the test after ten
      // seconds.
      ASSERT_GT(::poll(&p, 1, 10'000), 0);
      while (auto m = recv_worker_msg(ch.vassal.get(), buf)) got.push_back(*m);
    }
    writer.join();
    EXPECT_EQ(got, msgs);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(WorkerChannel, WritesFailInsteadOfWaiting) {
  ChannelPair ch = make_channel_pair();
  bool failed = false;
  // Nobody reads the other end, so the socket buffer fills up; the count only bounds the loop in
  // case send never fails.
  for (int i = 0; i < 1'000'000 && !failed; ++i) {
    try {
      send(ch.vassal.get(), Vassal2WorkerMsg{v2w::RequestRestart{}});
    } catch (const IoError& e) {
      failed = true;
      EXPECT_EQ(e.code(), IoErrorKind::WouldBlock) << e.message();
    }
  }
  EXPECT_TRUE(failed);
  // A closed peer is an error, not SIGPIPE.
  ChannelPair other = make_channel_pair();
  other.worker.reset();
  EXPECT_THROW(send(other.vassal.get(), Vassal2WorkerMsg{v2w::RequestRestart{}}), IoError);
}

// ---- golden bytes ----

testing::StandInTypes::SessionReport report() { return {1, {"t.py::b"}}; }

TEST(VassalMessages, GoldenBytes) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    const char* hex;
  };
  // All four optional fields are set here and none in bare, which pins both tags. 1500 ms is
  // written as 1 second and 500,000,000 nanoseconds, the latter as the varint 80cab5ee01, while
  // 255 stays the single byte ff.
  CollectedTest ct{"t.py::a", {"tmp_path", "db"}, scheduler::QueueId::MainOnly, true, uint8_t{255},
                   milliseconds(1500), "g"};
  CollectedTest bare{"t.py::b", {}, scheduler::QueueId::Regular, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt};
  testing::CollectedTestsMsg ok{StandInTypes::CoverageStatsReport{"test collection", 3}, {bare}, {"t.py::c"}, {0xAB}};
  scheduler::TaskFinishedMsg fin;
  fin.task_id = {5, std::nullopt};
  // The hex is cut into adjacent literals to show fields; the compiler joins them. Variants begin
  // with their index. Exited{-2} ends in 03 because signed numbers are zigzag-coded, 512 is the
  // varint 8004 (0 with the continuation bit, then 4 × 128), and 1.0f is four little-endian bytes.
  const Case cases[] = {
      {"RequestRestart", encode_msg(Vassal2WorkerMsg{v2w::RequestRestart{}}), "00"},
      {"ConfirmRestart", encode_msg(Vassal2WorkerMsg{v2w::ConfirmRestart{}}), "01"},
      {"TestStarted", encode_msg(Worker2VassalMsg{w2v::TestStarted{{7, 3}, "a", seconds(2)}}),
       "00" "07" "0103" "0161" "01" "0200"},
      {"TestStarted end of batch", encode_msg(Worker2VassalMsg{w2v::TestStarted{{7, std::nullopt}, "", std::nullopt}}),
       "00" "0700" "00" "00"},
      {"Exiting", encode_msg(Worker2VassalMsg{w2v::Exiting{"init failed"}}), "01" "0b696e6974206661696c6564"},
      {"Crashed", encode_msg(Worker2VassalMsg{w2v::Crashed{}}), "02"},
      {"OfferRestart", encode_msg(Worker2VassalMsg{w2v::OfferRestart{}}), "03"},
      {"Restarting", encode_msg(Worker2VassalMsg{w2v::Restarting{{db::restart::Exited{-2}, 1.0f, 2.0f}}}),
       "04" "05" "03" "0000803f" "00000040"},
      {"CollectedTest", encode_msg(ct),
       "07742e70793a3a61" "02" "08746d705f70617468" "026462" "01" "0101" "01ff" "01" "01" "80cab5ee01" "01" "0167"},
      {"CollectedTest bare", encode_msg(bare), "07742e70793a3a62" "00" "02" "00" "00" "00" "00"},
      {"VassalInit", encode_msg(testing::VassalInit{{4, 8}, {{"m"}}, {true, 512}, false}),
       "0408" "01016d" "01" "8004" "00"},
      {"Close", encode_msg(testing::Sched2VassalMsg{BasicClose<StandInTypes>{report()}}),
       "00" "01" "01" "07742e70793a3a62"},
      {"CollectedTests Ok", encode_msg(testing::Vassal2SchedMsg{BasicCollectedTests<StandInTypes>{{ok}}}),
       "00" "00" "01" "0f7465737420636f6c6c656374696f6e" "03" "01" "07742e70793a3a62000200000000" "01" "07742e70793a3a63"
       "01ab" "00"},
      {"CollectedTests Err",
       encode_msg(testing::Vassal2SchedMsg{BasicCollectedTests<StandInTypes>{{CollectErrors{{"boom"}, {1, 2}}}}}),
       "00" "01" "01" "04626f6f6d" "020102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_hex(c.bytes), c.hex);
  }
  // TaskFinished: the worker number, then the scheduler's own TaskFinishedMsg bytes.
  const auto tf = encode_msg(testing::Vassal2SchedMsg{VassalTaskFinished{9, fin}});
  // Only the two leading bytes are pinned. The rest is compared with a fresh encoding, so a
  // changed TaskFinishedMsg layout does not show up here.
  EXPECT_EQ(tf, cat({0x01, 0x09}, encode_msg(fin)));
}

TEST(VassalMessages, Refusals) {
  struct Case {
    const char* label;
    std::function<void()> decode;
  };
  // Each input is wrong in one place only, so the refusal can be traced to that byte. In the
  // first, "a" with no fixtures and four absent options would decode with queue 2, as the bare
  // golden case shows, but not with queue 3.
  const Case cases[] = {
      {"queue 3", [] { decode_msg<CollectedTest>(hex_decode("0161" "00" "03" "00000000")); }},
      {"Sched2VassalMsg index 1", [] { decode_msg<testing::Sched2VassalMsg>(std::vector<uint8_t>{1}); }},
      {"Vassal2SchedMsg index 2", [] { decode_msg<testing::Vassal2SchedMsg>(std::vector<uint8_t>{2}); }},
      {"CollectedTestsResult index 2", [] { decode_msg<testing::CollectedTestsResult>(std::vector<uint8_t>{2}); }},
      {"Worker2VassalMsg index 5", [] { decode_worker2vassal(std::vector<uint8_t>{5}); }},
      {"tail_run byte 2", [] { decode_msg<CollectedTest>(hex_decode("0161" "00" "02" "0102" "000000")); }},
      {"option tag 2", [] { decode_msg<CollectedTest>(hex_decode("0161" "00" "02" "02" "000000")); }},
      {"already_closed 2", [] { decode_msg<testing::VassalInit>(hex_decode("0001" "00" "00" "00" "02")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(c.decode(), IoError);
  }
  // The other side of the refusals: the largest uint8_t and a queue the golden cases do not use
  // must survive a round trip.
  CollectedTest max{"x", {}, scheduler::QueueId::NodeMutex, false, uint8_t{255}, std::nullopt, std::nullopt};
  EXPECT_EQ(decode_msg<CollectedTest>(encode_msg(max)), max);
}

// Fault: any worker range was taken, so a wrong master could make a vassal fork without bound.
TEST(VassalMessages, HelloReplyWorkerRange) {
  struct Case {
    WorkerRange range;
    bool ok;
  };
  // The limit is on the width, not on the numbers: 5..1029 is 1024 wide and passes, 0..1025 does
  // not. The ranges near UINT64_MAX catch wrapping arithmetic: first + 1024 would overflow for the
  // range of width 1, which must be accepted.
  const Case cases[] = {{{0, 0}, true}, {{3, 8}, true}, {{0, 1024}, true}, {{5, 1029}, true},
                        {{8, 3}, false}, {{0, 1025}, false}, {{UINT64_MAX - 1, UINT64_MAX}, true},
                        {{1, UINT64_MAX}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}", c.range.first, c.range.end));
    const auto bytes = encode_msg(testing::VassalInit{c.range, {}, {}, false});
    if (c.ok) {
      EXPECT_EQ(decode_vassal_init<StandInTypes>(bytes).worker_range, c.range);
    } else {
      try {
        decode_vassal_init<StandInTypes>(bytes);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "parsing vassal hello reply");
        // The message names only the outer step, so the cause has to be looked up in the chain.
        EXPECT_NE(e.chain().find("invalid worker range"), std::string::npos) << e.chain();
      }
    }
  }
  // A width of 8 passes the default limit, so this throws only because the caller's max_workers is
  // 4.
  EXPECT_THROW(decode_vassal_init<StandInTypes>(encode_msg(testing::VassalInit{{0, 8}, {}, {}, false}),
                                                VassalInitLimits{.max_workers = 4}),
               Error);
  try {
    // One byte holds the start of the range and no end. A truncated reply must carry the same
    // outer message as a bad range.
    decode_vassal_init<StandInTypes>(std::vector<uint8_t>{0x04});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "parsing vassal hello reply");
  }
}

// T cannot be deduced from the bytes, so every caller names it, and it must be the type that was
// encoded.
template <class T>
void sweep(const std::vector<uint8_t>& full) {
  scheduler::testing::sweep_decoder<T>(full, [](std::span<const uint8_t> b) { return decode_msg<T>(b); });
}

// Optional fields and lists are mostly filled in, so that the sweeps reach the code that decodes
// their contents and not just an absent tag or a zero count.
TEST(VassalMessages, TruncationAndByteFlipSweep) {
  sweep<Worker2VassalMsg>(encode_msg(Worker2VassalMsg{w2v::TestStarted{{7, 3}, "t.py::a", milliseconds(1500)}}));
  sweep<Worker2VassalMsg>(encode_msg(Worker2VassalMsg{w2v::Restarting{{db::restart::ReportedSignal{11}, 1.5f, 2.5f}}}));
  sweep<Vassal2WorkerMsg>(encode_msg(Vassal2WorkerMsg{v2w::ConfirmRestart{}}));
  sweep<testing::VassalInit>(encode_msg(testing::VassalInit{{4, 8}, {{"a", "b"}}, {true, 512}, true}));
  sweep<testing::Sched2VassalMsg>(encode_msg(testing::Sched2VassalMsg{BasicClose<StandInTypes>{report()}}));
  CollectedTest ct{"t.py::a", {"f"}, scheduler::QueueId::MainOnly, true, uint8_t{3}, seconds(4), "g"};
  testing::CollectedTestsMsg ok{StandInTypes::CoverageStatsReport{"test collection", 3}, {ct}, {"x"}, {1, 2}};
  sweep<testing::Vassal2SchedMsg>(encode_msg(testing::Vassal2SchedMsg{BasicCollectedTests<StandInTypes>{{ok}}}));
  // An encoding holds one alternative, so the error result needs a sweep apart from the successful
  // one above.
  sweep<testing::Vassal2SchedMsg>(
      encode_msg(testing::Vassal2SchedMsg{BasicCollectedTests<StandInTypes>{{CollectErrors{{"e"}, {9}}}}}));
  // The second task number, the span name and the payload are set to give the nested scheduler
  // message bytes of variable length to damage.
  scheduler::TaskFinishedMsg fin;
  fin.task_id = {5, 1};
  fin.span.name = "t.py::a";
  fin.payload = {1, 2, 3};
  sweep<testing::Vassal2SchedMsg>(encode_msg(testing::Vassal2SchedMsg{VassalTaskFinished{9, fin}}));
}

}  // namespace
}  // namespace vorn::run
