// Message header layout and how received messages are classified.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framing.h"

namespace {

using kvx::TalkMessageClass;
using kvx::TalkPacketHeader;

// Unsigned elements let bytes such as 0x80 compare equal to the expected lists, where a plain char
// may be negative.
std::vector<unsigned char> Bytes(const std::string &s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(Framing, HeaderRoundTripIsBigEndian) {
    // The top bit is set in the second and third words and the four values differ, so a swapped
    // field, a reversed byte order or a sign extension would show in the raw bytes.
    const TalkPacketHeader h{0x01020304u, 0x80000000u, 0xFFFFFFFFu, 0x00002C00u};
    unsigned char raw[kvx::kHeaderSize];
    kvx::EncodeHeader(h, raw);
    const std::vector<unsigned char> expected = {0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x00, 0x00,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x2C, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + kvx::kHeaderSize), expected);

    // Decodes the bytes just compared with the fixed list, so an encoder and decoder sharing the
    // same wrong layout could not pass together.
    TalkPacketHeader back = kvx::DecodeHeader(raw);
    EXPECT_EQ(back.kind, h.kind);
    EXPECT_EQ(back.command, h.command);
    EXPECT_EQ(back.code, h.code);
    EXPECT_EQ(back.length, h.length);
    // A relay's code word carries negative codes as their two's complement.
    EXPECT_EQ(static_cast<int32_t>(back.code), -1);
}

TEST(Framing, WorkedMessages) {
    // A plain start request with a 100-byte text.
    const std::string text(100, 't');
    std::string start =
        kvx::FrameMessage(kvx::kKindRequest, kvx::kCmdStart, text.data(), text.size());
    // 16 header bytes plus 100 of text. This must be an ASSERT because substr(16) below throws on
    // a string shorter than 16.
    ASSERT_EQ(start.size(), 116u);
    // Four big-endian words: kind 1, command 4, code 0 and length 0x64, which is 100. The length
    // counts the text only, not the header.
    const std::vector<unsigned char> startHead = {0, 0, 0, 1, 0, 0, 0, 4,
                                                  0, 0, 0, 0, 0, 0, 0, 0x64};
    EXPECT_EQ(Bytes(start.substr(0, 16)), startHead);
    EXPECT_EQ(start.substr(16), text);

    // Plain audio "abc" of each stream type.
    struct AudioCase {
        // Passed to FrameMessage as the command word, so 0x4100 appears as 0, 0, 0x41, 0 in bytes
        // 4 to 7.
        uint32_t stream;
        std::vector<unsigned char> bytes;
    } audio[] = {
        {kvx::kStreamLive,
         {0, 0, 0, 3, 0, 0, 0x41, 0x00, 0, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x62, 0x63}},
        {kvx::kStreamAssured2,
         {0, 0, 0, 3, 0, 0, 0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x62, 0x63}},
    };
    for (const AudioCase &c : audio)
        EXPECT_EQ(Bytes(kvx::FrameMessage(kvx::kKindAudio, c.stream, "abc", 3)), c.bytes)
            << std::hex << c.stream;

    // A header alone is a whole message.
    std::string stop = kvx::FrameMessage(kvx::kKindRequest, kvx::kCmdStop, nullptr, 0);
    // Kind 1 and command 2, then zero code and length. A null body of size 0 adds nothing after
    // the sixteen bytes.
    const std::vector<unsigned char> stopBytes = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(stop), stopBytes);
}

TEST(Framing, StartExchangeKinds) {
    // The range runs one past kind 8, so that both the odd kinds and the values just outside the
    // replies are tried.
    for (uint32_t kind = 0; kind <= 9; ++kind) {
        bool expected = kind == 2 || kind == 4 || kind == 6 || kind == 8;
        EXPECT_EQ(kvx::IsReplyKind(kind), expected) << kind;
    }
    // The low bits alone equal kind 2, so a check that masked or narrowed the word would accept
    // it.
    EXPECT_FALSE(kvx::IsReplyKind(0x80000002u));

    struct Case {
        TalkPacketHeader h;
        // Needs kind 6 and code 0 together: the same header with code 7 is not sealed.
        bool sealed;
        // Set by kind 4 or by command 3, even with code 0. A code alone is not enough, as kind 6,
        // command 1, code 7 shows. One reply can be both sealed and a refusal.
        bool refusal;
    } cases[] = {
        {{6, 1, 0, 40}, true, false},
        // kind 6 with a code: plain text
        {{6, 1, 7, 40}, false, false},
        {{2, 1, 0, 10}, false, false},
        {{4, 1, 120, 0}, false, true},
        {{2, 3, 121, 0}, false, true},
        {{6, 3, 0, 0}, true, true},
        {{8, 1, 0, 0}, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kvx::IsSealedReply(c.h), c.sealed)
            << c.h.kind << "/" << c.h.command << "/" << c.h.code;
        EXPECT_EQ(kvx::IsRefusal(c.h), c.refusal)
            << c.h.kind << "/" << c.h.command << "/" << c.h.code;
    }
}

// Rows that fit two rules pin their order. Kind 8 with command 2 ends the talk rather than
// acknowledging a stop, and kind 9 with length 11,265 is Oversized although kind 9 with length 0
// is Other. Swapping two checks in ClassifyTalkMessage changes such a result.
TEST(Framing, ReceiveClassificationFirstRuleWins) {
    struct Case {
        TalkPacketHeader h;
        TalkMessageClass expected;
    } cases[] = {
        // end of talk before any size test
        {{4, 0, 55, 1000000}, TalkMessageClass::EndOfTalk},
        {{8, 2, 0, 0}, TalkMessageClass::EndOfTalk},
        {{8, 0x4100, 0, 20}, TalkMessageClass::EndOfTalk},
        {{6, 3, 9, 0}, TalkMessageClass::EndOfTalk},
        {{3, 3, 0, 320}, TalkMessageClass::EndOfTalk},
        // stop acknowledgement before the size test
        {{2, 2, 0, 0}, TalkMessageClass::StopAck},
        {{6, 2, 0, 0xFFFFFFFFu}, TalkMessageClass::StopAck},
        // size: 11,264 taken, 11,265 and a top bit refused
        {{3, 0x4100, 0, 11264}, TalkMessageClass::Audio},
        {{7, 0x4100, 0, 11265}, TalkMessageClass::Oversized},
        {{3, 0x4100, 0, 0x80000000u}, TalkMessageClass::Oversized},
        {{9, 0, 0, 11265}, TalkMessageClass::Oversized},
        // audio whatever the command; everything else dropped
        {{7, 0x1234, 0, 0}, TalkMessageClass::Audio},
        {{1, 4, 0, 10}, TalkMessageClass::Other},
        {{2, 1, 0, 10}, TalkMessageClass::Other},
        {{5, 2, 0, 10}, TalkMessageClass::Other},
        {{9, 0, 0, 0}, TalkMessageClass::Other},
        {{0x80000003u, 0, 0, 0}, TalkMessageClass::Other},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kvx::ClassifyTalkMessage(c.h), c.expected)
            << "kind " << c.h.kind << " command " << c.h.command << " length " << c.h.length;
    }
}

TEST(Framing, PacketCodecsAreTheOpusCodes) {
    // 18 and 22 are the neighbours of the accepted range 19 to 21, so a bound that is off by one
    // fails here.
    for (int codec : {-1, 0, 1, 18, 22, 99}) EXPECT_FALSE(kvx::IsPacketCodec(codec)) << codec;
    for (int codec : {19, 20, 21}) EXPECT_TRUE(kvx::IsPacketCodec(codec)) << codec;
}

} // namespace
