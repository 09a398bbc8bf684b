// The crypto library's package opener on any bytes, in each state of a
// protected talk: before the start request, awaiting the relay's sealed
// reply, awaiting its "ecdh" answer, and with the talk keys confirmed.
//
// Input: a stage byte, an option byte, then the package bytes. In every
// stage the bytes are first opened as they are: they must fail (nothing
// forged opens), write nothing, and leave the session as it was, so the
// relay's genuine package opens afterwards. Then the bytes are laid over
// that genuine package as an exclusive-or mask (bytes past its end are
// appended): it opens, with the sealed text, only when the mask changed
// nothing; any other change must fail.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sealix.h"
#include "sealix_server.h"
#include "fuzz_check.h"

namespace {

const unsigned char kMaterial[] = "fuzz key material";
const char kRequest[] = "{\r\n \"url\":\"kvx://relay:7300/talk?dev=1\"\r\n}";
const char kReplyRest[] = "audio_code_type=G711_A";
const char kAudio[] = "forty bytes of audio for a data package.";

using Bytes = std::basic_string<unsigned char>;

Bytes FromRaw(const unsigned char *p, int n) { return Bytes(p, p + n); }

// Opens pkg on the client; on failure checks that nothing was written.
bool Open(SEALIX_SESSION s, const Bytes &pkg, Bytes *plain) {
    unsigned char out[SEALIX_MAX_OUTPUT + 16];
    std::memset(out, 0xA5, sizeof(out));
    int len = -7;
    const int rc = Sealix_DecECDHPackage(s, pkg.data(), static_cast<int>(pkg.size()), out, &len);
    if (rc != 0) {
        Check(rc == -1 && len == -7);
        for (unsigned char c : out) Check(c == 0xA5);
        return false;
    }
    Check(len >= 0 && len <= SEALIX_MAX_OUTPUT);
    for (size_t i = static_cast<size_t>(len); i < sizeof(out); ++i) Check(out[i] == 0xA5);
    *plain = FromRaw(out, len);
    return true;
}

// The mask over the genuine package; *changed tells whether it differs.
Bytes Masked(const Bytes &genuine, const unsigned char *mask, size_t n, bool *changed) {
    Bytes pkg = genuine;
    *changed = false;
    for (size_t i = 0; i < n; ++i) {
        if (i < pkg.size()) {
            pkg[i] = static_cast<unsigned char>(pkg[i] ^ mask[i]);
            *changed = *changed || mask[i] != 0;
        } else {
            pkg.push_back(mask[i]);
            *changed = true;
        }
    }
    return pkg;
}

// Raw bytes fail and change nothing; the masked genuine package opens only
// when unchanged. Returns whether the genuine package was consumed.
bool Probe(SEALIX_SESSION s, const Bytes &genuine, const Bytes &expected, const unsigned char *in,
           size_t n) {
    Bytes plain;
    Check(!Open(s, Bytes(in, in + n), &plain) || Bytes(in, in + n) == genuine);
    bool changed = false;
    const Bytes pkg = Masked(genuine, in, n, &changed);
    const bool opened = Open(s, pkg, &plain);
    Check(opened == !changed);
    if (opened) Check(plain == expected);
    return opened;
}

struct Talk {
    SEALIX_SESSION client = 0;
    SEALIX_SRV_TALK relay = 0;
    ~Talk() {
        if (client != 0) Sealix_DestroySession(client);
        if (relay != 0) SealixSrv_DestroyTalk(relay);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 2 + SEALIX_MAX_OUTPUT + 64) return 0;
    const int stage = data[0] % 4;
    const uint32_t option = (data[1] & 1) ? SEALIX_OPT_AES256_GCM : SEALIX_OPT_CHACHA20_POLY1305;
    const unsigned char *in = data + 2;
    const size_t n = size - 2;

    Talk t;
    unsigned char master[SEALIX_KEY_SIZE], sessionKey[SEALIX_KEY_SIZE];
    Check(Sealix_GenerateMasterKey(kMaterial, sizeof(kMaterial) - 1, master) == 0);
    Check(Sealix_GenerateSessionKey(sessionKey) == 0);
    t.client = Sealix_CreateSession();
    Check(t.client != 0 && Sealix_EnableVerifyUseSessionKey(t.client) == 0);
    t.relay = SealixSrv_CreateTalk(kMaterial, sizeof(kMaterial) - 1);
    Check(t.relay != 0);

    Bytes plain;
    if (stage == 0) {
        // Nothing was asked for: nothing opens.
        Check(!Open(t.client, Bytes(in, in + n), &plain));
        return 0;
    }

    unsigned char buf[SEALIX_MAX_OUTPUT];
    int len = 0;
    Check(Sealix_EncECDHReqPackage(t.client, option, master, sessionKey,
                                   reinterpret_cast<const unsigned char *>(kRequest),
                                   static_cast<int>(sizeof(kRequest) - 1), buf, &len) == 0);
    unsigned char text[SEALIX_MAX_OUTPUT];
    int textLen = 0;
    uint32_t seenOption = 0;
    Check(SealixSrv_OpenRequest(t.relay, buf, len, text, &textLen, &seenOption, nullptr) == 0);
    Check(seenOption == option);
    Check(SealixSrv_MakeTalkKeys(t.relay, nullptr) == 0);
    unsigned char answer[SEALIX_MAX_OUTPUT];
    int answerLen = 0;
    Check(SealixSrv_MakeAnswer(t.relay, answer, &answerLen) == 0);
    const Bytes replyText = FromRaw(reinterpret_cast<const unsigned char *>(kReplyRest),
                                    static_cast<int>(sizeof(kReplyRest) - 1));
    Check(SealixSrv_SealReply(t.relay, replyText.data(), static_cast<int>(replyText.size()), buf,
                              &len) == 0);
    const Bytes reply = FromRaw(buf, len);

    if (stage == 1) {
        Probe(t.client, reply, replyText, in, n);
        return 0;
    }
    Check(Open(t.client, reply, &plain) && plain == replyText);
    // A reply opens once per request.
    Check(!Open(t.client, reply, &plain));

    const Bytes answerPkg = FromRaw(answer, answerLen);
    if (stage == 2) {
        Probe(t.client, answerPkg, Bytes(), in, n);
        return 0;
    }
    Check(Open(t.client, answerPkg, &plain) && plain.empty());

    const Bytes audio = FromRaw(reinterpret_cast<const unsigned char *>(kAudio),
                                static_cast<int>(sizeof(kAudio) - 1));
    Check(SealixSrv_SealData(t.relay, audio.data(), static_cast<int>(audio.size()), buf, &len) ==
          0);
    const Bytes data1 = FromRaw(buf, len);
    if (Probe(t.client, data1, audio, in, n)) Check(!Open(t.client, data1, &plain)); // replay
    // The fuzz bytes as audio: the relay's package of them opens to them.
    if (n <= SEALIX_MAX_DATA_PLAIN) {
        Check(SealixSrv_SealData(t.relay, in, static_cast<int>(n), buf, &len) == 0);
        Check(Open(t.client, FromRaw(buf, len), &plain) && plain == Bytes(in, in + n));
    }
    return 0;
}
