// A protected talk with the real crypto library, against the fake talk
// server acting as an encrypting relay: requests, the answer, and audio in
// both directions, for both ciphers; and what a tampered reply does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sealed_relay.h"
#include "session_harness.h"

namespace {

using kvxtest::Frame;
using kvxtest::kTimestamp;
using kvxtest::kUuid;
using kvxtest::Pattern;
using kvxtest::SealedRelay;
using kvxtest::Talk;
using kvxtest::WireMessage;

const std::string kKey = "shared key material of the talk";

class SealedTalk : public ::testing::TestWithParam<uint8_t> {};

TEST_P(SealedTalk, EncryptedTalkEndToEnd) {
    const uint8_t option = GetParam();
    Talk t;
    SealedRelay relay(kKey);
    ASSERT_TRUE(relay.Valid());
    ASSERT_EQ(t.s->SetupEcdh(kKey, option), 0);

    const std::string url = t.server.TalkUrl();
    const std::string fromRelay = Pattern(640, 5);
    relay.AcceptOn(t.server, "audio_code_value=2;")
        .Read(2)
        .SendComputed([&] { return Frame(7, 0x4100, 0, relay.SealData(fromRelay)); })
        .ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(kvxtest::In(t.s).dataEncrypted, 1);
    EXPECT_EQ(kvxtest::In(t.s).codecType, 2);
    EXPECT_EQ(relay.RequestOption(), option);
    EXPECT_EQ(relay.RequestText(), "{\r\n \"url\":\"" + url + "\",\r\n \"timestamp\":\"" +
                                       std::to_string(kTimestamp) + "\",\r\n \"uuid\":\"" + kUuid +
                                       "\"\r\n}");

    const std::string small = "abc";
    const std::string full(KVXCLN_MAX_ENCRYPTED_BLOCK, 'f');
    ASSERT_EQ(t.s->InputAudioData(reinterpret_cast<const unsigned char *>(small.data()), 3, 0x4100), 0);
    ASSERT_EQ(t.s->InputAudioData(reinterpret_cast<const unsigned char *>(full.data()),
                                  KVXCLN_MAX_ENCRYPTED_BLOCK, 0x4200),
              0);
    EXPECT_EQ(t.s->InputAudioData(reinterpret_cast<const unsigned char *>(full.data()),
                                  KVXCLN_MAX_ENCRYPTED_BLOCK + 1, 0x4200),
              -1);

    ASSERT_TRUE(t.rec.WaitForDeliveries(2));
    EXPECT_EQ(t.rec.DeliveredBytes(), fromRelay);

    ASSERT_EQ(t.s->StopTalk(), 0);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));
    const std::vector<WireMessage> got = t.server.Messages();
    ASSERT_EQ(got.size(), 4u);
    const std::string sent[] = {small, full};
    for (int i = 0; i < 2; ++i) {
        const WireMessage &m = got[1 + i];
        EXPECT_EQ(m.kind, 7u);
        EXPECT_EQ(m.length, m.body.size());
        std::string plain;
        ASSERT_TRUE(relay.OpenData(m.body, &plain));
        EXPECT_EQ(plain, sent[i]);
    }
    EXPECT_EQ(got[3].kind, 5u);
    EXPECT_EQ(got[3].command, 2u);
    std::string stopText;
    ASSERT_TRUE(relay.OpenRequest(got[3].body, &stopText, nullptr));
    EXPECT_EQ(stopText, url);
    EXPECT_TRUE(t.server.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(BothCiphers, SealedTalk,
                         ::testing::Values(uint8_t(KVXCLN_ECDH_CHACHA20), uint8_t(KVXCLN_ECDH_AES256GCM)));

// A reply whose package was tampered with does not open: the reply text is
// empty, so the codec is the default and audio stays plain.
TEST(SealedTalkReply, TamperedReplyGivesAnEmptyText) {
    Talk t;
    SealedRelay relay(kKey);
    ASSERT_EQ(t.s->SetupEcdh(kKey, KVXCLN_ECDH_CHACHA20), 0);
    kvxtest::In(t.s).codecType = 7;
    t.server.Read().SendComputed([&] {
        const WireMessage m = t.server.MessageAt(0);
        std::string text;
        if (!relay.OpenRequest(m.body, &text, nullptr)) return std::string();
        std::string body = relay.AcceptingReply("audio_code_value=21;");
        if (!body.empty()) body[body.size() / 2] ^= 0x01;
        return Frame(6, 1, 0, body);
    });
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(kvxtest::In(t.s).codecType, 1);
    EXPECT_EQ(kvxtest::In(t.s).dataEncrypted, 0);
}

} // namespace
