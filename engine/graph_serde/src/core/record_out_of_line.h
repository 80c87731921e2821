// The members of `RecordOutOfLine` (record.h), for the one .cpp that holds a record's field
// list: each is the described record's own.
#pragma once

#include <optional>
#include <type_traits>

#include "graph_serde/core/record.h"

namespace vorn::graph_serde {

template <class T>
using RecordOf = RecordSerde<T, decltype(graph_serde_describe(std::type_identity<T>{}))>;

template <class T>
const LogicalType* RecordOutOfLine<T>::build_type(Schema& schema) {
  static_assert(RecordOf<T>::type_name == GraphSerde<T>::type_name, "the declared type name is the described one");
  return RecordOf<T>::build_type(schema);
}

template <class T>
void RecordOutOfLine<T>::serialize(const T& v, SerializeSession& session, serialize::Sink& sink) {
  RecordOf<T>::serialize(v, session, sink);
}

template <class T>
T RecordOutOfLine<T>::deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
  return RecordOf<T>::deserialize(session, source, stored);
}

template <class T>
std::optional<T> RecordOutOfLine<T>::try_default() {
  return RecordOf<T>::try_default();
}

}  // namespace vorn::graph_serde
