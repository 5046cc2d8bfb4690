#include "quenlarbix/shaping/byte_buffer.h"

#include <gtest/gtest.h>

namespace quenlarbix::shaping {
namespace {

void Fill(ByteBuffer& buffer, std::span<std::uint8_t> space, std::size_t n, std::uint8_t value) {
  std::memset(space.data(), value, n);
  buffer.Commit(n);
}

TEST(ByteBuffer, GrowsOnlyForAPeerThatOutrunsItsReader) {
  ByteBuffer buffer(4096, 32768);
  // A fast stream: every read fills the emptied buffer, so each next read gets twice the room.
  for (std::size_t expected : {4096u, 8192u, 16384u, 32768u, 32768u}) {
    auto space = buffer.Prepare(true, true);
    ASSERT_EQ(space.size(), expected);
    Fill(buffer, space, space.size(), 1);
    buffer.Consume(buffer.size());
  }
  // A slow reader: reads go into a buffer that still holds bytes, so it never grows.
  ByteBuffer slow(4096, 32768);
  Fill(slow, slow.Prepare(true, true), 1000, 1);
  for (int i = 0; i < 20; ++i) {
    auto space = slow.Prepare(true, false);
    if (!space.empty()) Fill(slow, space, space.size(), 2);
    slow.Consume(10);
  }
  EXPECT_EQ(slow.capacity(), 4096u);
}

TEST(ByteBuffer, MovesHeldBytesOnlyWhenAllowedAndWorthIt) {
  ByteBuffer buffer(4096, 4096);
  Fill(buffer, buffer.Prepare(true, true), 4096, 7);
  buffer.Consume(100);
  const std::uint8_t* first = buffer.data().data();
  // Full, a little freed at the head: waiting is cheaper than moving...
  EXPECT_TRUE(buffer.Prepare(true, false).empty());
  EXPECT_EQ(buffer.data().data(), first);
  // ... unless the bytes cannot leave without more coming in.
  EXPECT_TRUE(buffer.Prepare(false, true).empty()) << "an operation still refers to them";
  EXPECT_EQ(buffer.Prepare(true, true).size(), 100u);
  EXPECT_EQ(buffer.size(), 3996u);
  EXPECT_EQ(buffer.data()[0], 7);
  // A quarter freed is worth a move even while the buffer could wait.
  buffer.Commit(100);
  buffer.Consume(1024);
  EXPECT_EQ(buffer.Prepare(true, false).size(), 1024u);
}

// An idle connection gives its buffer back; one that holds bytes keeps them, and a buffer given
// back works as a new one, its first page-sized block as well as a grown one.
TEST(ByteBuffer, ReleaseGivesBackOnlyAnEmptyBuffer) {
  for (const std::size_t initial : {4096u, 8192u}) {
    ByteBuffer buffer(initial, 65536);
    Fill(buffer, buffer.Prepare(true, true), 10, 5);
    buffer.Release();
    ASSERT_EQ(buffer.size(), 10u) << "held bytes stay";
    EXPECT_EQ(buffer.data()[9], 5);
    buffer.Consume(10);
    buffer.Release();
    EXPECT_EQ(buffer.capacity(), 0u);
    buffer.Release();  // twice is harmless
    for (int round = 0; round < 3; ++round) {
      auto space = buffer.Prepare(true, true);
      ASSERT_EQ(space.size(), initial);
      Fill(buffer, space, space.size(), static_cast<std::uint8_t>(round));
      EXPECT_EQ(buffer.data()[initial - 1], round);
      buffer.Consume(buffer.size());
      buffer.Release();
    }
  }
}

TEST(ByteBuffer, NeverExceedsItsBound) {
  ByteBuffer buffer(4096, 10000);
  for (int i = 0; i < 10; ++i) {
    auto space = buffer.Prepare(true, true);
    if (space.empty()) break;
    Fill(buffer, space, space.size(), 3);
  }
  EXPECT_EQ(buffer.size(), 10000u);
  EXPECT_LE(buffer.capacity(), 10000u);
}

}  // namespace
}  // namespace quenlarbix::shaping
