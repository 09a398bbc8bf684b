// The relay's guards on their own, with the clock as a parameter: the
// per-address connection cap, the one-minute window of requests that did not
// open, and the replay cache.
#include <gtest/gtest.h>

#include "relay_guard.h"
#include "replay_cache.h"

namespace {

using kvx_relay::AddressGuard;
using kvx_relay::LocalReplayCache;
using kvx_relay::ReplayCache;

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

TEST(AddressGuard, AnAddressBeingRefusedOutlastsAFloodOfNewAddresses) {
    // More failing addresses than the guard tracks, within one minute: room
    // is made by the oldest that are still counting, not by the limited one.
    AddressGuard g(0, 20);
    for (int i = 0; i < 20; ++i) g.NoteOpenFailure("hog", 0);
    ASSERT_FALSE(g.OpenAllowed("hog", 0));
    for (int i = 0; i < 270000; ++i) g.NoteOpenFailure("addr" + std::to_string(i), i / 9);
    EXPECT_FALSE(g.OpenAllowed("hog", 30001)) << "still refused within its minute";
    for (int i = 0; i < 20; ++i) g.NoteOpenFailure("addr269999", 30002);
    EXPECT_FALSE(g.OpenAllowed("addr269999", 30003)) << "the newest still counts";
    // Entries expire by age: the minute over, the address is let in again.
    EXPECT_TRUE(g.OpenAllowed("hog", 60000));
    g.NoteOpenFailure("hog", 60000);
    EXPECT_TRUE(g.OpenAllowed("hog", 60001));
}

TEST(ReplayCache, KeysAreKeptForTheWholeWindowAndAFullCacheForgetsNone) {
    LocalReplayCache cache(1000, 3);
    using Seen = ReplayCache::Seen;
    const std::string k1(32, '1'), k2(32, '2'), k3(32, '3'), k4(32, '4');
    struct Step {
        const std::string *key;
        int64_t nowMs;
        Seen seen;
    } steps[] = {
        {&k1, 0, Seen::New},         {&k1, 500, Seen::Replayed},
        {&k2, 600, Seen::New},       {&k3, 700, Seen::New},
        {&k4, 800, Seen::Full},      {&k4, 900, Seen::Full}, // not remembered
        {&k1, 1000, Seen::Replayed},                         // a whole window: still kept
        {&k4, 1001, Seen::New},                              // k1 aged out and made room
        {&k1, 1002, Seen::Full},     {&k2, 1600, Seen::Replayed},
        {&k2, 1601, Seen::New},      {&k4, 1700, Seen::Replayed},
    };
    for (const Step &s : steps)
        EXPECT_EQ(cache.Remember(*s.key, s.nowMs), s.seen) << (*s.key)[0] << " at " << s.nowMs;
    EXPECT_EQ(cache.Remember("short", 0), Seen::Replayed) << "no client key has 5 bytes";

    LocalReplayCache none(1000, 0);
    EXPECT_EQ(none.Remember(k1, 0), Seen::New);
    EXPECT_EQ(none.Remember(k1, 0), Seen::New);
}

} // namespace
