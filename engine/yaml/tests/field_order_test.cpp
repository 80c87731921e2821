/*
 * Checks how a field order is learned from the keys of mappings and then applied to a list of
 * keys. record takes a type name, its declared fields and the keys found in one mapping; finalize
 * turns neighbouring keys into an order, and reorder changes nothing before that. Recording after
 * finalize, or recording one type with two field sets, ends the process.
 */
#include "yaml/field_order.h"

#include <gtest/gtest.h>

namespace vorn::yaml {
namespace {

using Views = std::vector<std::string_view>;

TEST(FieldOrder, TopologicalSort) {
  struct Case {
    const char* label;
    FieldOrder::Edges edges;
    Views order;
  };
  // An edge maps a name to the names that must follow it: c before a and a before b give c, a, b.
  // Where several names are free at once the smaller one comes first, which keeps the result the
  // same on each run. In a cycle no name is free, and the smaller name breaks the tie there too.
  const Case cases[] = {
      {"chain", {{"c", {"a"}}, {"a", {"b"}}}, {"c", "a", "b"}},
      {"independent predecessors by name", {{"b", {"c"}}, {"a", {"c"}}}, {"a", "b", "c"}},
      {"cycle places the smaller name first", {{"a", {"b"}}, {"b", {"a"}}}, {"a", "b"}},
      {"shorter name on common prefix first", {{"ab", {"z"}}, {"a", {"z"}}}, {"a", "ab", "z"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FieldOrder::topological_sort(c.edges), c.order);
  }
}

const Views kDeclared = {"uri", "timezone", "disable_python", "worker", "public_url"};

Views learned(const std::vector<std::vector<std::string>>& mappings) {
  FieldOrder order;
  for (const auto& keys : mappings) order.record("ProjectConfig", kDeclared, keys);
  order.finalize();
  const Views* learned = order.learned_order("ProjectConfig");
  // The marker tells a type without a learned order from one whose order is empty; the cases with
  // a single key or no key expect the empty order, not the marker.
  return learned ? *learned : Views{"<none>"};
}

TEST(FieldOrder, LearnedFromNeighbouringDeclaredKeys) {
  struct Case {
    const char* label;
    std::vector<std::vector<std::string>> mappings;
    Views order;
  };
  // Only declared keys directly next to each other make an edge, so "nope" between timezone and
  // uri leaves both out. Opposite orders form a cycle, which the smaller name, timezone, opens.
  const Case cases[] = {
      {"file order", {{"timezone", "uri", "worker"}}, {"timezone", "uri", "worker"}},
      {"one key makes no edge", {{"timezone"}}, {}},
      {"undeclared key breaks the chain", {{"timezone", "nope", "uri"}}, {}},
      {"opposite orders", {{"uri", "timezone"}, {"timezone", "uri"}}, {"timezone", "uri"}},
      {"empty mapping", {{}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(learned(c.mappings), c.order);
  }
}

TEST(FieldOrder, ReorderPutsLearnedKeysFirst) {
  FieldOrder order;
  order.record("ProjectConfig", kDeclared, std::vector<std::string>{"timezone", "uri", "worker"});
  EXPECT_EQ(order.reorder("ProjectConfig", Views{"uri", "timezone"}), (Views{"uri", "timezone"}))
      << "no learned order before finalize";
  order.finalize();
  // A second finalize must leave the learned order as it is.
  order.finalize();
  // The learned keys timezone, uri and worker come first; disable_python and public_url were never
  // recorded in a mapping and follow in the order they were passed in.
  EXPECT_EQ(order.reorder("ProjectConfig", Views{"uri", "timezone", "disable_python", "worker", "public_url"}),
            (Views{"timezone", "uri", "worker", "disable_python", "public_url"}));
  EXPECT_EQ(order.reorder("ProjectConfig", Views{"public_url", "worker"}), (Views{"worker", "public_url"}));
  EXPECT_EQ(order.reorder("Other", Views{"b", "a"}), (Views{"b", "a"}));
  ASSERT_NE(order.declared_fields("ProjectConfig"), nullptr);
  EXPECT_EQ(*order.declared_fields("ProjectConfig"), kDeclared);
}

TEST(FieldOrderDeathTest, ConflictsAndLateRecordingAreFatal) {
  EXPECT_DEATH(
      {
        FieldOrder order;
        order.record("T", Views{"a", "b"}, std::vector<std::string>{});
        order.record("T", Views{"a"}, std::vector<std::string>{});
      },
      "fatal: Conflicting type definitions for 'T': different field sets");
  // EXPECT_DEATH matches its text as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        FieldOrder order;
        order.finalize();
        order.record("T", Views{"a"}, std::vector<std::string>{});
      },
      "fatal: Cannot record order after finalize\\(\\)");
}

}  // namespace
}  // namespace vorn::yaml
