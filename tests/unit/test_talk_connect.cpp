// The server connection: ConnetKVX's argument checks, address family choice
// and connect walk with their log lines, and the exact receives RecvExact and
// RecvWithin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "connected_socket.h"
#include "log_capture.h"
#include "session_harness.h"
#include "sockets.h"
#include "under_wine.h"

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
                                           row.host + "." + std::to_string(row.port) +
                                           ", invalid"))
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

TEST(TalkConnect, RefusedPortGives103AndNoSocket) {
    LogCapture log;
    Talk t;
    EXPECT_EQ(t.s->ConnetKVX("127.0.0.1", kvxtest::UnusedPort(), 10000), -103);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    EXPECT_EQ(log.LinesAt(1116).size(), 1u);
    EXPECT_TRUE(log.LinesAt(1118).empty());
}

// A NAT64-prefixed host is resolved without its prefix and with the IPv6
// family, and no probe decides. Without NAT64 the dotted address has no IPv6
// form, so the resolution fails (and nothing is sent anywhere).
TEST(TalkConnect, Nat64PrefixedHostUsesIPv6FamilyWithoutPrefix) {
    LogCapture log;
    Talk t;
    const int port = t.server.port();
    EXPECT_LT(t.s->ConnetKVX("64:ff9b::127.0.0.1", port, 2000), 0);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    const std::vector<std::string> lines = log.LinesAt(1116);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], "\tparas.127.0.0.1." + std::to_string(port) +
                                       ", isipv6.1, isipv4.0"))
        << lines[0];
    for (const std::string &l : log.LinesAt(1118))
        EXPECT_TRUE(EndsWith(l, "\tgetaddrinfo failed, paras.127.0.0.1." + std::to_string(port) +
                                    ", invalid"))
            << l;
}

// Hosts that cannot be resolved for IPv4 log line 1118 with the host as given;
// the prefix alone does not count as a NAT64 host. Run only where the IPv4
// probe succeeds, so that the resolution asks for IPv4 and never connects
// anywhere but loopback.
TEST(TalkConnect, UnresolvableHostLogs1118WithTheFullHost) {
    if (kvx::ProbeIPv4() != 1) GTEST_SKIP() << "no IPv4 route: the resolution would ask for IPv6";
    for (const std::string host : {"64:ff9b::", "::1"}) {
        LogCapture log;
        Talk t;
        EXPECT_EQ(t.s->ConnetKVX(host, 7300, 1000), -101) << host;
        EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
        int v6 = -1, v4 = -1;
        ASSERT_EQ(log.LinesAt(1116).size(), 1u);
        EXPECT_TRUE(ParseFlags(log.LinesAt(1116)[0], host, 7300, &v6, &v4));
        EXPECT_EQ(v6, 0);
        EXPECT_EQ(v4, 1);
        const std::vector<std::string> failed = log.LinesAt(1118);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(EndsWith(failed[0], " ERROR I/kvx_client_proxy " + kFunc +
                                            "|<1118>\tgetaddrinfo failed, paras." + host +
                                            ".7300, invalid"))
            << failed[0];
    }
}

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
