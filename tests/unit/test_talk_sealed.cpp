// A protected talk with the real crypto library, against the fake talk
// server acting as an encrypting relay: requests, the answer, and audio in
// both directions, for both ciphers; the replies that fail the start closed,
// input outside confirmed keys, and replays from an earlier talk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base64.h"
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
    ASSERT_EQ(t.s->InputAudioData(reinterpret_cast<const unsigned char *>(small.data()), 3, 0x4100),
              0);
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
                         ::testing::Values(uint8_t(KVXCLN_ECDH_CHACHA20),
                                           uint8_t(KVXCLN_ECDH_AES256GCM)));

// A sealed reply accepting a talk, for another request than the one the
// handle sent (another talk's, or one a relay with other key material
// answered): made with a crypto session of its own.
std::string ReplyToAnotherRequest(const std::string &material) {
    SealedRelay relay(material);
    unsigned char mk[SEALIX_KEY_SIZE], sk[SEALIX_KEY_SIZE], out[SEALIX_MAX_OUTPUT];
    int len = 0;
    const SEALIX_SESSION other = Sealix_CreateSession();
    std::string reply;
    if (Sealix_GenerateMasterKey(reinterpret_cast<const unsigned char *>(material.data()),
                                 static_cast<int>(material.size()), mk) == 0 &&
        Sealix_GenerateSessionKey(sk) == 0 &&
        Sealix_EncECDHReqPackage(other, 1, mk, sk, reinterpret_cast<const unsigned char *>("{}"), 2,
                                 out, &len) == 0) {
        std::string text;
        if (relay.OpenRequest(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len)),
                              &text, nullptr))
            reply = relay.AcceptingReply("audio_code_value=2;");
    }
    Sealix_DestroySession(other);
    return reply;
}

// With encryption set up, a start succeeds only when the relay's reply opens
// and its "ecdh" answer checks. Every other reply that would start the talk
// fails it with 115: the connection is closed at once, nothing more is sent,
// and no audio is switched on. The relay's refusals pass through.
TEST(SealedTalkStart, RepliesThatDoNotConfirmTheKeysFailClosed) {
    struct Row {
        const char *name;
        // The reply message, from the relay talk that opened the request.
        std::function<std::string(SealedRelay &)> reply;
        int result;
    };
    const std::string junkAnswer = kvx::Base64Encode(
        reinterpret_cast<const unsigned char *>(std::string(SEALIX_ANSWER_SIZE, 'A').data()),
        SEALIX_ANSWER_SIZE);
    const std::vector<Row> rows = {
        {"plain accepting reply",
         [](SealedRelay &) { return Frame(2, 1, 0, "audio_code_value=2;"); }, 115},
        {"tampered sealed reply",
         [](SealedRelay &r) {
             std::string body = r.AcceptingReply("audio_code_value=2;");
             body[body.size() / 2] ^= 0x01;
             return Frame(6, 1, 0, body);
         },
         115},
        {"low-order relay key",
         [](SealedRelay &r) {
             std::string body = r.AcceptingReply("audio_code_value=2;");
             std::fill(body.begin() + 1, body.begin() + 33, '\0');
             return Frame(6, 1, 0, body);
         },
         115},
        {"reply to another request",
         [](SealedRelay &) { return Frame(6, 1, 0, ReplyToAnotherRequest(kKey)); }, 115},
        {"relay with other key material",
         [](SealedRelay &) { return Frame(6, 1, 0, ReplyToAnotherRequest("other key material")); },
         115},
        {"sealed reply without an answer",
         [](SealedRelay &r) {
             r.MakeKeysAndAnswer();
             return Frame(6, 1, 0, r.SealReply("audio_code_value=2;"));
         },
         115},
        {"empty answer",
         [](SealedRelay &r) {
             r.MakeKeysAndAnswer();
             return Frame(6, 1, 0, r.SealReply("ecdh=;audio_code_value=2;"));
         },
         115},
        {"answer that does not check",
         [&](SealedRelay &r) {
             r.MakeKeysAndAnswer();
             return Frame(6, 1, 0, r.SealReply("ecdh=" + junkAnswer + ";audio_code_value=2;"));
         },
         115},
        {"refusal carrying code 0", [](SealedRelay &) { return Frame(4, 3, 0, ""); }, 115},
        {"the relay's refusal", [](SealedRelay &) { return Frame(4, 3, 410, ""); }, 410},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Talk t;
        SealedRelay relay(kKey);
        ASSERT_EQ(t.s->SetupEcdh(kKey, KVXCLN_ECDH_CHACHA20), 0);
        t.server.Read()
            .SendComputed([&] {
                std::string text;
                if (!relay.OpenRequest(t.server.MessageAt(0).body, &text, nullptr))
                    return std::string();
                return row.reply(relay);
            })
            .ReadUntilClosed();
        EXPECT_EQ(t.Start(), row.result);
        EXPECT_EQ(kvxtest::In(t.s).dataEncrypted, 0);
        if (row.result == 115) {
            EXPECT_TRUE(t.server.WaitForPeerCloses(1)) << "closed by the failed start itself";
            EXPECT_EQ(t.server.MessageCount(), 1u) << "nothing but the start request";
        }
    }
}

// A redirected start has to confirm the keys with the relay it is sent to.
TEST(SealedTalkStart, RedirectedStartConfirmsWithTheNewRelay) {
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "the new relay seals its reply" : "the new relay answers plain");
        Talk t;
        kvxtest::FakeTalkServer second;
        SealedRelay relay(kKey);
        ASSERT_EQ(t.s->SetupEcdh(kKey, KVXCLN_ECDH_CHACHA20), 0);
        t.server.Read().Reply(2, 1, 6,
                              "kvx://127.0.0.1:" + std::to_string(second.port()) +
                                  "/talk://relay?dev=dev01");
        if (sealed)
            relay.AcceptOn(second, "audio_code_value=2;");
        else
            second.Read().Reply(2, 1, 0, "audio_code_value=2;");
        second.ReadUntilClosed();
        EXPECT_EQ(t.Start(), sealed ? 0 : 115);
        EXPECT_EQ(kvxtest::In(t.s).dataEncrypted, sealed ? 1 : 0);
        ASSERT_EQ(t.s->StopTalk(), 0);
        ASSERT_TRUE(second.WaitForPeerCloses(1));
        // A talk that did not start sends no stop request.
        EXPECT_EQ(second.MessageCount(), sealed ? 2u : 1u);
        EXPECT_EQ(second.MessageAt(0).kind, 5u);
    }
}

// No block of an encrypted talk is ever queued plain: one handed in before
// the talk keys are confirmed, or after the stop, is refused.
TEST(SealedTalkStart, InputOutsideConfirmedKeysIsRefused) {
    Talk t;
    SealedRelay relay(kKey);
    ASSERT_EQ(t.s->SetupEcdh(kKey, KVXCLN_ECDH_AES256GCM), 0);
    const unsigned char block[4] = {1, 2, 3, 4};
    EXPECT_EQ(t.s->InputAudioData(block, 4, 0x4100), -1);
    EXPECT_EQ(t.SendQueueSize(), 0u);

    relay.AcceptOn(t.server, "audio_code_value=2;").ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_EQ(t.s->InputAudioData(block, 4, 0x4100), 0);
    ASSERT_TRUE(t.server.WaitForMessages(2));
    ASSERT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.s->InputAudioData(block, 4, 0x4100), -1);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));

    const std::vector<WireMessage> got = t.server.Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, 5u);
    EXPECT_EQ(got[1].kind, 7u);
    std::string plain;
    ASSERT_TRUE(relay.OpenData(got[1].body, &plain));
    EXPECT_EQ(plain, "\x01\x02\x03\x04");
    EXPECT_EQ(got[2].kind, 5u);
}

// What was recorded from one talk on a handle (the relay's reply and its
// audio) opens in no later talk on that handle: the replayed reply fails the
// start, and replayed audio in a genuine later talk is not delivered.
TEST(SealedTalkStart, NothingOfAnEarlierTalkOpensInTheNext) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, KVXCLN_ECDH_CHACHA20), 0);
    SealedRelay first(kKey), second(kKey);
    const std::string audio1 = Pattern(640, 1), audio2 = Pattern(640, 2);
    std::string reply1, audioFrame1;
    t.server.Read()
        .SendComputed([&] {
            std::string text;
            first.OpenRequest(t.server.MessageAt(0).body, &text, nullptr);
            reply1 = Frame(6, 1, 0, first.AcceptingReply("audio_code_value=2;"));
            return reply1;
        })
        .SendComputed([&] { return audioFrame1 = Frame(7, 0x4100, 0, first.SealData(audio1)); })
        .ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.rec.WaitForDeliveries(2));
    ASSERT_EQ(t.s->StopTalk(), 0);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));

    // Talk 2 gets talk 1's reply again.
    t.server.Accept().Read().SendComputed([&] { return reply1; }).ReadUntilClosed();
    EXPECT_EQ(t.Start(), 115);
    ASSERT_TRUE(t.server.WaitForPeerCloses(2));

    // Talk 3 is genuine, and talk 1's audio is slipped in before its own.
    t.server.Accept();
    second.AcceptOn(t.server, "audio_code_value=2;")
        .SendComputed([&] { return audioFrame1; })
        .SendComputed([&] { return Frame(7, 0x4100, 0, second.SealData(audio2)); })
        .ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.rec.WaitForDeliveries(4));
    ASSERT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.rec.DeliveredBytes(), audio1 + audio2);
}

} // namespace
