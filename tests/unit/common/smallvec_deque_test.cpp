/*
 * Drives SmallVecDeque through pushes and pops and checks its storage as well as the order of
 * items. slot_count() includes slots already popped, and head_index() is the position of the first
 * live item. Pops move the head on; a later push, or emptying the queue, reclaims the dead slots.
 */
#include "common/smallvec_deque.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmor {
namespace {

TEST(SmallVecDeque, GrowsOnTheThirdPushAndResetsWhenEmptied) {
    SmallVecDeque<std::string, 2> q;
    q.push_back("A");
    q.push_back("B");
    EXPECT_FALSE(q.spilled());
    EXPECT_EQ(*q.pop_front(), "A");
    // A's slot is dead but still counted, so C takes a third slot and spills although just two
    // items are live.
    q.push_back("C");
    EXPECT_TRUE(q.spilled());
    EXPECT_EQ(*q.pop_front(), "B");
    EXPECT_EQ(*q.pop_front(), "C");
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.slot_count(), 0u);
    EXPECT_EQ(q.head_index(), 0u);
}

TEST(SmallVecDeque, CompactsWhenHalfTheSlotsAreDead) {
    SmallVecDeque<int, 3> q;
    for (int i = 0; i < 4; ++i) {
        q.push_back(i);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*q.pop_front(), i);
    }
    EXPECT_EQ(q.head_index(), 3u);
    EXPECT_EQ(q.slot_count(), 4u);
    // Three of the four slots are dead here. The push reclaims them, which leaves 3 and 4 in slots
    // 0 and 1.
    q.push_back(4);
    EXPECT_EQ(q.head_index(), 0u);
    EXPECT_EQ(q.slot_count(), 2u);
    EXPECT_EQ(*q.front(), 3);
    EXPECT_EQ(*q.pop_front(), 3);
    EXPECT_EQ(*q.pop_front(), 4);
}

TEST(SmallVecDeque, PopOnEmptyChangesNothing) {
    SmallVecDeque<int, 2> q;
    EXPECT_FALSE(q.pop_front().has_value());
    EXPECT_EQ(q.size(), 0u);
}

TEST(SmallVecDeque, KeepsOrderAcrossManyPushesAndPopsAndDestroysItems) {
    auto tracker = std::make_shared<int>(0);
    {
        SmallVecDeque<std::shared_ptr<int>, 2> q;
        int next_in = 0, next_out = 0;
        // Pushes outpace pops, so the queue grows with dead slots in front: 300 pushed, 199
        // popped, 101 left for for_each.
        for (int round = 0; round < 100; ++round) {
            for (int k = 0; k < (round % 5) + 1; ++k) {
                q.push_back(std::make_shared<int>(next_in++));
            }
            for (int k = 0; k < (round % 3) + 1 && !q.empty(); ++k) {
                EXPECT_EQ(**q.pop_front(), next_out++);
            }
        }
        int count = 0;
        q.for_each([&](const std::shared_ptr<int>& p) { EXPECT_EQ(*p, next_out + count++); });
        EXPECT_EQ(static_cast<std::size_t>(count), q.size());
        q.push_back(tracker);
        EXPECT_EQ(tracker.use_count(), 2);
        // The move must hand the reference over; a copy left behind would make the count 3.
        SmallVecDeque<std::shared_ptr<int>, 2> moved(std::move(q));
        EXPECT_EQ(tracker.use_count(), 2);
    }
    EXPECT_EQ(tracker.use_count(), 1);
}

}  // namespace
}  // namespace velmor
