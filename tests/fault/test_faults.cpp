// The library under injected faults, through its C interface: every
// allocation of a whole talk made to fail in turn (plain and encrypted), a
// worker thread that cannot be created, a lock that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "fake_talk_server.h"
#include "kvx_client_lib.h"
#include "runtime_faults.h"
#include "sealed_relay.h"
#include "talk_checks.h"

namespace {

using kvxfault::CleanStartResult;
using kvxfault::TalkState;
using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Pattern;

const char kKey[] = "5b0c9e7a41d2f3866a1e0c4b9d7f2a31";
constexpr int64_t kTs = 1700000000123LL;

std::atomic<int> deliveries{0};
int KVXCLN_CALL CountData(const unsigned char *, int32_t, void *) {
    deliveries.fetch_add(1);
    return 0;
}
int KVXCLN_CALL IgnoreMessage(int32_t, void *) { return 0; }

struct SweepCase {
    const char *name;
    bool encrypted;
};

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {};

// A relay's script for one talk: accept (sealed when encrypted), send 640
// bytes of audio, read until the client closes.
void ScriptTalk(FakeTalkServer &server, kvxtest::SealedRelay &relay, bool encrypted) {
    if (encrypted) {
        relay.AcceptOn(server, "audio_code_type=G711_A");
        server.SendComputed([&] { return Frame(7, 0x4100, 0, relay.SealData(Pattern(640, 3))); });
    } else {
        server.AcceptTalk().Send(Frame(3, 0x4100, 0, Pattern(640, 3)));
    }
    server.ReadUntilClosed();
}

// One whole talk with the counted allocation number n failing: create, set
// up, start, audio both ways, stop, destroy. Every point must end clean. A
// set-up or a start that fails leaves the handle idle with no socket of the
// library open, and once memory is back the same handle sets up and starts
// again at once, with no stop in between; after the stop nothing is open.
// True when the failure happened (a larger n may still reach an
// allocation).
bool TalkWithFailingAllocation(long n, bool encrypted) {
    FakeTalkServer server;
    kvxtest::SealedRelay relay(kKey), relayAgain(kKey);
    ScriptTalk(server, relay, encrypted);
    std::unique_ptr<FakeTalkServer> again; // for the start once memory is back
    const std::string block = Pattern(320, 7);
    const std::string url = server.TalkUrl();

    kvxfault::FailAllocation(n);
    bool hit = false;
    void *talk = KVXCLN_CreateTalk();
    if (talk != nullptr) {
        KVXCLN_SetMsgCallBack(talk, &IgnoreMessage, nullptr);
        KVXCLN_SetDataCallBack(talk, &CountData, nullptr);
        auto setUp = [&] {
            return KVXCLN_SetTalkEcdhEncry(talk, kKey, sizeof(kKey) - 1, KVXCLN_ECDH_CHACHA20);
        };
        int setup = 0;
        if (encrypted) {
            setup = setUp();
            EXPECT_TRUE(setup <= 0 && setup >= -5) << setup;
        }
        int32_t codec = 0;
        int r = -1;
        if (setup == 0) {
            r = KVXCLN_StartTalkEx(talk, url.c_str(), &codec, kTs, "uuid-0001");
            EXPECT_TRUE(CleanStartResult(r)) << "start gave " << r;
            if (r == 0 && KVXCLN_InputAudioData(talk, block.data(), 320) == 0) {
                EXPECT_TRUE(server.WaitForMessages(2)) << "a queued block reaches the relay";
            }
        }
        if (r != 0) {
            EXPECT_EQ(TalkState(talk), KVXCLN_TALK_IDLE) << "after a failed set-up or start";
            EXPECT_EQ(kvxfault::OpenSockets(), 0) << "after a failed set-up or start";
            // Memory is back: the handle works again, as it is.
            hit = kvxfault::AllocationFailed();
            kvxfault::FailAllocation(-1);
            if (setup != 0) {
                EXPECT_EQ(setUp(), 0) << "a set-up once memory is back";
            }
            again.reset(new FakeTalkServer());
            ScriptTalk(*again, relayAgain, encrypted);
            EXPECT_EQ(KVXCLN_StartTalkEx(talk, again->TalkUrl().c_str(), &codec, kTs, "uuid-0002"),
                      0)
                << "a start once memory is back";
        }
        EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
        EXPECT_EQ(TalkState(talk), KVXCLN_TALK_IDLE) << "after the stop";
        EXPECT_EQ(kvxfault::OpenSockets(), 0) << "after the stop";
        EXPECT_EQ(KVXCLN_DestroyTalk(talk), 0);
    }
    hit = hit || kvxfault::AllocationFailed();
    kvxfault::FailAllocation(-1);
    return hit;
}

// Leaks are found by the leak checker of the sanitizer build.
TEST_P(AllocationSweep, EveryAllocationOfATalkMayFail) {
    long n = 0;
    for (; n < 20000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        if (!TalkWithFailingAllocation(n, GetParam().encrypted)) break;
        if (HasFailure()) break;
    }
    EXPECT_GT(n, 10) << "the sweep went through a whole talk";
    std::printf("the sweep failed each of %ld allocations in turn\n", n);
}

INSTANTIATE_TEST_SUITE_P(Talks, AllocationSweep,
                         ::testing::Values(SweepCase{"plain", false}, SweepCase{"encrypted", true}),
                         [](const ::testing::TestParamInfo<SweepCase> &i) { return i.param.name; });

// A worker that cannot be created: 112, and nothing of the talk is left
// running or open (the relay sees the connection close at once).
TEST(Faults, FailedThreadStartIsRolledBack) {
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("thread " + std::to_string(nth));
        FakeTalkServer server;
        server.AcceptTalk().ReadUntilClosed();
        void *talk = KVXCLN_CreateTalk();
        ASSERT_NE(talk, nullptr);
        kvxfault::FailThreadCreation(nth);
        int32_t codec = 0;
        EXPECT_EQ(KVXCLN_StartTalkEx(talk, server.TalkUrl().c_str(), &codec, kTs, "u"), 112);
        kvxfault::FailThreadCreation(0);
        EXPECT_TRUE(server.WaitForPeerCloses(1)) << "the socket is closed by the failed start";
        // The handle carries a talk again.
        FakeTalkServer second;
        second.AcceptTalk().ReadUntilClosed();
        EXPECT_EQ(KVXCLN_StartTalkEx(talk, second.TalkUrl().c_str(), &codec, kTs, "u"), 0);
        EXPECT_EQ(KVXCLN_DestroyTalk(talk), 0);
    }
}

TEST(Faults, LockThatCannotBeMadeFailsTheCreate) {
    kvxfault::FailMutexCreation(true);
    void *talk = KVXCLN_CreateTalk();
    kvxfault::FailMutexCreation(false);
    EXPECT_EQ(talk, nullptr);
    if (talk != nullptr) KVXCLN_DestroyTalk(talk);
}

} // namespace
