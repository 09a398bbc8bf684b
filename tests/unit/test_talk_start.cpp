// The start of a talk against the fake talk server: the public result of
// every outcome that loopback can produce, the start request's bytes, how
// the reply is read, the retrying start's fields and defaults, and the
// redirect.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "session_harness.h"
#include "under_wine.h"

namespace {

using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Header;
using kvxtest::Hex;
using kvxtest::kTimestamp;
using kvxtest::kUuid;
using kvxtest::Talk;
using kvxtest::WireMessage;

// Replaces the occurrences of `from` left to right. The search resumes behind the inserted text,
// so a replacement that contains `from` still ends: doubling the backslash in a\b matches at 1 and
// goes on at 3, past both backslashes. `from` must not be empty, since an empty match is found
// again at each new position and the loop would not end.
std::string Replace(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The start request text for plain values.
std::string StartText(const std::string &url, const std::string &ts, const std::string &uuid) {
    // The fixed parts add up to 46 bytes (11 + 18 + 13 + 4), the number the length checks below
    // build on. Nothing is escaped here, so a caller with quotes, backslashes or control
    // characters has to pass the values already escaped.
    return "{\r\n \"url\":\"" + url + "\",\r\n \"timestamp\":\"" + ts + "\",\r\n \"uuid\":\"" +
           uuid + "\"\r\n}";
}

// Starts the talk through either public entry, so that one table of expected results can serve
// both. The retrying start gets a single attempt and 5-second time-outs. It takes its timestamp,
// uuid and client number as in-out values, so it works on local copies, which are dropped here.
int StartWith(Talk &t, bool retrying, const std::string &url, const std::string &uuid) {
    if (!retrying) return t.s->StartTalk(url, kTimestamp, uuid);
    int64_t ts = kTimestamp;
    std::string u = uuid;
    int cln = 0;
    return t.s->StartTalkExRetry(url, &ts, u, 1, 5, 5, &cln);
}

// One outcome of a start: what the server does, what the caller passes and what must come back.
// The fields from `url` on have defaults, so a short row can end after its codes.
struct StartRow {
    const char *name;
    // The server's script; the second argument is a port nobody listens on,
    // for the {unused} placeholder of reply texts.
    std::function<void(FakeTalkServer &, const std::string &)> script;
    // The same value is expected from the plain and from the retrying start.
    int expected;
    std::vector<int32_t> codes;   // message callback codes, in order
    std::string url = "{server}"; // {server}: the server's talk URL
    std::string uuid = kUuid;
    std::function<void(Talk &)> check = {}; // further checks after the start
};

std::vector<StartRow> StartRows() {
    const std::string longHost(64, 'h');
    // Builds a script that reads the request and answers with an empty body. The inner lambda
    // captures by value because it runs long after this call has returned. A negative code travels
    // as its unsigned 32-bit pattern, so -3 goes out as 0xFFFFFFFD.
    auto refusal = [](uint32_t kind, uint32_t command, int32_t code) {
        return [=](FakeTalkServer &s, const std::string &) {
            s.Read().Reply(kind, command, static_cast<uint32_t>(code));
        };
    };
    // Code 6 in a reply of kind 2 to command 1 is what makes the start follow the text as a
    // redirect. The placeholder is filled in when the script is installed, because the unused port
    // is not known while the table is built.
    auto redirect = [](const std::string &text) {
        return [=](FakeTalkServer &s, const std::string &unused) {
            s.Read().Reply(2, 1, 6, Replace(text, "{unused}", unused));
        };
    };
    return {
        {"accepted",
         [](FakeTalkServer &s, const std::string &) { s.AcceptTalk("audio_code_type=G726_A"); },
         0,
         {},
         "{server}",
         kUuid,
         [](Talk &t) {
             // Codec 8 comes from the name in the reply text; a reply that names no codec gives 1,
             // as the reply text test below shows.
             EXPECT_EQ(kvxtest::In(t.s).codecType, 8);
             EXPECT_TRUE(t.s->WorkersRunning());
         }},
        {"url without port", nullptr, 100, {}, "kvx://127.0.0.1/talk?"},
        {"url and uuid too long for the request",
         nullptr,
         100,
         {},
         "{server}",
         std::string(2100, 'u')},
        {"url not accepted", nullptr, 113, {}, "http://127.0.0.1:7300/talk?"},
        {"host of 64 characters", nullptr, 113, {}, "kvx://" + longHost + ":7300/talk?"},
        {"connection refused", nullptr, 108, {}, "kvx://127.0.0.1:{unused}/talk?"},
        {"closed after the request",
         [](FakeTalkServer &s, const std::string &) { s.Read().Close(); },
         104,
         {}},
        {"closed inside the header",
         [](FakeTalkServer &s, const std::string &) {
             // Seven bytes are less than a header, so the connection ends while the client still
             // waits for the rest of it.
             s.Read().Send(Header(2, 1, 0, 4).substr(0, 7)).Close();
         },
         104,
         {}},
        {"closed inside the body",
         [](FakeTalkServer &s, const std::string &) {
             // The header announces 10 body bytes and 5 follow before the close.
             s.Read().Send(Header(2, 1, 0, 10) + "abcde").Close();
         },
         104,
         {}},
        {"reset after the request",
         [](FakeTalkServer &s, const std::string &) { s.Read().Reset(); },
         102,
         {}},
        {"reply of kind 3", refusal(3, 1, 0), 105, {}},
        {"reply of kind 7", refusal(7, 1, 0), 105, {}},
        {"reply of kind 1", refusal(1, 1, 0), 105, {}},
        {"reply to another command", refusal(2, 2, 0), 109, {}},
        {"server code",
         [](FakeTalkServer &s, const std::string &) { s.Read().Reply(2, 1, 7, "why=busy"); },
         7,
         {}},
        {"kind 4 refusal", refusal(4, 1, 9), 9, {9}},
        {"command 3 refusal", refusal(2, 3, 12), 12, {12}},
        {"kind 6 command 3 refusal", refusal(6, 3, 13), 13, {13}},
        {"refusal with code 0 starts the talk",
         refusal(4, 1, 0),
         0,
         {0},
         "{server}",
         kUuid,
         [](Talk &t) { EXPECT_TRUE(t.s->WorkersRunning()); }},
        // The relay's own codes pass through as they are, even where they
        // equal a value the library uses inside.
        {"refusal with code 0xFFFFFFFD is not a redirect",
         refusal(4, 1, -3),
         -3,
         {-3},
         "{server}",
         kUuid,
         [](Talk &t) { EXPECT_EQ(t.server.Connections(), 1); }},
        {"refusal with code -103 is not a connect failure", refusal(4, 1, -103), -103, {-103}},
        {"refusal with another negative code",
         refusal(4, 1, -50),
         -50,
         {-50},
         "{server}",
         kUuid,
         [](Talk &t) { EXPECT_FALSE(t.s->WorkersRunning()); }},
        {"other reply code equal to a redirect sentinel",
         [](FakeTalkServer &s, const std::string &) { s.Read().Reply(2, 1, 0xFFFFFFFDu); },
         -3,
         {}},
        {"redirect without talk://", redirect("kvx://127.0.0.1:1/"), 114, {}},
        {"redirect that begins with talk://", redirect("talk://127.0.0.1:1/"), -1, {}},
        {"redirect with a foreign head", redirect("http://127.0.0.1:1/talk://x"), 114, {}},
        {"redirect to a host of 64 characters",
         redirect("kvx://" + longHost + ":1/talk://x"),
         114,
         {}},
        {"redirect to a refused port", redirect("kvx://127.0.0.1:{unused}/talk://x"), 108, {}},
        {"empty redirect text", redirect(""), 114, {}},
    };
}

// Runs the whole table once per public entry, with a new handle and server for each row, so no row
// can see what an earlier one left behind.
TEST(TalkStart, PublicResultOfEachOutcome) {
    for (bool retrying : {false, true}) {
        for (const StartRow &row : StartRows()) {
            // A reset reads as an orderly close under wine.
            if (row.expected == 102 && !kvxtest::ResetFailsReceive()) continue;
            SCOPED_TRACE(std::string(row.name) + (retrying ? " (retrying start)" : ""));
            Talk t;
            const std::string unused = std::to_string(kvxtest::UnusedPort());
            // The server's URL exists only once the Talk has been made, which is why the rows
            // carry placeholders. A row without either placeholder passes through unchanged.
            std::string url = Replace(row.url, "{server}", t.server.TalkUrl());
            url = Replace(url, "{unused}", unused);
            if (row.script) row.script(t.server, unused);
            EXPECT_EQ(StartWith(t, retrying, url, row.uuid), row.expected);
            // Rows with an empty list also prove something: a failure found by the client itself,
            // or a plain reply code such as 7, must not reach the message callback.
            EXPECT_EQ(t.rec.Codes(), row.codes);
            for (std::thread::id id : t.rec.CodeThreads())
                EXPECT_EQ(id, std::this_thread::get_id()) << "a refusal is reported on the caller";
            if (row.check) row.check(t);
            // A start that did not run the talk leaves the handle idle with
            // its connection closed when it returns.
            if (row.expected != 0) {
                // The state and the socket are read straight after the return, without waiting, so
                // a start that left its cleanup to another thread could fail here.
                EXPECT_EQ(t.s->State(), kvx::TalkState::Idle);
                EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
            }
            // The streamed text is evaluated only if the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(t.server.Errors().empty()) << t.server.Errors().front();
        }
    }
}

// The reply time-out: a server that never answers, or stalls inside the
// header or the body, gives 107 once recvTimeout has passed.
TEST(TalkStart, StalledReplyTimesOut) {
    // The last two rows stop after 5 header bytes, and after 3 of the 20 body bytes announced. The
    // scripts do not close the connection, since a close would give 104 instead of the time-out.
    const std::vector<std::pair<const char *, std::function<void(FakeTalkServer &)>>> rows = {
        {"never read", [](FakeTalkServer &s) { s.Accept(); }},
        {"never answered", [](FakeTalkServer &s) { s.Read(); }},
        {"stalled in the header",
         [](FakeTalkServer &s) { s.Read().Send(Header(2, 1, 0, 8).substr(0, 5)); }},
        {"stalled in the body",
         [](FakeTalkServer &s) { s.Read().Send(Header(2, 1, 0, 20) + "abc"); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        Talk t;
        row.second(t.server);
        int64_t ts = kTimestamp;
        std::string uuid = kUuid;
        int cln = 0;
        // The receive time-out is cut to 1 second to keep the four rows short; the plain start
        // would wait with its fixed 15.
        EXPECT_EQ(t.s->StartTalkExRetry(t.server.TalkUrl(), &ts, uuid, 1, 5, 1, &cln), 107);
        // No reply was read, so the in-out timestamp must still hold the caller's value.
        EXPECT_EQ(ts, kTimestamp);
    }
}

// An empty URL, a zero timestamp or an empty uuid gives 100 before anything is stored. The handle
// is first filled with marker values that none of the calls passes, so that any write would show.
TEST(TalkStart, RefusedArgumentsLeaveTheSessionUntouched) {
    Talk t;
    kvxtest::In(t.s).url = "before";
    kvxtest::In(t.s).uuid = "before";
    kvxtest::In(t.s).timestamp = 5;
    kvxtest::In(t.s).recvTimeout = 3;
    EXPECT_EQ(t.s->StartTalk("", kTimestamp, kUuid), 100);
    EXPECT_EQ(t.s->StartTalk(t.server.TalkUrl(), 0, kUuid), 100);
    EXPECT_EQ(t.s->StartTalk(t.server.TalkUrl(), kTimestamp, ""), 100);
    EXPECT_EQ(kvxtest::In(t.s).url, "before");
    EXPECT_EQ(kvxtest::In(t.s).uuid, "before");
    EXPECT_EQ(kvxtest::In(t.s).timestamp, 5);
    EXPECT_EQ(kvxtest::In(t.s).recvTimeout, 3);

    // A refused URL is stored all the same.
    EXPECT_EQ(t.s->StartTalk("kvx://:1/talk?", -9, "u2"), 113);
    // This call passes the argument check, because a timestamp of -9 is not zero, and fails later
    // on the URL's missing host. By then the URL, uuid, timestamp and the 15-second time-out have
    // been stored.
    EXPECT_EQ(kvxtest::In(t.s).url, "kvx://:1/talk?");
    EXPECT_EQ(kvxtest::In(t.s).uuid, "u2");
    EXPECT_EQ(kvxtest::In(t.s).timestamp, -9);
    EXPECT_EQ(kvxtest::In(t.s).recvTimeout, 15);
}

// ---- The start request

TEST(TalkStart, StartRequestBytes) {
    Talk t;
    const std::string url = t.server.TalkUrl();
    // Code 7 ends the start right after the request was sent, so the request can be examined
    // without a running talk. Other tests below use it in the same way.
    t.server.Read().Reply(2, 1, 7);
    ASSERT_EQ(t.s->StartTalk(url, -7, "u"), 7);
    ASSERT_TRUE(t.server.WaitForMessages(1));
    const WireMessage m = t.server.MessageAt(0);
    const std::string text = StartText(url, "-7", "u");
    // 46 fixed bytes, the URL, 2 for "-7" and 1 for "u". This checks the constant that the text
    // limit test relies on.
    EXPECT_EQ(text.size(), 46 + url.size() + 2 + 1);
    // The first 12 header bytes are spelled out literally, so a mistake shared with the Header
    // helper cannot hide there. The remainder is taken from the helper, with the text's size as
    // the body length.
    EXPECT_EQ(m.header,
              Hex("00000001 00000004 00000000") + Header(0, 0, 0, text.size()).substr(12));
    EXPECT_EQ(m.body, text);
}

TEST(TalkStart, StartRequestEscapesQuotesBackslashesAndControls) {
    Talk t;
    const std::string url = t.server.TalkUrl("dev=\"d\"&x=\\");
    t.server.Read().Reply(2, 1, 7);
    // The explicit length 7 counts a, quote, b, backslash, c, the 0x01 byte and the newline.
    ASSERT_EQ(t.s->StartTalk(url, 42, std::string("a\"b\\c\x01\n", 7)), 7);
    ASSERT_TRUE(t.server.WaitForMessages(1));
    // Backslashes have to be doubled first. In the other order, the backslash put in front of each
    // quote would be doubled as well, and the expected text would be wrong.
    const std::string escapedUrl = Replace(Replace(url, "\\", "\\\\"), "\"", "\\\"");
    EXPECT_EQ(t.server.MessageAt(0).body, StartText(escapedUrl, "42", "a\\\"b\\\\c\\u0001\\n"));
}

// The text may have 2,048 bytes, and 1,438 in an encrypted start (the
// largest the crypto library seals into its 1,500 bytes); one more builds no
// request: 100, checked before anything is connected.
TEST(TalkStart, StartRequestTextLimit) {
    struct Row {
        bool encrypted;
        size_t textLen;
        int result;
        uint32_t length; // of the request on the wire
    } rows[] = {
        {false, 2048, 7, 2048},
        {false, 2049, 100, 0},
        {true, SEALIX_MAX_REQ_PLAIN, 7, SEALIX_MAX_OUTPUT},
        {true, SEALIX_MAX_REQ_PLAIN + 1, 100, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.encrypted ? "encrypted, " : "plain, ") +
                     std::to_string(row.textLen) + " bytes");
        // Created before the Talk, so the capture covers the handle's whole life.
        kvxtest::LogCapture log;
        Talk t;
        if (row.encrypted) {
            ASSERT_EQ(t.s->SetupEcdh("0123456789abcdef0123456789abcdef", 1), 0);
        }
        const std::string url = t.server.TalkUrl();
        // Pads the uuid until the text has exactly the wanted size. With a 40-byte URL and a
        // 10-digit timestamp, 2048 leaves 2048 - 46 - 40 - 10 = 1952 letters. The letter u needs
        // no escaping, so each one adds a single byte.
        const size_t uuidLen = row.textLen - 46 - url.size() - std::to_string(kTimestamp).size();
        if (row.result != 100) t.server.Read().Reply(2, 1, 7);
        EXPECT_EQ(t.s->StartTalk(url, kTimestamp, std::string(uuidLen, 'u')), row.result);
        if (row.result == 100) {
            // The connection routine logs its parameters at 1116, so no such line means that it
            // was not entered.
            EXPECT_TRUE(log.LinesAt(1116).empty()) << "nothing was connected";
        } else {
            ASSERT_TRUE(t.server.WaitForMessages(1));
            // For a plain start this is the text size; for an encrypted one it is the sealed size,
            // which is larger than the text.
            EXPECT_EQ(t.server.MessageAt(0).length, row.length);
        }
    }
}

// ---- Reading the reply

TEST(TalkStart, ReplyTextIsCutAtAZeroByteAndAt511Bytes) {
    // The zero-byte row holds 20 + 1 + 20 = 41 bytes, and codec 0 shows that the value 21 behind
    // the zero was not read. In the second row the name begins at offset 511, just past the cut,
    // so the default 1 applies. In the third it ends at byte 420 and is found.
    struct Row {
        const char *name;
        std::string body;
        int codec;
    } rows[] = {
        {"zero byte", std::string("audio_code_type=G722\0audio_code_value=21;", 41), 0},
        {"name past byte 511", std::string(511, 'x') + "audio_code_type=G722", 1},
        {"name before byte 511", std::string(400, 'x') + "audio_code_type=G722", 0},
        {"empty body", "", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Talk t;
        // A value that no row expects, so the default 1 must have been written by this start and
        // not left over.
        kvxtest::In(t.s).codecType = 5;
        // The audio behind the long reply shows that its body was read whole.
        t.server.Read().Reply(2, 1, 0, row.body).Reply(3, 0x4100, 0, kvxtest::Pattern(320));
        ASSERT_EQ(t.Start(), 0);
        EXPECT_EQ(kvxtest::In(t.s).codecType, row.codec);
        ASSERT_TRUE(t.rec.WaitForDeliveries(1));
        EXPECT_EQ(t.rec.Deliveries()[0], kvxtest::Pattern(320));
    }
}

// ---- The retrying start

TEST(TalkStart, RetryingStartHandsBackTheServersFields) {
    // A field missing from the reply leaves the caller's timestamp or uuid alone, but sets the
    // client number to 0. Numbers are limited to the 32-bit range even though the timestamp is 64
    // bits wide, and text that is no number reads as 0.
    struct Row {
        std::string text;
        int64_t ts;
        std::string uuid;
        int cln;
    } rows[] = {
        {"timestamp=-5&uuid=abc&cln=12", -5, "abc", 12},
        {"uuid=zz", kTimestamp, "zz", 0},
        {"timestamp=99999999999&cln=-99999999999", INT32_MAX, kUuid, INT32_MIN},
        {"timestamp=x&cln=", 0, kUuid, 0},
        {"", kTimestamp, kUuid, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        Talk t;
        t.server.Read().Reply(2, 1, 7, row.text);
        int64_t ts = kTimestamp;
        std::string uuid = kUuid;
        // Starts at -1 so that a 0 afterwards proves the start wrote it.
        int cln = -1;
        // The fields are handed back although the start itself fails with the server's code 7.
        EXPECT_EQ(t.s->StartTalkExRetry(t.server.TalkUrl(), &ts, uuid, 1, 5, 5, &cln), 7);
        EXPECT_EQ(ts, row.ts);
        EXPECT_EQ(uuid, row.uuid);
        EXPECT_EQ(cln, row.cln);
        EXPECT_EQ(kvxtest::In(t.s).cln, row.cln);
    }
}

// Zero and negative arguments both select the defaults: 3 attempts, 5 seconds to connect and 15 to
// receive. Positive values are stored as given.
TEST(TalkStart, RetryingStartDefaults) {
    struct Row {
        int retries, connectSec, recvSec;
        int wantRetries, wantConnect, wantRecv;
    } rows[] = {{0, 0, 0, 3, 5, 15}, {-1, -1, -1, 3, 5, 15}, {2, 4, 6, 2, 4, 6}};
    for (const Row &row : rows) {
        Talk t;
        t.server.AcceptTalk();
        int64_t ts = kTimestamp;
        std::string uuid = kUuid;
        int cln = 0;
        ASSERT_EQ(t.s->StartTalkExRetry(t.server.TalkUrl(), &ts, uuid, row.retries, row.connectSec,
                                        row.recvSec, &cln),
                  0);
        EXPECT_EQ(kvxtest::In(t.s).retryCount, row.wantRetries);
        EXPECT_EQ(kvxtest::In(t.s).connectTimeout, row.wantConnect);
        EXPECT_EQ(kvxtest::In(t.s).recvTimeout, row.wantRecv);
    }

    // The plain start sets the reply time-out and leaves the others alone.
    Talk t;
    // 9 and 8 differ from the defaults 3 and 5, so a plain start that applied the defaults would
    // be noticed.
    kvxtest::In(t.s).retryCount = 9;
    kvxtest::In(t.s).connectTimeout = 8;
    t.server.AcceptTalk();
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(kvxtest::In(t.s).retryCount, 9);
    EXPECT_EQ(kvxtest::In(t.s).connectTimeout, 8);
    EXPECT_EQ(kvxtest::In(t.s).recvTimeout, 15);
}

// Each connect attempt runs the whole connection routine, which logs its
// parameters once: the count of those lines is the count of attempts.
TEST(TalkStart, RetryingStartRepeatsRefusedConnects) {
    const std::string url = kvxtest::TalkUrlFor(kvxtest::UnusedPort());
    // Each pair holds the retry count passed and the attempts expected. The count is the total
    // number of attempts, not the extra ones: 1 connects once, 2 twice, and 0 falls back to the
    // default 3.
    for (const std::pair<int, size_t> &row :
         std::vector<std::pair<int, size_t>>{{0, 3}, {1, 1}, {2, 2}}) {
        kvxtest::LogCapture log;
        Talk t;
        int64_t ts = kTimestamp;
        std::string uuid = kUuid;
        int cln = 0;
        EXPECT_EQ(t.s->StartTalkExRetry(url, &ts, uuid, row.first, 1, 1, &cln), 108);
        EXPECT_EQ(log.LinesAt(1116).size(), row.second) << "retry count " << row.first;
        EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    }
}

// ---- A handle that carried a talk before

// What a start or a stop leaves (the codec, the relay's client number, the
// audio gauge) is the same on a handle that carried a talk before as on a
// fresh one: each row runs its last step on a fresh handle and on one that
// ran the row's first talk.
TEST(TalkStart, EachStartBeginsAsOnAFreshHandle) {
    // What the two handles are compared on. A row that does not look at a field puts 0 there for
    // both.
    struct Seen {
        int result;
        int32_t codec;
        int cln;
        uint32_t fill;
    };
    // Takes the codec from the session and the gauge from the public statistics, at the moment of
    // the call.
    auto seen = [](Talk &t, int result, int cln) {
        KVXCLN_TalkStats st;
        t.s->GetStats(st);
        return Seen{result, kvxtest::In(t.s).codecType, cln, st.recv_buffer_fill};
    };
    auto retrying = [](Talk &t, FakeTalkServer &server, int *cln) {
        int64_t ts = kTimestamp;
        std::string uuid = kUuid;
        return t.s->StartTalkExRetry(server.TalkUrl(), &ts, uuid, 1, 5, 5, cln);
    };
    // A talk whose 100 bytes of audio stay buffered (less than a chunk).
    auto buffered = [](Talk &t) {
        t.server.AcceptTalk().Send(Frame(3, 0x4100, 0, kvxtest::Pattern(100))).ReadUntilClosed();
        ASSERT_EQ(t.Start(), 0);
        // The audio arrives on another thread after Start() has returned. Without this wait the
        // stop could come before the 100 bytes were buffered, and the gauge rows would prove
        // nothing.
        ASSERT_TRUE(kvxtest::WaitUntil([&] { return kvxtest::In(t.s).pcmLen.load() == 100; }));
    };
    struct Row {
        const char *name;
        std::function<void(Talk &)> first;
        // Gets a server of its own, because the one inside the Talk has already played its part in
        // the row's first talk.
        std::function<Seen(Talk &, FakeTalkServer &)> last;
    };
    const std::vector<Row> rows = {
        {"codec of a refusal with code 0",
         [](Talk &t) {
             ASSERT_EQ(t.StartAccepted("audio_code_type=OPUS_16"), 0);
             ASSERT_EQ(t.s->StopTalk(), 0);
         },
         [&](Talk &t, FakeTalkServer &server) {
             // This refusal starts the talk but has no text to name a codec, so a codec kept from
             // the OPUS_16 talk would show up here.
             server.Read().Reply(4, 1, 0).ReadUntilClosed();
             return seen(t, t.Start(server.TalkUrl()), 0);
         }},
        {"client number of a reply that carries none",
         [&](Talk &t) {
             int cln = 0;
             t.server.Read().Reply(2, 1, 7, "cln=12");
             ASSERT_EQ(retrying(t, t.server, &cln), 7);
             ASSERT_EQ(cln, 12);
         },
         [&](Talk &t, FakeTalkServer &server) {
             int cln = -1;
             server.Read().Reply(2, 1, 7, "uuid=zz");
             // Called in a statement of its own: as an argument next to cln it might be evaluated
             // after cln had been copied, since C++ leaves the order of arguments open.
             const int r = retrying(t, server, &cln);
             return seen(t, r, cln);
         }},
        // The gauges say what is held now: nothing, once the talk is over.
        {"audio gauge after the stop", buffered,
         [&](Talk &t, FakeTalkServer &) {
             // On the fresh handle this stops a talk that never began, and the result has to match
             // that of a real stop.
             const int r = t.s->StopTalk();
             return Seen{r, 0, 0, seen(t, r, 0).fill};
         }},
        {"audio gauge after a failed start",
         [&](Talk &t) {
             buffered(t);
             ASSERT_EQ(t.s->StopTalk(), 0);
         },
         [&](Talk &t, FakeTalkServer &server) {
             // The empty uuid is refused before anything is connected, so no new audio can have
             // changed the gauge.
             const int r = t.s->StartTalk(server.TalkUrl(), kTimestamp, "");
             return Seen{r, 0, 0, seen(t, r, 0).fill};
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Seen fresh, reused;
        {
            Talk t;
            FakeTalkServer server;
            fresh = row.last(t, server);
        }
        {
            Talk t;
            row.first(t);
            FakeTalkServer server;
            reused = row.last(t, server);
        }
        EXPECT_EQ(reused.result, fresh.result);
        EXPECT_EQ(reused.codec, fresh.codec);
        EXPECT_EQ(reused.cln, fresh.cln);
        EXPECT_EQ(reused.fill, fresh.fill);
        // Comparing the two handles would also pass if both held the same leftover, so the gauge
        // is checked against 0 as well.
        EXPECT_EQ(reused.fill, 0u);
    }
}

// ---- Redirect

class TalkRedirect : public ::testing::Test {
protected:
    std::string RedirectText(const FakeTalkServer &to) const {
        return "kvx://127.0.0.1:" + std::to_string(to.port()) + "/talk://relay?dev=dev01";
    }
    // Its built-in server is the first one, which sends the redirect; `second` is the target.
    Talk t;
    FakeTalkServer second;
};

TEST_F(TalkRedirect, SecondServerAcceptsAndCarriesTheTalk) {
    const std::string text = RedirectText(second);
    t.server.Read().Reply(2, 1, 6, text).ReadUntilClosed();
    // -1 means that the step did not run. The value is atomic because the step runs on a server
    // thread while this one is blocked in Start().
    std::atomic<int> firstClosed{-1};
    // The check sits between accepting the connection and answering the request, so it sees the
    // first connection as it was while the second start was still under way.
    second.Accept()
        .Do([&] { firstClosed = t.server.PeerClosedNow() ? 1 : 0; })
        .AcceptTalk("audio_code_value=19;")
        .ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(kvxtest::In(t.s).codecType, 19);
    EXPECT_EQ(kvxtest::In(t.s).url, text);
    EXPECT_TRUE(t.s->WorkersRunning());

    // The first server's connection was closed before the second connect.
    ASSERT_TRUE(second.WaitForMessages(1));
    EXPECT_EQ(firstClosed.load(), 1);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));
    // The first server got the start request and nothing else; in particular, no stop request was
    // sent before its connection was closed.
    EXPECT_EQ(t.server.MessageCount(), 1u);

    ASSERT_TRUE(second.WaitForMessages(1));
    EXPECT_EQ(second.MessageAt(0).body, StartText(text, std::to_string(kTimestamp), kUuid));

    // The stop request carries the redirect text.
    EXPECT_EQ(t.s->StopTalk(), 0);
    // Once the peer has closed, no further message can arrive, so the count below is final.
    ASSERT_TRUE(second.WaitForPeerCloses(1));
    ASSERT_EQ(second.MessageCount(), 2u);
    EXPECT_EQ(second.MessageAt(1).kind, 1u);
    EXPECT_EQ(second.MessageAt(1).command, 2u);
    // Unlike the start request, the stop request's body is the bare URL without the surrounding
    // fields.
    EXPECT_EQ(second.MessageAt(1).body, text);
}

// One redirect is followed. A second reply with code 6 ends the start with -1 instead of being
// followed or passed on as 6.
TEST_F(TalkRedirect, SecondRedirectFails) {
    t.server.Read().Reply(2, 1, 6, RedirectText(second));
    second.Read().Reply(2, 1, 6, RedirectText(t.server));
    EXPECT_EQ(t.Start(), -1);
    EXPECT_FALSE(t.s->WorkersRunning());
}

TEST_F(TalkRedirect, SecondServerRefusesWithItsCode) {
    t.server.Read().Reply(2, 1, 6, RedirectText(second));
    second.Read().Reply(4, 1, 21);
    EXPECT_EQ(t.Start(), 21);
    // Exactly one code is reported: the first server's 6 must not reach the callback.
    EXPECT_EQ(t.rec.Codes(), std::vector<int32_t>{21});
}

// The reply after a redirect has to pass the same command check as a first reply, even though its
// code is 0.
TEST_F(TalkRedirect, SecondServerAnsweringAnotherCommandGives109) {
    t.server.Read().Reply(2, 1, 6, RedirectText(second));
    second.Read().Reply(2, 2, 0);
    EXPECT_EQ(t.Start(), 109);
}

// During the retrying start the redirect's result is returned as it is,
// and no field of the second server's reply is handed back.
TEST_F(TalkRedirect, RetryingStartHandsBackNothingAfterARedirect) {
    t.server.Read().Reply(2, 1, 6, RedirectText(second));
    // The same text is handed back in full when the first server sends it, so only the redirect
    // can account for the untouched values below.
    second.Read().Reply(2, 1, 7, "timestamp=-5&uuid=abc&cln=12");
    int64_t ts = kTimestamp;
    std::string uuid = kUuid;
    int cln = -1;
    EXPECT_EQ(t.s->StartTalkExRetry(t.server.TalkUrl(), &ts, uuid, 1, 5, 5, &cln), 7);
    EXPECT_EQ(ts, kTimestamp);
    EXPECT_EQ(uuid, kUuid);
    // Still the caller's -1, whereas a direct reply without a client number would have set it to
    // 0.
    EXPECT_EQ(cln, -1);
    EXPECT_EQ(kvxtest::In(t.s).cln, 0);
}

} // namespace
