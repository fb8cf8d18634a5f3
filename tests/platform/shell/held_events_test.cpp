// The bounded holding of events that no page listens to yet.
#include <gtest/gtest.h>

#include "shell/held_events.hpp"

namespace {

using shell::HeldEvents;
using Payloads = std::vector<std::string>;

// Maps each event name to how many of its latest payloads are held: depth-update keeps only the
// newest, trade-update the newest three, and muted, with bound zero, keeps none.
HeldEvents page_rules() { return HeldEvents({{"depth-update", 1}, {"trade-update", 3}, {"muted", 0}}); }

TEST(HeldEvents, LatestOnlyForAStateAndTheLastFewForAList) {
  HeldEvents held = page_rules();
  for (int i = 0; i < 5; ++i) {
    held.hold("depth-update", "{\"n\":" + std::to_string(i) + "}");
    held.hold("trade-update", std::to_string(i));
  }
  // Five of each were held, but depth-update keeps 1 and trade-update 3, so 4 remain; size counts
  // payloads across all names.
  EXPECT_EQ(held.size(), 4u);
  // Release returns the held payloads oldest first, here the last three of 0 through 4.
  EXPECT_EQ(held.release("trade-update"), (Payloads{"2", "3", "4"}));
  EXPECT_EQ(held.release("depth-update"), (Payloads{"{\"n\":4}"}));
  EXPECT_EQ(held.size(), 0u);
}

TEST(HeldEvents, ReleaseTakesOneNameInOrderAndLeavesTheRest) {
  HeldEvents held = page_rules();
  held.hold("trade-update", "a");
  held.hold("depth-update", "d1");
  held.hold("trade-update", "b");
  held.hold("depth-update", "d2");  // replaces d1 only
  held.hold("trade-update", "c");
  EXPECT_EQ(held.release("trade-update"), (Payloads{"a", "b", "c"}));
  EXPECT_EQ(held.release("trade-update"), Payloads{}) << "released events are gone";
  // What was released counts no more against the bound.
  for (const char* p : {"x", "y", "z"}) held.hold("trade-update", p);
  EXPECT_EQ(held.release("trade-update"), (Payloads{"x", "y", "z"}));
  EXPECT_EQ(held.release("depth-update"), (Payloads{"d2"}));
}

// Holding a name with no rule, or with bound zero, stores nothing; a default-constructed
// HeldEvents has no rules at all.
TEST(HeldEvents, NamesWithoutARuleOrWithBoundZeroAreNotHeld) {
  HeldEvents held = page_rules();
  held.hold("something-else", "1");
  held.hold("muted", "2");
  EXPECT_EQ(held.size(), 0u);
  EXPECT_EQ(held.release("something-else"), Payloads{});
  EXPECT_EQ(HeldEvents().size(), 0u);
}

TEST(HeldEvents, TheBoundOfTwoHundredHoldsTheLatestTwoHundred) {
  HeldEvents held({{"trade-update", 200}});
  // With bound 200 and 1000 holds, payloads 0 through 799 are dropped oldest first, leaving 800
  // through 999.
  for (int i = 0; i < 1000; ++i) held.hold("trade-update", std::to_string(i));
  auto out = held.release("trade-update");
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(out.front(), "800");
  EXPECT_EQ(out.back(), "999");
}

}  // namespace
