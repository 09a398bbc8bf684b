// Client side of sealix: the nine functions of sealix.h.
//
// A session goes through these states, all under its own mutex:
//   no request yet -> (request package) awaiting the reply to that request
//   -> (reply) talk keys derived, unconfirmed -> (answer) confirmed.
// Every request package starts over: it has a key pair of its own, and the
// keys of the talk before it are dropped, so nothing of an earlier talk opens
// once a new request is out. Data packages need the confirmed state in both
// directions.
#include <string.h>

#include "sealix.h"
#include "sealix_core.h"

namespace sealix {
namespace {

struct ClientSession {
    std::mutex lock;
    bool verify = false;

    // The last request package, while its reply is awaited.
    bool awaitingReply = false;
    uint8_t option = 0;
    uint8_t masterKey[kKey];
    uint8_t privKey[kKey]; // the request's ephemeral key, wiped once the reply opens
    uint8_t pubKey[kKey];
    uint8_t requestHash[kMac];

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
    void DropRequest() {
        awaitingReply = false;
        Wipe(masterKey, sizeof(masterKey));
        Wipe(privKey, sizeof(privKey));
    }
    ~ClientSession() {
        DropRequest();
        Wipe(answerMac, sizeof(answerMac));
    }
};

Registry<ClientSession> &Sessions() {
    // Never destroyed: a call may still run on another thread at exit.
    static Registry<ClientSession> *r = new Registry<ClientSession>;
    return *r;
}

std::shared_ptr<ClientSession> Find(SEALIX_SESSION h) {
    if (!Ready()) return nullptr;
    return Sessions().Find(h);
}

// The relay's reply to the awaited request: sets up the talk keys from the
// relay's public key and that request.
bool OpenReply(ClientSession &s, const uint8_t *in, size_t len, uint8_t *plain, size_t *plainLen) {
    if (!s.awaitingReply || len < SEALIX_REPLY_OVERHEAD || !KnownOption(s.option)) return false;
    const uint8_t *relayPub = in + 1;
    const uint8_t *nonce = in + 1 + kKey;
    uint8_t shared[kKey];
    TalkKeys keys;
    Aead reply;
    bool ok =
        X25519(shared, s.privKey, relayPub) &&
        DeriveTalkKeys(s.masterKey, shared, s.option, s.pubKey, relayPub, s.requestHash, keys) &&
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
    // One reply per request; the ephemeral key is needed for nothing else
    // (forward secrecy on this side too).
    s.DropRequest();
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

SEALIX_API int SEALIX_CALL Sealix_Init(void) { return EnsureInit() ? 0 : -1; }

SEALIX_API int SEALIX_CALL Sealix_GenerateMasterKey(const unsigned char *key_material, int key_len,
                                                    unsigned char *master_key) {
    if (!Ready() || !key_material || key_len <= 0 || !master_key) return -1;
    uint8_t mk[kKey];
    bool ok = DeriveMasterKey(key_material, static_cast<size_t>(key_len), mk);
    if (ok) memcpy(master_key, mk, kKey);
    Wipe(mk, sizeof(mk));
    return ok ? 0 : -1;
}

SEALIX_API int SEALIX_CALL Sealix_GenerateSessionKey(unsigned char *session_key) {
    if (!Ready() || !session_key) return -1;
    return Random(session_key, kKey) ? 0 : -1;
}

SEALIX_API SEALIX_SESSION SEALIX_CALL Sealix_CreateSession(void) {
    if (!Ready()) return 0;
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
    const size_t size = n + SEALIX_REQ_OVERHEAD;
    // A fresh key pair for this request, and its request key; made outside
    // the lock, which audio packages of a running talk share.
    uint8_t priv[kKey], pub[kKey], reqKey[kKey], hash[kMac];
    uint8_t pkg[SEALIX_MAX_OUTPUT];
    Aead request;
    pkg[0] = kTypeRequest;
    pkg[1] = static_cast<uint8_t>(option);
    uint8_t *nonce = pkg + 2 + kKey;
    // Request packages are rare (start and stop), so a random nonce is cheap
    // and needs no state shared with the relay.
    bool ok = MakeEphemeralKey(session_key, priv) && X25519(pub, priv, nullptr) &&
              DeriveRequestKey(master_key, pub, reqKey) &&
              request.Open(SEALIX_OPT_CHACHA20_POLY1305, reqKey) && Random(nonce, kNonce);
    Wipe(reqKey, sizeof(reqKey));
    if (ok) {
        memcpy(pkg + 2, pub, kKey);
        ok = request.Seal(nonce, pkg, kRequestHeader, in, n, pkg + kRequestHeader) &&
             Sha256(pkg, size, hash);
    }
    if (!ok) {
        Wipe(priv, sizeof(priv));
        Wipe(pkg, sizeof(pkg));
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->DropTalk();
        s->option = static_cast<uint8_t>(option);
        memcpy(s->masterKey, master_key, kKey);
        memcpy(s->privKey, priv, kKey);
        memcpy(s->pubKey, pub, kKey);
        memcpy(s->requestHash, hash, kMac);
        s->awaitingReply = true;
    }
    Wipe(priv, sizeof(priv));
    memcpy(out, pkg, size);
    *out_len = static_cast<int>(size);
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
    // No reserve needed: a release must work when memory is short.
    if (!EnsureInit()) return -1;
    return Sessions().Remove(session) ? 0 : -1;
}

} // extern "C"
