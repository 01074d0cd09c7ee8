#include "core/wake_channel.h"

#include <gtest/gtest.h>

#include <optional>

namespace quelby::core {
namespace {

TEST(WakeChannel, HoldsEightAndDropsTheNinth) {
  auto pair = make_wake_channel();
  EXPECT_EQ(pair.receiver->capacity(), kWakeChannelCapacity);
  int accepted = 0;
  for (int i = 0; i < 9; ++i) accepted += pair.sender.wake();
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(pair.receiver->size(), 8u);
  ASSERT_TRUE(pair.receiver->try_recv());
  EXPECT_TRUE(pair.sender.wake());  // room again after one is taken
}

TEST(WakeChannel, ClosesWhenTheLastSenderGoes) {
  auto pair = make_wake_channel();
  std::optional<WakeSender> copy = pair.sender;
  ASSERT_TRUE(copy->wake());
  pair.sender = WakeSender{};
  EXPECT_FALSE(pair.receiver->is_closed());  // a copy still holds the link
  copy.reset();
  EXPECT_TRUE(pair.receiver->is_closed());
  // What was queued is still delivered, then the closed state.
  EXPECT_TRUE(pair.receiver->try_recv());
  auto end = pair.receiver->try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ChannelError::Closed);
}

TEST(WakeSlot, SendsThroughTheStoredSenderAndDropsWhenClosed) {
  WakeSlot slot;
  EXPECT_FALSE(slot.wake());  // empty slot
  auto pair = make_wake_channel();
  slot.put(pair.sender);
  EXPECT_TRUE(slot.wake());
  EXPECT_EQ(pair.receiver->size(), 1u);
  pair.receiver->close();
  EXPECT_FALSE(slot.wake());
}

}  // namespace
}  // namespace quelby::core
