// Host and port out of talk URLs and redirect heads.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "session_internals.h"
#include "talk_url.h"

namespace {

// One row of either table. The host and port are compared only when rc is 0, so in refused rows
// they are mere placeholders. The text is a std::string because one row carries a zero byte in its
// middle.
struct UrlCase {
    std::string text;
    int rc;
    std::string host;
    int port;
};

// Names the failing row in an assertion message, since the loops stream the whole case after each
// EXPECT.
std::ostream &operator<<(std::ostream &os, const UrlCase &c) { return os << '"' << c.text << '"'; }

const std::string kQuery = "/talk?dev=D1&chann=1&encodetype=2&authssn=abc&cln=3&biz=4";
// The longest host both parsers accept; kHost64 is one character over and is refused. The
// parentheses matter: with braces the string would hold two characters, not 63.
const std::string kHost63(63, 'h');
const std::string kHost64(64, 'h');
const char kNulUrl[] = "kvx://re\0lay:7300/talk?";

TEST(TalkUrl, AcceptanceAndHostPort) {
    const UrlCase cases[] = {
        // refused before matching
        {"", -1, "", 0},
        {"http://relay:7300" + kQuery, -1, "", 0},
        {"kvx://relay:7300/listen?dev=1", -1, "", 0},
        {"x kvx://relay:7300" + kQuery, -1, "", 0}, // contains the scheme, not at the start
        {"talk?kvx://relay:7300/", -1, "", 0},
        {std::string(kNulUrl, sizeof(kNulUrl) - 1), -1, "", 0}, // a zero byte ends the text
        // no host
        {"kvx://:7300" + kQuery, -1, "", 0},
        {"kvx://[]:7300" + kQuery, -1, "", 0},
        // plain form
        {"kvx://relay.test:7300" + kQuery, 0, "relay.test", 7300},
        {"kvx://127.0.0.1:1/talk?", 0, "127.0.0.1", 1}, // nothing after "talk?"
        {"kvx://relay: +7300/talk?", 0, "relay", 7300}, // read like %d
        {"kvx://relay:-5/talk?", 0, "relay", -5},
        {"kvx://relay:x/talk?", 0, "relay", 0},
        {"kvx://relay:99999999999/talk?", 0, "relay", INT_MAX},
        {"kvx://relay:/talk?", 0, "relay", 0},
        {"kvx://relay/talk?dev=1", 0, "relay/talk?dev=1", 0}, // host runs to the end
        {"kvx://2001:db8::1:7300" + kQuery, 0, "2001", 0},    // unbracketed IPv6
        {"kvx://" + kHost63 + ":80/talk?", 0, kHost63, 80},
        {"kvx://" + kHost64 + ":80/talk?", -1, "", 0},
        {"kvx://" + kHost63 + "/talk?", -1, "", 0}, // 69 characters up to the end
        // bracketed form
        {"kvx://[::1]:7300" + kQuery, 0, "::1", 7300},
        {"kvx://[2001:db8::7]:443/talk?", 0, "2001:db8::7", 443},
        {"kvx://[::1]/talk?", 0, "::1", 0},
        {"kvx://[::1]7300/talk?", 0, "::1", 0},
        {"kvx://[::1/talk?", 0, "::1/talk?", 0}, // no "]": host runs to the end
        {"kvx://[" + kHost63 + "]:5/talk?", 0, kHost63, 5},
        {"kvx://[" + kHost64 + "]:5/talk?", -1, "", 0},
    };
    for (const UrlCase &c : cases) {
        // Fresh marker values for each row: a parser that returns 0 without writing its outputs
        // fails the comparison, even where an empty host or port 0 is expected.
        std::string host = "stale";
        int port = -99;
        int rc = kvx::ParseTalkUrlText(c.text, host, port);
        EXPECT_EQ(rc, c.rc) << c;
        // After a refusal the outputs are not looked at, so the table says nothing about what they
        // hold then.
        if (rc == 0) {
            EXPECT_EQ(host, c.host) << c;
            EXPECT_EQ(port, c.port) << c;
        }
    }
}

TEST(TalkUrl, SessionReadsItsOwnUrl) {
    auto session = kvxtest::NewSession();
    // The URL is put straight into the session's state, so the member function can be tested
    // without starting a talk.
    kvxtest::In(session).url = "kvx://[::1]:7301" + kQuery;
    std::string host;
    int port = 0;
    ASSERT_EQ(session->ParseTalkUrl(host, port), 0);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 7301);

    // The same session again: the result must follow the current URL, not the one parsed before.
    kvxtest::In(session).url = "kvx://:7301" + kQuery;
    EXPECT_EQ(session->ParseTalkUrl(host, port), -1);
}

// Unlike a talk URL, a head may stop inside the scheme: "kv" agrees as far as it goes and gives 0,
// while "kvy" differs at its third character and gives -1.
TEST(TalkUrl, RedirectHeads) {
    const UrlCase cases[] = {
        // ends before a host began: accepted with nothing
        {"", 0, "", 0},
        {"kv", 0, "", 0},
        {"kvx://", 0, "", 0},
        // refused
        {"kvx://:7400/", -1, "", 0},
        {"http://relay2:7400/", -1, "", 0},
        {" kvx://relay2:7400/", -1, "", 0},
        {"kvy", -1, "", 0},
        {"kvx://" + kHost64 + ":7400/", -1, "", 0},
        // host and port
        {"kvx://relay2:7400/", 0, "relay2", 7400},
        {"kvx://relay2:7400", 0, "relay2", 7400},
        {"kvx://relay2", 0, "relay2", 0},
        {"kvx://relay2:abc/", 0, "relay2", 0},
        {"kvx://" + kHost63 + ":1/", 0, kHost63, 1},
        {"kvx://[::1]:7400/", 0, "[", 0}, // no bracketed form here
    };
    for (const UrlCase &c : cases) {
        // The first three rows depend on these markers: success with nothing found must still
        // clear the host and set the port to 0.
        std::string host = "stale";
        int port = -99;
        int rc = kvx::ParseRedirectHead(c.text, host, port);
        EXPECT_EQ(rc, c.rc) << c;
        if (rc == 0) {
            EXPECT_EQ(host, c.host) << c;
            EXPECT_EQ(port, c.port) << c;
        }
    }
}

} // namespace
