// The age of the oldest write a peer has not taken: what the send path's
// live-audio bound and kvx-relay's backlog bound are measured by.
#include <gtest/gtest.h>

#include "send_ages.h"

namespace {

TEST(SendAges, OldestWriteThePeerHasNotTaken) {
    kvx::SendAges a;
    EXPECT_EQ(a.OldestWaitMs(0, 1000), 0) << "nothing written";
    a.Record(100, 1000);
    a.Record(200, 1020);
    a.Record(0, 1030); // an empty write changes nothing
    a.Record(300, 1040);
    EXPECT_EQ(a.Written(), 600u);
    struct Row {
        uint64_t held; // bytes the system still holds
        int64_t now;
        int64_t age;
    } rows[] = {
        {600, 1100, 100}, // nothing taken: the first write's age
        {550, 1100, 100}, // part of the first write taken
        {500, 1100, 80},  // the first write taken
        {300, 1110, 70},  // the second taken
        {900, 1110, 70},  // more held than written counts as nothing taken; taken stays taken
        {0, 1200, 0},     // all taken
    };
    for (const Row &r : rows) EXPECT_EQ(a.OldestWaitMs(r.held, r.now), r.age) << r.held;
    EXPECT_TRUE(a.Empty());
    a.Record(10, 1300);
    EXPECT_EQ(a.OldestWaitMs(10, 1250), 0) << "a clock reading before the write is no age";
}

// Past its slots the oldest writes are merged, keeping the older time: the
// age is never under-stated.
TEST(SendAges, ManyWritesKeepTheOldestTime) {
    kvx::SendAges a;
    for (int i = 0; i < 1000; ++i) a.Record(10, 1000 + i);
    EXPECT_EQ(a.OldestWaitMs(10000, 2000), 1000);
    EXPECT_EQ(a.OldestWaitMs(5, 2000), 1);
    EXPECT_EQ(a.OldestWaitMs(0, 2000), 0);
}

} // namespace
