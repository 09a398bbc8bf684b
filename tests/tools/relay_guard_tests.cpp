// The relay's guards on their own, with the clock as a parameter: the
// per-address connection cap and the one-minute window of requests that did
// not open.
#include <gtest/gtest.h>

#include "relay_guard.h"

namespace {

using kvx_relay::AddressGuard;

TEST(AddressGuard, CapsConnectionsPerAddress) {
    AddressGuard g(2, 0);
    EXPECT_TRUE(g.Admit("10.0.0.1"));
    EXPECT_TRUE(g.Admit("10.0.0.1"));
    EXPECT_FALSE(g.Admit("10.0.0.1"));
    EXPECT_TRUE(g.Admit("10.0.0.2")) << "another address has its own count";
    g.Release("10.0.0.1");
    EXPECT_TRUE(g.Admit("10.0.0.1"));
    EXPECT_FALSE(g.Admit("10.0.0.1"));
    g.Release("10.0.0.9"); // never admitted: no effect
    EXPECT_FALSE(g.Admit("10.0.0.1"));

    AddressGuard open(0, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(open.Admit("10.0.0.1"));
}

TEST(AddressGuard, FailuresAreCountedInAOneMinuteWindow) {
    AddressGuard g(0, 3);
    const int64_t t0 = 1000000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(g.OpenAllowed("a", t0 + i));
        g.NoteOpenFailure("a", t0 + i);
    }
    EXPECT_FALSE(g.OpenAllowed("a", t0 + 10));
    EXPECT_FALSE(g.OpenAllowed("a", t0 + 59999));
    EXPECT_TRUE(g.OpenAllowed("b", t0 + 10));
    // The window is over: the address starts afresh.
    EXPECT_TRUE(g.OpenAllowed("a", t0 + 60000));
    g.NoteOpenFailure("a", t0 + 60001);
    EXPECT_TRUE(g.OpenAllowed("a", t0 + 60002));

    AddressGuard unlimited(0, 0);
    for (int i = 0; i < 100; ++i) unlimited.NoteOpenFailure("a", t0);
    EXPECT_TRUE(unlimited.OpenAllowed("a", t0));
}

TEST(AddressGuard, StillCountsAfterSweepingManyAddresses) {
    // More failing addresses than the guard tracks: it sweeps and forgets,
    // and the newest still counts.
    AddressGuard g(0, 1);
    for (int i = 0; i < 100000; ++i) g.NoteOpenFailure("addr" + std::to_string(i), i / 1000);
    EXPECT_FALSE(g.OpenAllowed("addr99999", 100));
}

} // namespace
