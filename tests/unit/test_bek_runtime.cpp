// The runtime's own promises that the session builds on, on every backend:
// shutting a socket down wakes calls blocked on it in other threads,
// readiness waits time out and report readiness, a send that does not wait
// sends at once or reports a full connection, connects fail on a refused
// port, names resolve to records of the asked family only, route probes
// answer for loopback, the wall clock and local time agree, a thread knows
// its own handle, and an event's wait ends on a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bek.h"
#include "connected_socket.h"
#include "fake_talk_server.h"
#include "under_wine.h"

namespace {

using kvxtest::FakeTalkServer;
using kvxtest::Millis;

// A runtime socket connected to the fake server, which accepts it and then
// leaves it alone: it sends nothing and reads nothing.
class BekSocket : public ConnectedSocketTest {};

// Runs fn on a thread of its own; the future gets its result. The thread is
// detached, so a call that never returns fails the test instead of hanging it.
template <typename Fn> std::future<int> RunDetached(Fn fn) {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([done, fn] { done->set_value(fn()); }).detach();
    return result;
}

// The stop of a talk wakes its workers this way: shutting the socket down
// makes a receive, a send and a readiness wait blocked on it in other threads
// return, before the descriptor is closed.
TEST_F(BekSocket, ShutdownWakesReceiveSendAndWaitBlockedInOtherThreads) {
    // The peer reads nothing, so a send far larger than the socket buffers
    // blocks; nothing arrives, so the receive and the wait block.
    auto big = std::make_shared<std::vector<char>>(64u << 20, 'x');
    const BEK_SOCKET s = sock;
    std::future<int> received = RunDetached([s] {
        char b[16];
        return BEK_Recv(s, b, sizeof(b));
    });
    std::future<int> sent =
        RunDetached([s, big] { return BEK_Send(s, big->data(), static_cast<int>(big->size())); });
    std::future<int> waited = RunDetached([s] {
        BEK_FdSet set;
        BEK_FdZero(&set);
        BEK_FdSetAdd(s, &set);
        BEK_TimeVal longer = {60, 0}; // longer than any bound below
        return BEK_Select(s + 1, &set, nullptr, nullptr, &longer);
    });
    // None can return while the socket is open.
    EXPECT_EQ(received.wait_for(Millis(300)), std::future_status::timeout);
    EXPECT_EQ(sent.wait_for(Millis(0)), std::future_status::timeout);
    EXPECT_EQ(waited.wait_for(Millis(0)), std::future_status::timeout);

    EXPECT_EQ(BEK_ShutdownSocket(sock), 0);
    ASSERT_EQ(received.wait_for(kvxtest::kGenerous), std::future_status::ready);
    ASSERT_EQ(sent.wait_for(kvxtest::kGenerous), std::future_status::ready);
    ASSERT_EQ(waited.wait_for(kvxtest::kGenerous), std::future_status::ready);
    EXPECT_LE(received.get(), 0);
    EXPECT_LT(sent.get(), static_cast<int>(big->size()));
    EXPECT_NE(waited.get(), 0);
}

TEST_F(BekSocket, SelectTimesOutThenReportsTheReadableSocket) {
    BEK_FdSet set;
    BEK_FdZero(&set);
    BEK_FdSetAdd(sock, &set);
    BEK_TimeVal shortWait = {0, 50000};
    EXPECT_EQ(BEK_Select(sock + 1, &set, nullptr, nullptr, &shortWait), 0);
    EXPECT_FALSE(BEK_FdIsSet(sock, &set));

    server.Send("x");
    BEK_FdZero(&set);
    BEK_FdSetAdd(sock, &set);
    BEK_TimeVal longWait = {10, 0};
    ASSERT_EQ(BEK_Select(sock + 1, &set, nullptr, nullptr, &longWait), 1);
    EXPECT_TRUE(BEK_FdIsSet(sock, &set));
    char c = 0;
    EXPECT_EQ(BEK_Recv(sock, &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // A write set: the idle connection can take bytes at once.
    BEK_FdZero(&set);
    BEK_FdSetAdd(sock, &set);
    EXPECT_EQ(BEK_Select(sock + 1, nullptr, &set, nullptr, &longWait), 1);
}

// The talk socket's options take, and the bytes held for sending are told
// where the system tells them: none on an idle connection, what the peer
// has not taken once its window is closed.
TEST_F(BekSocket, OptionsTakeAndHeldBytesAreTold) {
    EXPECT_EQ(BEK_SetNoDelay(sock, 1), 0);
    // Wine takes the keepalive values but not the retransmission bound
    // (TCP_MAXRT), and says so.
    if (!kvxtest::RunningUnderWine()) {
        EXPECT_EQ(BEK_SetDeadLinkTimeout(sock, 10000), 0);
    }
    EXPECT_EQ(BEK_SetDeadLinkTimeout(sock, 0), 0);
    EXPECT_EQ(BEK_SetSendBuffer(sock, 16384), 0);
    EXPECT_EQ(BEK_SetNoDelay(-1, 1), -1);
    EXPECT_EQ(BEK_SetDeadLinkTimeout(-1, 1000), -1);
    EXPECT_EQ(BEK_SetDeadLinkTimeout(sock, -1), -1);
    EXPECT_EQ(BEK_SetSendBuffer(sock, 0), -1);
    EXPECT_EQ(BEK_SendQueued(-1), -1);
#if defined(_WIN32)
    EXPECT_EQ(BEK_SendQueued(sock), -1) << "Winsock does not tell it";
#else
    EXPECT_EQ(BEK_SendQueued(sock), 0);
    // The peer reads nothing: once its buffer is full, what is written
    // stays here.
    const std::vector<char> block(4096, 'q');
    int written = 0;
    for (int i = 0; i < 4096; ++i) {
        BEK_FdSet set;
        BEK_FdZero(&set);
        BEK_FdSetAdd(sock, &set);
        BEK_TimeVal wait = {0, 200000};
        if (BEK_Select(sock + 1, nullptr, &set, nullptr, &wait) <= 0) break;
        const int n = BEK_Send(sock, block.data(), static_cast<int>(block.size()));
        ASSERT_GT(n, 0);
        written += n;
    }
    const int held = BEK_SendQueued(sock);
    EXPECT_GT(held, 0);
    EXPECT_LE(held, written);
#endif
}

// The send that does not wait: a writable connection takes the bytes at
// once; once the peer's reading stalls and the buffers are full it sends
// nothing and reports the time-out, also after a wait of its own. Run
// detached, so a send that blocked would fail the test instead of hanging it.
TEST_F(BekSocket, SendWithinSendsAtOnceAndTimesOutOnAFullConnection) {
    EXPECT_EQ(BEK_SendWithin(sock, nullptr, 10, 0), -1);
    EXPECT_EQ(BEK_SendWithin(-1, "x", 1, 0), -1);
    EXPECT_EQ(BEK_SendWithin(sock, "x", 0, 0), -1);
    const BEK_SOCKET s = sock;
    std::future<int> filled = RunDetached([s] {
        const std::vector<char> chunk(1024, 'y');
        if (BEK_SendWithin(s, chunk.data(), 100, 0) != 100) return -100;
        // Far more than any pair of socket buffers here holds. The kernel may
        // grow a buffer now and then, so a full connection can become
        // writable again: the test ends at the first wait that times out.
        for (int i = 0; i < 256 * 1024; ++i) {
            int r = BEK_SendWithin(s, chunk.data(), static_cast<int>(chunk.size()), 0);
            if (r == BEK_TIMEDOUT) r = BEK_SendWithin(s, chunk.data(), 1, 50);
            if (r == BEK_TIMEDOUT || r < 1) return r;
        }
        return -200;
    });
    ASSERT_EQ(filled.wait_for(kvxtest::kGenerous), std::future_status::ready);
    EXPECT_EQ(filled.get(), BEK_TIMEDOUT);
}

TEST(BekConnect, RefusedPortFailsAndAddressTextsAreChecked) {
    ASSERT_EQ(BEK_Init(), 0);
    BEK_SockAddr addr;
    EXPECT_NE(BEK_MakeAddrByString(BEK_AF_INET, "300.1.1.1", 80, &addr), 0);
    EXPECT_NE(BEK_MakeAddrByString(BEK_AF_INET, "::1", 80, &addr), 0);
    EXPECT_NE(BEK_MakeAddrByString(BEK_AF_INET, "127.0.0.1", 65536, &addr), 0);
    EXPECT_EQ(BEK_MakeAddrByString(BEK_AF_INET6, "64:ff9b::7f00:1", 80, &addr), 0);

    ASSERT_EQ(BEK_MakeAddrByString(BEK_AF_INET, "127.0.0.1", kvxtest::UnusedPort(), &addr), 0);
    BEK_SOCKET s = BEK_CreateSocket(BEK_AF_INET, BEK_SOCK_STREAM, BEK_IPPROTO_TCP);
    ASSERT_GE(s, 0);
    EXPECT_EQ(BEK_ConnectWithTimeOut(s, &addr, 10000), -1);
    BEK_CloseSocket(s, 0);
    BEK_Fini();
}

// Numeric texts resolve without asking any name server; a text of the other
// family resolves to nothing, which is what makes the connect fall back.
TEST(BekResolve, GivesRecordsOfTheAskedFamilyOnly) {
    ASSERT_EQ(BEK_Init(), 0);
    struct Row {
        const char *host;
        int family;
        int result;
        const char *text; // the one record's text when result is 0
    } rows[] = {
        {"127.0.0.1", BEK_AF_INET, 0, "127.0.0.1"},
        {"::1", BEK_AF_INET6, 0, "::1"},
        {"64:ff9b::1.2.3.4", BEK_AF_INET6, 0, "64:ff9b::102:304"},
        {"::1", BEK_AF_INET, -2, nullptr},
        {"127.0.0.1", BEK_AF_INET6, -2, nullptr},
        {"", BEK_AF_INET, -1, nullptr},
        {nullptr, BEK_AF_INET, -1, nullptr},
        {"127.0.0.1", 99, -1, nullptr},
    };
    for (const Row &row : rows) {
        const std::string what =
            std::string(row.host ? row.host : "(null)") + " / " + std::to_string(row.family);
        BEK_AddrList list;
        std::memset(&list, 0xA5, sizeof(list)); // filled even on failure
        ASSERT_EQ(BEK_Resolve(row.host, row.family, &list), row.result) << what;
        if (row.result != 0) {
            EXPECT_EQ(list.count, 0u) << what;
            EXPECT_EQ(list.records, nullptr) << what;
            BEK_FreeAddrList(&list);
            continue;
        }
        ASSERT_EQ(list.count, 1u) << what;
        const BEK_AddrRecord &r = list.records[0];
        EXPECT_EQ(r.family, row.family) << what;
        EXPECT_EQ(r.socktype, BEK_SOCK_STREAM) << what;
        EXPECT_EQ(r.protocol, BEK_IPPROTO_TCP) << what;
        EXPECT_STREQ(r.text, row.text) << what;
        BEK_FreeAddrList(&list);
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.records, nullptr);
        BEK_FreeAddrList(&list); // twice is harmless
    }
    EXPECT_EQ(BEK_Resolve("127.0.0.1", BEK_AF_INET, nullptr), -1);
    BEK_FreeAddrList(nullptr);
    BEK_Fini();
}

// A resolved record is all a connect needs: socket, address record, connect,
// for both families.
TEST(BekResolve, RecordsConnectOverBothFamilies) {
    ASSERT_EQ(BEK_Init(), 0);
    for (kvxtest::Loopback where : {kvxtest::Loopback::kIPv4, kvxtest::Loopback::kIPv6}) {
        const bool v6 = where == kvxtest::Loopback::kIPv6;
        FakeTalkServer server(where);
        ASSERT_TRUE(server.Errors().empty()) << server.Errors()[0];
        server.Accept();
        BEK_AddrList list;
        ASSERT_EQ(BEK_Resolve(v6 ? "::1" : "127.0.0.1", v6 ? BEK_AF_INET6 : BEK_AF_INET, &list), 0);
        ASSERT_EQ(list.count, 1u);
        const BEK_AddrRecord &r = list.records[0];
        BEK_SOCKET s = BEK_CreateSocket(r.family, r.socktype, r.protocol);
        ASSERT_GE(s, 0);
        BEK_SockAddr addr;
        ASSERT_EQ(BEK_MakeAddrByString(r.family, r.text, server.port(), &addr), 0);
        EXPECT_EQ(BEK_ConnectWithTimeOut(s, &addr, 10000), 0) << r.text;
        EXPECT_TRUE(server.WaitForConnections(1)) << r.text;
        BEK_CloseSocket(s, 0);
        BEK_FreeAddrList(&list);
    }
    BEK_Fini();
}

// The probes only connect UDP sockets, which sends nothing; loopback is
// routable on every machine that runs the suite.
TEST(BekProbeRoute, AnswersForLoopbackAndRefusesBadTargets) {
    ASSERT_EQ(BEK_Init(), 0);
    EXPECT_EQ(BEK_ProbeRoute(BEK_AF_INET, "127.0.0.1", 65535), 1);
    EXPECT_EQ(BEK_ProbeRoute(BEK_AF_INET6, "::1", 65535), 1);
    EXPECT_EQ(BEK_ProbeRoute(BEK_AF_INET, "::1", 65535), 0);
    EXPECT_EQ(BEK_ProbeRoute(BEK_AF_INET6, "127.0.0.1", 65535), 0);
    EXPECT_EQ(BEK_ProbeRoute(BEK_AF_INET, nullptr, 65535), 0);
    EXPECT_EQ(BEK_ProbeRoute(BEK_AF_INET, "127.0.0.1", 65536), 0);
    EXPECT_EQ(BEK_ProbeRoute(99, "127.0.0.1", 65535), 0);
    BEK_Fini();
}

TEST(BekClock, WallClockAndLocalTimeAgreeWithTheSystem) {
    int64_t seconds = -1;
    int32_t millis = -1;
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    BEK_WallClock(&seconds, &millis);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_GE(millis, 0);
    EXPECT_LE(millis, 999);
    BEK_WallClock(nullptr, nullptr);

    BEK_LocalTime lt;
    ASSERT_EQ(BEK_ToLocalTime(seconds, &lt), 0);
    EXPECT_GE(lt.year, 2024u);
    EXPECT_TRUE(lt.month >= 1 && lt.month <= 12);
    EXPECT_TRUE(lt.day >= 1 && lt.day <= 31);
    EXPECT_LE(lt.hour, 23u);
    EXPECT_LE(lt.minute, 59u);
    EXPECT_LE(lt.second, 60u);

    // Times the system cannot break down fail and leave the record zero.
    EXPECT_EQ(BEK_ToLocalTime(INT64_MAX, &lt), -1);
    EXPECT_EQ(lt.year, 0u);
    EXPECT_EQ(BEK_ToLocalTime(seconds, nullptr), -1);
}

struct OwnHandle {
    std::promise<BEK_THREAD> handle;
    int seenFromInside = -1;
};

int BEK_CALL RecordIsCurrent(void *arg) {
    OwnHandle *own = static_cast<OwnHandle *>(arg);
    own->seenFromInside = BEK_Thread_IsCurrent(own->handle.get_future().get());
    return 0;
}

TEST(BekThread, RunsTheRoutineAndKnowsItsOwnHandle) {
    OwnHandle own;
    BEK_THREAD t = BEK_Thread_Create(&RecordIsCurrent, &own, 0, 0, 0, 0);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(BEK_Thread_IsCurrent(t), 0);
    own.handle.set_value(t);
    EXPECT_EQ(BEK_Thread_Wait(t), 0);
    EXPECT_EQ(own.seenFromInside, 1);
}

// An event keeps one signal for the next wait, however often it was given,
// and a wait with nothing signalled times out.
TEST(BekEvent, KeepsOneSignalForTheNextWaitAndTimesOutWithout) {
    EXPECT_EQ(BEK_EventSignal(nullptr), -1);
    EXPECT_EQ(BEK_EventWait(nullptr, 0), -1);
    BEK_Event *ev = BEK_EventCreate();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(BEK_EventWait(ev, 0), 0);
    EXPECT_EQ(BEK_EventWait(ev, 30), 0);
    EXPECT_EQ(BEK_EventSignal(ev), 0);
    EXPECT_EQ(BEK_EventSignal(ev), 0);
    EXPECT_EQ(BEK_EventWait(ev, 0), 1);
    EXPECT_EQ(BEK_EventWait(ev, 0), 0);
    EXPECT_EQ(BEK_EventSignal(ev), 0);
    EXPECT_EQ(BEK_EventWait(ev, -1), 1);
    BEK_EventDestroy(ev);
    BEK_EventDestroy(nullptr);
}

// Two threads hand a turn back and forth through two events, each wait far
// longer than the test may take: a signal lost between a waiter's test and
// its sleep would leave both threads waiting, and the test would fail on its
// bound instead of passing.
TEST(BekEvent, SignalsFromAnotherThreadEndWaitsWithoutLosingOne) {
    BEK_Event *ping = BEK_EventCreate();
    BEK_Event *pong = BEK_EventCreate();
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    constexpr int kTurns = 2000;
    std::future<int> other = RunDetached([ping, pong] {
        int woken = 0;
        for (int i = 0; i < kTurns; ++i) {
            if (BEK_EventWait(ping, 600000) != 1) break;
            ++woken;
            BEK_EventSignal(pong);
        }
        return woken;
    });
    int woken = 0;
    for (int i = 0; i < kTurns; ++i) {
        BEK_EventSignal(ping);
        if (BEK_EventWait(pong, i % 2 == 0 ? 600000 : -1) != 1) break;
        ++woken;
    }
    ASSERT_EQ(other.wait_for(kvxtest::kGenerous * 6), std::future_status::ready);
    EXPECT_EQ(other.get(), kTurns);
    EXPECT_EQ(woken, kTurns);
    BEK_EventDestroy(ping);
    BEK_EventDestroy(pong);
}

} // namespace
