// How long a write made now would wait before the peer takes it: what the
// send path's live-audio bound and kvx-relay's backlog bound are measured by.
#include <gtest/gtest.h>

#include "send_ages.h"

namespace {

TEST(SendAges, WaitOfAWriteMadeNow) {
    kvx::SendAges a;
    EXPECT_EQ(a.WaitMs(0, 1000), 0) << "nothing written";
    a.Record(100, 1000);
    a.Record(200, 1020);
    a.Record(0, 1030); // an empty write changes nothing
    a.Record(300, 1040);
    EXPECT_EQ(a.Written(), 600u);
    struct Row {
        const char *what;
        uint64_t held; // bytes the system still holds
        int64_t now;
        int64_t wait;
    } rows[] = {
        {"nothing taken: the oldest write's age", 600, 1100, 100},
        {"more held than written counts as nothing taken", 900, 1100, 100},
        // 50 bytes taken in the 200 ms since the oldest write: 550 more
        // take 2.2 s.
        {"part taken: the bytes held at the rate taken", 550, 1200, 2200},
        // The two first writes taken: 400 bytes in the 180 ms since the
        // third was made.
        {"measured from the oldest write still waiting", 200, 1220, 90},
        {"all taken", 0, 1300, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(a.WaitMs(r.held, r.now), r.wait) << r.what;
    EXPECT_TRUE(a.Empty());
    a.Record(10, 1300);
    EXPECT_EQ(a.WaitMs(10, 1250), 0) << "a clock reading before the write is no age";
}

// Past its slots the oldest writes are merged, keeping the older time: the
// wait is never under-stated.
TEST(SendAges, ManyWritesKeepTheOldestTime) {
    kvx::SendAges a;
    for (int i = 0; i < 1000; ++i) a.Record(10, 1000 + i);
    EXPECT_EQ(a.WaitMs(10000, 2000), 1000);
    EXPECT_EQ(a.WaitMs(0, 2000), 0);
}

} // namespace
