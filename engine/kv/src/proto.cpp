/*
 * Turns key-value requests into finished FlatBuffers, and received bytes back into entries or
 * errors. The three builders write the byte vectors first, then the tables that refer to them, and
 * share finish, which wraps the member in a Request with its id and copies the bytes out. Reading
 * goes through read_response: it aligns the bytes, has verify check the whole buffer, compares the
 * id and then interprets the member for the operation asked. Entries handed to the consumer borrow
 * from that buffer, so they must not be kept after the call.
 */
#include "kv/proto.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/utf8.h"
#include "kvwire/kv_generated.h"

namespace vorn::kv {

namespace fb = vornsvc::kvwire;

namespace {

// Verification limits: nesting depth and table count of the whole buffer.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
constexpr flatbuffers::uoffset_t kMaxTables = 1'000'000;

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bytes(flatbuffers::FlatBufferBuilder& b, Bytes v) {
  return b.CreateVector(v.data(), v.size());
}

flatbuffers::Offset<fb::Item> item(flatbuffers::FlatBufferBuilder& b, Bytes key, Bytes value, Bytes metadata) {
  // Vectors must be complete before the table that refers to them is started: a FlatBufferBuilder
  // cannot nest one object inside another under construction.
  auto k = bytes(b, key);
  auto v = bytes(b, value);
  // Empty metadata is left out; the reader takes an absent vector as empty.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> md = metadata.empty() ? 0 : bytes(b, metadata);
  return fb::CreateItem(b, 0, k, v, md);
}

std::vector<uint8_t> finish(flatbuffers::FlatBufferBuilder& b, uint64_t req_id, fb::RequestUnion type,
                            flatbuffers::Offset<void> member) {
  b.Finish(fb::CreateRequest(b, req_id, type, member));
  // The pointer is valid after Finish and refers to memory that goes away with the caller's
  // builder, hence the copy.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

Bytes span_of(const flatbuffers::Vector<uint8_t>* v) {
  // From here on an absent vector and an empty one look the same.
  if (v == nullptr) return {};
  return {v->data(), v->size()};
}

Entry entry_of(const fb::Item& it) {
  // decode_timestamp may throw here, so an entry with an unusable timestamp does not reach the
  // consumer.
  return Entry{span_of(it.value()), span_of(it.metadata()), decode_timestamp(it.timestamp())};
}

const fb::Response& verify(Bytes buf) {
  // The verifier's own size bound (2^31) is an assertion, not a check: refuse first.
  if (buf.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    throw Error::flatbuf(fmt::format("buffer of {} bytes exceeds the verifier's size limit", buf.size()));
  }
  // The root offset takes the first 4 bytes, so a shorter buffer, such as an empty frame body,
  // ends here.
  if (buf.size() < sizeof(flatbuffers::uoffset_t)) {
    throw Error::flatbuf(fmt::format("buffer of {} bytes has no root offset", buf.size()));
  }
  flatbuffers::Verifier v(buf.data(), buf.size(), kMaxDepth, kMaxTables);
  // The verifier answers yes or no only: name what it checked.
  if (!v.VerifyBuffer<fb::Response>(nullptr)) {
    throw Error::flatbuf("not a valid Response (offsets, sizes, alignment, required fields, union members or limits)");
  }
  // GetRoot follows the root offset without checking it, so it must come after the verifier. The
  // reference points into buf, which has to outlive it.
  const fb::Response& r = *flatbuffers::GetRoot<fb::Response>(buf.data());
  // A member without a type byte passes the generated check: an inconsistent union.
  if (r.response_type() == fb::ResponseUnion_NONE) throw Error::flatbuf("inconsistent union: a member without a type byte");
  // The text may go on into a PutError, so it is refused here unless it is UTF-8. An empty text
  // passes and later counts as success.
  if (const fb::PutResponse* p = r.response_as_PutResponse(); p != nullptr && p->err() != nullptr) {
    if (!utf8_valid(std::string_view(p->err()->c_str(), p->err()->size()))) throw Error::flatbuf("`err` is not valid UTF-8");
  }
  return r;
}

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::Get: return "get";
    case Op::Put: return "put";
    case Op::TryPut: return "tryput";
  }
  fatal("kv op out of range");
}

std::vector<uint8_t> build_get(uint64_t req_id, EntryKind kind, Bytes key) {
  // The size given to the builder is a first allocation that spares regrowth, not a limit.
  flatbuffers::FlatBufferBuilder b(key.size() + 100);
  auto k = bytes(b, key);
  auto member = fb::CreateGetRequest(b, static_cast<uint8_t>(kind), k);
  return finish(b, req_id, fb::RequestUnion_GetRequest, member.Union());
}

std::vector<uint8_t> build_put(uint64_t req_id, EntryKind kind, Bytes key, Bytes value, Bytes metadata) {
  flatbuffers::FlatBufferBuilder b(key.size() + value.size() + metadata.size() + 1024);
  auto it = item(b, key, value, metadata);
  auto member = fb::CreatePutRequest(b, static_cast<uint8_t>(kind), it);
  return finish(b, req_id, fb::RequestUnion_PutRequest, member.Union());
}

std::vector<uint8_t> build_try_put(uint64_t req_id, EntryKind kind, Bytes key, Bytes expected_md, Bytes value,
                                   Bytes metadata) {
  flatbuffers::FlatBufferBuilder b(key.size() + value.size() + metadata.size() + 1024);
  auto it = item(b, key, value, metadata);
  auto expected = bytes(b, expected_md);  // written even when empty: the service compares it
  auto member = fb::CreateTryPutRequest(b, static_cast<uint8_t>(kind), expected, it);
  return finish(b, req_id, fb::RequestUnion_TryPutRequest, member.Union());
}

std::optional<UtcTime> decode_timestamp(int64_t micros) {
  if (micros == 0) return std::nullopt;
  // Dividing the 64-bit limits by 1000 first keeps the multiplication below from overflowing:
  // 9,223,372,036,854,775 is the largest value accepted. For example, 1,500,000 becomes
  // 1,500,000,000 ns, 1.5 s after the epoch.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (micros > kMax || micros < kMin) throw Error::other(fmt::format("invalid timestamp micros on flatbuf wire: {}", micros));
  return UtcTime(std::chrono::nanoseconds(micros * 1000));
}

void read_response(Bytes buf, Op op, std::optional<uint64_t> expect_id, const EntryFn& consumer) {
  // Scalars are read in place: the buffer must sit on an 8-byte boundary.
  std::unique_ptr<uint8_t, decltype(&std::free)> copy(nullptr, &std::free);
  if (reinterpret_cast<uintptr_t>(buf.data()) % 8 != 0 && !buf.empty()) {
    // Memory from malloc is aligned for 8-byte scalars. The copy lives until this function
    // returns, so the entry's spans stay valid through the consumer's call.
    copy.reset(static_cast<uint8_t*>(std::malloc(buf.size())));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy.get(), buf.data(), buf.size());
    buf = {copy.get(), buf.size()};
  }
  const fb::Response& r = verify(buf);
  // Compared before the member is looked at, so an answer to another request does not reach the
  // consumer. Without an expected id the check is skipped.
  if (expect_id && r.req_id() != *expect_id) throw Error::invalid_response(kUnexpectedRequestId);
  if (op == Op::Put) {
    const fb::PutResponse* p = r.response_as_PutResponse();
    if (p == nullptr) throw Error::invalid_response(kNotPutResponse);
    if (p->err() != nullptr && p->err()->size() != 0) throw Error::put_error(p->err()->string_view());
    return;
  }
  // Get and try-put share this answer type; a missing item means "not found" for the one and
  // "applied" for the other.
  const fb::GetResponse* g = r.response_as_GetResponse();
  if (g == nullptr) throw Error::invalid_response(kNotGetResponse);
  const fb::Item* it = g->item();
  if (it == nullptr) {
    if (op == Op::Get) throw Error::not_found();
    return;  // try-put applied
  }
  consumer(entry_of(*it));
}

}  // namespace vorn::kv
