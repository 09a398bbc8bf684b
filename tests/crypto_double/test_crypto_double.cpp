// The crypto set-up and the package paths of a talk, against the scriptable
// double of the crypto library: set-up results and what each leaves behind,
// what goes into each library call, the encrypted requests and audio on the
// wire, and the encrypted reply branch of the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "log_capture.h"
#include "sealix_double.h"
#include "session_harness.h"

namespace {

namespace sd = sealixdouble;
using kvxtest::Frame;
using kvxtest::Header;
using kvxtest::kTimestamp;
using kvxtest::kUuid;
using kvxtest::Pattern;
using kvxtest::Talk;
using kvxtest::WireMessage;

const std::string kKey = "0123456789abcdef";

std::string B64(const std::string &s) {
    return kvx::Base64Encode(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

std::string StartText(const std::string &url) {
    return "{\r\n \"url\":\"" + url + "\",\r\n \"timestamp\":\"" + std::to_string(kTimestamp) +
           "\",\r\n \"uuid\":\"" + kUuid + "\"\r\n}";
}

class CryptoDouble : public ::testing::Test {
protected:
    void SetUp() override { sd::Reset(); }
    void TearDown() override { sd::Reset(); }
};

// ---- Set-up

TEST_F(CryptoDouble, SetupResultsAndWhatTheyLeave) {
    struct Row {
        const char *name;
        std::function<void(sd::Script &)> script;
        std::string key;
        int expected;
        bool sessionKept; // ecdhSession holds the created handle
    } rows[] = {
        {"works", [](sd::Script &) {}, kKey, 0, true},
        {"empty key material", [](sd::Script &) {}, "", -1, false},
        // Never shortened at a zero byte: refused wherever it is.
        {"zero byte inside", [](sd::Script &) {},
         std::string("0123\0"
                     "4567",
                     9),
         -1, false},
        {"zero byte first", [](sd::Script &) {},
         std::string("\0"
                     "abcdef",
                     7),
         -1, false},
        {"zero byte last", [](sd::Script &) {}, std::string("abcdef\0", 7), -1, false},
        {"master key fails", [](sd::Script &s) { s.masterKeyResult = 3; }, kKey, -2, false},
        {"session key fails", [](sd::Script &s) { s.sessionKeyResult = -9; }, kKey, -3, false},
        {"no session", [](sd::Script &s) { s.nextHandle = 0; }, kKey, -4, false},
        {"verification switch fails", [](sd::Script &s) { s.enableResult = 1; }, kKey, -5, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sd::Reset();
        sd::Update(row.script);
        {
            Talk t;
            EXPECT_EQ(t.s->SetupEcdh(row.key, 2), row.expected);
            EXPECT_EQ(kvxtest::In(t.s).ecdhEnabled, row.expected == 0 ? 1 : 0);
            EXPECT_EQ(kvxtest::In(t.s).ecdhKeyFlag, row.expected == 0 ? 2 : 0);
            EXPECT_EQ(kvxtest::In(t.s).ecdhSession,
                      row.sessionKept ? SEALIX_SESSION(0x5E00) : SEALIX_SESSION(0));
            // A handle whose set-up failed does not start in the clear.
            if (row.expected != 0) {
                EXPECT_EQ(t.Start(), 115);
            }
        }
        // The handle is released with the session object, exactly once.
        const std::vector<sd::Call> destroyed = sd::CallsOf("destroy");
        if (row.sessionKept) {
            ASSERT_EQ(destroyed.size(), 1u);
            EXPECT_EQ(destroyed[0].handle, SEALIX_SESSION(0x5E00));
        } else {
            EXPECT_TRUE(destroyed.empty());
        }
    }
}

TEST_F(CryptoDouble, SetupCallsInOrderWithTheWholeMaterial) {
    Talk t;
    // Binary material (no zero byte) reaches the library whole.
    std::string binary;
    for (int i = 0; i < 32; ++i) binary += static_cast<char>(0xE0 + (i * 7) % 31 + 1);
    ASSERT_EQ(t.s->SetupEcdh(binary, 1), 0);
    const std::vector<sd::Call> calls = sd::Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].fn, "master");
    EXPECT_EQ(calls[0].in, binary);
    EXPECT_EQ(calls[1].fn, "sessionkey");
    EXPECT_EQ(calls[2].fn, "create");
    EXPECT_EQ(calls[3].fn, "enable");
    EXPECT_EQ(calls[3].handle, SEALIX_SESSION(0x5E00));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(kvxtest::In(t.s).masterKey), 32),
              sd::MasterKeyBytes());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(kvxtest::In(t.s).sessionKey), 32),
              sd::SessionKeyBytes());
}

// Once a set-up was made on a handle, a start runs encrypted or not at all:
// after a failed set-up (here one that follows a good one) the start fails
// with 115 before anything is connected, until a set-up works again.
TEST_F(CryptoDouble, FailedSetupLeavesNoStartUntilASetupWorks) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
    sd::Update([](sd::Script &s) { s.masterKeyResult = 1; });
    EXPECT_EQ(t.s->SetupEcdh(kKey, 2), -2);
    EXPECT_EQ(kvxtest::In(t.s).ecdhEnabled, 0);
    EXPECT_EQ(kvxtest::In(t.s).ecdhKeyFlag, 1);
    EXPECT_EQ(t.Start(), 115);
    EXPECT_TRUE(sd::CallsOf("req").empty()) << "no request was built";

    sd::Update([](sd::Script &s) { s.masterKeyResult = 0; });
    ASSERT_EQ(t.s->SetupEcdh(kKey, 2), 0);
    t.server.Read()
        .Reply(6, 1, 0, sd::Sealed("ecdh=" + B64(sd::Sealed("a")) + ";"))
        .ReadUntilClosed();
    EXPECT_EQ(t.Start(), 0);
    EXPECT_EQ(t.server.MessageAt(0).kind, 5u);
}

TEST_F(CryptoDouble, SecondSetupReleasesTheFirstSession) {
    {
        Talk t;
        ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
        ASSERT_EQ(t.s->SetupEcdh(kKey, 2), 0);
        EXPECT_EQ(kvxtest::In(t.s).ecdhSession, SEALIX_SESSION(0x5E01));
        const std::vector<sd::Call> destroyed = sd::CallsOf("destroy");
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_EQ(destroyed[0].handle, SEALIX_SESSION(0x5E00));
    }
    const std::vector<sd::Call> destroyed = sd::CallsOf("destroy");
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_EQ(destroyed[1].handle, SEALIX_SESSION(0x5E01));
}

// ---- Encrypted requests

// With the set-up made, the start and stop requests travel as request
// packages of kind 5 whose length is the package's size; the package call
// gets the session, the option byte and both keys.
TEST_F(CryptoDouble, RequestsTravelAsRequestPackages) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 2), 0);
    const std::string url = t.server.TalkUrl();
    t.server.Read()
        .Reply(6, 1, 0, sd::Sealed("ecdh=" + B64(sd::Sealed("a")) + ";"))
        .ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(kvxtest::In(t.s).dataEncrypted, 1);
    ASSERT_EQ(t.s->StopTalk(), 0);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));

    const std::vector<WireMessage> got = t.server.Messages();
    ASSERT_EQ(got.size(), 2u);
    const std::string startPackage = sd::RequestPackage(StartText(url));
    EXPECT_EQ(got[0].header, Header(5, 4, 0, static_cast<uint32_t>(startPackage.size())));
    EXPECT_EQ(got[0].body, startPackage);
    const std::string stopPackage = sd::RequestPackage(url);
    EXPECT_EQ(got[1].header, Header(5, 2, 0, static_cast<uint32_t>(stopPackage.size())));
    EXPECT_EQ(got[1].body, stopPackage);

    const std::vector<sd::Call> req = sd::CallsOf("req");
    ASSERT_EQ(req.size(), 2u);
    for (const sd::Call &c : req) {
        EXPECT_EQ(c.handle, SEALIX_SESSION(0x5E00));
        EXPECT_EQ(c.option, 2u);
        EXPECT_EQ(c.masterKey, sd::MasterKeyBytes());
        EXPECT_EQ(c.sessionKey, sd::SessionKeyBytes());
    }
}

// A request that cannot be encrypted is not sent: the start fails with 100
// before anything is connected (the connection routine never runs).
TEST_F(CryptoDouble, FailedRequestEncryptionSendsNothing) {
    kvxtest::LogCapture log;
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
    sd::Update([](sd::Script &s) { s.requestResult = -1; });
    EXPECT_EQ(t.Start(), 100);
    EXPECT_EQ(sd::CallsOf("req").size(), 1u);
    EXPECT_TRUE(log.LinesAt(1116).empty()) << "nothing was connected";
}

// ---- The encrypted reply

struct ReplyRow {
    const char *name;
    uint32_t kind, command, code;
    std::string body;
    int result;
    int codec; // -1: not checked
    uint8_t dataEncrypted;
    std::vector<std::string> decrypted; // inputs of the decryptions, in order
};

// With encryption set up, the talk starts only when the sealed accepting
// reply opens and its "ecdh" answer checks. Every other reply that would
// start it fails the start with 115: the connection is closed at once and
// nothing more is sent. The relay's own codes pass through.
TEST_F(CryptoDouble, EncryptedReplyBranch) {
    const std::string answer = sd::Sealed("answer");
    const std::string accepted = "ecdh=" + B64(answer) + ";audio_code_value=21;";
    const std::string badAnswer = "ecdh=" + B64("junk") + ";audio_code_type=MP3";
    const std::vector<ReplyRow> rows = {
        {"answer applied", 6, 1, 0, sd::Sealed(accepted), 0, 21, 1, {sd::Sealed(accepted), answer}},
        {"answer that does not check",
         6,
         1,
         0,
         sd::Sealed(badAnswer),
         115,
         -1,
         0,
         {sd::Sealed(badAnswer), "junk"}},
        {"empty answer",
         6,
         1,
         0,
         sd::Sealed("ecdh=;audio_code_type=G722"),
         115,
         -1,
         0,
         {sd::Sealed("ecdh=;audio_code_type=G722")}},
        {"no answer",
         6,
         1,
         0,
         sd::Sealed("audio_code_type=AC3"),
         115,
         -1,
         0,
         {sd::Sealed("audio_code_type=AC3")}},
        {"body that does not open",
         6,
         1,
         0,
         "audio_code_type=AC3",
         115,
         -1,
         0,
         {"audio_code_type=AC3"}},
        {"plain accepting reply", 2, 1, 0, "audio_code_type=AC3", 115, -1, 0, {}},
        {"refusal carrying code 0", 4, 3, 0, "", 115, -1, 0, {}},
        {"the relay's refusal", 4, 3, 403, "", 403, -1, 0, {}},
        {"other code: plain text", 6, 1, 5, "ecdh=" + B64(answer), 5, -1, 0, {}},
        {"sealed reply to another command", 6, 2, 0, sd::Sealed(accepted), 109, -1, 0, {}},
    };
    for (const ReplyRow &row : rows) {
        SCOPED_TRACE(row.name);
        sd::Reset();
        Talk t;
        ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
        t.server.Read().Reply(row.kind, row.command, row.code, row.body).ReadUntilClosed();
        EXPECT_EQ(t.Start(), row.result);
        if (row.codec >= 0) {
            EXPECT_EQ(kvxtest::In(t.s).codecType, row.codec);
        }
        EXPECT_EQ(kvxtest::In(t.s).dataEncrypted, row.dataEncrypted);
        std::vector<std::string> decrypted;
        for (const sd::Call &c : sd::CallsOf("dec")) decrypted.push_back(c.in);
        EXPECT_EQ(decrypted, row.decrypted);
        if (row.result == 115) {
            EXPECT_TRUE(t.server.WaitForPeerCloses(1)) << "closed by the failed start itself";
            EXPECT_EQ(t.server.MessageCount(), 1u) << "nothing but the start request";
            EXPECT_TRUE(sd::CallsOf("data").empty());
        }
    }
}

// Once the answer is applied, audio is encrypted both ways: sent blocks as
// data packages of kind 7, received bodies (of either kind) opened.
TEST_F(CryptoDouble, AudioIsEncryptedBothWaysAfterTheAnswer) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
    const std::string reply = "ecdh=" + B64(sd::Sealed("answer")) + ";audio_code_type=G711_A";
    const std::string fromServer = Pattern(320, 4);
    t.server.Read()
        .Reply(6, 1, 0, sd::Sealed(reply))
        .Reply(3, 0x4100, 0, sd::Sealed(fromServer))
        .Reply(7, 0x4100, 0, sd::Sealed(fromServer))
        .Read();
    ASSERT_EQ(t.Start(), 0);
    ASSERT_EQ(kvxtest::In(t.s).dataEncrypted, 1);
    const unsigned char abc[3] = {0x61, 0x62, 0x63};
    ASSERT_EQ(t.s->InputAudioData(abc, 3, 0x4100), 0);

    ASSERT_TRUE(t.server.WaitForMessages(2));
    const WireMessage audio = t.server.MessageAt(1);
    const std::string package = sd::DataPackage("abc");
    EXPECT_EQ(audio.header, Header(7, 0x4100, 0, static_cast<uint32_t>(package.size())));
    EXPECT_EQ(audio.body, package);
    ASSERT_TRUE(t.rec.WaitForDeliveries(2));
    EXPECT_EQ(t.rec.Deliveries(), (std::vector<std::string>{fromServer, fromServer}));
}

// With encryption set up, no block is ever queued plain: one handed in before
// the talk keys are confirmed is refused, and the start that follows sends
// nothing plain.
TEST_F(CryptoDouble, InputBeforeTheKeysAreConfirmedIsRefused) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
    sd::Update([](sd::Script &s) { s.dataResult = -1; }); // no confirmed keys yet
    const unsigned char abc[3] = {0x61, 0x62, 0x63};
    EXPECT_EQ(t.s->InputAudioData(abc, 3, 0x4100), -1);
    EXPECT_EQ(t.SendQueueSize(), 0u);

    t.server.Read().Reply(6, 1, 0, sd::Sealed("ecdh=" + B64(sd::Sealed("a")) + ";")).Read();
    sd::Update([](sd::Script &s) { s.dataResult = 0; });
    ASSERT_EQ(t.Start(), 0);
    ASSERT_EQ(t.s->InputAudioData(abc, 3, 0x4100), 0);
    ASSERT_TRUE(t.server.WaitForMessages(2));
    EXPECT_EQ(t.server.MessageAt(1).header, Header(7, 0x4100, 0, 3 + SEALIX_DATA_OVERHEAD));
}

// With a packet codec, a body that does not open is an empty packet.
TEST_F(CryptoDouble, UnopenedPacketIsDeliveredEmpty) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
    const std::string reply = "ecdh=" + B64(sd::Sealed("a")) + ";audio_code_value=20;";
    t.server.Read()
        .Reply(6, 1, 0, sd::Sealed(reply))
        .Reply(7, 0x4100, 0, "not sealed")
        .Reply(7, 0x4100, 0, sd::Sealed("pkt"));
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.rec.WaitForDeliveries(2));
    EXPECT_EQ(t.rec.Deliveries(), (std::vector<std::string>{"", "pkt"}));
}

// Encrypted input: up to 1,475 bytes fit one package; a larger block, or one
// the library fails to encrypt, is refused with nothing queued.
TEST_F(CryptoDouble, EncryptedInputLimits) {
    Talk t;
    ASSERT_EQ(t.s->SetupEcdh(kKey, 1), 0);
    kvxtest::In(t.s).dataEncrypted = 1;
    const std::string block(100000, 'b');
    const unsigned char *p = reinterpret_cast<const unsigned char *>(block.data());
    EXPECT_EQ(t.s->InputAudioData(p, KVXCLN_MAX_ENCRYPTED_BLOCK, 0x4200), 0);
    EXPECT_EQ(t.s->InputAudioData(p, KVXCLN_MAX_ENCRYPTED_BLOCK + 1, 0x4200), -1);
    EXPECT_EQ(t.s->InputAudioData(p, 100000, 0x4200), -1);
    sd::Update([](sd::Script &s) { s.dataResult = -1; });
    EXPECT_EQ(t.s->InputAudioData(p, 10, 0x4200), -1);
    ASSERT_EQ(t.SendQueueSize(), 1u);
    kvx::PacketItem *item = nullptr;
    ASSERT_EQ(kvxtest::In(t.s).PopSendItem(&item), 0);
    EXPECT_EQ(item->len, 16 + 1500);
    kvx::FreePacketItem(item);
}

} // namespace
