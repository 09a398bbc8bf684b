// Talks over an emulated network link: the library's talk in one network
// namespace, kvx-relay (in-process) in the other, real kernel TCP between
// them through a forwarder that delays, rate-limits or cuts the link. Each
// test makes its own link and skips, saying why, where the machine does not
// allow namespaces or TUN devices.
//
//   small blocks cross at once     each block its own segment, both ways
//   a dead link ends the talk      an idle talk hears 111 once the link is cut
//   a slow link drops, not queues  half the talk's rate, either way: the
//                                  delay stays bounded, audio is dropped
//   the relay ends a dead client   its pair partner is told
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_payloads.h"
#include "netem_link.h"
#include "relay_server.h"
#include "session_internals.h"
#include "talk_events.h"
#include "tool_test_util.h"

namespace {

using kvx_netem::Direction;
using kvx_netem::Link;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBlock = 320;
constexpr auto kBlockEvery = 20ms;

#define OPEN_LINK_OR_SKIP(link, aToB, bToA)                                                        \
    do {                                                                                           \
        std::string why;                                                                           \
        const Link::Opened opened = (link).Open((aToB), (bToA), &why);                             \
        if (opened == Link::Opened::Unavailable)                                                   \
            GTEST_SKIP() << "no emulated network here: " << why;                                   \
        ASSERT_EQ(opened, Link::Opened::Yes) << why;                                               \
    } while (0)

// kvx-relay in end B, listening on every address there: the link's (for
// the talk in A) and loopback (for a partner in B itself).
struct RelayInB {
    // Declared before the server: the server's log thread writes the lines
    // still queued when it is destroyed, so the capture must outlive it.
    tooltest::LogCapture log;
    kvx_relay::RelayServer server;
    std::thread runner;
    int port = 0;

    std::string Open(const Link &link, kvx_relay::RelayConfig cfg) {
        cfg.host = "0.0.0.0";
        cfg.port = 0;
        cfg.workers = 1;
        cfg.log = [this](const std::string &line) { log.Add(line); };
        std::string err;
        {
            Link::Inside in(link, false);
            if (!in.ok()) return "cannot enter end B";
            err = server.Open(cfg);
        }
        if (!err.empty()) return err;
        port = server.Port();
        runner = std::thread([this] { server.Run(); });
        return "";
    }
    ~RelayInB() {
        if (runner.joinable()) {
            server.RequestStop();
            runner.join();
        }
    }
};

// A talk of the library in end A.
struct TalkInA {
    kvxtest::CallbackRecorder rec;
    std::unique_ptr<kvx::CTalkClnSession> s{kvxtest::NewSession()};

    TalkInA() {
        s->SetMsgCallback(&kvxtest::CallbackRecorder::OnMessage, &rec);
        s->SetDataCallback(&kvxtest::CallbackRecorder::OnData, &rec);
    }
    ~TalkInA() { s->StopTalk(); }

    int Start(const Link &link, int port, const std::string &dev = "door1") {
        Link::Inside in(link, true);
        if (!in.ok()) return -1000;
        return s->StartTalk("kvx://" + link.AddressB() + ":" + std::to_string(port) +
                                "/talk?dev=" + dev + "&chann=1&encodetype=1&authssn=x&cln=1&biz=0",
                            1700000000123LL, "uuid-netem");
    }
    // One block stamped with the time it is fed (the relay echoes it).
    void Feed(uint32_t seq) {
        const int64_t now = Clock::now().time_since_epoch().count();
        unsigned char block[kBlock] = {};
        std::memcpy(block, &now, sizeof(now));
        std::memcpy(block + sizeof(now), &seq, sizeof(seq));
        s->InputAudioData(block, kBlock, 0x4100);
    }
    KVXCLN_TalkStats Stats() {
        KVXCLN_TalkStats st;
        s->GetStats(st);
        return st;
    }
};

kvx_relay::RelayConfig Echo() { return kvx_relay::RelayConfig(); }

// A pair partner in end B, beside the relay: connects over loopback there
// and starts the talk of dev, which the relay accepts.
void JoinInB(tooltest::RawClient &partner, const Link &link, int port, const std::string &dev) {
    {
        Link::Inside in(link, false);
        ASSERT_TRUE(partner.Connect(port));
    }
    std::string start;
    kvx::FormatStartRequestText(start, "kvx://h:1/talk?dev=" + dev + "&chann=1", 5, "u");
    ASSERT_TRUE(partner.Send(kvx::kKindRequest, kvx::kCmdStart, start));
    tooltest::Message m;
    ASSERT_TRUE(partner.Read(m));
    ASSERT_EQ(m.h.code, 0u);
}

// Each block of a talk goes out as soon as it is fed, in a segment of its
// own, instead of waiting for the acknowledgement of the one before (which
// over a 50 ms round trip would join two or three blocks and delay them).
TEST(NetemTalk, SmallBlocksCrossTheLinkAtOnce) {
    Link link;
    OPEN_LINK_OR_SKIP(link, kvx_netem::Both(25), kvx_netem::Both(25));
    RelayInB relay;
    ASSERT_EQ(relay.Open(link, Echo()), "");
    TalkInA t;
    ASSERT_EQ(t.Start(link, relay.port), 0);
    const uint64_t before = link.CountsAToB().dataPackets;
    constexpr int kBlocks = 100;
    for (int i = 0; i < kBlocks; ++i) {
        t.Feed(static_cast<uint32_t>(i));
        std::this_thread::sleep_for(kBlockEvery); // the talk's own pace
    }
    ASSERT_TRUE(t.rec.WaitForBytes(kBlocks * kBlock, 20000ms));
    const uint64_t toRelay = link.CountsAToB().dataPackets - before;
    EXPECT_GE(toRelay, kBlocks * 9 / 10) << "blocks were joined while they waited";
    EXPECT_GE(link.CountsBToA().dataPackets, kBlocks * 9 / 10);
}

// A talk with nothing in flight when its link is cut learns of it: the
// connection fails once the relay has not answered keepalive probes for the
// dead-link bound (10 s), and the application hears 111.
TEST(NetemTalk, DeadLinkEndsAnIdleTalk) {
    Link link;
    OPEN_LINK_OR_SKIP(link, kvx_netem::Both(10), kvx_netem::Both(10));
    RelayInB relay;
    ASSERT_EQ(relay.Open(link, Echo()), "");
    TalkInA t;
    ASSERT_EQ(t.Start(link, relay.port), 0);
    t.Feed(0);
    ASSERT_TRUE(t.rec.WaitForDeliveries(1));
    const auto cut = Clock::now();
    link.Cut(true);
    // The bound is 10 s; the wait is far longer, as a wait for an event.
    ASSERT_TRUE(t.rec.WaitForCode(111, 60000ms)) << "the talk never learnt that its link died";
    const double took = std::chrono::duration<double>(Clock::now() - cut).count();
    std::printf("dead link noticed after %.1f s\n", took);
    EXPECT_EQ(t.rec.Codes(), std::vector<int32_t>{111});
}

// Delays of the stamped blocks a talk receives, with when they came.
struct Lateness {
    std::mutex lock;
    const Clock::time_point begin = Clock::now();
    std::vector<std::pair<double, double>> seen; // (seconds into the test, delay)

    void Watch(TalkInA &t) {
        t.rec.onData = [this](const unsigned char *data, int32_t len) {
            if (len != kBlock) return;
            int64_t sent;
            std::memcpy(&sent, data, sizeof(sent));
            const auto now = Clock::now();
            std::lock_guard<std::mutex> g(lock);
            seen.emplace_back(
                std::chrono::duration<double>(now - begin).count(),
                std::chrono::duration<double>(now - Clock::time_point(Clock::duration(sent)))
                    .count());
        };
    }
    // The delays of what came after the given second, sorted, and how many
    // came in all.
    std::vector<double> After(double second, size_t *count) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<double> late;
        for (const auto &e : seen)
            if (e.first > second) late.push_back(e.second);
        std::sort(late.begin(), late.end());
        *count = seen.size();
        return late;
    }
};

std::string StampedBlock(uint32_t seq) {
    std::string block(kBlock, '\0');
    const int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(&block[0], &now, sizeof(now));
    std::memcpy(&block[sizeof(now)], &seq, sizeof(seq));
    return block;
}

// Over a link at half the talk's rate, audio is dropped instead of queued:
// what arrives stays about a second late, never later and later as the talk
// goes on (queued, it would be 4 s late and more after 12 s). Toward the relay, the
// talk's own audio, echoed: the library drops (live_dropped). Toward the
// talk, a pair partner beside the relay speaks and the talk only listens:
// the relay drops.
TEST(NetemTalk, SlowLinkDropsInsteadOfQueuing) {
    // 320 bytes every 20 ms are 16,000 bytes a second of audio.
    Direction slow = kvx_netem::Both(20);
    slow.rateBytesPerSec = 8000;
    slow.queueBytes = 4000;
    constexpr int kBlocks = 600; // 12 s
    for (bool towardRelay : {true, false}) {
        SCOPED_TRACE(towardRelay ? "slow toward the relay" : "slow toward the talk");
        Link link;
        OPEN_LINK_OR_SKIP(link, towardRelay ? slow : kvx_netem::Both(20),
                          towardRelay ? kvx_netem::Both(20) : slow);
        kvx_relay::RelayConfig cfg;
        if (!towardRelay) cfg.mode = kvx_relay::TalkMode::Pair;
        RelayInB relay;
        ASSERT_EQ(relay.Open(link, cfg), "");
        // Declared before the talk, whose receive thread calls into it
        // until the talk is destroyed.
        Lateness late;
        TalkInA t;
        late.Watch(t);
        ASSERT_EQ(t.Start(link, relay.port), 0);
        tooltest::RawClient partner;
        if (!towardRelay) {
            ASSERT_NO_FATAL_FAILURE(JoinInB(partner, link, relay.port, "door1"));
        }
        for (int i = 0; i < kBlocks; ++i) {
            if (towardRelay)
                t.Feed(static_cast<uint32_t>(i));
            else
                ASSERT_TRUE(partner.Send(kvx::kKindAudio, 0x4100, StampedBlock(i)));
            std::this_thread::sleep_for(kBlockEvery);
        }
        std::this_thread::sleep_for(1500ms); // what is still on its way
        size_t came = 0;
        const std::vector<double> after = late.After(8.0, &came);
        ASSERT_FALSE(after.empty());
        // Nine in ten: a retransmission over the slow link may hold a few
        // blocks back longer.
        const double p90 = after[after.size() * 9 / 10];
        std::printf("%zu of %d blocks came; after 8 s nine in ten %.2f s late, the latest %.2f s\n",
                    came, kBlocks, p90, after.back());
        EXPECT_LT(p90, 2.5);
        EXPECT_GT(came, static_cast<size_t>(kBlocks / 4));
        if (towardRelay)
            EXPECT_GT(t.Stats().live_dropped, 0u);
        else
            EXPECT_TRUE(relay.log.WaitFor({"behind by more than 1000 ms"}, 0ms)) << relay.log.All();
    }
}

// A pair whose one side's link is cut: the relay's connection to it fails
// within the dead-link bound, its talk ends, and the partner is told.
TEST(NetemTalk, RelayEndsADeadClientsTalkAndTellsThePartner) {
    Link link;
    OPEN_LINK_OR_SKIP(link, kvx_netem::Both(10), kvx_netem::Both(10));
    kvx_relay::RelayConfig cfg;
    cfg.mode = kvx_relay::TalkMode::Pair;
    cfg.peerLeftCode = 7;
    RelayInB relay;
    ASSERT_EQ(relay.Open(link, cfg), "");

    TalkInA far; // across the link
    // The far talk would find the dead link itself as well; it must not
    // close its side first, so its own bound is left to the system.
    kvxtest::In(far.s).deadLinkMs = 0;
    ASSERT_EQ(far.Start(link, relay.port, "gate"), 0);
    tooltest::RawClient near; // in B, beside the relay
    ASSERT_NO_FATAL_FAILURE(JoinInB(near, link, relay.port, "gate"));
    // The pair carries audio from the far side.
    far.Feed(1);
    tooltest::Message m;
    ASSERT_TRUE(near.Read(m));
    ASSERT_EQ(m.h.kind, kvx::kKindAudio);

    const auto cut = Clock::now();
    link.Cut(true);
    ASSERT_TRUE(relay.log.WaitFor({"close #1 ("}, 60000ms))
        << "the relay kept the dead client's talk\n"
        << relay.log.All();
    std::printf("relay closed the dead client after %.1f s\n",
                std::chrono::duration<double>(Clock::now() - cut).count());
    ASSERT_TRUE(near.Read(m, 10000ms));
    EXPECT_EQ(m.h.kind, kvx::kKindEnd);
    EXPECT_EQ(m.h.code, 7u);
}

} // namespace
