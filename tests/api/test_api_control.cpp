// What an application controls and learns beyond the codes, through the C
// interface: a start cancelled by a stop from another thread, the reason
// behind each failure (and where its code came from), the handle's time
// bounds, callbacks cleared with NULL, and the log sink with a context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_talk.h"
#include "fake_talk_server.h"
#include "kvx_client_lib.h"
#include "talk_events.h"

namespace {

using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Header;
using kvxtest::Millis;
using kvxtest::Pattern;

constexpr int64_t kTs = 1700000000123LL;

class ApiControl : public kvxtest::ApiTalkTest {
protected:
    std::string Reason() {
        char buf[512];
        const int n = KVXCLN_GetTalkError(talk, buf, sizeof(buf));
        EXPECT_GE(n, 0);
        return n >= 0 ? std::string(buf) : std::string();
    }
    int State() {
        KVXCLN_TalkStats st;
        st.size = sizeof st;
        return KVXCLN_GetTalkStats(talk, &st) == 0 ? st.state : -1;
    }
};

std::string PortOf(const FakeTalkServer &s) { return std::to_string(s.port()); }

// ---- Cancelling a start

// A stop from another thread ends a start that waits, in its connect (a
// listener that does not answer) or for the reply (a relay that reads the
// request and says nothing): the start returns 116 long before its own
// bounds (10 s, 15 s) would have ended it, nothing more is sent, the
// connection is closed and the handle is idle, ready for the next talk.
TEST_F(ApiControl, StopFromAnotherThreadCancelsAStart) {
    struct Row {
        const char *name;
        bool connecting;
    } rows[] = {{"waiting for the reply", false}, {"waiting in the connect", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeTalkServer silent;
        kvxtest::FullListener full;
        std::string url = silent.TalkUrl();
        if (row.connecting) {
            ASSERT_TRUE(full.Valid());
            url = full.TalkUrl();
        } else {
            silent.Read().ReadUntilClosed();
        }
        using Clock = std::chrono::steady_clock;
        std::future<int> start = std::async(std::launch::async, [&] {
            int32_t codec = -7;
            return KVXCLN_StartTalkEx(talk, url.c_str(), &codec, kTs, "uuid-0001");
        });
        ASSERT_TRUE(kvxtest::WaitUntil([&] { return State() == KVXCLN_TALK_STARTING; }));
        if (!row.connecting) {
            ASSERT_TRUE(silent.WaitForMessages(1));
        }
        const Clock::time_point stopped = Clock::now();
        EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
        ASSERT_EQ(start.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(2)) << "woken, not timed out";
        EXPECT_EQ(start.get(), KVXCLN_E_CANCELLED);
        EXPECT_EQ(State(), KVXCLN_TALK_IDLE);
        EXPECT_NE(Reason().find("cancelled"), std::string::npos) << Reason();
        if (!row.connecting) {
            ASSERT_TRUE(silent.WaitForPeerCloses(1));
            EXPECT_EQ(silent.MessageCount(), 1u) << "nothing but the start request";
        }
    }
    // The handle carries a talk again.
    server.AcceptTalk().ReadUntilClosed();
    EXPECT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0002"), 0);
    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
}

// ---- The reason behind a failure

// Each failure names what failed, where, and whose code the result is.
TEST_F(ApiControl, ReasonNamesWhatFailedAndWhoseCodeItIs) {
    struct Row {
        const char *name;
        // Scripts the server (or not), makes the call; returns its result.
        std::function<int(void *, FakeTalkServer &)> run;
        int result;
        std::vector<std::string> parts; // in the reason, in order; {port}: the server's
    };
    auto start = [](const std::string &url) {
        return [url](void *h, FakeTalkServer &s) {
            const std::string u = url == "{server}" ? s.TalkUrl() : url;
            return KVXCLN_StartTalk(h, u.c_str(), kTs, "uuid-0001");
        };
    };
    auto scripted = [](std::function<void(FakeTalkServer &)> script) {
        return [script](void *h, FakeTalkServer &s) {
            script(s);
            return KVXCLN_StartTalk(h, s.TalkUrl().c_str(), kTs, "uuid-0001");
        };
    };
    const std::string unused = std::to_string(kvxtest::UnusedPort());
    const std::vector<Row> rows = {
        {"no port",
         start("kvx://127.0.0.1/talk?dev=x"),
         100,
         {"the talk url names no port", "(the library's code 100)"}},
        {"port out of range",
         start("kvx://127.0.0.1:70000/talk?dev=x"),
         100,
         {"the port 70000 is outside 1 to 65535", "(the library's code 100)"}},
        // "a..b" is no valid name: the resolver refuses it without asking.
        {"name that does not resolve",
         start("kvx://a..b:7300/talk?dev=x"),
         100,
         {"the name a..b did not resolve", "(the library's code 100)"}},
        {"url not accepted",
         start("http://x/"),
         113,
         {"the url http://x/ was not accepted", "(the library's code 113)"}},
        {"connection refused",
         start("kvx://127.0.0.1:" + unused + "/talk?dev=x"),
         108,
         {"connect to 127.0.0.1:" + unused + ": ", "(the library's code 108)"}},
        {"relay closed before its reply",
         scripted([](FakeTalkServer &s) { s.Read().Close(); }),
         104,
         {"the relay at 127.0.0.1:{port} closed the connection before its reply was complete",
          "(the library's code 104)"}},
        {"no reply in time",
         [](void *h, FakeTalkServer &s) {
             s.Read();
             EXPECT_EQ(KVXCLN_SetTalkTimeouts(h, 0, 300, 0), 0);
             return KVXCLN_StartTalk(h, s.TalkUrl().c_str(), kTs, "uuid-0001");
         },
         107,
         {"no reply within 300 ms from the relay at 127.0.0.1:{port}", "(the library's code 107)"}},
        {"relay refusal",
         scripted([](FakeTalkServer &s) { s.Read().Reply(4, 1, 403); }),
         403,
         {"the relay at 127.0.0.1:{port} refused the talk with code 403",
          "(the relay's code 403)"}},
        // The same number as a code of the library's, from the relay.
        {"relay refusal with a code the library also has",
         scripted([](FakeTalkServer &s) { s.Read().Reply(2, 3, 108, "busy"); }),
         108,
         {"refused the talk with code 108: busy", "(the relay's code 108)"}},
        {"set-up with a zero byte in the key material",
         [](void *h, FakeTalkServer &) {
             return KVXCLN_SetTalkEcdhEncry(h, "abcd\0efgh", 9, KVXCLN_ECDH_CHACHA20);
         },
         -1,
         {"the key material holds a zero byte at offset 4", "(the library's code -1)"}},
        {"start after a failed set-up",
         [](void *h, FakeTalkServer &s) {
             KVXCLN_SetTalkEcdhEncry(h, "abcd\0efgh", 9, KVXCLN_ECDH_CHACHA20);
             return KVXCLN_StartTalk(h, s.TalkUrl().c_str(), kTs, "uuid-0001");
         },
         115,
         {"encryption set-up failed", "(the library's code 115)"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row on a handle of its own.
        KVXCLN_DestroyTalk(talk);
        talk = KVXCLN_CreateTalk();
        ASSERT_NE(talk, nullptr);
        FakeTalkServer s;
        EXPECT_EQ(row.run(talk, s), row.result);
        const std::string reason = Reason();
        size_t at = 0;
        for (std::string part : row.parts) {
            const size_t p = part.find("{port}");
            if (p != std::string::npos) part.replace(p, 6, PortOf(s));
            const size_t found = reason.find(part, at);
            EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in \"" << reason << "\"";
            if (found != std::string::npos) at = found + part.size();
        }
        EXPECT_EQ(reason.size(), at) << "the origin ends the text: " << reason;
    }
}

// During a talk the codes the message callback gets come with their reason
// too; a start that works leaves none, and the text is cut to the buffer
// while the whole length is returned.
TEST_F(ApiControl, ReasonOfTheTalksCodesAndOfNone) {
    server.AcceptTalk().Hold().Reply(4, 0, 9).ReadUntilClosed();
    ASSERT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0001"), 0);
    EXPECT_EQ(KVXCLN_GetTalkError(talk, nullptr, 0), 0) << "no failure after a start that works";
    server.Release();
    ASSERT_TRUE(rec.WaitForCode(9));
    EXPECT_EQ(Reason(), "the relay at 127.0.0.1:" + PortOf(server) +
                            " ended the talk with code 9 (the "
                            "relay's code 9)");
    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);

    FakeTalkServer second;
    second.AcceptTalk().Close();
    ASSERT_EQ(KVXCLN_StartTalk(talk, second.TalkUrl().c_str(), kTs, "uuid-0002"), 0);
    ASSERT_TRUE(rec.WaitForCode(104));
    const std::string whole = Reason();
    EXPECT_EQ(whole, "the relay at 127.0.0.1:" + PortOf(second) +
                         " closed the connection (the library's code 104)");
    char cut[11];
    EXPECT_EQ(KVXCLN_GetTalkError(talk, cut, sizeof(cut)), static_cast<int>(whole.size()));
    EXPECT_EQ(std::string(cut), whole.substr(0, 10));
    EXPECT_EQ(KVXCLN_GetTalkError(talk, nullptr, 0), static_cast<int>(whole.size()));
    EXPECT_EQ(KVXCLN_GetTalkError(talk, nullptr, 4), -1);
    EXPECT_EQ(KVXCLN_GetTalkError(nullptr, cut, sizeof(cut)), -1);
    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
}

// ---- Time bounds

// The handle's bounds replace the defaults for every start; 0 keeps a
// default, a negative bound is refused. (The reply bound in the reason
// table above; the dead-link bound on the socket in the unit suite.)
TEST_F(ApiControl, TimeBoundsOfTheHandle) {
    EXPECT_EQ(KVXCLN_SetTalkTimeouts(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(KVXCLN_SetTalkTimeouts(talk, -1, 0, 0), -1);
    EXPECT_EQ(KVXCLN_SetTalkTimeouts(talk, 0, -1, 0), -1);
    EXPECT_EQ(KVXCLN_SetTalkTimeouts(talk, 0, 0, -1), -1);

    kvxtest::FullListener full;
    ASSERT_TRUE(full.Valid());
    ASSERT_EQ(KVXCLN_SetTalkTimeouts(talk, 300, 0, 0), 0);
    EXPECT_EQ(KVXCLN_StartTalk(talk, full.TalkUrl().c_str(), kTs, "uuid-0001"), KVXCLN_E_CONNECT);
    EXPECT_NE(Reason().find("connect to 127.0.0.1:"), std::string::npos) << Reason();
    // The retrying start's own time-out wins where it is given one.
    server.Read();
    int64_t ts = kTs;
    char uuid[] = "uuid-0002";
    int32_t codec = 0;
    ASSERT_EQ(KVXCLN_SetTalkTimeouts(talk, 0, 60000, 0), 0);
    EXPECT_EQ(KVXCLN_StartTalkExRetry(talk, server.TalkUrl().c_str(), &codec, &ts, uuid, 1, 1, 1,
                                      nullptr),
              KVXCLN_E_TIMEOUT);
    EXPECT_NE(Reason().find("no reply within 1 s"), std::string::npos) << Reason();
}

// ---- Callbacks and the log sink

// NULL clears a callback: nothing is called from then on, and audio is
// consumed.
TEST_F(ApiControl, NullClearsACallback) {
    ASSERT_EQ(KVXCLN_SetMsgCallBack(talk, nullptr, &rec), 0);
    ASSERT_EQ(KVXCLN_SetDataCallBack(talk, nullptr, &rec), 0);
    server.AcceptTalk().Reply(3, 0x4100, 0, Pattern(640)).Reply(4, 0, 9).ReadUntilClosed();
    ASSERT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0001"), 0);
    KVXCLN_TalkStats st;
    st.size = sizeof st;
    ASSERT_TRUE(kvxtest::WaitUntil([&] {
        return KVXCLN_GetTalkStats(talk, &st) == 0 && st.last_message_code == 9 &&
               st.recv_buffer_fill == 0;
    }));
    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
    EXPECT_TRUE(rec.Codes().empty());
    EXPECT_EQ(rec.DeliveredCount(), 0u);
}

struct LogSink {
    std::mutex lock;
    std::vector<std::string> lines;
    static int KVXCLN_CALL OnLine(const char *line, void *user) {
        LogSink *self = static_cast<LogSink *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.emplace_back(line);
        return 0;
    }
};

int KVXLOG_CALL PlainSink(const char *) { return 0; }

// The sink with a context gets each line with its context; it and the plain
// sink replace each other; NULL removes it.
TEST(ApiLog, SinkWithAContext) {
    LogSink first, second;
    SetKVXLogSwitch(1);
    ASSERT_EQ(KVXCLN_SetLogCallbackEx(&LogSink::OnLine, &first), 0);
    KVXWriteLog(0, "test", 1, "one %d", 1);
    ASSERT_EQ(KVXCLN_SetLogCallbackEx(&LogSink::OnLine, &second), 0);
    KVXWriteLog(0, "test", 2, "two");
    ASSERT_EQ(InitKVXLogCallback(&PlainSink), 0);
    KVXWriteLog(0, "test", 3, "three");
    ASSERT_EQ(KVXCLN_SetLogCallbackEx(&LogSink::OnLine, &first), 0);
    ASSERT_EQ(KVXCLN_SetLogCallbackEx(nullptr, &first), 0);
    KVXWriteLog(0, "test", 4, "four");
    SetKVXLogSwitch(0);
    InitKVXLogCallback(nullptr);
    ASSERT_EQ(first.lines.size(), 1u);
    EXPECT_NE(first.lines[0].find("<test>|<1>\tone 1"), std::string::npos) << first.lines[0];
    ASSERT_EQ(second.lines.size(), 1u);
    EXPECT_NE(second.lines[0].find("<test>|<2>\ttwo"), std::string::npos) << second.lines[0];
}

} // namespace
