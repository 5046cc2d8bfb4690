/*
 * Checks that a fixed-width byte field is written with NUL padding or a cut at its width, and read
 * back up to the first NUL or the width.
 */
#include "common/text_field.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace tarnovelle {
namespace {

// A field with guard bytes on both sides, so an overrun shows.
struct Guarded {
  std::uint8_t before = 0xAA;
  std::uint8_t field[8];
  std::uint8_t after = 0xBB;
};

TEST(TextField, ShortTextIsPaddedWithNulToTheWidth) {
  Guarded g;
  // Old content other than NUL, so the padding checked below must come from the write.
  std::fill(std::begin(g.field), std::end(g.field), std::uint8_t{0xEE});
  WriteTextField(g.field, "abc");
  const std::array<std::uint8_t, 8> expected{'a', 'b', 'c', 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), g.field));
  EXPECT_EQ(ReadTextField(g.field), "abc");
  EXPECT_EQ(g.before, 0xAA);
  EXPECT_EQ(g.after, 0xBB);
}

TEST(TextField, TextAsLongAsTheFieldFillsItWithoutTerminator) {
  Guarded g;
  WriteTextField(g.field, "12345678");
  EXPECT_EQ(g.field[7], '8');
  EXPECT_EQ(g.after, 0xBB);
  EXPECT_EQ(ReadTextField(g.field), "12345678");
}

TEST(TextField, LongerTextIsCutAtTheWidth) {
  Guarded g;
  WriteTextField(g.field, "123456789abc");
  EXPECT_EQ(g.after, 0xBB);
  EXPECT_EQ(ReadTextField(g.field), "12345678");
}

TEST(TextField, ReaderStopsAtTheFirstNulAndNeverPassesTheWidth) {
  Guarded g;
  const std::uint8_t bytes[8] = {'a', 0, 'b', 'c', 0, 0, 0, 0};
  std::copy(std::begin(bytes), std::end(bytes), g.field);
  EXPECT_EQ(ReadTextField(g.field), "a");
  g.after = 'Z';  // a reader that ran on would pick this up
  // No NUL is left in the field, so the width alone can stop the reader before the 'Z'.
  std::fill(std::begin(g.field), std::end(g.field), std::uint8_t{'x'});
  EXPECT_EQ(ReadTextField(g.field), std::string(8, 'x'));
  // An empty text still writes: the first 'x' must become NUL, or the old text would be read back.
  WriteTextField(g.field, "");
  EXPECT_EQ(ReadTextField(g.field), "");
}

}  // namespace
}  // namespace tarnovelle
