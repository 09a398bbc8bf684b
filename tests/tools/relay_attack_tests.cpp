// kvx-relay under attack, against a relay run in-process and hostile raw
// clients on loopback: input before a start, slots held by idle or silent
// connections, floods from one address, forged log lines, requests that do
// not open, replays and unknown cipher options. Every loop is bounded.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "control_payloads.h"
#include "relay_log.h"
#include "relay_server.h"
#include "sealed_client.h"
#include "tool_test_util.h"

namespace {

using namespace tooltest;
using kvx_relay::Esc;
using kvx_relay::RelayConfig;

const std::string kUrl =
    "kvx://127.0.0.1:1/talk?dev=cam1&chann=2&encodetype=1&authssn=s&cln=1&biz=0";
const char kKey[] = "shared secret";

std::string StartText(const std::string &url = kUrl) {
    std::string text;
    kvx::FormatStartRequestText(text, url, 42, "u-1");
    return text;
}

class RelayAttack : public ::testing::Test {
protected:
    void StartRelay(RelayConfig cfg) {
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.log = [this](const std::string &line) { log.Add(line); };
        ASSERT_EQ(server.Open(cfg), "");
        port = server.Port();
        runner = std::thread([this] { server.Run(); });
    }
    void TearDown() override {
        if (runner.joinable()) {
            server.RequestStop();
            runner.join();
        }
    }
    // A plain start from source; the reply.
    Message Start(RawClient &c, const char *source = nullptr, const std::string &url = kUrl) {
        Message m;
        EXPECT_TRUE(c.Connect(port, source));
        EXPECT_TRUE(c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText(url)));
        EXPECT_TRUE(c.Read(m)) << log.All();
        return m;
    }
    Message SealedStart(RawClient &c, const std::string &package, const char *source = nullptr) {
        Message m;
        EXPECT_TRUE(c.Connect(port, source));
        EXPECT_TRUE(c.Send(kvx::kKindRequestSealed, kvx::kCmdStart, package));
        EXPECT_TRUE(c.Read(m)) << log.All();
        return m;
    }
    void ExpectEcho(RawClient &c, const std::string &audio) {
        ASSERT_TRUE(c.Send(kvx::kKindAudio, kvx::kStreamLive, audio));
        Message m;
        ASSERT_TRUE(c.Read(m)) << log.All();
        EXPECT_EQ(m.body, audio);
    }
    // A connection the relay has no room for is refused with 503 and closed.
    void ExpectFull(RawClient &c) {
        Message m;
        ASSERT_TRUE(c.Read(m)) << log.All();
        EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
        EXPECT_EQ(m.h.code, static_cast<uint32_t>(kvx_relay::kRefuseFull));
        EXPECT_TRUE(c.WaitClosed());
    }
    // A metrics sample's value ("name{labels}" as the page writes it).
    uint64_t Metric(const std::string &sample) { return MetricValue(server.MetricsText(), sample); }

    // Before the server: its log's thread may write until the server is gone.
    LogCapture log;
    kvx_relay::RelayServer server;
    std::thread runner;
    int port = 0;
};

TEST_F(RelayAttack, BeforeAStartOnlyAStartRequestIsRead) {
    StartRelay(RelayConfig());
    // Each header announces a body the client never sends: the relay must
    // close at the header, not wait for (and buffer) the body.
    struct Case {
        uint32_t kind, command, length;
        std::string logged;
    } cases[] = {
        {kvx::kKindAudio, kvx::kStreamLive, 1 << 20,
         "message kind 3 command 16640 before a start request"},
        {kvx::kKindAudioSealed, kvx::kStreamLive, 1000,
         "message kind 7 command 16640 before a start request"},
        {kvx::kKindRequest, kvx::kCmdStop, 100, "message kind 1 command 2 before a start request"},
        {kvx::kKindRequest, kvx::kCmdStart, 4096, "oversized message kind 1 length 4096"},
    };
    for (const Case &c : cases) {
        RawClient bad;
        ASSERT_TRUE(bad.Connect(port));
        ASSERT_TRUE(bad.SendRaw(RawClient::Frame(c.kind, c.command, 0, "").substr(0, 12) +
                                std::string{char(c.length >> 24), char(c.length >> 16),
                                            char(c.length >> 8), char(c.length)}));
        EXPECT_TRUE(bad.WaitClosed()) << c.logged;
        EXPECT_TRUE(log.WaitFor({"input #", c.logged})) << log.All();
    }
    EXPECT_EQ(Metric("kvx_relay_closed_bad_input_total"), 4u);
}

TEST_F(RelayAttack, OneAddressCannotTakeEverySlot) {
    RelayConfig cfg;
    cfg.maxPerAddress = 3;
    cfg.maxClients = 5;
    StartRelay(cfg);
    std::vector<std::unique_ptr<RawClient>> hog;
    for (int i = 0; i < 3; ++i) {
        hog.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(hog.back()->Connect(port));
    }
    ASSERT_TRUE(log.WaitFor({"connect #3 from 127.0.0.1"}));
    RawClient fourth;
    ASSERT_TRUE(fourth.Connect(port));
    ExpectFull(fourth);
    EXPECT_TRUE(log.WaitFor({"limit 127.0.0.1:", "refused: 3 connections from its address"}))
        << log.All();

    // Another address still gets in, up to the relay's own limit.
    RawClient good, other;
    Message m = Start(good, "127.0.0.2");
    EXPECT_EQ(m.h.kind, kvx::kKindReply);
    EXPECT_EQ(m.h.code, 0u);
    ExpectEcho(good, "still served");
    ASSERT_TRUE(other.Connect(port, "127.0.0.3"));
    ASSERT_TRUE(log.WaitFor({"connect #5 from 127.0.0.3"}));
    RawClient full;
    ASSERT_TRUE(full.Connect(port, "127.0.0.4"));
    ExpectFull(full);
    EXPECT_EQ(Metric("kvx_relay_connections_refused_total{reason=\"per_address\"}"), 1u);
    EXPECT_EQ(Metric("kvx_relay_connections_refused_total{reason=\"max_clients\"}"), 1u);

    // A slot freed is a slot to use again.
    hog.pop_back();
    ASSERT_TRUE(log.WaitFor({"close #3 (peer closed before a start request)"})) << log.All();
    RawClient again;
    EXPECT_EQ(Start(again).h.code, 0u);
}

TEST_F(RelayAttack, SilentConnectionsAndIdleTalksExpire) {
    RelayConfig cfg;
    cfg.silentTimeoutMs = 200;
    cfg.idleTimeoutMs = 400;
    StartRelay(cfg);
    RawClient silent, partial, idle, talking;
    ASSERT_TRUE(silent.Connect(port));
    ASSERT_TRUE(partial.Connect(port));
    ASSERT_TRUE(partial.SendRaw(std::string("\0\0", 2)));
    ASSERT_EQ(Start(idle).h.code, 0u);
    ASSERT_EQ(Start(talking, "127.0.0.2").h.code, 0u);

    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(log.WaitFor({"close #1 (nothing received in time)"})) << log.All();
    // A talk that keeps sending outlives the idle one.
    auto until = Clock::now() + kWait;
    bool idleClosed = false;
    while (!idleClosed && Clock::now() < until) {
        ExpectEcho(talking, "alive");
        idleClosed =
            log.WaitFor({"close #3 (talk idle for too long)"}, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(idleClosed) << log.All();
    EXPECT_TRUE(idle.WaitClosed());
    ExpectEcho(talking, "still alive");
    // A connection that sent something has the whole start time-out.
    EXPECT_TRUE(partial.QuietFor(std::chrono::milliseconds(100)));
    EXPECT_EQ(Metric("kvx_relay_closed_idle_total"), 2u);
}

TEST_F(RelayAttack, AClientThatDoesNotReadIsNotReadUntilItDoes) {
    RelayConfig cfg;
    // Whichever bound it meets first (64 KiB waiting, or output it has not
    // taken for a second), a client that takes nothing is not read.
    cfg.backlogBytes = 64 * 1024;
    StartRelay(cfg);
    RawClient flooder;
    flooder.ShrinkReceiveBuffer();
    ASSERT_EQ(Start(flooder).h.code, 0u);
    const std::string block =
        RawClient::Frame(kvx::kKindAudio, kvx::kStreamLive, 0, std::string(60000, 'f'));
    // Sends until the relay stops taking bytes (bounded: its buffers and
    // the kernel's hold a few MiB at most).
    auto fill = [&] {
        size_t off = 0;
        for (int i = 0; i < 2000; ++i) {
            pollfd p{flooder.fd(), POLLOUT, 0};
            if (poll(&p, 1, 1000) == 0) return true; // stuck: nobody reads
            ssize_t n = send(flooder.fd(), block.data() + off, block.size() - off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) off = (off + static_cast<size_t>(n)) % block.size();
        }
        return false;
    };
    ASSERT_TRUE(fill()) << log.All();
    ASSERT_TRUE(log.WaitFor({"backlog #1 not reading: dropping audio"})) << log.All();
    ASSERT_TRUE(fill()) << "still not read";
    const uint64_t in = Metric("kvx_relay_audio_bytes_total{direction=\"in\"}");
    // Paused: a talk beside it is served while the flooder's input waits.
    RawClient talker;
    ASSERT_EQ(Start(talker, "127.0.0.2").h.code, 0u);
    for (int i = 0; i < 20; ++i) ExpectEcho(talker, std::string(320, static_cast<char>(i)));
    EXPECT_EQ(Metric("kvx_relay_audio_bytes_total{direction=\"in\"}"), in + 20 * 320);

    // Once it reads again, it is read again.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[65536];
        while (!stop.load()) {
            pollfd p{flooder.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(flooder.fd(), buf, sizeof(buf), 0) <= 0) break;
        }
    });
    EXPECT_TRUE(log.WaitFor({"backlog #1 cleared"})) << log.All();
    // A counter has no event of its own: look again every few milliseconds.
    bool resumed = false;
    for (auto until = Clock::now() + kWait; !resumed && Clock::now() < until;) {
        resumed = Metric("kvx_relay_audio_bytes_total{direction=\"in\"}") > in + 20 * 320;
        if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(resumed) << log.All();
    stop.store(true);
    reader.join();
}

TEST_F(RelayAttack, PairKeysCannotBeForgedFromAnotherDevAndChann) {
    RelayConfig cfg;
    cfg.mode = kvx_relay::TalkMode::Pair;
    StartRelay(cfg);
    auto url = [](const std::string &dev, const std::string &chann) {
        return "kvx://127.0.0.1:1/talk?dev=" + dev + "&chann=" + chann + "&authssn=s";
    };
    // Each case: two talks that are not one pair, however their dev and
    // chann run together.
    struct Case {
        std::string dev1, chann1, dev2, chann2;
    } cases[] = {
        {"a\nb", "c", "a", "b\nc"},
        {"a:b", "c", "a", "b:c"},
        {"1:a", "", "1", ":a"},
        {"door", "12", "door1", "2"},
    };
    for (const Case &k : cases) {
        RawClient one, two, partner;
        ASSERT_EQ(Start(one, nullptr, url(k.dev1, k.chann1)).h.code, 0u);
        ASSERT_EQ(Start(two, nullptr, url(k.dev2, k.chann2)).h.code, 0u);
        ASSERT_TRUE(one.Send(kvx::kKindAudio, kvx::kStreamLive, "for my partner only"));
        EXPECT_TRUE(two.QuietFor(std::chrono::milliseconds(200))) << Esc(k.dev1);
        // The real partner joins and hears what was held for it.
        ASSERT_EQ(Start(partner, nullptr, url(k.dev1, k.chann1)).h.code, 0u);
        Message m;
        ASSERT_TRUE(partner.Read(m)) << log.All();
        EXPECT_EQ(m.body, "for my partner only");
    }
}

// A log whose writer is stuck (standard error nobody drains) holds up no
// loop: lines past the queue are dropped and counted; lines about
// connections past the rate are left out, counted, and said to be.
TEST_F(RelayAttack, TheLogNeverHoldsUpTheLoops) {
    struct Case {
        kvx_relay::LogLimits limits;
        bool stuck;
        std::string lost, said;
    } cases[] = {
        {{64, 0, 0}, true, "kvx_relay_log_lines_lost_total{reason=\"queue_full\"}", ""},
        {{8192, 1, 10},
         false,
         "kvx_relay_log_lines_lost_total{reason=\"rate\"}",
         "lines about connections left out (more than 1 a second)"},
    };
    for (const Case &k : cases) {
        std::mutex m;
        std::condition_variable cv;
        bool released = !k.stuck;
        LogCapture lines;
        kvx_relay::RelayServer relay;
        RelayConfig cfg;
        cfg.port = 0;
        cfg.logLimits = k.limits;
        // Stuck until released (or, should the relay wait for it, for the
        // test's bound).
        const auto stuckUntil = Clock::now() + kWait;
        cfg.log = [&](const std::string &line) {
            std::unique_lock<std::mutex> g(m);
            cv.wait_until(g, stuckUntil, [&] { return released; });
            lines.Add(line);
        };
        ASSERT_EQ(relay.Open(cfg), "");
        std::thread t([&] { relay.Run(); });
        bool served = true;
        for (int i = 0; i < 200 && served; ++i) {
            RawClient c;
            Message reply;
            served = c.Connect(relay.Port()) &&
                     c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText()) && c.Read(reply);
            EXPECT_TRUE(served) << "connection " << i;
        }
        const std::string text = relay.MetricsText();
        EXPECT_GT(MetricValue(text, k.lost), 0u) << k.lost << "\n" << text;
        {
            std::lock_guard<std::mutex> g(m);
            released = true;
        }
        cv.notify_all();
        // One more connection line after the rate has refilled says how many
        // were left out.
        if (!k.said.empty()) {
            for (auto until = Clock::now() + kWait;
                 !lines.WaitFor({k.said}, std::chrono::milliseconds(100)) &&
                 Clock::now() < until;) {
                RawClient c;
                EXPECT_TRUE(c.Connect(relay.Port()));
            }
            EXPECT_TRUE(lines.WaitFor({k.said})) << lines.All();
        }
        relay.RequestStop();
        t.join();
    }
}

// Reads what the relay sends until it closes the connection (within the
// bound); the count of bytes, or -1 when it stayed open.
long long ReadUntilClosed(RawClient &c, std::string *content = nullptr) {
    long long total = 0;
    char buf[65536];
    for (auto until = Clock::now() + kWait; Clock::now() < until;) {
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(c.fd(), buf, sizeof(buf), 0);
        if (n <= 0) return total;
        total += n;
        if (content) content->append(buf, static_cast<size_t>(n));
    }
    return -1;
}

TEST_F(RelayAttack, TheMetricsPageBoundsWhatAClientCanMakeItHold) {
    RelayConfig cfg;
    cfg.metricsAddress = "127.0.0.1:0";
    cfg.metricsMaxConnections = 4;
    cfg.metricsDeadlineMs = 500;
    StartRelay(cfg);
    const int metrics = server.MetricsPort();
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n";
    {
        // Requests back to back, never read: one page is answered, then the
        // connection closes.
        RawClient c;
        ASSERT_TRUE(c.Connect(metrics));
        std::string many;
        for (int i = 0; i < 2000; ++i) many += get;
        send(c.fd(), many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        const long long got = ReadUntilClosed(c);
        EXPECT_GT(got, 0);
        EXPECT_LT(got, 65536) << "more than one page";
    }
    {
        // A request trickling in a byte at a time is cut off at the
        // deadline, which its bytes do not push back.
        RawClient c;
        ASSERT_TRUE(c.Connect(metrics));
        const std::string slow = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(150, 'a');
        bool closed = false;
        for (size_t i = 0; i < slow.size() && !closed; ++i) {
            closed = send(c.fd(), &slow[i], 1, MSG_NOSIGNAL) != 1 ||
                     !c.QuietFor(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(closed) << "still open after " << slow.size() << " bytes";
    }
    {
        // No more than the most connections at once: another is closed as
        // soon as it is accepted; once the holders are gone, a scrape works.
        std::vector<std::unique_ptr<RawClient>> holders;
        for (int i = 0; i < 4; ++i) {
            holders.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(holders.back()->Connect(metrics));
        }
        RawClient extra;
        ASSERT_TRUE(extra.Connect(metrics));
        EXPECT_TRUE(log.WaitFor({"limit metrics: connection refused: 4 metrics connections"}))
            << log.All();
        EXPECT_EQ(ReadUntilClosed(extra), 0);
        holders.clear();
        // The relay may take the new connection before it sees the holders
        // go: try again until it is served (each try is answered at once).
        bool scraped = false;
        for (auto until = Clock::now() + kWait; !scraped && Clock::now() < until;) {
            RawClient c;
            std::string page;
            ASSERT_TRUE(c.Connect(metrics));
            ASSERT_TRUE(c.SendRaw(get));
            ReadUntilClosed(c, &page);
            scraped = page.compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
                      page.find("\nkvx_relay_talks_active 0\n") != std::string::npos;
        }
        EXPECT_TRUE(scraped);
    }
}

// Short encrypted talks cost their loop a key agreement each: however few
// are open at once, they are spread over the loops once one is busy.
TEST_F(RelayAttack, ShortEncryptedTalksAreSpreadOverTheLoops) {
    RelayConfig cfg;
    cfg.keyMaterial = kKey;
    cfg.workers = 4;
    cfg.maxPerAddress = 0;
    StartRelay(cfg);
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    // More clients than the relay's loop can keep up with alone.
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                SealedClient client(kKey);
                RawClient c;
                Message m;
                if (!c.Connect(port) ||
                    !c.Send(kvx::kKindRequestSealed, kvx::kCmdStart, client.Request(StartText())) ||
                    !c.Read(m) || m.h.code != 0)
                    ++failed;
            }
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    uint64_t most = 0, all = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t n =
            Metric("kvx_relay_loop_connections_total{loop=\"" + std::to_string(i) + "\"}");
        most = std::max(most, n);
        all += n;
    }
    EXPECT_EQ(all, 1200u);
    EXPECT_LT(most, all * 9 / 10) << server.MetricsText();
}

// Output waiting for clients that do not read is bounded for any block
// size, and in all: past --backlog-total, audio to the clients holding more
// than their share is dropped while a talk beside them is served.
TEST_F(RelayAttack, OutputWaitingForClientsIsBoundedInAllAndForAnyBlockSize) {
    RelayConfig cfg;
    cfg.backlogBytes = 64 * 1024;
    cfg.backlogMs = 0;
    cfg.backlogTotalBytes = 160 * 1024;
    StartRelay(cfg);
    auto waitFor = [&](const std::string &sample, uint64_t atLeast) {
        for (auto until = Clock::now() + kWait; Clock::now() < until;) {
            if (Metric(sample) >= atLeast) return true;
            // A counter has no event of its own: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // One block larger than the bound, to a client with nothing waiting.
    RawClient big;
    big.ShrinkReceiveBuffer();
    ASSERT_EQ(Start(big).h.code, 0u);
    ASSERT_TRUE(big.Send(kvx::kKindAudio, kvx::kStreamLive, std::string(200000, 'b')));
    EXPECT_TRUE(waitFor("kvx_relay_audio_dropped_bytes_total", 200000)) << log.All();
    EXPECT_TRUE(log.WaitFor({"larger than the backlog bound; dropped"})) << log.All();

    // Four clients that do not read, each within its own bound, and past
    // the total together.
    std::vector<std::unique_ptr<RawClient>> flooders;
    const std::string block =
        RawClient::Frame(kvx::kKindAudio, kvx::kStreamLive, 0, std::string(20000, 'f'));
    for (int i = 0; i < 4; ++i) {
        flooders.push_back(std::make_unique<RawClient>());
        flooders.back()->ShrinkReceiveBuffer();
        ASSERT_EQ(Start(*flooders.back(), "127.0.0.2").h.code, 0u);
        for (int k = 0; k < 40; ++k) {
            pollfd p{flooders.back()->fd(), POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            if (send(p.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
        }
    }
    EXPECT_TRUE(waitFor("kvx_relay_audio_dropped_backlog_total_bytes_total", 1)) << log.All();
    EXPECT_LE(Metric("kvx_relay_backlog_bytes"), 160u * 1024 + 4 * 20016) << server.MetricsText();
    RawClient talker;
    ASSERT_EQ(Start(talker, "127.0.0.3").h.code, 0u);
    ExpectEcho(talker, "served beside them");
}

TEST_F(RelayAttack, NetworkValuesCannotForgeLogLines) {
    StartRelay(RelayConfig());
    RawClient c;
    const std::string forged = "x\n2026-12-24 00:00:00.000 kvx-relay: start #99 dev=forged";
    const std::string url = "kvx://h:1/talk?dev=" + forged + "&chann=" + std::string(1500, 'c');
    ASSERT_EQ(Start(c, nullptr, url).h.code, 0u);
    ASSERT_TRUE(log.WaitFor({"start #1 dev=x\\x0a2026-12-24"})) << log.All();
    const std::string all = log.All();
    EXPECT_EQ(all.find("\nstart #99"), std::string::npos);
    EXPECT_EQ(all.find(std::string(200, 'c')), std::string::npos) << "values are cut";
    EXPECT_NE(all.find("ccc..."), std::string::npos);
}

TEST_F(RelayAttack, RequestsThatDoNotOpenAreRefusedThenRateLimited) {
    RelayConfig cfg;
    cfg.keyMaterial = kKey;
    cfg.openFailuresPerMinute = 3;
    StartRelay(cfg);
    for (int i = 0; i < 3; ++i) {
        SealedClient stranger("another secret");
        RawClient c;
        Message m = SealedStart(c, stranger.Request(StartText()));
        EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
        EXPECT_EQ(m.h.code, static_cast<uint32_t>(kvx_relay::kRefuseNotOpened));
    }
    EXPECT_TRUE(log.WaitFor({"crypto #1 start request package does not open"})) << log.All();
    // The address is now refused without the relay opening anything, even
    // with the right key material; another address is not.
    SealedClient good("shared secret");
    RawClient limited;
    EXPECT_EQ(SealedStart(limited, good.Request(StartText())).h.code,
              static_cast<uint32_t>(kvx_relay::kRefuseRateLimited));
    RawClient elsewhere;
    SealedClient other("shared secret");
    Message ok = SealedStart(elsewhere, other.Request(StartText()), "127.0.0.2");
    EXPECT_EQ(ok.h.kind, kvx::kKindReplySealed);
    EXPECT_EQ(ok.h.code, 0u);
    EXPECT_EQ(Metric("kvx_relay_requests_not_opened_total"), 3u);
    EXPECT_EQ(Metric("kvx_relay_starts_refused_total{code=\"429\"}"), 1u);
}

TEST_F(RelayAttack, ReplayedStartsAreRefusedWithinTheWindowAndAFullCacheRefusesNewOnes) {
    // The cache holds two keys, each for the whole window: a third start
    // is refused with 503 rather than making room by forgetting one.
    RelayConfig cfg;
    cfg.keyMaterial = kKey;
    cfg.replayCacheSize = 2;
    cfg.mode = kvx_relay::TalkMode::Echo;
    StartRelay(cfg);
    SealedClient a(kKey), b(kKey), c(kKey);
    const std::string ra = a.Request(StartText()), rb = b.Request(StartText()),
                      rc = c.Request(StartText());
    struct Step {
        const std::string *request;
        uint32_t code;
    } steps[] = {
        {&ra, 0},
        {&ra, kvx_relay::kRefuseReplayed},
        {&rb, 0},
        {&rc, kvx_relay::kRefuseFull},
        {&ra, kvx_relay::kRefuseReplayed},
        {&rb, kvx_relay::kRefuseReplayed},
        {&rc, kvx_relay::kRefuseFull},
    };
    for (const Step &s : steps) {
        RawClient conn;
        Message m = SealedStart(conn, *s.request);
        EXPECT_EQ(m.h.code, s.code);
        EXPECT_EQ(m.h.kind, s.code ? kvx::kKindRefusal : kvx::kKindReplySealed);
    }
    EXPECT_TRUE(log.WaitFor({"crypto #2 start request replayed"})) << log.All();
    EXPECT_TRUE(log.WaitFor({"refuse #4 code=503 (the replay cache is full)"})) << log.All();
    EXPECT_EQ(Metric("kvx_relay_replays_refused_total"), 3u);
    EXPECT_EQ(Metric("kvx_relay_replay_cache_full_total"), 2u);
    EXPECT_EQ(Metric("kvx_relay_starts_refused_total{code=\"503\"}"), 2u);
}

TEST_F(RelayAttack, AnEncryptedTalkIsStoppedOnlyByItsOwnClientsStop) {
    RelayConfig cfg;
    cfg.keyMaterial = kKey;
    StartRelay(cfg);
    const std::string otherUrl =
        "kvx://127.0.0.1:1/talk?dev=cam9&chann=2&encodetype=1&authssn=s&cln=1&biz=0";
    // An earlier talk of the same device, stopped by its own client: its
    // stop request is recorded.
    SealedClient earlier(kKey);
    RawClient e;
    Message m = SealedStart(e, earlier.Request(StartText()));
    ASSERT_TRUE(earlier.Confirm(m.body));
    const std::string recordedStop = earlier.Request(kUrl);
    ASSERT_TRUE(e.Send(kvx::kKindRequestSealed, kvx::kCmdStop, recordedStop));
    ASSERT_TRUE(e.Read(m));
    ASSERT_EQ(m.h.kind, kvx::kKindReply);
    ASSERT_EQ(m.h.command, kvx::kCmdStop);

    SealedClient client(kKey), other(kKey);
    RawClient t;
    m = SealedStart(t, client.Request(StartText()));
    ASSERT_TRUE(client.Confirm(m.body));
    struct Case {
        uint32_t kind;
        std::string body, logged;
    } cases[] = {
        {kvx::kKindRequest, kUrl, "crypto #2 stop request is plain in an encrypted talk; ignored"},
        {kvx::kKindRequestSealed, recordedStop, "crypto #2 stop request replayed"},
        {kvx::kKindRequestSealed, other.Request(otherUrl),
         "crypto #2 stop request names another talk; ignored"},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(t.Send(k.kind, kvx::kCmdStop, k.body));
        ASSERT_TRUE(log.WaitFor({k.logged})) << log.All();
        ASSERT_TRUE(t.Send(kvx::kKindAudioSealed, kvx::kStreamLive, client.Data("still on")));
        ASSERT_TRUE(t.Read(m)) << k.logged;
        std::string plain;
        ASSERT_TRUE(client.Open(m.body, plain));
        EXPECT_EQ(plain, "still on");
    }
    EXPECT_EQ(Metric("kvx_relay_stops_ignored_total"), 3u);
    // Its own client's stop ends it.
    ASSERT_TRUE(t.Send(kvx::kKindRequestSealed, kvx::kCmdStop, client.Request(kUrl)));
    ASSERT_TRUE(t.Read(m));
    EXPECT_EQ(m.h.kind, kvx::kKindReply);
    EXPECT_EQ(m.h.command, kvx::kCmdStop);
    EXPECT_TRUE(t.WaitClosed());
}

TEST_F(RelayAttack, OnlyPackagesThatOpenKeepAnEncryptedTalkFromItsIdleTimeOut) {
    RelayConfig cfg;
    cfg.keyMaterial = kKey;
    cfg.idleTimeoutMs = 400;
    StartRelay(cfg);
    SealedClient client(kKey), stranger("another secret");
    RawClient t;
    Message m = SealedStart(t, client.Request(StartText()));
    ASSERT_TRUE(client.Confirm(m.body));
    // Plain audio, and sealed audio of other key material, a few times a
    // second: neither opens, so the talk idles out all the same.
    const std::string noise[] = {
        RawClient::Frame(kvx::kKindAudio, kvx::kStreamLive, 0, "plain"),
        RawClient::Frame(kvx::kKindAudioSealed, kvx::kStreamLive, 0, stranger.Data("forged")),
    };
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
        if (!t.SendRaw(noise[i % 2])) break;
        closed = log.WaitFor({"close #1 (talk idle for too long)"}, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed) << log.All();
    EXPECT_TRUE(t.WaitClosed());
}

TEST_F(RelayAttack, UnknownCipherOptionAndStopsThatDoNotOpen) {
    RelayConfig cfg;
    cfg.keyMaterial = kKey;
    StartRelay(cfg);
    SealedClient odd(kKey);
    RawClient c;
    Message m = SealedStart(c, odd.Request(StartText(), 3));
    EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
    EXPECT_EQ(m.h.code, static_cast<uint32_t>(kvx_relay::kRefuseUnknownOption));
    EXPECT_TRUE(
        log.WaitFor({"crypto #1 start request is authentic but has an unknown option byte"}))
        << log.All();

    // A stop request that does not open neither stops nor acknowledges: the
    // talk goes on until its own client stops it.
    SealedClient client(kKey);
    RawClient t;
    Message reply = SealedStart(t, client.Request(StartText()));
    ASSERT_EQ(reply.h.kind, kvx::kKindReplySealed);
    ASSERT_TRUE(client.Confirm(reply.body));
    SealedClient stranger("another secret");
    ASSERT_TRUE(t.Send(kvx::kKindRequestSealed, kvx::kCmdStop, stranger.Request(kUrl)));
    ASSERT_TRUE(log.WaitFor({"crypto #2 stop request package does not open; ignored"}))
        << log.All();
    ASSERT_TRUE(
        t.Send(kvx::kKindAudioSealed, kvx::kStreamLive, client.Data("after the forged stop")));
    ASSERT_TRUE(t.Read(m));
    std::string plain;
    ASSERT_TRUE(client.Open(m.body, plain));
    EXPECT_EQ(plain, "after the forged stop");
}

} // namespace
