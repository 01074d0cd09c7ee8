/*
 * Exercises Channel as a queue between threads: sending and receiving with and without waiting,
 * and each reason a call can end without a value (Full, Empty, Closed, Timeout, Cancelled). The
 * first tests run on one thread, where the answers are exact. The threaded ones are written so
 * that they pass whichever side gets there first, and they join the threads before looking at
 * shared results.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quelby::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendAnswersFullAndKeepsTheValue) {
  Channel<std::unique_ptr<int>> ch(2);
  ASSERT_TRUE(ch.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(ch.try_send(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  // std::move is only a cast; the pointer is taken when the channel stores it. That is why third
  // can be checked after the refusal.
  auto r = ch.try_send(std::move(third));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ChannelError::Full);
  ASSERT_NE(third, nullptr);  // a refused send leaves the value with the caller
  EXPECT_EQ(*third, 3);

  // The first star opens the result and the second follows the unique_ptr inside it.
  EXPECT_EQ(**ch.try_recv(), 1);  // FIFO, and the room is back
  EXPECT_TRUE(ch.try_send(std::move(third)));
  EXPECT_EQ(**ch.try_recv(), 2);
  EXPECT_EQ(**ch.try_recv(), 3);
  EXPECT_EQ(ch.try_recv().error(), ChannelError::Empty);
}

TEST(Channel, UnboundedNeverFull) {
  Channel<int> ch;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.try_send(i));
  EXPECT_EQ(ch.size(), 10000u);
}

TEST(Channel, CloseDrainsQueuedItemsThenAnswersClosed) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.try_send(7));
  ch.close();
  // A closed channel refuses new values although three of its four places are free, while the
  // queued 7 can still be received.
  EXPECT_EQ(ch.try_send(8).error(), ChannelError::Closed);
  EXPECT_EQ(ch.send(8).error(), ChannelError::Closed);
  EXPECT_EQ(*ch.recv(), 7);
  EXPECT_EQ(ch.recv().error(), ChannelError::Closed);
  EXPECT_EQ(ch.try_recv().error(), ChannelError::Closed);
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(1));
  // -1 stands for no answer yet. The fields are atomic because other threads write them.
  std::atomic<int> recv_error{-1}, send_error{-1};
  std::jthread receiver([&] { recv_error = static_cast<int>(empty.recv().error()); });
  std::jthread sender([&] { send_error = static_cast<int>(full.send(2).error()); });
  // No wait is needed before closing: a thread that has not blocked yet finds the channel closed,
  // and one that has must be woken. Without the wake-up the joins would hang.
  empty.close();
  full.close();
  receiver.join();
  sender.join();
  EXPECT_EQ(recv_error, static_cast<int>(ChannelError::Closed));
  EXPECT_EQ(send_error, static_cast<int>(ChannelError::Closed));
}

TEST(Channel, DeadlinesAnswerTimeout) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.recv_for(20ms).error(), ChannelError::Timeout);
  ASSERT_TRUE(ch.try_send(1));
  // The empty stop token never asks for a stop, so only the deadline can end this wait. The size
  // check below shows that the timed-out 2 was not queued.
  EXPECT_EQ(ch.send(2, {}, Channel<int>::Clock::now() + 20ms).error(), ChannelError::Timeout);
  EXPECT_EQ(ch.size(), 1u);
  // A deadline already past still takes what is there.
  EXPECT_EQ(*ch.recv({}, Channel<int>::Clock::now() - 1s), 1);
}

TEST(Channel, StopTokenCancelsBlockedReceive) {
  Channel<int> ch;
  std::stop_source stop;
  std::atomic<int> err{-1};
  std::jthread receiver([&] { err = static_cast<int>(ch.recv(stop.get_token()).error()); });
  // A stop request stays set, so the receiver sees it even if it starts waiting later.
  stop.request_stop();
  receiver.join();
  EXPECT_EQ(err, static_cast<int>(ChannelError::Cancelled));
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kEach = 2000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch.send(i));
      });
    }
    // Receiving has to happen inside this block. With room for 8 values the producers block until
    // someone reads, and the jthread destructors at the block's end would wait for them forever.
    long long sum = 0;
    for (int n = 0; n < kProducers * kEach; ++n) sum += *ch.recv();
    // Each producer sends 1 to 2000, which adds up to 2,001,000; four of them make 8,004,000. With
    // the number of receives fixed, a lost or repeated value would normally change the sum or
    // stall the loop.
    EXPECT_EQ(sum, static_cast<long long>(kProducers) * kEach * (kEach + 1) / 2);
  }
  EXPECT_EQ(ch.try_recv().error(), ChannelError::Empty);
}

}  // namespace
}  // namespace quelby::core
