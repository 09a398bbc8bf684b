// A fleet of three kvx-relay processes on loopback sharing a real
// redis-server (a free port, no persistence), both started and stopped by
// each test. The clients are raw protocol clients that follow one redirect,
// as the library does.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control_payloads.h"
#include "sealed_client.h"
#include "tool_test_util.h"

namespace {

using namespace tooltest;

// ---- A real redis-server

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class RedisServer {
public:
    ~RedisServer() { Stop(); }

    // Starts it on port (0: a free one) and waits until it answers.
    bool Start(const std::string &dir, int port = 0) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = port ? port : FreeLoopbackPort();
            child_ = std::make_unique<Child>();
            if (!child_->Start({KVX_REDIS_SERVER, "--port", std::to_string(port_), "--bind",
                                "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir,
                                "--daemonize", "no"},
                               dir + "/redis.out", dir + "/redis.err"))
                return false;
            if (Answers()) return true;
            child_->Kill();
            if (port) std::this_thread::sleep_for(100ms); // the port may still be taken
        }
        return false;
    }
    void Stop() {
        if (!child_) return;
        child_->Signal(SIGTERM);
        if (child_->Wait() < 0) child_->Kill();
        child_.reset();
    }
    int port() const { return port_; }

    // One command through a connection of its own; the reply's strings
    // (a single string or integer as one element). Empty on failure.
    std::vector<std::string> Call(const std::vector<std::string> &args) {
        std::vector<std::string> out;
        timeval tv{2, 0};
        redisContext *c = redisConnectWithTimeout("127.0.0.1", port_, tv);
        if (!c || c->err) {
            if (c) redisFree(c);
            return out;
        }
        redisSetTimeout(c, tv);
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto *r = static_cast<redisReply *>(
            redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
        if (r) {
            if (r->type == REDIS_REPLY_ARRAY) {
                for (size_t i = 0; i < r->elements; ++i)
                    out.emplace_back(r->element[i]->str ? r->element[i]->str : "",
                                     r->element[i]->str ? r->element[i]->len : 0);
            } else if (r->type == REDIS_REPLY_INTEGER) {
                out.push_back(std::to_string(r->integer));
            } else if (r->str) {
                out.emplace_back(r->str, r->len);
            }
            freeReplyObject(r);
        }
        redisFree(c);
        return out;
    }

private:
    bool Answers() {
        auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            std::vector<std::string> r = Call({"PING"});
            if (!r.empty() && r[0] == "PONG") return true;
            if (child_->Wait(0ms) >= 0) return false; // it exited: the port was taken
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// ---- Clients

std::string UrlFor(const std::string &dev, const std::string &chann = "1") {
    return "kvx://relays.test:7300/talk?dev=" + dev + "&chann=" + chann +
           "&encodetype=1&authssn=s&cln=1&biz=0";
}

// One side of a pair talk.
struct Side {
    RawClient c;
    std::unique_ptr<SealedClient> sealed;
    int landed = 0; // the relay that accepted it
    bool redirected = false;
    Message reply;
    std::string firstRequest; // the bytes of the start sent to the entry relay

    std::string Request(const std::string &url) {
        std::string text;
        kvx::FormatStartRequestText(text, url, 42, "u-1");
        if (!sealed) return RawClient::Frame(kvx::kKindRequest, kvx::kCmdStart, 0, text);
        return RawClient::Frame(kvx::kKindRequestSealed, kvx::kCmdStart, 0, sealed->Request(text));
    }
    bool Accepted() {
        if (reply.h.command != kvx::kCmdStartReply || reply.h.code != 0) return false;
        if (sealed) return reply.h.kind == kvx::kKindReplySealed && sealed->Confirm(reply.body);
        return reply.h.kind == kvx::kKindReply;
    }
    // Starts through entry and follows one redirect, as the library does.
    // True when the talk was accepted.
    bool Start(int entry, const std::string &url) {
        landed = 0;
        redirected = false;
        c.Close();
        if (!c.Connect(entry)) return false;
        firstRequest = Request(url);
        if (!c.SendRaw(firstRequest) || !c.Read(reply)) return false;
        if (reply.h.kind == kvx::kKindReply && reply.h.command == kvx::kCmdStartReply &&
            reply.h.code == kvx::kCodeRedirect) {
            const std::string &text = reply.body;
            size_t at = text.find("talk://");
            char host[64] = {0};
            int port = 0;
            if (at == std::string::npos ||
                std::sscanf(text.substr(0, at).c_str(), "kvx://%63[^:]:%d/", host, &port) != 2)
                return false;
            redirected = true;
            c.Close();
            if (!c.Connect(port)) return false; // the owner is gone
            if (!c.SendRaw(Request(text)) || !c.Read(reply)) return false;
            entry = port;
        }
        if (!Accepted()) return false;
        landed = entry;
        return true;
    }
    bool SendAudio(const std::string &audio) {
        if (!sealed) return c.Send(kvx::kKindAudio, kvx::kStreamLive, audio);
        return c.Send(kvx::kKindAudioSealed, kvx::kStreamLive, sealed->Data(audio));
    }
    // The next audio message's payload ("" when none came).
    std::string ReadAudio() {
        Message m;
        if (!c.Read(m, 5s)) return "";
        if (!sealed) return m.h.kind == kvx::kKindAudio ? m.body : "";
        std::string plain;
        return m.h.kind == kvx::kKindAudioSealed && sealed->Open(m.body, plain) ? plain : "";
    }
};

struct Pair {
    std::string dev;
    Side a, b;
};

// Each side hears exactly what the other sent: its own pair's audio.
void ExpectTalking(Pair &p) {
    ASSERT_TRUE(p.a.SendAudio("from a of " + p.dev));
    EXPECT_EQ(p.b.ReadAudio(), "from a of " + p.dev);
    ASSERT_TRUE(p.b.SendAudio("from b of " + p.dev));
    EXPECT_EQ(p.a.ReadAudio(), "from b of " + p.dev);
}

// ---- Three relays and their Redis

struct Relay {
    std::unique_ptr<Child> proc;
    int port = 0;
    std::string log;
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

class FleetTest : public ::testing::Test {
protected:
    void StartFleet(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(redis.Start(dir.File(""))) << ReadFile(dir.File("redis.out"));
        for (int i = 0; i < 3; ++i) StartRelay(i, extra);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                ASSERT_TRUE(WaitUntil([&] { return Knows(i, relays[j].Address()); }))
                    << "relay " << i << " never saw " << relays[j].Address() << ":\n"
                    << ReadFile(relays[i].log);
    }
    void StartRelay(int i, const std::vector<std::string> &extra) {
        if (relays.size() <= static_cast<size_t>(i)) relays.resize(i + 1);
        Relay &r = relays[i];
        r.log = dir.File("relay" + std::to_string(i) + ".log");
        std::vector<std::string> argv = {KVX_RELAY_BIN,
                                         "--mode",
                                         "pair",
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         "0",
                                         "--workers",
                                         "2",
                                         "--max-per-address",
                                         "0",
                                         "--fleet",
                                         "redis://127.0.0.1:" + std::to_string(redis.port()),
                                         "--fleet-name",
                                         "test"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        r.proc = std::make_unique<Child>();
        ASSERT_TRUE(r.proc->Start(argv, "", r.log, true));
        std::string line;
        ASSERT_TRUE(r.proc->ReadLine(line)) << ReadFile(r.log);
        r.port = std::atoi(line.c_str());
        ASSERT_GT(r.port, 0);
    }
    void TearDown() override {
        // Every relay stops cleanly (a sanitizer's report would change its exit code).
        for (size_t i = 0; i < relays.size(); ++i) {
            if (!relays[i].proc) continue;
            relays[i].proc->Signal(SIGTERM);
            EXPECT_EQ(relays[i].proc->Wait(), 0) << ReadFile(relays[i].log);
        }
    }

    // Polls until pred holds, within the bound: the relays' logs are files
    // and Redis's keys have no event of their own to wait on.
    template <typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds within = kWait) {
        auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred();
    }
    bool Logged(int i, const std::string &text) {
        return ReadFile(relays[i].log).find(text) != std::string::npos;
    }
    // Relay i's log says it knows address as a member.
    bool Knows(int i, const std::string &address) {
        std::string log = ReadFile(relays[i].log);
        if (log.find("fleet member " + address + " joined") != std::string::npos) return true;
        for (size_t at = log.find("fleet members ("); at != std::string::npos;
             at = log.find("fleet members (", at + 1)) {
            std::string line = log.substr(at, log.find('\n', at) - at) + ",";
            if (line.find(" " + address + ",") != std::string::npos) return true;
        }
        return false;
    }
    int IndexOf(int port) const {
        for (size_t i = 0; i < relays.size(); ++i)
            if (relays[i].port == port) return static_cast<int>(i);
        return -1;
    }
    // Starts the side through the live relays in turn until it is accepted
    // (a start may be sent to an owner that just died), within the bound.
    bool StartAnywhere(Side &s, const std::string &url, const std::vector<int> &live) {
        auto deadline = Clock::now() + kWait;
        for (size_t n = 0; Clock::now() < deadline; ++n) {
            if (s.Start(relays[live[n % live.size()]].port, url)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    TempDir dir;
    RedisServer redis;
    std::vector<Relay> relays;
};

// ---- The cases

TEST_F(FleetTest, PairsEnteringAtDifferentRelaysMeetOnOneWithoutCrossTalk) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string keyFile = dir.File("key");
    WriteFile(keyFile, key);
    struct Case {
        const char *name;
        bool sealed;
    } cases[] = {{"plain", false}, {"sealed", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.sealed) {
            TearDown();
            relays.clear();
            redis.Stop();
            StartFleet({"--key", "file:" + keyFile});
        } else {
            StartFleet();
        }
        std::vector<std::unique_ptr<Pair>> pairs;
        std::set<int> owners;
        int redirected = 0;
        for (int i = 0; i < 24; ++i) {
            pairs.push_back(std::make_unique<Pair>());
            Pair &p = *pairs.back();
            p.dev = std::string(k.name) + "-door" + std::to_string(i);
            if (k.sealed) {
                p.a.sealed = std::make_unique<SealedClient>(key);
                p.b.sealed = std::make_unique<SealedClient>(key);
            }
            ASSERT_TRUE(p.a.Start(relays[i % 3].port, UrlFor(p.dev))) << p.dev;
            ASSERT_TRUE(p.b.Start(relays[(i + 1) % 3].port, UrlFor(p.dev))) << p.dev;
            EXPECT_EQ(p.a.landed, p.b.landed) << p.dev;
            owners.insert(p.a.landed);
            redirected += p.a.redirected + p.b.redirected;
        }
        // Once every pair is joined, each hears only its partner.
        for (auto &p : pairs) ExpectTalking(*p);
        EXPECT_EQ(owners.size(), 3u) << "24 pairs all placed on fewer than three relays";
        EXPECT_GE(redirected, 24) << "one side of each pair entered away from its owner";
    }
}

TEST_F(FleetTest, ConcurrentFirstStartsAtTwoRelaysAgreeOnOneOwner) {
    StartFleet();
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 30; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        pairs.back()->dev = "race" + std::to_string(i);
    }
    // Both sides' starts at once, each side at another relay: the two
    // entry relays decide the new pair's owner at the same moment.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (auto &p : pairs)
        for (int side = 0; side < 2; ++side)
            threads.emplace_back([&, side, pp = p.get()] {
                Side &s = side ? pp->b : pp->a;
                const int entry = (std::hash<std::string>()(pp->dev) + side) % 3;
                if (!s.Start(relays[entry].port, UrlFor(pp->dev))) ++failed;
            });
    for (auto &t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
    for (auto &p : pairs) {
        EXPECT_EQ(p->a.landed, p->b.landed) << p->dev;
        ExpectTalking(*p);
    }
}

TEST_F(FleetTest, AKilledRelaysPairsMeetAgainOnALiveOneAndItRejoinsWhenStartedAgain) {
    StartFleet();
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 18; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        Pair &p = *pairs.back();
        p.dev = "kill" + std::to_string(i);
        ASSERT_TRUE(p.a.Start(relays[i % 3].port, UrlFor(p.dev)));
        ASSERT_TRUE(p.b.Start(relays[(i + 2) % 3].port, UrlFor(p.dev)));
        ASSERT_EQ(p.a.landed, p.b.landed);
    }
    const int victim = IndexOf(pairs[0]->a.landed);
    relays[victim].proc->Signal(SIGKILL);
    ASSERT_EQ(relays[victim].proc->Wait(), 128 + SIGKILL);
    relays[victim].proc.reset();
    std::vector<int> live;
    for (int i = 0; i < 3; ++i)
        if (i != victim) live.push_back(i);

    int moved = 0;
    for (auto &pp : pairs) {
        Pair &p = *pp;
        if (IndexOf(p.a.landed) != victim) {
            ExpectTalking(p); // the other relays' talks go on
            continue;
        }
        ++moved;
        // Its sides see the connection end, start again (as a client does
        // on 104) and meet on a live relay.
        EXPECT_TRUE(p.a.c.WaitClosed());
        EXPECT_TRUE(p.b.c.WaitClosed());
        ASSERT_TRUE(StartAnywhere(p.a, UrlFor(p.dev), live)) << p.dev;
        ASSERT_TRUE(StartAnywhere(p.b, UrlFor(p.dev), {live[1], live[0]})) << p.dev;
        EXPECT_EQ(p.a.landed, p.b.landed) << p.dev;
        EXPECT_NE(IndexOf(p.a.landed), victim);
        ExpectTalking(p);
    }
    EXPECT_GT(moved, 0);
    // The dead relay dropped out of the fleet's membership.
    const std::string address = relays[victim].Address();
    for (int i : live)
        EXPECT_TRUE(WaitUntil([&] { return Logged(i, "fleet member " + address + " left"); }));

    // Started again at its address, it rejoins and is given pairs again.
    StartRelay(victim, {"--port", std::to_string(relays[victim].port)});
    for (int i : live)
        EXPECT_TRUE(WaitUntil([&] {
            const std::string log = ReadFile(relays[i].log);
            const size_t left = log.find("fleet member " + address + " left");
            return left != std::string::npos &&
                   log.find("fleet member " + address + " joined", left) != std::string::npos;
        }));
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i) {
        Pair p;
        p.dev = "back" + std::to_string(i);
        ASSERT_TRUE(p.a.Start(relays[live[0]].port, UrlFor(p.dev)));
        ASSERT_TRUE(p.b.Start(relays[live[1]].port, UrlFor(p.dev)));
        ASSERT_EQ(p.a.landed, p.b.landed);
        if (IndexOf(p.a.landed) != victim) continue;
        served = true;
        ExpectTalking(p);
    }
    EXPECT_TRUE(served);
}

TEST_F(FleetTest, WithoutRedisTalksGoOnAndStartsStillMeetThenTheFleetRecovers) {
    StartFleet();
    Pair before;
    before.dev = "before";
    ASSERT_TRUE(before.a.Start(relays[0].port, UrlFor(before.dev)));
    ASSERT_TRUE(before.b.Start(relays[1].port, UrlFor(before.dev)));

    const int port = redis.port();
    redis.Stop();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitUntil([&] { return Logged(i, "lost ("); }));
    ExpectTalking(before);
    // New pairs are placed on the last known membership, which every relay
    // shares, so their sides still meet.
    std::vector<std::unique_ptr<Pair>> during;
    for (int i = 0; i < 9; ++i) {
        during.push_back(std::make_unique<Pair>());
        Pair &p = *during.back();
        p.dev = "during" + std::to_string(i);
        ASSERT_TRUE(p.a.Start(relays[i % 3].port, UrlFor(p.dev)));
        ASSERT_TRUE(p.b.Start(relays[(i + 1) % 3].port, UrlFor(p.dev)));
        EXPECT_EQ(p.a.landed, p.b.landed) << p.dev;
        ExpectTalking(p);
    }

    // Redis comes back empty (no persistence): the relays reconnect, join
    // again and place starts through it.
    ASSERT_TRUE(redis.Start(dir.File(""), port));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitUntil([&] { return Logged(i, "up again"); }));
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> n = redis.Call({"SCARD", "kvx:test:members"});
        return !n.empty() && n[0] == "3";
    }));
    Pair after;
    after.dev = "after";
    ASSERT_TRUE(after.a.Start(relays[2].port, UrlFor(after.dev)));
    ASSERT_TRUE(after.b.Start(relays[0].port, UrlFor(after.dev)));
    EXPECT_EQ(after.a.landed, after.b.landed);
    ExpectTalking(after);
    // Its placement is in Redis, with the pairs held through the outage.
    std::vector<std::string> placed = redis.Call({"KEYS", "kvx:test:pair:*"});
    EXPECT_TRUE(WaitUntil([&] {
        placed = redis.Call({"KEYS", "kvx:test:pair:*"});
        return placed.size() == 11;
    })) << placed.size();
    ExpectTalking(before);
}

TEST_F(FleetTest, AReplayedSealedStartIsRefusedByEveryMember) {
    const std::string key = "fedcba9876543210fedcba9876543210";
    WriteFile(dir.File("key"), key);
    StartFleet({"--key", "file:" + dir.File("key")});
    Side first;
    first.sealed = std::make_unique<SealedClient>(key);
    ASSERT_TRUE(first.Start(relays[0].port, UrlFor("replayed")));
    // The recorded start, sent again to the other members and to its own.
    for (int i : {1, 2, 0}) {
        SCOPED_TRACE(i);
        RawClient c;
        ASSERT_TRUE(c.Connect(relays[i].port));
        ASSERT_TRUE(c.SendRaw(first.firstRequest));
        Message m;
        ASSERT_TRUE(c.Read(m)) << ReadFile(relays[i].log);
        EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
        EXPECT_EQ(m.h.code, 410u);
    }
}

TEST_F(FleetTest, AForgedMarkDoesNotPinAPairToAnotherRelay) {
    StartFleet();
    Pair p;
    p.dev = "pinned";
    ASSERT_TRUE(p.a.Start(relays[0].port, UrlFor(p.dev)));
    const int owner = IndexOf(p.a.landed);
    const int other = (owner + 1) % 3;
    // A start that claims to come from a fleet redirect, sent to a relay
    // that does not own the pair: served at once (a redirected client waits
    // for one decision only), then ended with 421 once the relay has heard
    // where the pair belongs. It does not take the pair there.
    const std::string forged = "kvx://127.0.0.1:" + std::to_string(relays[other].port) +
                               "/talk://fleet?dev=" + p.dev + "&chann=1";
    RawClient c;
    ASSERT_TRUE(c.Connect(relays[other].port));
    ASSERT_TRUE(c.SendRaw(p.b.Request(forged)));
    Message m;
    ASSERT_TRUE(c.Read(m));
    EXPECT_EQ(m.h.kind, kvx::kKindReply);
    ASSERT_TRUE(c.Read(m)) << ReadFile(relays[other].log);
    EXPECT_EQ(m.h.kind, kvx::kKindEnd);
    EXPECT_EQ(m.h.code, 421u);
    EXPECT_TRUE(c.WaitClosed());
    // So is a forged mark for a pair nobody placed yet: the pair goes to its
    // best ranked member, not to the relay the mark was sent to.
    for (int i = 0; i < 6; ++i) {
        Side fresh;
        const std::string dev = "unplaced" + std::to_string(i);
        ASSERT_TRUE(
            fresh.Start(relays[0].port, "kvx://127.0.0.1:" + std::to_string(relays[0].port) +
                                            "/talk://fleet?dev=" + dev + "&chann=1"));
        Side honest;
        ASSERT_TRUE(honest.Start(relays[1].port, UrlFor(dev)));
        if (honest.landed != relays[0].port) {
            Message end;
            ASSERT_TRUE(fresh.c.Read(end));
            EXPECT_EQ(end.h.kind, kvx::kKindEnd);
            EXPECT_EQ(end.h.code, 421u);
        }
    }
    // The pair still meets on its owner.
    ASSERT_TRUE(p.b.Start(relays[other].port, UrlFor(p.dev)));
    EXPECT_EQ(p.b.landed, p.a.landed);
    ExpectTalking(p);
}

TEST_F(FleetTest, APairWhosePlacementAnotherMemberTookClosesHereAndMeetsThere) {
    StartFleet();
    Pair p;
    p.dev = "taken";
    ASSERT_TRUE(p.a.Start(relays[0].port, UrlFor(p.dev)));
    ASSERT_TRUE(p.b.Start(relays[1].port, UrlFor(p.dev)));
    const int owner = IndexOf(p.a.landed);
    const int other = (owner + 1) % 3;
    // As after a split: Redis now records another live member for it.
    std::vector<std::string> keys = redis.Call({"KEYS", "kvx:test:pair:*"});
    ASSERT_EQ(keys.size(), 1u);
    redis.Call({"SET", keys[0], relays[other].Address(), "PX", "60000"});
    EXPECT_TRUE(p.a.c.WaitClosed());
    EXPECT_TRUE(p.b.c.WaitClosed());
    ASSERT_TRUE(p.a.Start(relays[owner].port, UrlFor(p.dev)));
    ASSERT_TRUE(p.b.Start(relays[owner].port, UrlFor(p.dev)));
    EXPECT_EQ(p.a.landed, relays[other].port);
    EXPECT_EQ(p.b.landed, relays[other].port);
    ExpectTalking(p);
}

} // namespace
