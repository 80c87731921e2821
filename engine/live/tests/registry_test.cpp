/*
 * Checks how a session finds a registry element from a module hash and a local index, and what it
 * records when told that the element was ignored. The fixture builds one module with a holder unit
 * and two item units, and enters it in file_modules under a fixed hash. Known elements end up in
 * the holder's collector; unknown ones only produce an error line.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "live_fixture.h"

namespace vorn::live {
namespace {

using pgraph::SourceOffset;

// The pointers are not owning: the units sit in boxes inside mod->core->units, so they stay valid
// while further units are pushed.
struct RegistryFixture : testing::Fixture {
  RegistryFixture() {
    mod = &file("m", "m.py", "REG = {'a': f, 'b': g}\n");
    StableAlloc& arena = session->arena();
    holder = &*mod->core->units.push_box(pgraph::CodeUnit::create(arena, mod->core, SourceOffset(0), 1, 0, 0));
    item_a = &*mod->core->units.push_box(
        pgraph::CodeUnit::create(arena, mod->core, SourceOffset(7), 1, 1, pgraph::kUnitRegistryItem));
    item_b = &*mod->core->units.push_box(
        pgraph::CodeUnit::create(arena, mod->core, SourceOffset(15), 1, 2, pgraph::kUnitRegistryItem));
    // The position in this list is the local index, so item_b has index 1 although its unit was
    // created with ordinal 2. The offsets 7 and 15 are where the keys 'a' and 'b' start in the
    // source text.
    mod->registry_elements = {{item_a, holder, 7}, {item_b, holder, 15}};
    hash = pgraph::ModuleHash{{0x0a, 0x1b, 0xff}};
    // Lookups go through this map, so an element is out of reach until its module is entered here.
    session->file_modules.emplace(hash, mod);
  }
  FileModule* mod;
  pgraph::CodeUnit* holder;
  pgraph::CodeUnit* item_a;
  pgraph::CodeUnit* item_b;
  pgraph::ModuleHash hash;
};

TEST(Registry, LookupByHashAndLocalIndex) {
  RegistryFixture f;
  const RegistryElement* e = f.session->get_registry_element(f.hash, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->unit, f.item_b);
  EXPECT_EQ(e->container, f.holder);
  EXPECT_EQ(e->key_offset, 15u);
  EXPECT_EQ(f.session->get_registry_element(f.hash, 2), nullptr);  // index equal to the count
  EXPECT_EQ(f.session->get_registry_element(pgraph::ModuleHash{{0x0a}}, 0), nullptr);
}

TEST(Registry, IgnoredElementIsACalleeOfTheHolder) {
  RegistryFixture f;
  log::CaptureSink sink;
  f.session->registry_element_ignored(f.hash, 0);
  // The holder starts without a collector and gets one from the call. It is asserted first because
  // the next lines dereference it.
  ASSERT_TRUE(f.holder->collector.has_value());
  EXPECT_TRUE((*f.holder->collector)->units.contains(f.item_a));
  EXPECT_FALSE((*f.holder->collector)->units.contains(f.item_b));
  EXPECT_FALSE(f.item_a->collector.has_value());
  EXPECT_TRUE(sink.messages(log::Level::Warning).empty());
}

TEST(Registry, UnknownElementIsLoggedWithLowercaseHex) {
  RegistryFixture f;
  log::CaptureSink sink;
  f.session->registry_element_ignored(f.hash, 2);
  // The bytes not given are zero and print as such, and a byte below 0x10 keeps its leading zero,
  // as 0a in the first message.
  f.session->registry_element_ignored(pgraph::ModuleHash{{0xAB, 0xCD}}, 0);
  EXPECT_FALSE(f.holder->collector.has_value());
  EXPECT_EQ(sink.messages(log::Level::Error),
            (std::vector<std::string>{
                "registry_element_ignored: unknown module_hash=0a1bff00000000000000000000000000 local_index=2",
                "registry_element_ignored: unknown module_hash=abcd0000000000000000000000000000 local_index=0"}));
}

}  // namespace
}  // namespace vorn::live
