// The crypto library, client and relay side together: key derivation, the
// request / reply / answer exchange, data packages both ways, and everything
// they must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sealix.h"
#include "sealix_server.h"
#include "../../src/platform/sealix/sealix_hkdf.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Two digits make one byte, so "0b0c" gives 0x0b 0x0c. An empty text gives an empty vector, which
// the HKDF case without salt and info relies on. std::stoi throws if a pair does not start with a
// hex digit.
Bytes FromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const unsigned char *Z(const char *s) { return reinterpret_cast<const unsigned char *>(s); }
// strlen stops at the first zero byte, so key material with a zero inside is passed with a length
// written by hand instead.
int Len(const char *s) { return static_cast<int>(std::strlen(s)); }

// Output area with room to spare, so a write past SEALIX_MAX_OUTPUT or a write
// on failure is seen.
struct Out {
    // The 64 bytes behind the bound belong to no valid output; they are there to keep an overrun
    // inside the array, where it can be seen.
    unsigned char buf[SEALIX_MAX_OUTPUT + 64];
    int len = 0;
    // A fixed pattern instead of zeros, so that zeros written by a failing call, such as a wiped
    // buffer, count as a write as well.
    Out() { std::memset(buf, 0xA5, sizeof(buf)); }
    Bytes Get() const { return Bytes(buf, buf + len); }
    // True only while the length is still 0 and the whole array, spare bytes included, holds the
    // pattern. One Out can serve several failing calls in a row, but no longer after a call that
    // succeeded.
    bool Untouched() const {
        if (len != 0) return false;
        for (unsigned char c : buf)
            if (c != 0xA5) return false;
        return true;
    }
};

// One client session and one relay talk, driven through the exchange.
struct Talk {
    uint32_t option;
    SEALIX_SESSION client = 0;
    SEALIX_SRV_TALK relay = 0;
    // The client's keys live outside the session and go into every request call. The relay never
    // gets them from here: it is given the material itself, and requests open only if both sides
    // used the same one.
    unsigned char mk[SEALIX_KEY_SIZE];
    unsigned char sk[SEALIX_KEY_SIZE];

    // Giving the two sides different material makes a talk whose requests the relay cannot open.
    // With verify false the client can still send a request but opens nothing. The checks are
    // EXPECT because googletest's ASSERT returns from the function, which a constructor does not
    // allow.
    explicit Talk(uint32_t opt, const char *clientMaterial = "shared talk secret",
                  const char *relayMaterial = "shared talk secret", bool verify = true) :
        option(opt) {
        EXPECT_EQ(0, Sealix_GenerateMasterKey(Z(clientMaterial), Len(clientMaterial), mk));
        EXPECT_EQ(0, Sealix_GenerateSessionKey(sk));
        client = Sealix_CreateSession();
        EXPECT_NE(0u, client);
        if (verify) {
            EXPECT_EQ(0, Sealix_EnableVerifyUseSessionKey(client));
        }
        relay = SealixSrv_CreateTalk(Z(relayMaterial), Len(relayMaterial));
        EXPECT_NE(0u, relay);
    }
    // The results are ignored on purpose: a test may have destroyed the client session already,
    // and destroying it again just returns -1. A test that replaces relay has to destroy the old
    // talk itself.
    ~Talk() {
        Sealix_DestroySession(client);
        SealixSrv_DestroyTalk(relay);
    }

    // Each call makes a new key pair for the request, even with the same text. It also ends the
    // client's current talk keys and makes the client wait for the reply to this request, so the
    // order of calls matters to a test.
    Bytes Request(const Bytes &text) {
        Out o;
        EXPECT_EQ(0, Sealix_EncECDHReqPackage(client, option, mk, sk, text.data(),
                                              static_cast<int>(text.size()), o.buf, &o.len));
        return o.Get();
    }
    // The result is returned and not checked, so that tests can use it for refusals too. On a
    // refusal text becomes empty, because the output length stays 0. opt and pub may be null if
    // the caller does not need them.
    int RelayOpenRequest(const Bytes &pkg, Bytes *text = nullptr, uint32_t *opt = nullptr,
                         unsigned char *pub = nullptr) {
        Out o;
        int rc = SealixSrv_OpenRequest(relay, pkg.data(), static_cast<int>(pkg.size()), o.buf,
                                       &o.len, opt, pub);
        if (text) *text = o.Get();
        return rc;
    }
    // The relay's side of the start: keys, answer, sealed reply.
    Bytes RelayAccept(Bytes *answer) {
        // The request must have been accepted before, as the talk keys cannot be made without one.
        // The answer is made before the reply is sealed, but the client has to open the reply
        // first.
        EXPECT_EQ(0, SealixSrv_MakeTalkKeys(relay, nullptr));
        Out a;
        EXPECT_EQ(0, SealixSrv_MakeAnswer(relay, a.buf, &a.len));
        *answer = a.Get();
        return RelayReply(B("result=0;codec=g711a"));
    }
    Bytes RelayReply(const Bytes &text) {
        Out o;
        EXPECT_EQ(0, SealixSrv_SealReply(relay, text.data(), static_cast<int>(text.size()), o.buf,
                                         &o.len));
        return o.Get();
    }
    // Reply, answer and relay audio all go through this one client call; the session's state
    // decides which of them it accepts at the moment. An accepted answer leaves plain empty, just
    // like a refusal, so look at the result to tell them apart.
    int ClientOpen(const Bytes &pkg, Bytes *plain = nullptr) {
        Out o;
        int rc =
            Sealix_DecECDHPackage(client, pkg.data(), static_cast<int>(pkg.size()), o.buf, &o.len);
        if (plain) *plain = o.Get();
        return rc;
    }
    // Start request, reply and answer; true when data packages work after.
    bool Handshake() {
        if (RelayOpenRequest(Request(B("{\"cmd\":\"start\"}"))) != 0) return false;
        Bytes answer;
        Bytes reply = RelayAccept(&answer);
        // The && keeps the order: the reply carries the relay's public key and the answer then
        // confirms the keys that come from it. If the reply is refused, the answer is not tried.
        return ClientOpen(reply) == 0 && ClientOpen(answer) == 0;
    }
    // Sealing uses up a counter value, so two calls with the same audio give two different
    // packages that both open, provided they are opened in the order they were sealed.
    Bytes ClientData(const Bytes &plain) {
        Out o;
        EXPECT_EQ(0, Sealix_EncECDHDataPackage(client, plain.data(), static_cast<int>(plain.size()),
                                               o.buf, &o.len));
        return o.Get();
    }
    Bytes RelayData(const Bytes &plain) {
        Out o;
        EXPECT_EQ(0, SealixSrv_SealData(relay, plain.data(), static_cast<int>(plain.size()), o.buf,
                                        &o.len));
        return o.Get();
    }
    // A package that opens cannot be opened again. Tests that need a refusal for another reason
    // therefore pass packages that were not opened before.
    int RelayOpenData(const Bytes &pkg, Bytes *plain = nullptr) {
        Out o;
        int rc = SealixSrv_OpenData(relay, pkg.data(), static_cast<int>(pkg.size()), o.buf, &o.len);
        if (plain) *plain = o.Get();
        return rc;
    }
};

class SealixTalk : public ::testing::TestWithParam<uint32_t> {};
// Every TEST_P of this suite runs once for each cipher. The function supplies the end of the test
// name, which googletest wants to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothCiphers, SealixTalk,
                         ::testing::Values(SEALIX_OPT_CHACHA20_POLY1305, SEALIX_OPT_AES256_GCM),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return i.param == SEALIX_OPT_AES256_GCM ? std::string("Aes256Gcm")
                                                                     : std::string("ChaCha20");
                         });

} // namespace

TEST(SealixHkdf, Rfc5869Sha256Vectors) {
    struct Case {
        // All four are hex texts. The length of okm also sets how many bytes are asked for: 42 in
        // the first case, which is one SHA-256 block of 32 and 10 bytes of a second, and 82 in the
        // second case, which takes three blocks.
        const char *ikm, *salt, *info, *okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
         "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
         "404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
         "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
         "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
         "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
         "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case &c : cases) {
        // In the last case salt and info are empty vectors, whose data() may be null. The function
        // has to take a null pointer together with length 0.
        Bytes ikm = FromHex(c.ikm), salt = FromHex(c.salt), info = FromHex(c.info);
        Bytes want = FromHex(c.okm), got(want.size());
        ASSERT_EQ(0, SealixInternal_HkdfSha256(salt.data(), static_cast<int>(salt.size()),
                                               ikm.data(), static_cast<int>(ikm.size()),
                                               info.data(), static_cast<int>(info.size()),
                                               got.data(), static_cast<int>(got.size())));
        EXPECT_EQ(want, got) << c.okm;
    }
}

TEST(SealixKeys, MasterKeyIsDerivedFromMaterialAndSessionKeysAreFresh) {
    unsigned char a[32], b[32], c[32];
    ASSERT_EQ(0, Sealix_GenerateMasterKey(Z("key material"), 12, a));
    // The same 12 bytes must give the same key, since client and relay derive it separately. The
    // third call differs only in the case of its last letter.
    ASSERT_EQ(0, Sealix_GenerateMasterKey(Z("key material"), 12, b));
    ASSERT_EQ(0, Sealix_GenerateMasterKey(Z("key materiaL"), 12, c));
    EXPECT_EQ(0, std::memcmp(a, b, 32));
    EXPECT_NE(0, std::memcmp(a, c, 32));
    // Every one of the key_len bytes counts, a zero byte too.
    ASSERT_EQ(0, Sealix_GenerateMasterKey(Z("ab\0cd"), 5, b));
    ASSERT_EQ(0, Sealix_GenerateMasterKey(Z("ab\0ce"), 5, c));
    EXPECT_NE(0, std::memcmp(b, c, 32));
    // The two bytes before the zero in the longer material. If the derivation stopped at a zero
    // byte, both would give the same key.
    ASSERT_EQ(0, Sealix_GenerateMasterKey(Z("ab"), 2, c));
    EXPECT_NE(0, std::memcmp(b, c, 32));
    for (int len : {0, -1}) EXPECT_EQ(-1, Sealix_GenerateMasterKey(Z("x"), len, a));
    EXPECT_EQ(-1, Sealix_GenerateMasterKey(nullptr, 1, a));

    ASSERT_EQ(0, Sealix_GenerateSessionKey(a));
    ASSERT_EQ(0, Sealix_GenerateSessionKey(b));
    // Two random keys of 32 bytes are equal with a chance of 1 in 2^256, so the comparison does
    // not make the test unreliable.
    EXPECT_NE(0, std::memcmp(a, b, 32));
    EXPECT_EQ(-1, Sealix_GenerateSessionKey(nullptr));
}

// Walks through one whole talk in its required order: request, reply, answer, audio, stop. At each
// stage it also tries what is not allowed yet, or not any more.
TEST_P(SealixTalk, FullExchangeCarriesTextAndAudioBothWays) {
    Talk t(GetParam());
    const Bytes startText = B("{\"cmd\":\"start\",\"dev\":\"42\"}");
    Bytes req = t.Request(startText);
    EXPECT_EQ(startText.size() + SEALIX_REQ_OVERHEAD, req.size());

    Bytes text;
    uint32_t opt = 0;
    unsigned char pub1[32], pub2[32];
    ASSERT_EQ(0, t.RelayOpenRequest(req, &text, &opt, pub1));
    EXPECT_EQ(startText, text);
    EXPECT_EQ(GetParam(), opt);

    Bytes answer;
    const Bytes replyText = B("result=0;codec=g711a");
    // The steps of RelayAccept are written out here so that the size of the answer can be checked.
    ASSERT_EQ(0, SealixSrv_MakeTalkKeys(t.relay, nullptr));
    Out a;
    ASSERT_EQ(0, SealixSrv_MakeAnswer(t.relay, a.buf, &a.len));
    EXPECT_EQ(SEALIX_ANSWER_SIZE, a.len);
    answer = a.Get();
    Bytes reply = t.RelayReply(replyText);

    // No audio before the relay's answer has confirmed the talk keys.
    Out early;
    EXPECT_EQ(-1, Sealix_EncECDHDataPackage(t.client, Z("x"), 1, early.buf, &early.len));
    Bytes plain;
    ASSERT_EQ(0, t.ClientOpen(reply, &plain));
    EXPECT_EQ(replyText, plain);
    // The reply alone is not enough: the client has the talk keys now but may not send until the
    // answer has opened. The line below it shows that nothing was written by either early attempt.
    EXPECT_EQ(-1, Sealix_EncECDHDataPackage(t.client, Z("x"), 1, early.buf, &early.len));
    EXPECT_TRUE(early.Untouched());
    // The relay can already seal audio at this point, but the client refuses it until the answer
    // is in. The refused package does not disturb the talk, and later relay audio opens as usual.
    EXPECT_EQ(-1, t.ClientOpen(t.RelayData(B("too early"))));
    ASSERT_EQ(0, t.ClientOpen(answer, &plain));
    EXPECT_TRUE(plain.empty());

    // silence is an empty vector, so a data package without any audio has to be sealed and opened
    // like the others. Its size is exactly SEALIX_DATA_OVERHEAD.
    const Bytes pcm(320, 0x5A), silence;
    // pcm is sent twice: equal audio is no replay, because each package has a counter of its own.
    for (const Bytes &audio : {pcm, silence, pcm}) {
        Bytes pkg = t.ClientData(audio);
        EXPECT_EQ(audio.size() + SEALIX_DATA_OVERHEAD, pkg.size());
        ASSERT_EQ(0, t.RelayOpenData(pkg, &plain));
        EXPECT_EQ(audio, plain);
        ASSERT_EQ(0, t.ClientOpen(t.RelayData(audio), &plain));
        EXPECT_EQ(audio, plain);
    }

    // The stop request has a key pair of its own and still opens at the
    // relay; it ends the client's use of the talk keys.
    Bytes lateAudio = t.RelayData(pcm);
    // lateAudio was sealed before this request and has never been opened. When the client refuses
    // it below, the cause is the end of the talk keys and not a used counter.
    Bytes stop = t.Request(B("{\"cmd\":\"stop\"}"));
    ASSERT_EQ(0, t.RelayOpenRequest(stop, &text, nullptr, pub2));
    EXPECT_EQ(B("{\"cmd\":\"stop\"}"), text);
    EXPECT_NE(0, std::memcmp(pub1, pub2, 32));
    EXPECT_EQ(-1, t.ClientOpen(lateAudio));
    Out after;
    EXPECT_EQ(-1, Sealix_EncECDHDataPackage(t.client, Z("x"), 1, after.buf, &after.len));
    EXPECT_TRUE(after.Untouched());
}

TEST_P(SealixTalk, EveryFlippedByteIsRefused) {
    Talk t(GetParam());
    // Flip bits of every byte in turn (0x03 also turns one known option byte
    // into the other); a refused package changes nothing, so the genuine one
    // is still accepted afterwards.
    auto eachFlipRefused = [](const Bytes &pkg, auto open) {
        for (size_t i = 0; i < pkg.size(); ++i) {
            for (unsigned char bit : {0x01, 0x03, 0x80}) {
                Bytes bad = pkg;
                bad[i] ^= bit;
                // Any result but 0 counts as a refusal, because the relay can also return
                // SEALIX_SRV_UNKNOWN_OPTION.
                EXPECT_NE(0, open(bad)) << "byte " << i << " bit " << int(bit);
            }
        }
        // Besides proving that the refused copies left no trace, opening the genuine package moves
        // the exchange to its next stage. The calls below depend on that and must keep the order
        // of the handshake.
        EXPECT_EQ(0, open(pkg));
    };
    eachFlipRefused(t.Request(B("{\"cmd\":\"start\"}")),
                    [&](const Bytes &p) { return t.RelayOpenRequest(p); });
    Bytes answer;
    const Bytes reply = t.RelayAccept(&answer);
    eachFlipRefused(reply, [&](const Bytes &p) { return t.ClientOpen(p); });
    eachFlipRefused(answer, [&](const Bytes &p) { return t.ClientOpen(p); });
    eachFlipRefused(t.ClientData(B("client audio")),
                    [&](const Bytes &p) { return t.RelayOpenData(p); });
    eachFlipRefused(t.RelayData(B("relay audio")), [&](const Bytes &p) { return t.ClientOpen(p); });
    // A truncated package is refused too.
    Bytes cut = t.RelayData(B("relay audio"));
    // The shortened package was never opened in its full form, so its counter is new and only the
    // missing byte can be the cause of the refusal.
    cut.pop_back();
    EXPECT_EQ(-1, t.ClientOpen(cut));
}

// Each direction has its own counter, and a receiver takes a package only if its counter is higher
// than the last one it accepted. Lost packages are tolerated, late and repeated ones are not.
TEST_P(SealixTalk, ReplaysStaleCountersAndWrongDirectionAreRefused) {
    Talk t(GetParam());
    ASSERT_EQ(0, t.RelayOpenRequest(t.Request(B("start"))));
    Bytes answer;
    Bytes reply = t.RelayAccept(&answer);
    ASSERT_EQ(0, t.ClientOpen(reply));
    ASSERT_EQ(0, t.ClientOpen(answer));
    // The handshake packages work once.
    EXPECT_EQ(-1, t.ClientOpen(reply));
    EXPECT_EQ(-1, t.ClientOpen(answer));

    Bytes r1 = t.RelayData(B("one")), r2 = t.RelayData(B("two")), r3 = t.RelayData(B("three"));
    ASSERT_EQ(0, t.ClientOpen(r2)); // a gap is fine: the counter increases
    EXPECT_EQ(-1, t.ClientOpen(r2));
    // With r2 accepted, r1 has become too old although it was never opened. A package overtaken on
    // the way is lost for good.
    EXPECT_EQ(-1, t.ClientOpen(r1));
    EXPECT_EQ(0, t.ClientOpen(r3));

    Bytes c1 = t.ClientData(B("one")), c2 = t.ClientData(B("two"));
    ASSERT_EQ(0, t.RelayOpenData(c1));
    EXPECT_EQ(-1, t.RelayOpenData(c1));
    // Each side refuses packages that travel its own way.
    EXPECT_EQ(-1, t.ClientOpen(c2));
    // The relay gets back a package it has just sealed itself. The counter is higher than that of
    // c1, so the counter is not what stops it.
    EXPECT_EQ(-1, t.RelayOpenData(t.RelayData(B("reflected"))));
    // c2 was offered to the client before and refused there. It still opens at the relay, whose
    // counter was not moved by the reflected package either.
    EXPECT_EQ(0, t.RelayOpenData(c2));
}

TEST_P(SealixTalk, AnotherTalkOrKeyMaterialCannotOpenPackages) {
    Talk t(GetParam());
    ASSERT_TRUE(t.Handshake());

    // Different key material: the relay cannot open the request.
    Talk wrong(GetParam(), "shared talk secret", "another secret");
    // The request comes from the client of the same object, so the two sides differ in nothing but
    // their key material.
    EXPECT_EQ(-1, wrong.RelayOpenRequest(wrong.Request(B("start"))));

    // A second talk with the same material has its own talk keys.
    Talk other(GetParam());
    ASSERT_TRUE(other.Handshake());
    // other has opened no audio yet, so no package can be refused for an old counter here. What
    // differs is the talk keys, as each handshake brings new key pairs.
    EXPECT_EQ(-1, other.ClientOpen(t.RelayData(B("audio"))));
    EXPECT_EQ(-1, other.RelayOpenData(t.ClientData(B("audio"))));
}

TEST_P(SealixTalk, LaterRequestsMustKeepTheOptionAndNotRepeatTheStart) {
    Talk t(GetParam());
    const Bytes start = t.Request(B("start"));
    ASSERT_EQ(0, t.RelayOpenRequest(start));
    // A second copy of the request the talk answers is not taken as its stop.
    EXPECT_EQ(-1, t.RelayOpenRequest(start));
    // The option is switched to the other known cipher, not to an unknown value, so the refusal
    // comes from the change in the middle of the talk.
    const uint32_t other =
        GetParam() == SEALIX_OPT_AES256_GCM ? SEALIX_OPT_CHACHA20_POLY1305 : SEALIX_OPT_AES256_GCM;
    Out o;
    // The client seals this without complaint. Keeping to one option is a rule that the relay
    // enforces.
    ASSERT_EQ(0,
              Sealix_EncECDHReqPackage(t.client, other, t.mk, t.sk, Z("stop"), 4, o.buf, &o.len));
    EXPECT_EQ(-1, t.RelayOpenRequest(o.Get()));
    // The refused copies have not ended the talk: a stop with the option of the start is still
    // accepted.
    EXPECT_EQ(0, t.RelayOpenRequest(t.Request(B("stop"))));
}

// Everything recorded from one talk (its start request, the relay's reply,
// answer and audio, the client's audio) is replayed into a later talk on the
// same client session: none of it opens, on either side.
TEST_P(SealixTalk, NothingRecordedFromOneTalkOpensInTheNextOnTheSameSession) {
    Talk t(GetParam());
    const Bytes start1 = t.Request(B("start"));
    unsigned char pub1[32], pub2[32];
    ASSERT_EQ(0, t.RelayOpenRequest(start1, nullptr, nullptr, pub1));
    Bytes answer1;
    const Bytes reply1 = t.RelayAccept(&answer1);
    ASSERT_EQ(0, t.ClientOpen(reply1));
    ASSERT_EQ(0, t.ClientOpen(answer1));
    // These packages are only recorded and not opened during the first talk. Their counters are
    // unused, so the refusals later on must come from the keys.
    std::vector<Bytes> relayAudio1, clientAudio1;
    for (int i = 0; i < 4; ++i) {
        relayAudio1.push_back(t.RelayData(Bytes(320, static_cast<unsigned char>(i))));
        clientAudio1.push_back(t.ClientData(Bytes(320, static_cast<unsigned char>(i))));
    }

    // Talk 2 on the same client session, with a new relay talk.
    SealixSrv_DestroyTalk(t.relay);
    // The first relay talk was destroyed just above, and its place in t is taken by the new one,
    // which the destructor of t then cleans up.
    t.relay = SealixSrv_CreateTalk(Z("shared talk secret"), Len("shared talk secret"));
    // From here on the client waits for the reply to start2, and the keys of the first talk are
    // gone. The recordings are tried at three points: while waiting, between reply and answer, and
    // in the running second talk.
    const Bytes start2 = t.Request(B("start"));
    for (const Bytes &p : relayAudio1) EXPECT_EQ(-1, t.ClientOpen(p));
    EXPECT_EQ(-1, t.ClientOpen(reply1));
    EXPECT_EQ(-1, t.ClientOpen(answer1));

    // A relay that takes the recorded start request (an attacker holding a
    // relay talk, or a relay without a replay cache) answers a request the
    // client no longer awaits: the reply does not open.
    {
        SEALIX_SRV_TALK replayed =
            SealixSrv_CreateTalk(Z("shared talk secret"), Len("shared talk secret"));
        Out o, a, r;
        // The old request does open at a new relay talk with the same material, since a talk knows
        // only the requests it has received itself. The protection tested here lies on the
        // client's side.
        ASSERT_EQ(0, SealixSrv_OpenRequest(replayed, start1.data(), static_cast<int>(start1.size()),
                                           o.buf, &o.len, nullptr, nullptr));
        ASSERT_EQ(0, SealixSrv_MakeTalkKeys(replayed, nullptr));
        ASSERT_EQ(0, SealixSrv_MakeAnswer(replayed, a.buf, &a.len));
        ASSERT_EQ(0, SealixSrv_SealReply(replayed, Z("result=0"), 8, r.buf, &r.len));
        EXPECT_EQ(-1, t.ClientOpen(r.Get()));
        EXPECT_EQ(-1, t.ClientOpen(a.Get()));
        SealixSrv_DestroyTalk(replayed);
    }

    ASSERT_EQ(0, t.RelayOpenRequest(start2, nullptr, nullptr, pub2));
    EXPECT_NE(0, std::memcmp(pub1, pub2, 32));
    Bytes answer2;
    const Bytes reply2 = t.RelayAccept(&answer2);
    ASSERT_EQ(0, t.ClientOpen(reply2));
    // Tried at the moment when the client really waits for an answer. The old one must not pass
    // for it, and the right one must still open after the attempt.
    EXPECT_EQ(-1, t.ClientOpen(answer1));
    ASSERT_EQ(0, t.ClientOpen(answer2));
    for (const Bytes &p : relayAudio1) EXPECT_EQ(-1, t.ClientOpen(p));
    for (const Bytes &p : clientAudio1) EXPECT_EQ(-1, t.RelayOpenData(p));
    // Closes with fresh audio both ways, to show that all the refused recordings have left the
    // second talk working.
    EXPECT_EQ(0, t.RelayOpenData(t.ClientData(B("second talk"))));
    EXPECT_EQ(0, t.ClientOpen(t.RelayData(B("second talk"))));
}

// A start sent again before the first one's reply came (a retry): only the
// reply to the latest request opens.
TEST(SealixRefusals, OnlyTheReplyToTheLatestRequestOpens) {
    Talk t(SEALIX_OPT_CHACHA20_POLY1305);
    ASSERT_EQ(0, t.RelayOpenRequest(t.Request(B("first try"))));
    Bytes answer1;
    const Bytes reply1 = t.RelayAccept(&answer1);
    // The new request replaces the first one on the client, so reply1 is refused even though the
    // relay made it correctly and it was never opened.
    const Bytes retry = t.Request(B("second try"));
    EXPECT_EQ(-1, t.ClientOpen(reply1));

    SEALIX_SRV_TALK second =
        SealixSrv_CreateTalk(Z("shared talk secret"), Len("shared talk secret"));
    // After the swap the helpers of t drive the new relay talk, while second holds the old one. It
    // is the old one that is destroyed at the end of the test; the destructor of t takes the new
    // one.
    std::swap(t.relay, second);
    ASSERT_EQ(0, t.RelayOpenRequest(retry));
    Bytes answer2;
    ASSERT_EQ(0, t.ClientOpen(t.RelayAccept(&answer2)));
    EXPECT_EQ(-1, t.ClientOpen(answer1));
    EXPECT_EQ(0, t.ClientOpen(answer2));
    SealixSrv_DestroyTalk(second);
}

TEST(SealixRefusals, VerificationMustBeEnabledToOpenAnything) {
    Talk t(SEALIX_OPT_CHACHA20_POLY1305, "shared talk secret", "shared talk secret", false);
    ASSERT_EQ(0, t.RelayOpenRequest(t.Request(B("start"))));
    Bytes answer;
    Bytes reply = t.RelayAccept(&answer);
    Out o;
    // Called directly and not through ClientOpen, because the output area itself has to be
    // examined afterwards.
    EXPECT_EQ(-1, Sealix_DecECDHPackage(t.client, reply.data(), static_cast<int>(reply.size()),
                                        o.buf, &o.len));
    EXPECT_TRUE(o.Untouched());
    ASSERT_EQ(0, Sealix_EnableVerifyUseSessionKey(t.client));
    // The same reply opens once verification is on, so the refused attempt did not use it up.
    EXPECT_EQ(0, t.ClientOpen(reply));
}

TEST(SealixRefusals, RelayRefusesUnknownOptionsAfterAuthenticating) {
    for (uint32_t option : {0u, 3u, 255u}) {
        Talk t(option);
        // 99 is none of the options tried, so the comparison below can only hold if the relay
        // wrote the value.
        uint32_t got = 99;
        unsigned char pub[32] = {0};
        Bytes text;
        // The request is genuine and is sealed with the right key, so the relay can report the
        // option it found. The text is held back all the same, and no talk keys can be made from
        // such a request.
        EXPECT_EQ(SEALIX_SRV_UNKNOWN_OPTION,
                  t.RelayOpenRequest(t.Request(B("start")), &text, &got, pub));
        EXPECT_EQ(option, got);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(-1, SealixSrv_MakeTalkKeys(t.relay, nullptr));
    }
    // Only a byte fits the option's place.
    Talk t(SEALIX_OPT_CHACHA20_POLY1305);
    Out o;
    // The lowest byte of 0x101 is 1. If the option were simply cut down to a byte, a different
    // value would be sent than the caller asked for; the call fails without writing anything.
    EXPECT_EQ(-1, Sealix_EncECDHReqPackage(t.client, 0x101, t.mk, t.sk, Z("x"), 1, o.buf, &o.len));
    EXPECT_TRUE(o.Untouched());
}

TEST(SealixRefusals, LowOrderRelayKeyIsRefused) {
    Talk t(SEALIX_OPT_CHACHA20_POLY1305);
    ASSERT_EQ(0, t.RelayOpenRequest(t.Request(B("start"))));
    Bytes answer;
    Bytes reply = t.RelayAccept(&answer);
    // Points of order 1 and 2 give an all-zero shared secret.
    for (unsigned char u : {0, 1}) {
        Bytes bad = reply;
        // Bytes 1 to 32 of a reply hold the relay's public key. It is cleared and its first byte
        // set to 0 or 1; the rest of the reply stays as the relay sealed it.
        std::fill(bad.begin() + 1, bad.begin() + 33, 0);
        bad[1] = u;
        EXPECT_EQ(-1, t.ClientOpen(bad));
    }
    // The genuine reply still opens after the altered ones, so a bad key does not end the client's
    // wait.
    EXPECT_EQ(0, t.ClientOpen(reply));
}

TEST(SealixRefusals, OutputBoundIsNeverExceeded) {
    Talk t(SEALIX_OPT_AES256_GCM);
    // One buffer serves all the cases. The longest read is fits + 1 bytes, which stays inside it
    // because each fits is smaller than SEALIX_MAX_OUTPUT by the overhead of its package kind.
    const Bytes big(SEALIX_MAX_OUTPUT + 1, 'a');
    struct Case {
        const char *what;
        int fits; // largest input that fits
        // A plain function pointer, which only lambdas without captures convert to. That is why
        // the talk is passed as an argument.
        int (*call)(Talk &, const Bytes &, int, Out &);
    };
    const Case cases[] = {
        {"reply", SEALIX_MAX_REPLY_PLAIN,
         [](Talk &t, const Bytes &in, int n, Out &o) {
             return SealixSrv_SealReply(t.relay, in.data(), n, o.buf, &o.len);
         }},
        {"client data", SEALIX_MAX_DATA_PLAIN,
         [](Talk &t, const Bytes &in, int n, Out &o) {
             return Sealix_EncECDHDataPackage(t.client, in.data(), n, o.buf, &o.len);
         }},
        {"relay data", SEALIX_MAX_DATA_PLAIN,
         [](Talk &t, const Bytes &in, int n, Out &o) {
             return SealixSrv_SealData(t.relay, in.data(), n, o.buf, &o.len);
         }},
        // Last: a request package ends the talk keys the data cases need.
        {"request", SEALIX_MAX_REQ_PLAIN,
         [](Talk &t, const Bytes &in, int n, Out &o) {
             return Sealix_EncECDHReqPackage(t.client, t.option, t.mk, t.sk, in.data(), n, o.buf,
                                             &o.len);
         }},
    };
    // Replies and data packages need the talk keys, so the handshake comes before the first case.
    ASSERT_TRUE(t.Handshake());
    EXPECT_EQ(1475, SEALIX_MAX_DATA_PLAIN);
    for (const Case &c : cases) {
        Out ok, tooBig, negative;
        EXPECT_EQ(0, c.call(t, big, c.fits, ok)) << c.what;
        // The largest input fills the output exactly. This ties each limit to its overhead: a
        // limit one byte too small would fail here, one too large would fail with fits + 1.
        EXPECT_EQ(SEALIX_MAX_OUTPUT, ok.len) << c.what;
        EXPECT_EQ(0xA5, ok.buf[SEALIX_MAX_OUTPUT]) << c.what;
        EXPECT_EQ(-1, c.call(t, big, c.fits + 1, tooBig)) << c.what;
        EXPECT_TRUE(tooBig.Untouched()) << c.what;
        EXPECT_EQ(-1, c.call(t, big, -1, negative)) << c.what;
        EXPECT_TRUE(negative.Untouched()) << c.what;
    }
    // Nothing larger than the bound is a package.
    Bytes full = t.RelayData(Bytes(SEALIX_MAX_DATA_PLAIN, 'b'));
    // One byte behind a package of the greatest size. It is refused whole; the extra byte is not
    // cut off or ignored.
    full.push_back(0);
    EXPECT_EQ(-1, t.ClientOpen(full));
    EXPECT_EQ(-1, t.RelayOpenData(full));
}

TEST(SealixHandles, NullUnknownAndDestroyedHandlesFailCleanly) {
    unsigned char mk[32] = {1}, sk[32] = {2};
    Out o;
    SEALIX_SESSION live = Sealix_CreateSession();
    SEALIX_SRV_TALK talk = SealixSrv_CreateTalk(Z("material"), 8);
    ASSERT_NE(0u, live);
    ASSERT_NE(0u, talk);
    // Sessions and relay talks must have different numbers, otherwise the loops below would hit a
    // live object when they pass a handle of the other side.
    ASSERT_NE(live, talk);
    SEALIX_SESSION dead = Sealix_CreateSession();
    ASSERT_EQ(0, Sealix_DestroySession(dead));
    SEALIX_SRV_TALK deadTalk = SealixSrv_CreateTalk(Z("material"), 8);
    ASSERT_EQ(0, SealixSrv_DestroyTalk(deadTalk));
    // A fresh handle never takes a destroyed one's number.
    SEALIX_SESSION fresh = Sealix_CreateSession();
    // A reused number would let a caller with an old handle work on a session that is not its own.
    EXPECT_NE(dead, fresh);
    Sealix_DestroySession(fresh);

    // Unknown ids include the other side's handles.
    for (SEALIX_SESSION h : {SEALIX_SESSION(0), dead, SEALIX_SESSION(talk), SEALIX_SESSION(~0u)}) {
        EXPECT_EQ(-1, Sealix_EnableVerifyUseSessionKey(h));
        EXPECT_EQ(-1, Sealix_EncECDHReqPackage(h, 1, mk, sk, Z("x"), 1, o.buf, &o.len));
        EXPECT_EQ(-1, Sealix_EncECDHDataPackage(h, Z("x"), 1, o.buf, &o.len));
        EXPECT_EQ(-1,
                  Sealix_DecECDHPackage(h, Z("Sxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), 30, o.buf, &o.len));
        EXPECT_EQ(-1, Sealix_DestroySession(h));
    }
    for (SEALIX_SRV_TALK h : {SEALIX_SRV_TALK(0), deadTalk, SEALIX_SRV_TALK(live)}) {
        EXPECT_EQ(-1, SealixSrv_OpenRequest(h, Z("Q"), 1, o.buf, &o.len, nullptr, nullptr));
        EXPECT_EQ(-1, SealixSrv_MakeTalkKeys(h, nullptr));
        EXPECT_EQ(-1, SealixSrv_MakeAnswer(h, o.buf, &o.len));
        EXPECT_EQ(-1, SealixSrv_SealReply(h, Z("x"), 1, o.buf, &o.len));
        EXPECT_EQ(-1, SealixSrv_SealData(h, Z("x"), 1, o.buf, &o.len));
        EXPECT_EQ(-1, SealixSrv_OpenData(h, Z("x"), 1, o.buf, &o.len));
        EXPECT_EQ(-1, SealixSrv_DestroyTalk(h));
    }
    // One check for both loops: no call with a bad handle may have written to the output or set
    // its length.
    EXPECT_TRUE(o.Untouched());
    // Null pointers on a live handle.
    EXPECT_EQ(-1, Sealix_EncECDHReqPackage(live, 1, nullptr, sk, Z("x"), 1, o.buf, &o.len));
    EXPECT_EQ(-1, Sealix_EncECDHReqPackage(live, 1, mk, sk, nullptr, 1, o.buf, &o.len));
    EXPECT_EQ(-1, Sealix_EncECDHReqPackage(live, 1, mk, sk, Z("x"), 1, nullptr, &o.len));
    EXPECT_EQ(-1, Sealix_DecECDHPackage(live, Z("x"), 1, o.buf, nullptr));
    // Creating reports failure with 0, which is never a valid handle, whereas the other calls
    // return -1.
    EXPECT_EQ(0, SealixSrv_CreateTalk(nullptr, 8));
    EXPECT_EQ(0, SealixSrv_CreateTalk(Z("material"), 0));
    EXPECT_EQ(0, SealixSrv_CreateTalk(Z("material"), -1));

    EXPECT_EQ(0, Sealix_DestroySession(live));
    EXPECT_EQ(-1, Sealix_DestroySession(live));
    EXPECT_EQ(0, SealixSrv_DestroyTalk(talk));
    EXPECT_EQ(-1, SealixSrv_DestroyTalk(talk));
}

// Several threads seal audio while one opens the relay's audio and another
// seals the stop request, all on one client session (the stop ends the talk
// keys, so audio after it fails); then a destroy races with calls still in
// flight. Meant to be run under ThreadSanitizer too.
TEST(SealixThreads, OneSessionUsedFromSeveralThreadsAtOnce) {
    Talk t(SEALIX_OPT_CHACHA20_POLY1305);
    ASSERT_TRUE(t.Handshake());
    constexpr int kSenders = 4, kPerSender = 200, kFromRelay = 400;

    std::vector<Bytes> fromRelay;
    // All relay audio is sealed before the threads start. That way the threads share only the
    // client session, and the relay talk stays out of the race.
    for (int i = 0; i < kFromRelay; ++i) fromRelay.push_back(t.RelayData(Bytes(320, i & 0xFF)));

    // Each sender appends only to its own element, and the outer vector does not change size while
    // they run, so no lock is needed.
    std::vector<std::vector<Bytes>> sent(kSenders);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        // s is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                Out o;
                // Once the stop request is sealed, this call fails, so a sender may end up with
                // anything from 0 to 200 packages. The temporary vector lives until the call has
                // returned.
                if (Sealix_EncECDHDataPackage(t.client, Bytes(320, s).data(), 320, o.buf, &o.len) ==
                    0)
                    sent[s].push_back(o.Get());
            }
        });
    }
    int opened = 0;
    threads.emplace_back([&] {
        for (const Bytes &p : fromRelay) opened += t.ClientOpen(p) == 0;
    });
    Bytes stop;
    threads.emplace_back([&] {
        Out o;
        if (Sealix_EncECDHReqPackage(t.client, t.option, t.mk, t.sk, Z("stop"), 4, o.buf, &o.len) ==
            0)
            stop = o.Get();
    });
    // opened, stop and sent are read only after this join, which makes the threads' writes visible
    // here.
    for (auto &th : threads) th.join();
    // No exact number can be expected, since the stop may come before, between or after the
    // packages being opened.
    EXPECT_LE(opened, kFromRelay);
    // The stop has to open however the threads interleaved. If sealing it had failed, stop would
    // be empty and be refused here.
    EXPECT_EQ(0, t.RelayOpenRequest(stop));

    // Every package sealed got its own counter: in counter order the relay
    // opens all of them.
    std::vector<Bytes> all;
    for (auto &v : sent) all.insert(all.end(), v.begin(), v.end());
    ASSERT_LE(all.size(), size_t(kSenders * kPerSender));
    // Bytes 1 to 8 of a data package hold its counter. Comparing them as bytes gives number order
    // because the highest byte comes first: 00 FF (255) sorts before 01 00 (256).
    std::sort(all.begin(), all.end(), [](const Bytes &a, const Bytes &b) {
        return std::lexicographical_compare(a.begin() + 1, a.begin() + 9, b.begin() + 1,
                                            b.begin() + 9);
    });
    // The relay accepts rising counters only, so two packages with the same counter would make the
    // second one fail. The stop accepted above does not keep the relay from opening this audio.
    for (const Bytes &p : all) ASSERT_EQ(0, t.RelayOpenData(p));

    // Destroying while other threads still call: they fail or finish, never crash.
    std::vector<std::thread> racers;
    for (int s = 0; s < kSenders; ++s) {
        racers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                Out o;
                // The result is not checked: the stop has ended the talk keys, so no call can
                // succeed. What is tried here is looking up and using the session while it is
                // being destroyed.
                Sealix_EncECDHDataPackage(t.client, Z("abc"), 3, o.buf, &o.len);
            }
        });
    }
    // Destroying must succeed even with calls in flight. t.client keeps the old number, so the
    // call after the join shows that the handle is dead, and the destructor's second destroy has
    // no effect.
    EXPECT_EQ(0, Sealix_DestroySession(t.client));
    for (auto &th : racers) th.join();
    Out o;
    EXPECT_EQ(-1, Sealix_EncECDHDataPackage(t.client, Z("abc"), 3, o.buf, &o.len));
}
