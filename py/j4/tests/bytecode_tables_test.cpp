#include "j4/bytecode_tables.h"

#include <gtest/gtest.h>

#include "base/fmt_util.h"

namespace vorn::j4 {
namespace {

TEST(BytecodeTablesTest, DebugForms) {
  EXPECT_EQ(fmt::format("{}", debug(LineEntry{0, 20, 7})), "LineEntry { start: 0, end: 20, lineno: Some(7) }");
  EXPECT_EQ(fmt::format("{}", debug(LineEntry{4, 6, std::nullopt})), "LineEntry { start: 4, end: 6, lineno: None }");
  EXPECT_EQ(fmt::format("{}", debug(ExceptionTableEntry{10, 30, 40, 3})),
            "ExceptionTableEntry { start: 10, end: 30, target: 40, other: 3 }");
}

// Every cut and every flipped byte of a table either decodes to entries that encode back to
// a table decoding the same way, or is refused; nothing is read past the end.
TEST(BytecodeTablesTest, DamagedExceptionTables) {
  std::vector<ExceptionTableEntry> entries = {{0, 200, 4096, 0}, {2, 4, 6, 1}, {300, 9000, 12000, 7}};
  Bytes table = encode_exception_table(entries);
  ASSERT_EQ(decode_exception_table(table), entries);
  for (size_t cut = 0; cut < table.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto got = decode_exception_table(std::span<const uint8_t>(table.data(), cut));
    if (got) {
      EXPECT_EQ(*got, std::vector<ExceptionTableEntry>(entries.begin(), entries.begin() + got->size()));
    }
  }
  for (size_t i = 0; i < table.size(); ++i) {
    for (uint8_t flip : {0x40, 0x80, 0xFF}) {
      Bytes damaged = table;
      damaged[i] ^= flip;
      auto got = decode_exception_table(damaged);
      if (got) {
        EXPECT_EQ(decode_exception_table(encode_exception_table(*got)), got);
      }
    }
  }
  // Endless continuation groups are refused, not accumulated past any offset.
  EXPECT_FALSE(decode_exception_table(Bytes(64, 0x7F)));
}

}  // namespace
}  // namespace vorn::j4
