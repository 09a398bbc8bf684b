// The relay's reading of start request bodies and talk url queries.
#include <gtest/gtest.h>

#include "control_payloads.h"
#include "start_request.h"

namespace {

using kvx_relay::ParseStartRequest;
using kvx_relay::ParseTalkQuery;
using kvx_relay::StartRequest;

// Whatever the client's own builder writes comes back byte for byte,
// escapes and all.
TEST(StartRequestParse, ReadsWhatTheClientWrites) {
    const std::string urls[] = {
        "kvx://127.0.0.1:7300/talk?dev=cam1&chann=2&encodetype=1&authssn=abc&cln=3&biz=4",
        std::string("kvx://h:1/talk?dev=quote\"back\\slash\ttab\x01\x1f&chann=1"),
        "kvx://h:1/talk?dev=\xc3\xa9t\xe9&chann=1", // UTF-8 and a stray Latin-1 byte
    };
    for (const std::string &url : urls) {
        std::string text;
        ASSERT_GT(kvx::FormatStartRequestText(text, url, -7, "uuid\"\\1"), 0) << url;
        StartRequest req;
        EXPECT_EQ(ParseStartRequest(text, req), "") << text;
        EXPECT_EQ(req.url, url);
        EXPECT_EQ(req.timestampValue, -7);
        EXPECT_EQ(req.uuid, "uuid\"\\1");
    }
}

TEST(StartRequestParse, DecodesEveryEscape) {
    StartRequest req;
    ASSERT_EQ(
        ParseStartRequest(R"({"url":"a\"\\\/\b\f\n\r\tA\u0041\u00e9\u20ac\ud83d\ude00\u0000z",)"
                          R"( "timestamp" : "9223372036854775807" , "uuid":"u"})",
                          req),
        "");
    EXPECT_EQ(req.url,
              std::string("a\"\\/\b\f\n\r\tAA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0z", 22));
    EXPECT_EQ(req.timestampValue, INT64_MAX);
}

TEST(StartRequestParse, RefusesMalformedBodies) {
    const char *bodies[] = {
        "",
        "[]",
        R"({"url":"u","timestamp":"1"})",            // no uuid
        R"({"url":"","timestamp":"1","uuid":"x"})",  // empty url
        R"({"url":"u","timestamp":"0","uuid":"x"})", // zero timestamp
        R"({"url":"u","timestamp":"12a","uuid":"x"})",
        R"({"url":"u","timestamp":"99999999999999999999","uuid":"x"})",
        R"({"url":"u","timestamp":1,"uuid":"x"})",               // a number, not a string
        R"({"url":"u","url":"v","timestamp":"1","uuid":"x"})",   // named twice
        R"({"url":"u","timestamp":"1","uuid":"x"} x)",           // text after the object
        R"({"url":"u","timestamp":"1","uuid":"x")",              // no closing brace
        R"({"url":"u,"timestamp":"1","uuid":"x"})",              // quote swallowed
        R"({"url":"\x","timestamp":"1","uuid":"x"})",            // unknown escape
        R"({"url":"\u12","timestamp":"1","uuid":"x"})",          // short \u
        R"({"url":"\ud83d","timestamp":"1","uuid":"x"})",        // lone high surrogate
        R"({"url":"\ude00","timestamp":"1","uuid":"x"})",        // lone low surrogate
        "{\"url\":\"a\nb\",\"timestamp\":\"1\",\"uuid\":\"x\"}", // raw line end in a string
        R"({"url":"u" "timestamp":"1","uuid":"x"})",             // no comma
    };
    for (const char *b : bodies) {
        StartRequest req;
        EXPECT_NE(ParseStartRequest(b, req), "") << b;
    }
}

TEST(TalkQuery, SplitsTheQueryOfTheUrl) {
    auto q = ParseTalkQuery("kvx://h:1/talk?dev=a=b&chann=&flag&dev=second&&biz=4");
    EXPECT_EQ(q["dev"], "a=b"); // first occurrence wins; only the first '=' splits
    EXPECT_EQ(q["chann"], "");
    EXPECT_EQ(q.count("flag"), 1u);
    EXPECT_EQ(q["biz"], "4");
    EXPECT_TRUE(ParseTalkQuery("kvx://h:1/talk").empty());
    // A redirect text carries the query behind "talk://".
    EXPECT_EQ(ParseTalkQuery("kvx://b:2/talk://?dev=d&chann=9")["chann"], "9");
}

} // namespace
