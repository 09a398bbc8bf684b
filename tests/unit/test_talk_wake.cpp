// The idle workers' waits end on work, not on their bound: each test lifts
// the bound far beyond the test's own (so a missed wake-up hangs the work
// instead of delaying it) and then drives the path many times, one item at a
// time, so that every item meets a worker that has just begun to wait. CI
// runs these under ThreadSanitizer again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session_harness.h"

namespace {

using kvxtest::Frame;
using kvxtest::Pattern;
using kvxtest::Talk;
using kvxtest::WaitUntil;

// Far longer than any bound of a test: a wait that only its bound ends
// fails the test.
constexpr int32_t kNeverMs = 600000;
constexpr int kRounds = 200;

// A talk whose workers wait for work without a bound of their own.
struct WakeTalk : Talk {
    WakeTalk() { kvxtest::In(s).idleWaitMs = kNeverMs; }
};

// Each block is queued once the previous one has reached the server, while
// the send thread waits on its empty queue.
TEST(TalkWake, InputQueuedWhileTheSendThreadWaits) {
    WakeTalk t;
    t.server.AcceptTalk();
    for (int i = 0; i < kRounds; ++i) t.server.Read();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.server.WaitForMessages(1));
    for (int i = 0; i < kRounds; ++i) {
        const std::string block = Pattern(160, static_cast<unsigned>(i));
        ASSERT_EQ(
            t.s->InputAudioData(reinterpret_cast<const unsigned char *>(block.data()), 160, 0x4100),
            0);
        ASSERT_TRUE(t.server.WaitForMessages(static_cast<size_t>(i) + 2)) << "block " << i;
        EXPECT_EQ(t.server.MessageAt(static_cast<size_t>(i) + 1).body, block);
    }
}

// Each message is sent once the previous one has been delivered, while the
// dispatch thread waits for audio: stream audio (chunks of 320 bytes) and
// packets.
TEST(TalkWake, AudioReceivedWhileTheDispatchThreadWaits) {
    for (const char *reply : {"audio_code_type=G711_A", "audio_code_type=OPUS_16"}) {
        SCOPED_TRACE(reply);
        WakeTalk t;
        t.server.AcceptTalk(reply);
        for (int i = 0; i < kRounds; ++i) {
            t.server.Do([&t, i] {
                WaitUntil([&] { return t.rec.DeliveredCount() >= static_cast<size_t>(i); });
            });
            t.server.Send(Frame(3, 0x4100, 0, Pattern(320, static_cast<unsigned>(i))));
        }
        ASSERT_EQ(t.Start(), 0);
        ASSERT_TRUE(t.rec.WaitForDeliveries(kRounds));
        const std::vector<std::string> got = t.rec.Deliveries();
        for (int i = 0; i < kRounds; ++i)
            ASSERT_EQ(got[static_cast<size_t>(i)], Pattern(320, static_cast<unsigned>(i))) << i;
    }
}

// A report goes to the receive thread with the reading, and the reading
// comes back to the dispatch thread at once: each round sends an audio
// message of length 0 (reported with 111) and then audio, once the previous
// round's audio has been delivered.
TEST(TalkWake, ReadingHandedToTheReceiveThreadAndBack) {
    WakeTalk t;
    t.server.AcceptTalk();
    for (int i = 0; i < kRounds; ++i) {
        t.server.Do([&t, i] {
            WaitUntil([&] { return t.rec.DeliveredCount() >= static_cast<size_t>(i); });
        });
        t.server.Send(Frame(3, 0x4100, 0, "") +
                      Frame(3, 0x4100, 0, Pattern(320, static_cast<unsigned>(i))));
    }
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.rec.WaitForDeliveries(kRounds));
    ASSERT_TRUE(t.rec.WaitForCodes(kRounds));
    const std::vector<std::string> got = t.rec.Deliveries();
    for (int i = 0; i < kRounds; ++i)
        ASSERT_EQ(got[static_cast<size_t>(i)], Pattern(320, static_cast<unsigned>(i))) << i;
    EXPECT_EQ(t.rec.Codes(), std::vector<int32_t>(kRounds, 111));
}

// A message that arrives in one read with the first bytes of the next one
// reaches the application while the reader waits for the rest (on
// a real network messages are split across segments all the time): stream
// audio and packets, the next message cut in its header and in its body.
TEST(TalkWake, AudioIsDeliveredWhileTheNextMessageIsIncomplete) {
    for (const char *reply : {"audio_code_type=G711_A", "audio_code_type=OPUS_16"}) {
        for (size_t cut : {5u, 20u}) {
            SCOPED_TRACE(std::string(reply) + ", next message cut after " + std::to_string(cut));
            WakeTalk t;
            std::vector<std::string> bodies;
            for (unsigned i = 0; i < 3; ++i) bodies.push_back(Pattern(320, i));
            const std::string next = Frame(3, 0x4100, 0, bodies[2]);
            std::atomic<bool> rest{false};
            // The first message is delivered alone, so the dispatch thread
            // waits for audio when the second one comes.
            t.server.AcceptTalk(reply).Send(Frame(3, 0x4100, 0, bodies[0]));
            t.server.Do([&t] { WaitUntil([&t] { return t.rec.DeliveredCount() >= 1; }); })
                .Send(Frame(3, 0x4100, 0, bodies[1]) + next.substr(0, cut));
            t.server.Do([&rest] { WaitUntil([&rest] { return rest.load(); }); })
                .Send(next.substr(cut));
            ASSERT_EQ(t.Start(), 0);
            EXPECT_TRUE(t.rec.WaitForDeliveries(2)) << "held back until the next message is whole";
            rest.store(true);
            ASSERT_TRUE(t.rec.WaitForDeliveries(3));
            EXPECT_EQ(t.rec.Deliveries(), bodies);
        }
    }
}

// A stop meets all three workers waiting (nothing to send, nothing received)
// and must end each of them at once; again and again on fresh talks.
TEST(TalkWake, StopWhileEveryWorkerWaits) {
    for (int i = 0; i < 20; ++i) {
        auto t = std::make_unique<WakeTalk>();
        t->server.AcceptTalk().ReadUntilClosed();
        ASSERT_EQ(t->Start(), 0);
        std::future<int> stopped =
            std::async(std::launch::async, [&t] { return t->s->StopTalk(); });
        ASSERT_EQ(stopped.wait_for(kvxtest::kGenerous), std::future_status::ready)
            << "the stop hung in round " << i;
        EXPECT_EQ(stopped.get(), 0);
        EXPECT_FALSE(t->s->WorkersRunning());
    }
}

} // namespace
