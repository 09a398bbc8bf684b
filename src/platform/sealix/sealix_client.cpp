// Client side of sealix: the eight functions of sealix.h.
//
// A session goes through these states, all under its own mutex:
//   no request yet -> (request package) keys known, awaiting the reply
//   -> (reply) talk keys derived, unconfirmed -> (answer) confirmed.
// Data packages need the confirmed state in both directions.
#include <string.h>

#include "sealix.h"
#include "sealix_core.h"

namespace sealix {
namespace {

struct ClientSession {
    std::mutex lock;
    bool verify = false;

    // From the last request package.
    bool haveRequest = false;
    uint8_t option = 0;
    uint8_t masterKey[kKey];
    uint8_t privKey[kKey];
    uint8_t pubKey[kKey];
    uint8_t requestKey[kKey];
    Aead request;
    bool awaitingReply = false;

    // From the relay's reply.
    bool haveTalk = false;
    bool confirmed = false;
    uint8_t answerMac[kMac];
    DataChannel send; // client -> relay
    DataChannel recv; // relay -> client

    void DropTalk() {
        haveTalk = confirmed = false;
        Wipe(answerMac, sizeof(answerMac));
        send.Close();
        recv.Close();
    }
    ~ClientSession() {
        Wipe(masterKey, sizeof(masterKey));
        Wipe(privKey, sizeof(privKey));
        Wipe(pubKey, sizeof(pubKey));
        Wipe(requestKey, sizeof(requestKey));
        Wipe(answerMac, sizeof(answerMac));
    }
};

Registry<ClientSession> &Sessions() {
    // Never destroyed: a call may still run on another thread at exit.
    static Registry<ClientSession> *r = new Registry<ClientSession>;
    return *r;
}

std::shared_ptr<ClientSession> Find(SEALIX_SESSION h) {
    if (!EnsureInit()) return nullptr;
    return Sessions().Find(h);
}

// Takes the keys of a request package; a change of keys or option starts a
// new key agreement and drops the talk keys of the old one.
bool TakeRequestKeys(ClientSession &s, uint8_t option, const uint8_t *mk, const uint8_t *sk) {
    if (s.haveRequest && s.option == option && EqualCT(s.masterKey, mk, kKey) &&
        EqualCT(s.privKey, sk, kKey))
        return true;
    uint8_t pub[kKey], reqKey[kKey];
    bool ok = X25519(pub, sk, nullptr) && DeriveRequestKey(mk, pub, reqKey) &&
              s.request.Open(SEALIX_OPT_CHACHA20_POLY1305, reqKey);
    if (ok) {
        s.DropTalk();
        s.haveRequest = true;
        s.option = option;
        memcpy(s.masterKey, mk, kKey);
        memcpy(s.privKey, sk, kKey);
        memcpy(s.pubKey, pub, kKey);
        memcpy(s.requestKey, reqKey, kKey);
    } else {
        s.request.Close();
        s.haveRequest = false;
        s.DropTalk();
    }
    Wipe(reqKey, sizeof(reqKey));
    return ok;
}

// The relay's reply: sets up the talk keys from the relay's public key.
bool OpenReply(ClientSession &s, const uint8_t *in, size_t len, uint8_t *plain, size_t *plainLen) {
    if (!s.awaitingReply || len < SEALIX_REPLY_OVERHEAD || !KnownOption(s.option)) return false;
    const uint8_t *relayPub = in + 1;
    const uint8_t *nonce = in + 1 + kKey;
    uint8_t shared[kKey];
    TalkKeys keys;
    Aead reply;
    bool ok = X25519(shared, s.privKey, relayPub) &&
              DeriveTalkKeys(s.masterKey, shared, s.option, s.pubKey, relayPub, keys) &&
              reply.Open(s.option, keys.reply);
    Wipe(shared, sizeof(shared));
    size_t n = len - SEALIX_REPLY_OVERHEAD;
    if (!ok || !reply.Unseal(nonce, in, kReplyHeader, in + kReplyHeader, n, plain)) return false;

    uint8_t mac[kMac];
    if (!AnswerMac(keys, mac)) {
        Wipe(plain, n);
        return false;
    }
    s.DropTalk();
    if (!s.send.Open(s.option, keys.dataC2R) || !s.recv.Open(s.option, keys.dataR2C)) {
        s.DropTalk();
        Wipe(mac, sizeof(mac));
        Wipe(plain, n);
        return false;
    }
    memcpy(s.answerMac, mac, kMac);
    Wipe(mac, sizeof(mac));
    s.haveTalk = true;
    s.awaitingReply = false;
    *plainLen = n;
    return true;
}

// The "ecdh" answer: the relay proves it derived the same talk keys.
bool OpenAnswer(ClientSession &s, const uint8_t *in, size_t len) {
    if (!s.haveTalk || s.confirmed || len != SEALIX_ANSWER_SIZE) return false;
    if (!EqualCT(in + 1, s.answerMac, kMac)) return false;
    s.confirmed = true;
    return true;
}

} // namespace
} // namespace sealix

using namespace sealix;

extern "C" {

SEALIX_API int SEALIX_CALL Sealix_GenerateMasterKey(const unsigned char *key_material,
                                                    unsigned char *master_key) {
    if (!EnsureInit() || !key_material || !master_key) return -1;
    size_t len = strlen(reinterpret_cast<const char *>(key_material));
    if (len == 0) return -1;
    uint8_t mk[kKey];
    bool ok = DeriveMasterKey(key_material, len, mk);
    if (ok) memcpy(master_key, mk, kKey);
    Wipe(mk, sizeof(mk));
    return ok ? 0 : -1;
}

SEALIX_API int SEALIX_CALL Sealix_GenerateSessionKey(unsigned char *session_key) {
    if (!EnsureInit() || !session_key) return -1;
    return Random(session_key, kKey) ? 0 : -1;
}

SEALIX_API SEALIX_SESSION SEALIX_CALL Sealix_CreateSession(void) {
    if (!EnsureInit()) return 0;
    try {
        return Sessions().Add(std::make_shared<ClientSession>());
    } catch (...) {
        return 0; // out of memory
    }
}

SEALIX_API int SEALIX_CALL Sealix_EnableVerifyUseSessionKey(SEALIX_SESSION session) {
    auto s = Find(session);
    if (!s) return -1;
    std::lock_guard<std::mutex> g(s->lock);
    s->verify = true;
    return 0;
}

SEALIX_API int SEALIX_CALL Sealix_EncECDHReqPackage(SEALIX_SESSION session, uint32_t option,
                                                    const unsigned char *master_key,
                                                    const unsigned char *session_key,
                                                    const unsigned char *in, int in_len,
                                                    unsigned char *out, int *out_len) {
    auto s = Find(session);
    if (!s || option > 0xFF || !master_key || !session_key || !ValidInput(in, in_len) || !out ||
        !out_len || in_len > SEALIX_MAX_REQ_PLAIN)
        return -1;
    const size_t n = static_cast<size_t>(in_len);
    uint8_t pkg[SEALIX_MAX_OUTPUT];
    std::lock_guard<std::mutex> g(s->lock);
    if (!TakeRequestKeys(*s, static_cast<uint8_t>(option), master_key, session_key)) return -1;
    pkg[0] = kTypeRequest;
    pkg[1] = static_cast<uint8_t>(option);
    memcpy(pkg + 2, s->pubKey, kKey);
    uint8_t *nonce = pkg + 2 + kKey;
    // Request packages are rare (start and stop), so a random nonce is cheap
    // and needs no state shared with the relay.
    if (!Random(nonce, kNonce) ||
        !s->request.Seal(nonce, pkg, kRequestHeader, in, n, pkg + kRequestHeader))
        return -1;
    s->awaitingReply = true;
    memcpy(out, pkg, n + SEALIX_REQ_OVERHEAD);
    *out_len = static_cast<int>(n + SEALIX_REQ_OVERHEAD);
    return 0;
}

SEALIX_API int SEALIX_CALL Sealix_EncECDHDataPackage(SEALIX_SESSION session,
                                                     const unsigned char *in, int in_len,
                                                     unsigned char *out, int *out_len) {
    auto s = Find(session);
    if (!s || !ValidInput(in, in_len) || !out || !out_len || in_len > SEALIX_MAX_DATA_PLAIN)
        return -1;
    const size_t n = static_cast<size_t>(in_len);
    uint8_t pkg[SEALIX_MAX_OUTPUT];
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->confirmed || !SealData(s->send, kTypeDataC2R, in, n, pkg)) return -1;
    memcpy(out, pkg, n + SEALIX_DATA_OVERHEAD);
    *out_len = static_cast<int>(n + SEALIX_DATA_OVERHEAD);
    return 0;
}

SEALIX_API int SEALIX_CALL Sealix_DecECDHPackage(SEALIX_SESSION session, const unsigned char *in,
                                                 int in_len, unsigned char *out, int *out_len) {
    auto s = Find(session);
    // No genuine package exceeds the output bound, and every plain text is
    // shorter than its package, so the plain text always fits.
    if (!s || !in || in_len < 1 || in_len > SEALIX_MAX_OUTPUT || !out || !out_len) return -1;
    const size_t len = static_cast<size_t>(in_len);
    uint8_t plain[SEALIX_MAX_OUTPUT];
    size_t n = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->verify) return -1; // fail closed
        switch (in[0]) {
        case kTypeReply:
            ok = OpenReply(*s, in, len, plain, &n);
            break;
        case kTypeAnswer:
            ok = OpenAnswer(*s, in, len);
            break;
        case kTypeDataR2C:
            ok = s->confirmed && OpenData(s->recv, kTypeDataR2C, in, len, plain);
            if (ok) n = len - SEALIX_DATA_OVERHEAD;
            break;
        default: // includes the client's own request and data packages
            break;
        }
    }
    if (!ok) return -1;
    memcpy(out, plain, n);
    Wipe(plain, n);
    *out_len = static_cast<int>(n);
    return 0;
}

SEALIX_API int SEALIX_CALL Sealix_DestroySession(SEALIX_SESSION session) {
    if (!EnsureInit()) return -1;
    return Sessions().Remove(session) ? 0 : -1;
}

} // extern "C"
