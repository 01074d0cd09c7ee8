/*
 * Checks the one-time state that ties a sign-in's answer to its start. begin makes it and consume
 * accepts it once; a new begin, a cancel or the end of its lifetime makes it worthless. A wrong,
 * cut or extended value is refused without spending the state, so the real answer can still
 * arrive.
 */
#include "account/pending_sign_in.h"

#include <gtest/gtest.h>

#include <set>

namespace quelby::account {
namespace {

using Clock = PendingSignIn::Clock;

TEST(PendingSignIn, NothingIsAcceptedWithoutABegunSignIn) {
  PendingSignIn p;
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.consume(""));
  EXPECT_FALSE(p.consume("AAAAAAAAAAAAAAAAAAAAAA"));
}

TEST(PendingSignIn, TheStateIsAcceptedOnceAndAWrongOneLeavesItPending) {
  PendingSignIn p;
  auto state = p.begin();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 22u);
  EXPECT_EQ(state->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(p.consume(""));
  EXPECT_FALSE(p.consume(state->substr(0, 21)));
  EXPECT_FALSE(p.consume(*state + "x"));
  EXPECT_TRUE(p.pending());
  EXPECT_TRUE(p.consume(*state));
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.consume(*state));
}

TEST(PendingSignIn, ANewBeginReplacesTheOldStateAndCancelEndsIt) {
  PendingSignIn p;
  auto a = p.begin();
  auto b = p.begin();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(p.consume(*a));
  p.cancel();
  EXPECT_FALSE(p.consume(*b));
}

TEST(PendingSignIn, AStateExpiresAfterItsLifetime) {
  Clock::time_point now{};
  // The clock reads now by reference, so the test moves time without sleeping. The state is alive
  // one second before kLifetime and gone exactly at it.
  PendingSignIn p([&] { return now; });
  auto s = p.begin();
  ASSERT_TRUE(s);
  now += PendingSignIn::kLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(p.pending());
  now += std::chrono::seconds(1);
  EXPECT_FALSE(p.pending());
  EXPECT_FALSE(p.consume(*s));
}

TEST(PendingSignIn, StatesDoNotRepeat) {
  PendingSignIn p;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(*p.begin());
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quelby::account
