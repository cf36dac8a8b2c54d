// The places of the JavaScript worker pool, shared by owner: shares, order and growth.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "javascript/worker_shares.hpp"

namespace quillmar::program::javascript {
namespace {

using Waiter = WorkerShares::Waiter;

// Waiters that live as long as the test (the shares list them by address).
struct Compiles {
  std::deque<std::unique_ptr<Waiter>> all;
  Waiter& ask(WorkerShares& shares, const std::string& owner) {
    all.push_back(std::make_unique<Waiter>(owner));
    shares.wait_for_place(*all.back());
    return *all.back();
  }
};

TEST(WorkerShares, AnOwnerAloneTakesEveryPlaceThenWaitsInOrder) {
  WorkerShares shares(3);
  Compiles c;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.ask(shares, "a").granted);
  Waiter& first = c.ask(shares, "a");
  Waiter& second = c.ask(shares, "a");
  EXPECT_FALSE(first.granted || second.granted);
  shares.give_back("a");  // the place goes to the first waiter, not to whoever asks next
  EXPECT_TRUE(first.granted);
  EXPECT_FALSE(second.granted);
  Waiter& late = c.ask(shares, "a");
  EXPECT_FALSE(late.granted);
  shares.give_back("a");
  EXPECT_TRUE(second.granted);
  EXPECT_FALSE(late.granted);
  EXPECT_EQ(shares.held(), 3u);
}

TEST(WorkerShares, AnotherOwnerGetsAPlaceWhenOneOwnerHoldsThemAll) {
  WorkerShares shares(4);
  Compiles c;
  for (int i = 0; i < 4; ++i) c.ask(shares, "noisy");
  Waiter& more_noise = c.ask(shares, "noisy");
  Waiter& quiet = c.ask(shares, "quiet");  // below its share (4 / 2 owners): the pool grows for it
  EXPECT_TRUE(quiet.granted);
  EXPECT_FALSE(more_noise.granted);
  EXPECT_EQ(shares.held(), 5u);
  EXPECT_TRUE(c.ask(shares, "quiet").granted);  // its share is 2
  Waiter& third_quiet = c.ask(shares, "quiet");
  EXPECT_FALSE(third_quiet.granted);
  // Places given back go to the owner below its share first, then in order, within the limit only.
  shares.give_back("noisy");
  EXPECT_FALSE(third_quiet.granted || more_noise.granted);  // 5 held, limit 4
  shares.give_back("quiet");
  shares.give_back("quiet");
  EXPECT_TRUE(third_quiet.granted);  // quiet holds 0 of its 2
  EXPECT_FALSE(more_noise.granted);
  shares.give_back("quiet");
  EXPECT_TRUE(more_noise.granted);  // quiet is gone: noisy alone again, 3 held
  EXPECT_EQ(shares.held_by("noisy"), 4u);
  EXPECT_EQ(shares.held(), 4u);
}

TEST(WorkerShares, ThePoolGrowsToTwiceItsLimitAtMost) {
  WorkerShares shares(2);
  Compiles c;
  c.ask(shares, "noisy");
  c.ask(shares, "noisy");
  std::vector<Waiter*> others;
  for (int i = 0; i < 4; ++i) others.push_back(&c.ask(shares, "owner" + std::to_string(i)));
  EXPECT_TRUE(others[0]->granted && others[1]->granted);
  EXPECT_FALSE(others[2]->granted || others[3]->granted);
  EXPECT_EQ(shares.held(), shares.ceiling());
  shares.give_back("owner0");  // below-share owners first, in the order they came
  EXPECT_TRUE(others[2]->granted);
  EXPECT_FALSE(others[3]->granted);
}

TEST(WorkerShares, AWaiterThatGivesUpLeavesTheSharesAsTheyWere) {
  WorkerShares shares(2);
  Compiles c;
  c.ask(shares, "a");
  c.ask(shares, "a");
  Waiter& b = c.ask(shares, "b");
  ASSERT_TRUE(b.granted);
  Waiter& b2 = c.ask(shares, "b");  // b holds its share of 1
  EXPECT_FALSE(b2.granted);
  EXPECT_TRUE(shares.give_up(b2));
  shares.give_back("b");
  EXPECT_EQ(shares.held(), 2u);
  EXPECT_EQ(shares.held_by("b"), 0u);
  EXPECT_EQ(shares.share(), 2u);  // one owner left
  Waiter& a3 = c.ask(shares, "a");
  EXPECT_FALSE(a3.granted);
  shares.give_back("a");
  EXPECT_TRUE(a3.granted);
  EXPECT_FALSE(shares.give_up(a3));  // granted already: the caller holds the place
}

TEST(WorkerShares, ALargerLimitGrantsWhoWaits) {
  WorkerShares shares(1);
  Compiles c;
  c.ask(shares, "a");
  Waiter& waiting = c.ask(shares, "a");
  EXPECT_FALSE(waiting.granted);
  shares.set_limit(2);
  EXPECT_TRUE(waiting.granted);
  shares.set_limit(0);  // at least one place
  EXPECT_EQ(shares.limit(), 1u);
}

}  // namespace
}  // namespace quillmar::program::javascript
