// The describing exports, through the shared library: a text for every code,
// the codec names, and the version the library was built with.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec_table.h"
#include "kvx_client_lib.h"

namespace {

std::string Text(int32_t code) { return KVXCLN_GetResultText(code); }

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every code the library or the reference relay documents has a text of its
// own: none falls through to the generic family, and no two share a text.
TEST(ApiResultText, EveryDocumentedCodeHasItsOwnText) {
    std::vector<int32_t> local = {
        KVXCLN_E_PARAM,         KVXCLN_E_SOCKET,        KVXCLN_E_RECV,          KVXCLN_E_SEND,
        KVXCLN_E_CLOSED,        KVXCLN_E_REPLY_KIND,    KVXCLN_E_TIMEOUT,       KVXCLN_E_CONNECT,
        KVXCLN_E_REPLY_COMMAND, KVXCLN_MSG_SEND_FAILED, KVXCLN_MSG_RECV_FAILED, KVXCLN_E_THREADS,
        KVXCLN_E_URL,           KVXCLN_E_REDIRECT,      KVXCLN_E_ENCRYPTION,    KVXCLN_E_CANCELLED};
    const int32_t relay[] = {KVXCLN_RELAY_MALFORMED,    KVXCLN_RELAY_NEEDS_KEY,
                             KVXCLN_RELAY_NO_KEY,       KVXCLN_RELAY_UNSEALED,
                             KVXCLN_RELAY_BAD_CIPHER,   KVXCLN_RELAY_PAIR_FULL,
                             KVXCLN_RELAY_REPLAYED,     KVXCLN_RELAY_MISPLACED,
                             KVXCLN_RELAY_RATE_LIMITED, KVXCLN_RELAY_FULL};
    const int32_t negative[] = {KVXCLN_ERR, -2, -3, -4, -5};
    std::set<std::string> seen;
    auto own = [&](int32_t code) {
        const std::string t = Text(code);
        EXPECT_EQ(t.rfind("relay code ", 0), std::string::npos) << code << ": " << t;
        EXPECT_NE(t, Text(INT32_MIN)) << code;
        EXPECT_NE(t, Text(INT32_MAX)) << code;
        EXPECT_TRUE(seen.insert(t).second) << code << " shares its text: " << t;
        return t;
    };
    EXPECT_EQ(own(KVXCLN_OK), "success (0)");
    for (int32_t c : negative) local.push_back(c);
    for (int32_t c : local) {
        const std::string n = std::to_string(c);
        // A relay may send the same number: the text gives both readings.
        EXPECT_TRUE(EndsWith(own(c), " (" + n + "), or the relay's own code " + n)) << Text(c);
    }
    for (int32_t c : relay)
        EXPECT_TRUE(EndsWith(own(c), " (relay code " + std::to_string(c) + ")")) << Text(c);

    EXPECT_EQ(Text(KVXCLN_E_CONNECT),
              "could not connect: refused or timed out (108), or the relay's own code 108");
    EXPECT_EQ(Text(KVXCLN_E_ENCRYPTION),
              "the encryption set-up failed, or the relay did not confirm it (115), or the "
              "relay's own code 115");
}

// Codes the library never produces are the relay's: the numbered family, and
// fixed texts beyond it. Every text is static: the same pointer on every call and thread.
TEST(ApiResultText, OtherCodesGetTheGenericFamily) {
    const struct {
        int32_t code;
        const char *text;
    } cases[] = {
        {1, "relay code 1"},
        {9, "relay code 9"},
        {106, "relay code 106"},
        {404, "relay code 404"},
        {999, "relay code 999"},
        {1000, "relay code above 999"},
        {INT32_MAX, "relay code above 999"},
        {-6, "relay code -6"},
        {-999, "relay code -999"},
        {-1000, "relay code below -999"},
        {INT32_MIN, "relay code below -999"},
    };
    for (const auto &c : cases) EXPECT_EQ(Text(c.code), c.text) << c.code;

    const char *first = KVXCLN_GetResultText(404);
    const char *fromOther = nullptr;
    std::thread([&] { fromOther = KVXCLN_GetResultText(404); }).join();
    EXPECT_EQ(first, KVXCLN_GetResultText(404));
    EXPECT_EQ(first, fromOther);
}

TEST(ApiCodecName, EveryTableEntryAndNothingElse) {
    std::set<int> codes;
    for (const kvx::CodecEntry &e : kvx::kCodecTable) {
        EXPECT_STREQ(KVXCLN_GetCodecName(e.code), e.name);
        codes.insert(e.code);
    }
    EXPECT_EQ(codes.size(), 28u);
    EXPECT_STREQ(KVXCLN_GetCodecName(KVXCLN_CODEC_OPUS_16), "OPUS_16");
    for (int32_t unknown : {-1, 27, 98, 100, INT32_MIN})
        EXPECT_EQ(KVXCLN_GetCodecName(unknown), nullptr) << unknown;
}

TEST(ApiVersion, LibraryMatchesHeader) {
    const int v = KVXCLN_GetVersion();
    EXPECT_EQ(v, KVXCLN_VERSION_NUM);
    EXPECT_EQ(v >> 16, KVXCLN_VERSION_MAJOR);
    EXPECT_EQ((v >> 8) & 0xFF, KVXCLN_VERSION_MINOR);
    EXPECT_EQ(v & 0xFF, KVXCLN_VERSION_PATCH);
}

} // namespace
