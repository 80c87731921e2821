/*
 * Moves the reader past one stored value that the program does not want, following the stored
 * type's own shape. Composite kinds recurse into their parts under a depth guard, while leaf kinds
 * read a size known from the type or the stream. All reads go through the session, because strings
 * and shared objects met on the way still take ids that later values may refer to.
 */
#include "graph_serde/core/logical_type.h"

#include "graph_serde/core/errors.h"
#include "graph_serde/core/graph_serde.h"
#include "graph_serde/core/session.h"

namespace vorn::graph_serde {

void LogicalType::skip_decode(DeserializeSession& session, Source& source) const {
  DeserializeSession::DepthGuard guard(session);
  switch (kind) {
    case Kind::Uint: {
      uint8_t buf[16];
      // The width fits the buffer because Schema::read accepts only 1, 2, 4, 8 and 16.
      session.read_exact(source, {buf, width});
      return;
    }
    case Kind::Bool: session.read_byte(source); return;
    case Kind::Str: session.read_str(source); return;  // an inline string still takes its id
    case Kind::Bytes: {
      uint8_t scratch[256];
      // The length comes from the stored schema, so it is read in pieces through a fixed buffer:
      // 600 bytes go as 256, 256 and 88.
      for (uint64_t left = len; left != 0;) {
        const size_t n = left < sizeof scratch ? static_cast<size_t>(left) : sizeof scratch;
        session.read_exact(source, {scratch, n});
        left -= n;
      }
      return;
    }
    case Kind::Duration: {
      uint8_t buf[12];
      session.read_exact(source, buf);
      return;
    }
    case Kind::DateTime: {
      uint8_t buf[8];
      session.read_exact(source, buf);
      return;
    }
    case Kind::NaiveDate: {
      uint8_t buf[2];
      session.read_exact(source, buf);
      return;
    }
    case Kind::Seq: {
      const uint64_t count = session.read_usize(source);
      // Checked like a decoder's count: elements of an empty struct take no bytes, and an
      // unchecked count of them would spin for 2^32 rounds.
      source.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t taken = source.taken();
        inner->skip_decode(session, source);
        source.charge_element(taken);
      }
      return;
    }
    case Kind::Map: {
      const uint64_t count = session.read_usize(source);
      source.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t taken = source.taken();
        inner->skip_decode(session, source);
        value->skip_decode(session, source);
        // Key and value are charged together, as one element.
        source.charge_element(taken);
      }
      return;
    }
    case Kind::Option: {
      const uint8_t mark = session.read_byte(source);
      // Mark 0 is an absent value, and nothing follows it.
      if (mark == 0) return;
      if (mark != 1) fail("skip option: unexpected mark {}", mark);
      inner->skip_decode(session, source);
      return;
    }
    case Kind::Range:
      inner->skip_decode(session, source);
      inner->skip_decode(session, source);
      return;
    case Kind::Struct:
      for (const Field& f : fields) f.type->skip_decode(session, source);
      return;
    case Kind::Enum: {
      const uint8_t d = session.read_byte(source);
      // The payload's shape is known only through the discriminant, so an unlisted one leaves no
      // way to find the value's end.
      const Variant* v = find_variant(d);
      if (v == nullptr) fail("skip enum {}: discriminant {} not in decoded schema", name, d);
      for (const LogicalType* p : v->payload) p->skip_decode(session, source);
      return;
    }
    case Kind::SharedRef: {
      const uint8_t mark = session.read_byte(source);
      if (mark == 1) {
        // Mark 1 carries just the id of an earlier object, and mark 2 the object itself.
        session.read_usize(source);
        return;
      }
      if (mark != 2) fail("skip shared ref: unexpected mark {}", mark);
      // A type the program knows is still decoded and registered, so that the object ids of
      // both ends stay equal for later back references.
      if (decoder != nullptr) {
        decoder->decode(session, source, *inner);
      } else {
        inner->skip_decode(session, source);
      }
      return;
    }
  }
}

}  // namespace vorn::graph_serde
