// Request buffers as the service reads them, and the reading of crafted responses.
#include "kv/proto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "base/time_fmt.h"
#include "crafted_peer.h"
#include "kvwire/kv_generated.h"

namespace vorn::kv {
namespace {

namespace fb = vornsvc::kvwire;
using testing::get_response;
using testing::ItemSpec;
using testing::put_response;

using testing::b;

// The result points into `buf`, which must outlive it. The null argument means that no file
// identifier is expected. A failed check is recorded, but the function still goes on to read the
// buffer.
const fb::Request& parse_request(const std::vector<uint8_t>& buf) {
  flatbuffers::Verifier v(buf.data(), buf.size());
  EXPECT_TRUE(v.VerifyBuffer<fb::Request>(nullptr));
  return *flatbuffers::GetRoot<fb::Request>(buf.data());
}

// Whether a field is present in the buffer (the generated tables derive privately from Table).
template <class T>
bool has(const T& t, flatbuffers::voffset_t field) {
  // An accessor gives the default for an absent scalar, so only the table's field offset, 0 when
  // absent, tells the two apart.
  return reinterpret_cast<const flatbuffers::Table&>(t).GetOptionalFieldOffset(field) != 0;
}

TEST(KvRequests, FieldsTheServiceReads) {
  auto get0 = build_get(0, EntryKind::PGraph, b("job"));
  const fb::Request& g = parse_request(get0);
  EXPECT_FALSE(has(g, fb::Request::VT_REQ_ID)) << "id 0 is the default: not written";
  ASSERT_NE(g.request_as_GetRequest(), nullptr);
  EXPECT_EQ(g.request_as_GetRequest()->kind(), 1);
  EXPECT_EQ(std::string(g.request_as_GetRequest()->key()->begin(), g.request_as_GetRequest()->key()->end()), "job");
  // The temporary buffer lives until the end of the full expression, long enough for reading the
  // id.
  EXPECT_EQ(parse_request(build_get(1, EntryKind::PGraph, b("job"))).req_id(), 1u);

  auto put = build_put(7, EntryKind::DiscoveryTrace, b("k"), b("v"), {});
  const fb::PutRequest* p = parse_request(put).request_as_PutRequest();
  ASSERT_NE(p, nullptr);
  // The kinds are compared as plain numbers because these are what goes over the wire.
  EXPECT_EQ(p->kind(), 3);
  EXPECT_FALSE(has(*p->item(), fb::Item::VT_METADATA)) << "empty metadata is left out";
  EXPECT_FALSE(has(*p->item(), fb::Item::VT_TIMESTAMP));
  auto put_md = build_put(7, EntryKind::JobLeader, b("k"), {}, b("md"));
  EXPECT_TRUE(has(*parse_request(put_md).request_as_PutRequest()->item(), fb::Item::VT_METADATA));
  // Unlike empty metadata, an empty value is written, as a vector of length 0.
  EXPECT_EQ(parse_request(put_md).request_as_PutRequest()->item()->value()->size(), 0u);

  auto tp = build_try_put(2, EntryKind::JobLeader, b("s"), {}, {}, b("me"));
  const fb::TryPutRequest* t = parse_request(tp).request_as_TryPutRequest();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(has(*t, fb::TryPutRequest::VT_EXPECTED_MD)) << "an empty expected_md is still sent";
  EXPECT_EQ(t->expected_md()->size(), 0u);
  // "me" is the last argument and has to land in the item's metadata, not in `expected_md`.
  EXPECT_EQ(std::string(t->item()->metadata()->begin(), t->item()->metadata()->end()), "me");
}

// Either `ok` is set or `error` holds the message. For a try-put, `calls` tells an applied put (0)
// from a refused one (1).
struct Outcome {
  bool ok = false;
  int calls = 0;
  std::string value, metadata, timestamp, error;
};

// Runs `read_response` and turns its result into plain data. An exception other than Error is let
// through, so it fails the calling test.
Outcome read(const std::string& buf, Op op, std::optional<uint64_t> id) {
  Outcome o;
  // An aligned copy, as frames and HTTP bodies arrive.
  std::vector<uint64_t> aligned((buf.size() + 7) / 8);
  // The vector is rounded up to whole words, so 9 bytes take 2 words, but the reader is given the
  // true size. An empty vector may have a null pointer, which memcpy must not get.
  if (!buf.empty()) std::memcpy(aligned.data(), buf.data(), buf.size());
  try {
    read_response({reinterpret_cast<const uint8_t*>(aligned.data()), buf.size()}, op, id, [&](const Entry& e) {
      ++o.calls;
      // The outcome owns its strings, so it does not depend on `aligned`, which is gone when this
      // function returns.
      o.value.assign(e.value.begin(), e.value.end());
      o.metadata.assign(e.metadata.begin(), e.metadata.end());
      o.timestamp = e.timestamp ? format_rfc3339(*e.timestamp) : "none";
    });
    o.ok = true;
  } catch (const Error& e) {
    o.error = e.message();
  }
  return o;
}

// A Response whose union slots are written by hand.
std::string union_only(bool with_type, uint8_t type, bool with_value) {
  flatbuffers::FlatBufferBuilder fbb;
  // Built before StartTable because tables cannot nest. Without `with_value` it stays in the
  // buffer with nothing pointing to it.
  auto g = fb::CreateGetResponse(fbb);
  auto start = fbb.StartTable();
  if (with_value) fbb.AddOffset(fb::Response::VT_RESPONSE, g.Union());
  // The builder skips a value equal to the default. Giving 255 as the default makes it write the
  // small types used here, 0 included. The request id is left out and reads as 0.
  if (with_type) fbb.AddElement<uint8_t>(fb::Response::VT_RESPONSE_TYPE, type, 255);
  fbb.Finish(flatbuffers::Offset<fb::Response>(fbb.EndTable(start)));
  return testing::fb_bytes(fbb);
}

std::string bad_utf8_err() {
  flatbuffers::FlatBufferBuilder fbb;
  // The byte 0xff does not occur in UTF-8. The FlatBuffers verifier does not check a string's
  // encoding, so the reader has to.
  auto e = fbb.CreateString("\xff\xfe");
  auto p = fb::CreatePutResponse(fbb, e);
  fbb.Finish(fb::CreateResponse(fbb, 0, fb::ResponseUnion_PutResponse, p.Union()));
  return testing::fb_bytes(fbb);
}

TEST(KvResponses, ReadingTable) {
  constexpr std::string_view kNotGet = "Client received an invalid response: Response type is not GetResponse";
  constexpr std::string_view kNotPut = "Client received an invalid response: Failed to parse PutResponse";
  struct Case {
    const char* label;
    std::string buf;
    Op op;
    std::optional<uint64_t> id;
    std::string want;  // "ok …" or the error text; a trailing '*' matches a prefix
  };
  // A wanted text reads "ok", the number of consumer calls and, if there was one, value, metadata
  // and timestamp. Empty fields leave their spaces: "ok 1 v  none" has empty metadata, "ok 1
  // none" an empty value as well. The first timestamp is 1,700,000,000 s and 123,456 µs.
  std::vector<Case> cases = {
      {"get: value, metadata, timestamp", get_response(4, ItemSpec{"v", "m", true, 1'700'000'000'123'456}), Op::Get, 4,
       "ok 1 v m 2023-11-14T22:13:20.123456Z"},
      {"get: no metadata, no timestamp", get_response(0, ItemSpec{"v", "", false, 0}), Op::Get, 0, "ok 1 v  none"},
      {"get: empty value is an entry", get_response(0, ItemSpec{"", "", false, 0}), Op::Get, 0, "ok 1   none"},
      {"get: timestamp -1", get_response(0, ItemSpec{"v", "", false, -1}), Op::Get, 0,
       "ok 1 v  1969-12-31T23:59:59.999999Z"},
      {"get: timestamp INT64_MIN", get_response(0, ItemSpec{"v", "", false, std::numeric_limits<int64_t>::min()}),
       Op::Get, 0, "invalid timestamp micros on flatbuf wire: -9223372036854775808"},
      {"get: timestamp INT64_MAX", get_response(0, ItemSpec{"v", "", false, std::numeric_limits<int64_t>::max()}),
       Op::Get, 0, "invalid timestamp micros on flatbuf wire: 9223372036854775807"},
      {"get: no item", get_response(0, std::nullopt), Op::Get, 0, "Item not found in KV server"},
      {"get answered by PutResponse", put_response(0, nullptr), Op::Get, 0, std::string(kNotGet)},
      {"put: no err", put_response(3, nullptr), Op::Put, 3, "ok 0"},
      {"put: empty err", put_response(3, ""), Op::Put, 3, "ok 0"},
      {"put: err", put_response(3, "disk full"), Op::Put, 3, "PutError: disk full"},
      {"put answered by GetResponse", get_response(3, std::nullopt), Op::Put, 3, std::string(kNotPut)},
      {"try-put applied", get_response(1, std::nullopt), Op::TryPut, 1, "ok 0"},
      {"try-put refused", get_response(1, ItemSpec{"", "other", true, 5}), Op::TryPut, 1,
       "ok 1  other 1970-01-01T00:00:00.000005Z"},
      {"try-put answered by PutResponse", put_response(1, nullptr), Op::TryPut, 1, std::string(kNotGet)},
      {"wrong request id", get_response(2, std::nullopt), Op::Get, 1,
       "Client received an invalid response: Unexpected request ID"},
      {"id not checked over HTTP", get_response(9, std::nullopt), Op::TryPut, std::nullopt, "ok 0"},
      {"type byte 3", union_only(true, 3, true), Op::Get, 0, std::string(kNotGet)},
      {"type byte 3 for put", union_only(true, 3, true), Op::Put, 0, std::string(kNotPut)},
      {"empty frame", "", Op::Get, 0, "Cannot deserialize flatbuffer: *"},
      {"three bytes", "abc", Op::Get, 0, "Cannot deserialize flatbuffer: *"},
      {"no union at all", union_only(false, 0, false), Op::Get, 0, "Cannot deserialize flatbuffer: *"},
      {"type byte without member", union_only(true, 2, false), Op::Get, 0, "Cannot deserialize flatbuffer: *"},
      {"member without type byte", union_only(false, 0, true), Op::Get, 0,
       "Cannot deserialize flatbuffer: inconsistent union: a member without a type byte"},
      {"err not UTF-8", bad_utf8_err(), Op::Put, 0, "Cannot deserialize flatbuffer: `err` is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = read(c.buf, c.op, c.id);
    std::string got = o.ok ? fmt::format("ok {}", o.calls) : o.error;
    if (o.ok && o.calls) got += fmt::format(" {} {} {}", o.value, o.metadata, o.timestamp);
    // The part behind the prefix is not compared for these cases.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(KvResponses, ErrorKinds) {
  auto kind_of = [](const std::string& buf, Op op, uint64_t id) {
    // Adding 8 and not 7 gives at least one word, so memcpy gets a valid pointer for the empty
    // buffer too.
    std::vector<uint64_t> aligned((buf.size() + 8) / 8);
    std::memcpy(aligned.data(), buf.data(), buf.size());
    try {
      read_response({reinterpret_cast<const uint8_t*>(aligned.data()), buf.size()}, op, id, [](const Entry&) {});
    } catch (const Error& e) {
      return e.code();
    }
    // Stands for success, as none of the checks below expects this kind.
    return ErrorKind::Tls;  // no error
  };
  EXPECT_EQ(kind_of("", Op::Get, 0), ErrorKind::Flatbuf);
  // This buffer and the next differ only in their id. With id 1 against 0 the mismatch is reported
  // and not the missing item; with matching ids the missing item is.
  EXPECT_EQ(kind_of(get_response(1, std::nullopt), Op::Get, 0), ErrorKind::InvalidResponse);
  EXPECT_EQ(kind_of(get_response(0, std::nullopt), Op::Get, 0), ErrorKind::NotFound);
  EXPECT_EQ(kind_of(put_response(0, "x"), Op::Put, 0), ErrorKind::PutError);
  EXPECT_EQ(kind_of(get_response(0, ItemSpec{"v", "", false, INT64_MIN}), Op::Get, 0), ErrorKind::Other);
}

TEST(KvResponses, DecodeTimestamp) {
  // 0 is the field's default on the wire, so it means that there is no timestamp and not the epoch
  // itself.
  EXPECT_EQ(decode_timestamp(0), std::nullopt);
  EXPECT_EQ(format_rfc3339(*decode_timestamp(-1)), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_rfc3339(*decode_timestamp(1)), "1970-01-01T00:00:00.000001Z");
  // A day is 86,400,000,000 µs, which leads back to 1969-12-31T00:00:00. The one microsecond more
  // must fall into the day before, so negative values have to round down.
  EXPECT_EQ(format_rfc3339(*decode_timestamp(-86'400'000'001)), "1969-12-30T23:59:59.999999Z");
  // The largest accepted value is 9223372036854775 µs. Times 1000 it still fits into a signed
  // 64-bit count of nanoseconds, and one microsecond more does not. The lower end is tested the
  // same way.
  EXPECT_NO_THROW(decode_timestamp(std::numeric_limits<int64_t>::max() / 1000));
  EXPECT_THROW(decode_timestamp(std::numeric_limits<int64_t>::max() / 1000 + 1), Error);
  EXPECT_THROW(decode_timestamp(std::numeric_limits<int64_t>::min() / 1000 - 1), Error);
}

// Every prefix and every single-byte change of valid answers: an answer or a kv::Error,
// never a crash or a read outside the buffer (ASan/UBSan builds).
TEST(KvResponses, TruncationAndFlipSweep) {
  std::vector<std::string> valid = {get_response(5, ItemSpec{"value", "meta", true, 42}), put_response(5, "some error"),
                                    get_response(5, std::nullopt)};
  for (const std::string& buf : valid) {
    // Each buffer is also read as the answer to operations it does not belong to, which takes the
    // reader through its refusals as well.
    for (Op op : {Op::Get, Op::Put, Op::TryPut}) {
      for (size_t n = 0; n < buf.size(); ++n) {
        SCOPED_TRACE(n);
        Outcome o = read(buf.substr(0, n), op, 5);
        // From 8 bytes on the outcome is left open, and reading only has to end in an answer or an
        // Error.
        EXPECT_FALSE(o.ok && n < 8) << "a few bytes cannot be an answer";
      }
      for (size_t i = 0; i < buf.size(); ++i) {
        // Flips the lowest bit, the highest bit and all bits of a byte, which turns lengths and
        // offsets into slightly wrong, very large or negative ones.
        for (uint8_t x : {0x01, 0x80, 0xff}) {
          // A new copy for each change, so that changes do not add up. The result is not checked,
          // since a changed value byte, for example, still gives a valid answer.
          std::string m = buf;
          m[i] = static_cast<char>(m[i] ^ x);
          (void)read(m, op, 5);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn::kv
