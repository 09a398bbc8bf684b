// The talk's life with more than one thread at it: stops racing each other,
// the relay's close and the application's input; a stop from a callback and
// what the next call on the handle does; the reply deadline; the receive
// thread after a body that fails half-way or is cut by our own stop; the
// receive buffer's bound under a packet codec; callbacks and the crypto
// set-up changed while a talk runs.
//
// The stress cases repeat a short talk many times inside one test; the suite
// runs again under ThreadSanitizer and AddressSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sealed_relay.h"
#include "session_harness.h"
#include "under_wine.h"
#if defined(KVX_FAULT_HOOKS)
#include "runtime_faults.h"
#endif

namespace {

using kvx::TalkState;
using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Header;
using kvxtest::In;
using kvxtest::Millis;
using kvxtest::Pattern;
using kvxtest::Talk;
using kvxtest::WaitUntil;
using kvxtest::WireMessage;

std::string Audio(const std::string &body) { return Frame(3, 0x4100, 0, body); }

size_t StopRequests(const FakeTalkServer &server) {
    size_t n = 0;
    for (const WireMessage &m : server.Messages())
        if (m.command == 2) ++n;
    return n;
}

// ---- Races, repeated

constexpr int kRounds = 40;

// A data callback stops the talk while the application stops it too: one
// stop request, one close, no double wait for a thread.
TEST(TalkRace, StopFromCallbackAndApplicationAtOnce) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Talk t;
        std::atomic<bool> delivered{false};
        t.rec.onData = [&](const unsigned char *, int32_t) {
            delivered.store(true);
            t.s->StopTalk();
        };
        t.server.AcceptTalk().Send(Audio(Pattern(3200))).ReadUntilClosed();
        ASSERT_EQ(t.Start(), 0);
        ASSERT_TRUE(WaitUntil([&] { return delivered.load(); }));
        EXPECT_EQ(t.s->StopTalk(), 0);
        EXPECT_FALSE(t.s->WorkersRunning());
        EXPECT_EQ(In(t.s).sock.Get(), -1);
        EXPECT_EQ(t.s->State(), TalkState::Idle);
        ASSERT_TRUE(t.server.WaitForPeerCloses(1));
        EXPECT_EQ(StopRequests(t.server), 1u);
    }
}

// Two application threads stop at once: the second waits for the first and
// both return 0 with nothing left running.
TEST(TalkRace, TwoApplicationThreadsStopAtOnce) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Talk t;
        t.server.AcceptTalk().ReadUntilClosed();
        ASSERT_EQ(t.Start(), 0);
        std::future<int> other = std::async(std::launch::async, [&] { return t.s->StopTalk(); });
        EXPECT_EQ(t.s->StopTalk(), 0);
        EXPECT_EQ(other.get(), 0);
        EXPECT_FALSE(t.s->WorkersRunning());
        ASSERT_TRUE(t.server.WaitForPeerCloses(1));
        EXPECT_EQ(StopRequests(t.server), 1u);
    }
}

// The relay closes (or ends the talk) just as the application stops.
TEST(TalkRace, StopRacesTheRelaysClose) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Talk t;
        if (round % 2 == 0)
            t.server.AcceptTalk().Close();
        else
            t.server.AcceptTalk().Send(Header(4, 0, 9, 0)).Close();
        ASSERT_EQ(t.Start(), 0);
        EXPECT_EQ(t.s->StopTalk(), 0);
        EXPECT_FALSE(t.s->WorkersRunning());
        EXPECT_EQ(In(t.s).sock.Get(), -1);
        for (int32_t code : t.rec.Codes()) EXPECT_TRUE(code == 104 || code == 9) << code;
    }
}

// Destroying a handle right after its start stops the talk first.
TEST(TalkRace, DestroyRightAfterStart) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        FakeTalkServer server;
        server.AcceptTalk().Send(Audio(Pattern(640))).ReadUntilClosed();
        kvx::CTalkClnSession *s = kvx::CTalkClnSession::Create();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->StartTalk(server.TalkUrl(), kvxtest::kTimestamp, kvxtest::kUuid), 0);
        s->Shutdown();
        delete s;
        ASSERT_TRUE(server.WaitForPeerCloses(1));
        EXPECT_EQ(StopRequests(server), 1u);
    }
}

// Several threads feed audio while the application stops and starts again.
TEST(TalkRace, InputFromSeveralThreadsWhileStopping) {
    Talk t;
    std::atomic<bool> done{false};
    std::vector<std::thread> feeders;
    for (int i = 0; i < 3; ++i)
        feeders.emplace_back([&, i] {
            const unsigned char block[32] = {static_cast<unsigned char>(i)};
            while (!done.load())
                t.s->InputAudioData(block, sizeof(block), 0x4100 + (i == 2 ? 0x100 : 0));
        });
    for (int round = 0; round < kRounds / 4; ++round) {
        SCOPED_TRACE(round);
        FakeTalkServer server;
        server.AcceptTalk().ReadUntilClosed();
        ASSERT_EQ(t.s->StartTalk(server.TalkUrl(), kvxtest::kTimestamp, kvxtest::kUuid), 0);
        ASSERT_TRUE(server.WaitForMessages(3));
        EXPECT_EQ(t.s->StopTalk(), 0);
        ASSERT_TRUE(server.WaitForPeerCloses(1));
        const std::vector<WireMessage> got = server.Messages();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().command, 2u) << "the stop request is the last message";
        for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].kind, 3u);
    }
    done.store(true);
    for (std::thread &f : feeders) f.join();
}

// ---- A stop from a callback, then the next call on the handle

// The stop from a callback does the stop request and the shutdown at once;
// the next start on the handle finishes it (waits for the workers) and runs
// a second talk, whichever thread stopped the first.
TEST(TalkLife, StartAfterAStopFromACallbackRunsTheNextTalk) {
    for (bool fromData : {false, true}) {
        SCOPED_TRACE(fromData ? "data callback" : "message callback");
        kvxtest::StopFromCallback script;
        Talk t;
        script.Script(t, fromData);
        ASSERT_EQ(t.Start(), 0);
        ASSERT_TRUE(t.server.WaitForPeerCloses(1));
        EXPECT_EQ(StopRequests(t.server), 1u);
        EXPECT_EQ(t.s->State(), TalkState::Stopping);

        FakeTalkServer second;
        second.AcceptTalk().Send(Audio(Pattern(320, 3))).ReadUntilClosed();
        ASSERT_EQ(t.Start(second.TalkUrl()), 0);
        EXPECT_EQ(t.s->State(), TalkState::Running);
        ASSERT_TRUE(t.rec.WaitForBytes(fromData ? 640 : 320));
        EXPECT_EQ(t.s->StopTalk(), 0);
        EXPECT_EQ(t.s->State(), TalkState::Idle);
        ASSERT_TRUE(second.WaitForPeerCloses(1));
        EXPECT_EQ(StopRequests(second), 1u);
    }
}

// The refusal callback runs on the caller's thread inside the start: a stop
// or a start from there returns at once instead of waiting for itself.
TEST(TalkLife, CallsFromTheRefusalCallbackDoNotWaitForThemselves) {
    Talk t;
    std::vector<int> inside;
    t.rec.onMessage = [&](int32_t) {
        inside.push_back(t.s->StopTalk());
        inside.push_back(t.s->StartTalk(t.server.TalkUrl(), 1, "x"));
    };
    t.server.Read().Reply(4, 1, 9).ReadUntilClosed();
    EXPECT_EQ(t.Start(), 9);
    EXPECT_EQ(inside, (std::vector<int>{0, -1}));
    EXPECT_EQ(t.s->State(), TalkState::Idle);
}

// A refused talk gets no stop request: the destroy (and the stop) only close
// the connection that the refused start left open.
TEST(TalkLife, DestroyAfterARefusedStartSendsNoStopRequest) {
    FakeTalkServer server;
    server.Read().Reply(4, 1, 42).ReadUntilClosed();
    kvx::CTalkClnSession *s = kvx::CTalkClnSession::Create();
    ASSERT_EQ(s->StartTalk(server.TalkUrl(), kvxtest::kTimestamp, kvxtest::kUuid), 42);
    s->Shutdown();
    delete s;
    ASSERT_TRUE(server.WaitForPeerCloses(1));
    EXPECT_EQ(server.MessageCount(), 1u);
}

// ---- The reply deadline

// One deadline of recvTimeout seconds, from the moment the request went
// out, bounds the whole reply: a reply whose first byte comes within it but
// whose rest comes after it times out.
TEST(TalkLife, OneDeadlineBoundsTheWholeReply) {
    Talk t;
    const std::string reply = Frame(2, 1, 0, "audio_code_type=G711_A");
    t.server.Read()
        .Pause(Millis(1000))
        .Send(reply.substr(0, 1))
        .Pause(Millis(1500))
        .Send(reply.substr(1))
        .ReadUntilClosed();
    int64_t ts = kvxtest::kTimestamp;
    std::string uuid = kvxtest::kUuid;
    int cln = 0;
    EXPECT_EQ(t.s->StartTalkExRetry(t.server.TalkUrl(), &ts, uuid, 1, 5, 2, &cln), 107);
    EXPECT_FALSE(t.s->WorkersRunning());
}

#if defined(KVX_FAULT_HOOKS)
// Blocks the running talk's send thread in the send of a 1 MiB block to a
// server that does not read: the talk's send buffer is fixed small (the
// kernel would otherwise grow it), and the thread has taken the block off
// the queue.
void BlockTheSendThread(Talk &t) {
    kvxtest::LimitSendBuffer(In(t.s).sock.Get(), 32768);
    const std::string big = Pattern(1 << 20, 5);
    ASSERT_EQ(t.s->InputAudioData(reinterpret_cast<const unsigned char *>(big.data()),
                                  static_cast<int32_t>(big.size()), 0x4200),
              0);
    ASSERT_TRUE(WaitUntil([&] { return t.SendQueueSize() == 0; }));
}

// The stop's bounds are deadlines on the clock: with every pause lasting a
// 16 ms tick (as on a system with a coarse clock), a stop behind a relay that
// stopped reading still ends within its few seconds; counted in pauses it
// would take half a minute.
TEST(TalkLife, StopBoundsHoldWhenPausesAreCoarse) {
    Talk t;
    t.server.LimitReceiveBuffer(8192);
    t.server.AcceptTalk().Hold().ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_NO_FATAL_FAILURE(BlockTheSendThread(t));
    kvxfault::CoarsePauses(true);
    std::future<int> stopped = std::async(std::launch::async, [&] { return t.s->StopTalk(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    kvxfault::CoarsePauses(false);
    EXPECT_EQ(stopped.get(), 0);
    t.server.Release();
}

// A stop from a callback waits for no worker, also not for a send thread
// stuck on a relay that does not read: it raises the flag and shuts the
// connection down at once (no stop request can go into the message under
// way), and the application's stop then finishes the talk. The bound is a
// quarter of the 2 s the application's stop gives the send thread: a stop
// that waited for it could not meet it, one that does not takes
// microseconds.
TEST(TalkLife, StopFromACallbackDoesNotWaitForAStuckSendThread) {
    Talk t;
    std::promise<std::chrono::steady_clock::duration> took;
    t.rec.onMessage = [&](int32_t) {
        const auto begun = std::chrono::steady_clock::now();
        t.s->StopTalk();
        took.set_value(std::chrono::steady_clock::now() - begun);
    };
    t.server.LimitReceiveBuffer(8192);
    t.server.AcceptTalk().Hold().Send(Header(4, 0, 9, 0)).Hold().ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_NO_FATAL_FAILURE(BlockTheSendThread(t));
    t.server.Release();
    std::future<std::chrono::steady_clock::duration> result = took.get_future();
    ASSERT_EQ(result.wait_for(kvxtest::kGenerous), std::future_status::ready);
    EXPECT_LT(result.get(), std::chrono::milliseconds(500));
    t.server.Release();
    EXPECT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.s->State(), TalkState::Idle);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));
    EXPECT_EQ(StopRequests(t.server), 0u);
}

// A block that the connection takes only in part on the caller's thread is
// finished before anything else goes out, also when the stop comes right
// after it: with every such send cut to 5 bytes, the server reads whole
// blocks in call order (the stop frees those still queued) and then the
// stop request.
TEST(TalkLife, BlockTakenInPartIsFinishedFirst) {
    struct Disarm {
        ~Disarm() { kvxfault::ShortSends(0); }
    } disarm;
    kvxfault::ShortSends(5);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Talk t;
        t.server.AcceptTalk().ReadUntilClosed();
        ASSERT_EQ(t.Start(), 0);
        std::vector<std::string> blocks;
        for (int i = 0; i < 30; ++i) {
            blocks.push_back(Pattern(40 + static_cast<size_t>(i), static_cast<unsigned>(i)));
            ASSERT_EQ(
                t.s->InputAudioData(reinterpret_cast<const unsigned char *>(blocks.back().data()),
                                    static_cast<int32_t>(blocks.back().size()), 0x4201),
                0);
            if (round % 2 == 0) {
                ASSERT_TRUE(t.server.WaitForMessages(static_cast<size_t>(i) + 2));
            }
        }
        EXPECT_EQ(t.s->StopTalk(), 0);
        ASSERT_TRUE(t.server.WaitForPeerCloses(1));
        const std::vector<WireMessage> got = t.server.Messages();
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.back().command, 2u) << "the stop request is the last message";
        ASSERT_LE(got.size() - 2, blocks.size());
        for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].body, blocks[i - 1]) << i;
        if (round % 2 == 0) {
            EXPECT_EQ(got.size(), blocks.size() + 2);
        }
        EXPECT_TRUE(t.server.Errors().empty());
    }
}

// A readiness wait that fails (a broken poll) ends the receive turn with the
// usual pause: the thread does not spin. Each failed wait is followed by a
// pause of at least 5 ms, so 40 of them take at least 200 ms; a spinning
// thread makes them in microseconds.
TEST(TalkLife, FailingReadinessWaitDoesNotSpin) {
    Talk t;
    t.server.AcceptTalk().ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    const auto begun = std::chrono::steady_clock::now();
    kvxfault::FailReadinessWaits(true);
    const bool reached = WaitUntil([] { return kvxfault::FailedReadinessWaits() >= 40; });
    const auto took = std::chrono::steady_clock::now() - begun;
    kvxfault::FailReadinessWaits(false);
    ASSERT_TRUE(reached);
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_EQ(t.s->StopTalk(), 0);
}
#endif

// ---- The receive thread

// A body that fails half-way loses the stream's framing: one report of 111
// and the thread ends (it does not read audio bytes as headers).
TEST(TalkLife, BodyThatFailsHalfWayEndsTheReceiveThread) {
    if (!kvxtest::ResetFailsReceive()) GTEST_SKIP() << "a reset reads as an orderly close here";
    Talk t;
    t.server.AcceptTalk().Send(Header(3, 0x4100, 0, 1000) + Pattern(100)).Reset();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.rec.WaitForCodes(1));
    EXPECT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.rec.Codes(), std::vector<int32_t>{111});
}

// Our own stop, arriving while a body is being read, is not reported.
TEST(TalkLife, OwnStopDuringABodyIsNotReported) {
    Talk t;
    std::promise<void> sent;
    t.server.AcceptTalk()
        .Send(Header(3, 0x4100, 0, 1000) + Pattern(10))
        .Do([&] { sent.set_value(); })
        .ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_EQ(sent.get_future().wait_for(kvxtest::kGenerous), std::future_status::ready);
    EXPECT_EQ(t.s->StopTalk(), 0);
    EXPECT_TRUE(t.rec.Codes().empty());
}

// Under a packet codec every queued packet is charged its whole cost (its
// bytes, its record, the allocator's and the queue's share of it) against
// the receive buffer's room: a relay that floods while the data callback is
// stuck cannot grow the queue past that room, however small its packets,
// also when they are packages that do not open (each an empty packet then,
// counted in decrypt_failed). Once the callback returns, all is delivered.
TEST(TalkLife, QueuedPacketsAreChargedTheirWholeCost) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    struct Row {
        const char *name;
        bool encrypted;
        size_t size;
    } rows[] = {
        {"packets of 1,000 bytes", false, 1000},
        {"packets of 1 byte", false, 1},
        {"packages that do not open", true, 30},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // What the room holds of them, and a flood of a few more. Each body
        // waits for room at the cost of its whole size; one that does not
        // open is queued empty, at the cost of an empty packet. So the queue
        // stops at the first depth where the next body would not fit.
        const int32_t wanted = kvx::CTalkClnSession::QueuedPacketCost(int32_t(row.size));
        const int32_t kept =
            kvx::CTalkClnSession::QueuedPacketCost(row.encrypted ? 0 : int32_t(row.size));
        const size_t room =
            static_cast<size_t>((kvx::CTalkClnSession::kPcmCapacity - wanted) / kept + 1);
        const int count = static_cast<int>(room) + 30;
        Talk t;
        kvxtest::SealedRelay relay(key);
        t.rec.BlockData();
        std::string flood;
        for (int i = 0; i < count; ++i)
            flood += Frame(row.encrypted ? 7 : 3, 0x4100, 0,
                           Pattern(row.size, static_cast<unsigned>(i)));
        if (row.encrypted) {
            ASSERT_EQ(t.s->SetupEcdh(key, 1), 0);
            relay.AcceptOn(t.server, "audio_code_type=OPUS_16");
        } else {
            t.server.AcceptTalk("audio_code_type=OPUS_16");
        }
        t.server.Send(flood).ReadUntilClosed();
        ASSERT_EQ(t.Start(), 0);
        ASSERT_TRUE(t.rec.WaitForBlockedData());

        // The queue fills its room, and the receive thread waits there (the
        // dispatch thread may take the first packet only after that, and
        // the receive thread then fills the room again).
        ASSERT_TRUE(WaitUntil([&] {
            return (In(t.s).WaitsForRoom() && t.RecvQueueSize() == room) ||
                   t.RecvQueueSize() + 1 >= size_t(count);
        }));
        EXPECT_EQ(t.RecvQueueSize(), room);
        EXPECT_LE(In(t.s).RecvQueueCharge(), kvx::CTalkClnSession::kPcmCapacity);

        t.rec.UnblockData();
        KVXCLN_TalkStats st;
        ASSERT_TRUE(WaitUntil([&] {
            t.s->GetStats(st);
            return st.messages_received == uint64_t(count) && st.recv_queue_depth == 0;
        }));
        ASSERT_TRUE(t.rec.WaitForDeliveries(size_t(count) - st.recv_dropped));
        EXPECT_EQ(st.decrypt_failed, row.encrypted ? uint64_t(count) : 0u);
        if (row.encrypted) {
            EXPECT_TRUE(t.rec.DeliveredBytes().empty());
        }
    }
}

// ---- Settings while a talk runs

struct CallbackContext {
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
};
CallbackContext ctxA, ctxB;

int KVXCLN_CALL OnDataA(const unsigned char *, int32_t, void *user) {
    if (user != &ctxA) ctxB.wrong.fetch_add(1);
    ctxA.calls.fetch_add(1);
    return 0;
}
int KVXCLN_CALL OnDataB(const unsigned char *, int32_t, void *user) {
    if (user != &ctxB) ctxB.wrong.fetch_add(1);
    ctxB.calls.fetch_add(1);
    return 0;
}

// Callbacks may change at any time: a worker always sees a callback with its
// own context, never one with the context of the other.
TEST(TalkLife, CallbacksChangeWhileTheTalkRuns) {
    Talk t;
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += Audio(Pattern(320, static_cast<unsigned>(i)));
    t.server.AcceptTalk().Send(stream).ReadUntilClosed();
    // Every delivery counts, also those that come before the loop below
    // begins (the audio may all arrive and be delivered that early).
    t.s->SetDataCallback(&OnDataA, &ctxA);
    ASSERT_EQ(t.Start(), 0);
    const auto bound = std::chrono::steady_clock::now() + kvxtest::kGenerous;
    for (int i = 0;
         ctxA.calls.load() + ctxB.calls.load() < 200 && std::chrono::steady_clock::now() < bound;
         ++i) {
        if (i % 2 == 0)
            t.s->SetDataCallback(&OnDataA, &ctxA);
        else
            t.s->SetDataCallback(&OnDataB, &ctxB);
        std::this_thread::yield();
    }
    EXPECT_EQ(ctxA.calls.load() + ctxB.calls.load(), 200);
    EXPECT_EQ(ctxB.wrong.load(), 0);
}

// The crypto session is read by the workers without a lock: it cannot be
// replaced while a talk runs.
TEST(TalkLife, CryptoSetUpIsRefusedWhileATalkRuns) {
    Talk t;
    ASSERT_EQ(t.StartAccepted(), 0);
    EXPECT_EQ(t.s->SetupEcdh("0123456789abcdef0123456789abcdef", 1), -1);
    EXPECT_EQ(In(t.s).ecdhEnabled, 0);
    EXPECT_EQ(t.s->StopTalk(), 0);
}

} // namespace
