// Reply-text splitter, number reading, codec lookup, base64 and the start
// request text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "codec_table.h"
#include "control_payloads.h"
#include "framing.h"
#include "key_values.h"

namespace {

// Rows with more than one "=" show how the scan goes on. A key runs up to the next "=", its value
// up to the separator or the end, and the next key starts after that separator; with no separator
// left it starts right after the "=". So "a=b=c" gives a with "b=c" and then b with "c". An empty
// key is dropped, and of two equal keys the first one stays.
TEST(KeyValues, SplitterTable) {
    struct Case {
        std::string text;
        char sep;
        kvx::KeyMap pairs;
    } cases[] = {
        {"", ';', {}},
        {"a", ';', {}},
        {"abc", ';', {}},
        {"=", ';', {}},
        {"a=1;b=2", ';', {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2;", ';', {{"a", "1"}, {"b", "2"}}},
        {"a=1;a=2", ';', {{"a", "1"}}},
        {"=1;b=2", ';', {{"b", "2"}}},
        {"a=;b=2", ';', {{"a", ""}, {"b", "2"}}},
        {"a=1;;b=2", ';', {{"a", "1"}, {";b", "2"}}},
        {"a=b=c", ';', {{"a", "b=c"}, {"b", "c"}}},
        {"a=1;b=2", '&', {{"a", "1;b=2"}, {"1;b", "2"}}},
        {"timestamp=-5&uuid=abc&cln=12",
         '&',
         {{"timestamp", "-5"}, {"uuid", "abc"}, {"cln", "12"}}},
        {"ecdh=QUJD==;x=1", ';', {{"ecdh", "QUJD=="}, {"x", "1"}}},
        {"A=1;a=2", ';', {{"A", "1"}, {"a", "2"}}},         // case matters
        {" a = 1 ;b=2", ';', {{" a ", " 1 "}, {"b", "2"}}}, // nothing trimmed
    };
    for (const auto &c : cases) {
        // The stale pair has to vanish in every row, the empty text included: the splitter
        // replaces what the map held and does not add to it.
        kvx::KeyMap map = {{"stale", "x"}};
        kvx::SplitKeyValues(map, c.text, c.sep);
        EXPECT_EQ(map, c.pairs) << '"' << c.text << "\" sep " << c.sep;
    }
}

TEST(KeyValues, RetryValuesReadAsNumbers) {
    kvx::KeyMap map;
    kvx::SplitKeyValues(map, "timestamp=-5&uuid=abc&cln=12", '&');
    // A missing key would make map[] insert an empty text, which reads as 0, so a splitting error
    // shows up here as a wrong number. The result is widened with its sign: -5 becomes 2^64 - 5
    // when seen as unsigned.
    int64_t ts = kvx::ReadInt32Clamped(map["timestamp"]);
    EXPECT_EQ(ts, -5);
    EXPECT_EQ(static_cast<uint64_t>(ts), 0xFFFFFFFFFFFFFFFBull); // sign in all 64 bits
    EXPECT_EQ(kvx::ReadInt32Clamped(map["cln"]), 12);

    // The reader skips leading blanks, takes one optional sign and stops at the first character
    // that is no digit; without digits the value is 0. Numbers outside int32_t end at the nearer
    // limit, even one with far more digits than 64 bits can hold.
    struct Case {
        std::string text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"  \t42x", 42},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"99999999999999999999999", 2147483647},
        {"1 2", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kvx::ReadInt32Clamped(c.text), c.value) << '"' << c.text << '"';
}

TEST(CodecLookup, Table) {
    // Some names contain others: ADPCM holds PCM, G726_A holds G726, RAW_UDATA16 holds RAW. As
    // names are looked for anywhere in the text, the longer one must win in these rows. The search
    // needs "audio_code_type" in the text, so "G722" alone gives the default.
    struct Case {
        std::string text;
        int code;
    } cases[] = {
        {"", KVXCLN_CODEC_G711_MU},
        {"audio_code_value=21;", 21},
        {"uuid=1;audio_code_value= -3;x", -3},
        {"audio_code_value=21", KVXCLN_CODEC_G711_MU}, // no ";" and no type
        // The value field is found: names are not searched.
        {"audio_code_value=x;audio_code_type=G722", KVXCLN_CODEC_G711_MU},
        {"audio_code_value;audio_code_type=G722", KVXCLN_CODEC_G711_MU},
        // No ";": names are searched.
        {"audio_code_value=21&audio_code_type=OPUS_8", KVXCLN_CODEC_OPUS_8},
        {"audio_code_type=G726_A", KVXCLN_CODEC_G726_A},
        {"audio_code_type=G726", KVXCLN_CODEC_G726},
        {"audio_code_type=OPUS_16;", KVXCLN_CODEC_OPUS_16},
        {"audio_code_type=G711_A;uuid=PCM1", KVXCLN_CODEC_G711_A},
        {"G722", KVXCLN_CODEC_G711_MU},
        {"audio_code_type=ADPCM", KVXCLN_CODEC_ADPCM},
        {"audio_code_type=PCM", KVXCLN_CODEC_PCM},
        {"audio_code_type=RAW", KVXCLN_CODEC_RAW},
        {"audio_code_type=RAW_UDATA16", KVXCLN_CODEC_RAW_UDATA16},
        {"audio_code_type=MP2L2_64", KVXCLN_CODEC_MP2L2_64},
        {"audio_code_type=AAC", KVXCLN_CODEC_AAC},
        {"audio_code_type=g722", KVXCLN_CODEC_G711_MU},            // names match exactly
        {"uuid=G729_B;audio_code_type=none", KVXCLN_CODEC_G729_B}, // anywhere in the text
    };
    for (const auto &c : cases) EXPECT_EQ(kvx::LookupCodec(c.text), c.code) << '"' << c.text << '"';
}

TEST(CodecLookup, EveryNameFindsItsOwnCode) {
    // A codec added to the table or taken from it must change this number too.
    ASSERT_EQ(kvx::kCodecTableSize, 28u);
    for (size_t i = 0; i < kvx::kCodecTableSize; ++i) {
        const kvx::CodecEntry &e = kvx::kCodecTable[i];
        // Looking up a name fails if a shorter name inside it is taken first; the way back by code
        // fails if two entries share a code.
        EXPECT_EQ(kvx::LookupCodec(std::string("audio_code_type=") + e.name), e.code) << e.name;
        EXPECT_STREQ(kvx::CodecName(e.code), e.name);
    }
    // A code without an entry gives null. The table has 28 entries and still none for 27, so a
    // code is not an index into it.
    EXPECT_EQ(kvx::CodecName(27), nullptr);
    EXPECT_STREQ(kvx::CodecName(KVXCLN_CODEC_AMR_NB), "AMR_NB");
}

std::vector<unsigned char> Decode(const char *text) {
    // One byte more than the promised bound, filled with 0xEE: a decoder that writes right behind
    // the bound changes the last byte.
    std::vector<unsigned char> out(kvx::Base64DecodedBound(text) + 1, 0xEE);
    int n = kvx::Base64Decode(text, out.data());
    EXPECT_GE(n, 0);
    EXPECT_LE(static_cast<size_t>(n), kvx::Base64DecodedBound(text)) << text;
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the bound: " << text;
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(Base64, DecodeCases) {
    struct Case {
        const char *text;
        // "QQ" is read as "QQAA", values 16 16 0 0, which gives 41 00 00: three bytes where "QQ=="
        // gives one. In "Q=I=" the values are 16 63 8, so the first byte is 16*4 + 3 = 0x43 and
        // the second 15*16 + 2 = 0xF2. "QQ=A" leaves out the middle byte, and the last one is 3*64
        // + 0 = 0xC0.
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"", {}},
        {"QQ==", {0x41}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        {"Q U\r\nJ\tD\n", {0x41, 0x42, 0x43}},
        {"QQ", {0x41, 0x00, 0x00}}, // short group completed with 'A'
        {"QUJDRA", {0x41, 0x42, 0x43, 0x44, 0x00, 0x00}},
        {"Q*Q-=!=", {0x41}},      // foreign bytes dropped
        {"\xc3\xa9QQ==", {0x41}}, // bytes of 128 and above dropped
        {"Q=I=", {0x43, 0xF2}},   // "=" valued 63 where a value is taken
        {"QQ=A", {0x41, 0xC0}},   // third byte skipped, the last uses y = 63
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"!!!", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << '"' << c.text << '"';
    EXPECT_EQ(kvx::Base64Decode(nullptr, nullptr), 0);
    EXPECT_EQ(kvx::Base64DecodedBound(nullptr), 0u);
}

TEST(Base64, EncodeRoundTrips) {
    EXPECT_EQ(kvx::Base64Encode(reinterpret_cast<const unsigned char *>("A"), 1), "QQ==");
    EXPECT_EQ(kvx::Base64Encode(reinterpret_cast<const unsigned char *>("AB"), 2), "QUI=");
    EXPECT_EQ(kvx::Base64Encode(reinterpret_cast<const unsigned char *>("ABC"), 3), "QUJD");
    EXPECT_EQ(kvx::Base64Encode(nullptr, 0), "");
    std::vector<unsigned char> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    // Steps of 37 give the lengths 0, 37, 74 and so on up to 222. They leave the remainders 0, 1
    // and 2 modulo 3, so endings with no, two and one "=" are all decoded back.
    for (size_t len = 0; len <= all.size(); len += 37) {
        std::string text = kvx::Base64Encode(all.data(), len);
        EXPECT_EQ(Decode(text.c_str()), std::vector<unsigned char>(all.begin(), all.begin() + len))
            << len;
    }
}

TEST(StartText, WorkedExampleIsExact) {
    const std::string url = "kvx://r:1/talk?dev=1"; // 20 bytes
    ASSERT_EQ(url.size(), 20u);
    std::string text;
    // 69 is 46 fixed characters, 20 for the url, 2 for "42" and 1 for the uuid. The return value
    // is the length of the text.
    ASSERT_EQ(kvx::FormatStartRequestText(text, url, 42, "u"), 69);
    EXPECT_EQ(text, "{\r\n \"url\":\"kvx://r:1/talk?dev=1\",\r\n \"timestamp\":\"42\",\r\n"
                    " \"uuid\":\"u\"\r\n}");

    std::string neg;
    ASSERT_GT(kvx::FormatStartRequestText(neg, url, -7, "u"), 0);
    EXPECT_NE(neg.find("\r\n \"timestamp\":\"-7\",\r\n"), std::string::npos) << neg;
    std::string big;
    // INT64_MIN has no positive counterpart in int64_t, so a formatter that negated the value
    // first would overflow here.
    ASSERT_GT(kvx::FormatStartRequestText(big, url, INT64_MIN, "u"), 0);
    EXPECT_NE(big.find("\"timestamp\":\"-9223372036854775808\""), std::string::npos) << big;
}

TEST(StartText, RefusalsLeaveTextUntouched) {
    struct Case {
        std::string url;
        int64_t ts;
        std::string uuid;
    } cases[] = {
        {"", 42, "u"},
        {"kvx://r:1/talk?", 0, "u"},
        {"kvx://r:1/talk?", 42, ""},
    };
    // An empty url, a zero timestamp and an empty uuid are each refused on their own, whereas a
    // negative timestamp is accepted in the test above.
    for (const auto &c : cases) {
        std::string text = "keep";
        EXPECT_EQ(kvx::FormatStartRequestText(text, c.url, c.ts, c.uuid), -1);
        EXPECT_EQ(text, "keep");
    }
}

TEST(StartText, EscapesQuotesBackslashesAndControls) {
    std::string out;
    kvx::AppendJsonEscaped(out, std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f\xc3\xa9", 15));
    EXPECT_EQ(out, "a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xc3\xa9");

    std::string text;
    ASSERT_GT(kvx::FormatStartRequestText(text, "kvx://r:1/talk?a=\"x\"", 1, "u\\1"), 0);
    EXPECT_NE(text.find("\"url\":\"kvx://r:1/talk?a=\\\"x\\\"\","), std::string::npos) << text;
    EXPECT_NE(text.find("\"uuid\":\"u\\\\1\"\r\n}"), std::string::npos) << text;
}

TEST(StartText, LimitOf2048BytesCountsEscapes) {
    // 46 fixed characters and a 1-digit timestamp leave 2001 for url and uuid.
    const std::string uuid = "u";
    const std::string url2000(2000, 'x');
    std::string text;
    // 46 + 1 + 2000 + 1 = 2048: the limit itself is still allowed, and one byte more is refused.
    EXPECT_EQ(kvx::FormatStartRequestText(text, url2000, 5, uuid), 2048);
    EXPECT_EQ(text.size(), kvx::kStartTextMax);

    const std::string url2001(2001, 'x');
    text = "keep";
    EXPECT_EQ(kvx::FormatStartRequestText(text, url2001, 5, uuid), -1);
    EXPECT_EQ(text, "keep");

    // One quote written as two characters takes the text over the limit.
    std::string quoted = url2000;
    quoted[0] = '"';
    EXPECT_EQ(kvx::FormatStartRequestText(text, quoted, 5, uuid), -1);
    EXPECT_EQ(kvx::FormatStartRequestText(text, url2000, 55, uuid), -1); // one more digit
    EXPECT_EQ(kvx::FormatStartRequestText(text, std::string(1 << 20, 'x'), 5, uuid), -1);
    // One check covers the three refusals above, as none of them may write to the text.
    EXPECT_EQ(text, "keep");
}

} // namespace
