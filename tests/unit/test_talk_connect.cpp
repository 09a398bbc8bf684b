// The server connection: ConnetKVX's argument checks, address family choice
// and connect walk with their log lines, and the exact receives RecvExact and
// RecvWithin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "connected_socket.h"
#include "log_capture.h"
#include "session_harness.h"
#include "under_wine.h"
#if defined(KVX_FAULT_HOOKS)
#include "runtime_faults.h"
#endif

namespace {

using kvxtest::FakeTalkServer;
using kvxtest::LogCapture;
using kvxtest::Talk;

const std::string kFunc = "<CTalkClnSession::ConnetKVX>";

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The flags of a 1116 line; false when the line has another form.
bool ParseFlags(const std::string &line, const std::string &host, int port, int *v6, int *v4) {
    const std::string prefix = " INFO I/kvx_client_proxy " + kFunc + "|<1116>\tparas." + host +
                               "." + std::to_string(port) + ", isipv6.";
    size_t at = line.find(prefix);
    if (at == std::string::npos) return false;
    // The rest is "<0|1>, isipv4.<0|1>" and nothing more.
    const std::string rest = line.substr(at + prefix.size());
    if (rest.size() != 11 || rest.compare(1, 9, ", isipv4.") != 0) return false;
    if ((rest[0] != '0' && rest[0] != '1') || (rest[10] != '0' && rest[10] != '1')) return false;
    *v6 = rest[0] - '0';
    *v4 = rest[10] - '0';
    return true;
}

TEST(TalkConnect, RefusesEmptyHostAndPortsOutOfRange) {
    struct Row {
        std::string host;
        int port;
    } rows[] = {{"", 7300}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"127.0.0.1", -1}};
    for (const Row &row : rows) {
        LogCapture log;
        Talk t;
        EXPECT_EQ(t.s->ConnetKVX(row.host, row.port, 1000), -101) << row.host << ":" << row.port;
        EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << "no resolution, no other line";
        EXPECT_TRUE(EndsWith(lines[0], " ERROR I/kvx_client_proxy " + kFunc + "|<1094>\tparas." +
                                           row.host + "." + std::to_string(row.port) + ", invalid"))
            << lines[0];
    }
}

TEST(TalkConnect, ConnectsToAListeningServer) {
    LogCapture log;
    Talk t;
    t.server.Accept();
    ASSERT_EQ(t.s->ConnetKVX("127.0.0.1", t.server.port(), 10000), 0);
    EXPECT_GE(kvxtest::In(t.s).sock.Get(), 0);
    EXPECT_TRUE(t.server.WaitForConnections(1));

    const std::vector<std::string> lines = log.LinesAt(1116);
    ASSERT_EQ(lines.size(), 1u);
    int v6 = -1, v4 = -1;
    ASSERT_TRUE(ParseFlags(lines[0], "127.0.0.1", t.server.port(), &v6, &v4)) << lines[0];
    // The IPv6 probe runs only when the IPv4 probe failed; an IPv4 address
    // was resolved, so the IPv6 flag is off.
    EXPECT_EQ(v6, 0);
    EXPECT_EQ(v4, kvx::ProbeIPv4());
    EXPECT_TRUE(log.LinesAt(1094).empty());
    EXPECT_TRUE(log.LinesAt(1118).empty());
}

// One socket option of the talk's connection.
int TalkSocketOption(Talk &t, int level, int name) {
    int v = 0;
#if defined(_WIN32)
    int len = sizeof(v);
    getsockopt(static_cast<SOCKET>(kvxtest::In(t.s).sock.Get()), level, name,
               reinterpret_cast<char *>(&v), &len);
#else
    socklen_t len = sizeof(v);
    getsockopt(kvxtest::In(t.s).sock.Get(), level, name, &v, &len);
#endif
    return v;
}

// The talk's connection sends small blocks at once (no wait for the
// acknowledgement of the one before), caps what the system holds for it,
// and fails once the relay has not answered for the handle's dead-link
// bound (10 s unless the application changes it, 0 from its setter keeping
// that default; 0 inside keeps the system's own).
TEST(TalkConnect, TalkSocketSendsAtOnceAndBoundsADeadLink) {
    for (int32_t bound : {-1, 3000, 0}) {
        SCOPED_TRACE(bound);
        Talk t;
        if (bound > 0) t.s->SetTimeouts(0, 0, bound);
        if (bound == 0) kvxtest::In(t.s).deadLinkMs = bound;
        const int32_t ms = bound < 0 ? 10000 : bound;
        ASSERT_EQ(t.StartAccepted(), 0);
        EXPECT_NE(TalkSocketOption(t, IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_EQ(TalkSocketOption(t, SOL_SOCKET, SO_KEEPALIVE) != 0, ms > 0);
#if defined(__linux__)
        // Linux doubles the asked size for its own bookkeeping.
        EXPECT_EQ(TalkSocketOption(t, SOL_SOCKET, SO_SNDBUF), 2 * 16384);
        EXPECT_EQ(TalkSocketOption(t, IPPROTO_TCP, TCP_USER_TIMEOUT), ms);
        if (ms > 0) {
            EXPECT_EQ(TalkSocketOption(t, IPPROTO_TCP, TCP_KEEPIDLE), ms / 2000);
        }
#elif defined(_WIN32)
        EXPECT_EQ(TalkSocketOption(t, SOL_SOCKET, SO_SNDBUF), 16384);
#endif
    }
}

TEST(TalkConnect, RefusedPortGives103AndNoSocket) {
    LogCapture log;
    Talk t;
    EXPECT_EQ(t.s->ConnetKVX("127.0.0.1", kvxtest::UnusedPort(), 10000), -103);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    EXPECT_EQ(log.LinesAt(1116).size(), 1u);
    EXPECT_TRUE(log.LinesAt(1118).empty());
}

// A host whose addresses are all of the family the probes did not choose
// (here ::1 on a machine with an IPv4 route) is resolved again for the other
// family and connected; the log line keeps the probed flags.
TEST(TalkConnect, FallsBackToTheOtherFamilyWhenTheProbedOneHasNoAddress) {
    LogCapture log;
    Talk t(kvxtest::Loopback::kIPv6);
    ASSERT_TRUE(t.server.Errors().empty()) << t.server.Errors()[0];
    t.server.Accept();
    ASSERT_EQ(t.s->ConnetKVX("::1", t.server.port(), 10000), 0);
    EXPECT_GE(kvxtest::In(t.s).sock.Get(), 0);
    EXPECT_TRUE(t.server.WaitForConnections(1));
    const std::vector<std::string> lines = log.LinesAt(1116);
    ASSERT_EQ(lines.size(), 1u);
    int v6 = -1, v4 = -1;
    ASSERT_TRUE(ParseFlags(lines[0], "::1", t.server.port(), &v6, &v4)) << lines[0];
    const int probedV4 = kvx::ProbeIPv4();
    EXPECT_EQ(v4, probedV4);
    EXPECT_EQ(v6, probedV4 == 1 ? 0 : kvx::ProbeIPv6());
    EXPECT_TRUE(log.LinesAt(1118).empty());
}

// A NAT64 host names an IPv4 relay: the rest of the host is resolved for
// IPv4 only, with no probe and no fall-back. Here the rest, ::1, has no IPv4
// address, so nothing connects, although a server listens on ::1 at that
// port; the log shows the host without the prefix. (The synthesised address
// itself is never dialled here: it would leave the machine.)
TEST(TalkConnect, Nat64HostIsResolvedForIPv4WithoutItsPrefix) {
    LogCapture log;
    Talk t(kvxtest::Loopback::kIPv6);
    const int port = t.server.port();
    EXPECT_EQ(t.s->ConnetKVX("64:ff9b::::1", port, 2000), -101);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    EXPECT_EQ(t.server.Connections(), 0);
    const std::vector<std::string> lines = log.LinesAt(1116);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], "\tparas.::1." + std::to_string(port) + ", isipv6.1, isipv4.0"))
        << lines[0];
    const std::vector<std::string> failed = log.LinesAt(1118);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(EndsWith(failed[0],
                         "\tgetaddrinfo failed, paras.::1." + std::to_string(port) + ", invalid"))
        << failed[0];
}

// A host that resolves for neither family logs line 1118 with the host as
// given. "a..b" is no valid name, so the resolver refuses it without asking
// any name server.
TEST(TalkConnect, UnresolvableHostLogs1118WithTheFullHost) {
    LogCapture log;
    Talk t;
    const std::string host = "a..b";
    EXPECT_EQ(t.s->ConnetKVX(host, 7300, 1000), -101);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    int v6 = -1, v4 = -1;
    ASSERT_EQ(log.LinesAt(1116).size(), 1u);
    EXPECT_TRUE(ParseFlags(log.LinesAt(1116)[0], host, 7300, &v6, &v4));
    const std::vector<std::string> failed = log.LinesAt(1118);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(EndsWith(failed[0], " ERROR I/kvx_client_proxy " + kFunc +
                                        "|<1118>\tgetaddrinfo failed, paras." + host +
                                        ".7300, invalid"))
        << failed[0];
}

// A talk URL with a bracketed IPv6 relay runs a whole start against a server
// on ::1.
TEST(TalkConnect, TalkUrlWithAnIPv6RelayStarts) {
    Talk t(kvxtest::Loopback::kIPv6);
    t.server.AcceptTalk();
    const std::string url =
        "kvx://[::1]:" + std::to_string(t.server.port()) + "/talk?" + kvxtest::kTalkQuery;
    EXPECT_EQ(t.Start(url), 0) << (t.server.Errors().empty() ? "" : t.server.Errors()[0]);
    EXPECT_EQ(t.server.MessageCount(), 1u);
}

#if defined(KVX_FAULT_HOOKS)
// What a host is dialled as. An IPv6 address inside the NAT64 prefix is that
// address, whether written in hex or with a dotted quad; the prefix before
// an IPv4 host asks for that host's address to be reached through it. The
// connects are recorded, not made (the addresses are not on this machine).
TEST(TalkConnect, HostsAreDialledAsTheAddressesTheyName) {
    struct Row {
        const char *host;
        const char *dialled;
    } rows[] = {
        {"[64:ff9b::7f00:1]", "64:ff9b::7f00:1"},
        {"[64:ff9b::c000:201]", "64:ff9b::c000:201"},
        {"[64:ff9b::192.0.2.1]", "64:ff9b::c000:201"},
        {"[64:ff9b::localhost]", "64:ff9b::7f00:1"},
        {"[2001:db8::5]", "2001:db8::5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        Talk t;
        kvxfault::RecordConnects(true);
        const std::string url =
            std::string("kvx://") + row.host + ":7300/talk?" + kvxtest::kTalkQuery;
        EXPECT_EQ(t.Start(url), 108);
        const std::vector<std::string> dialled = kvxfault::Dialled();
        kvxfault::RecordConnects(false);
        EXPECT_EQ(dialled, std::vector<std::string>{row.dialled});
    }
}

// Memory running out inside name resolution fails the start with -1, like
// every other allocation failure; a name that does not resolve gives 100.
TEST(TalkConnect, ResolverOutOfMemoryIsNotABadName) {
    struct Row {
        int resolve;
        int result;
    } rows[] = {{-3, -1}, {-2, 100}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.resolve);
        Talk t;
        kvxfault::ResolveResult(row.resolve);
        EXPECT_EQ(t.Start(), row.result);
        kvxfault::ResolveResult(0);
        EXPECT_EQ(t.s->State(), kvx::TalkState::Idle);
    }
}
#endif

// ---- RecvExact, on a socket connected to the fake server.

class TalkRecv : public ConnectedSocketTest {
protected:
    unsigned char buf[64] = {0};
    static int64_t In(int ms) { return kvx::DeadlineIn(ms); }
};

TEST_F(TalkRecv, RefusesBadArguments) {
    EXPECT_EQ(kvx::RecvExact(sock, nullptr, 4, kvx::kNoDeadline), -1);
    EXPECT_EQ(kvx::RecvExact(sock, buf, 0, kvx::kNoDeadline), -1);
    EXPECT_EQ(kvx::RecvExact(-1, buf, 4, kvx::kNoDeadline), -1);
}

TEST_F(TalkRecv, ReadsAllBytesAcrossSeveralSegments) {
    server.Send("0123456789").Pause(kvxtest::Millis(30)).Send("abcdef");
    ASSERT_EQ(kvx::RecvExact(sock, buf, 16, kvx::kNoDeadline), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 16), "0123456789abcdef");
}

TEST_F(TalkRecv, PeerCloseInTheMiddleGivesZero) {
    server.Send("0123456789").Close();
    EXPECT_EQ(kvx::RecvExact(sock, buf, 16, In(5000)), 0);
}

TEST_F(TalkRecv, ResetGivesReceiveFailure) {
    if (!kvxtest::ResetFailsReceive()) GTEST_SKIP() << "a reset reads as an orderly close here";
    server.Reset();
    ASSERT_TRUE(server.WaitIdle());
    EXPECT_EQ(kvx::RecvExact(sock, buf, 16, In(5000)), -2);
}

// The deadline bounds the whole read, not only its first byte.
TEST_F(TalkRecv, DeadlineBoundsTheWholeRead) {
    EXPECT_EQ(kvx::RecvExact(sock, buf, 16, In(200)), -3);
    server.Send("0123");
    ASSERT_TRUE(server.WaitIdle());
    EXPECT_EQ(kvx::RecvExact(sock, buf, 16, In(300)), -3);

    server.Send("456789abcdef");
    EXPECT_EQ(kvx::RecvExact(sock, buf, 12, In(10000)), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 12), "456789abcdef");
}

} // namespace
