// Relay side of sealix: the SealixSrv_ functions of sealix_server.h.
#include <string.h>

#include "sealix_core.h"
#include "sealix_server.h"

namespace sealix {
namespace {

// A talk moves through fixed steps under its own lock: SealixSrv_CreateTalk derives the master
// key, SealixSrv_OpenRequest authenticates a request and pins its public key, option and hash, and
// SealixSrv_MakeTalkKeys runs X25519 against that key and opens the reply AEAD and both data
// channels. Only then do the answer, reply and data functions work; haveClient and haveKeys
// enforce this order, and a call made too early returns -1. Handles resolve to shared references,
// so a talk destroyed during a call lives until that call returns.
struct RelayTalk {
    std::mutex lock;
    uint8_t masterKey[kKey];

    // Fixed by the first request opened: the one the talk keys answer.
    bool haveClient = false;
    uint8_t option = 0;
    uint8_t clientPub[kKey];
    uint8_t requestHash[kMac];

    // From SealixSrv_MakeTalkKeys.
    bool haveKeys = false;
    uint8_t relayPub[kKey];
    uint8_t answerMac[kMac];
    // Replies use random nonces while the data channels count, so each has a key of its own and
    // their nonces cannot collide under one key.
    Aead reply;
    DataChannel send; // relay -> client
    DataChannel recv; // client -> relay

    // Runs when the last shared reference goes, which may be at the end of a running call rather
    // than in SealixSrv_DestroyTalk. The AEAD members close their own handles.
    ~RelayTalk() {
        Wipe(masterKey, sizeof(masterKey));
        Wipe(answerMac, sizeof(answerMac));
    }
};

Registry<RelayTalk> &Talks() {
    // Never destroyed: a call may still run on another thread at exit.
    static Registry<RelayTalk> *r = new Registry<RelayTalk>;
    return *r;
}

// Null means either an unknown handle or that libgcrypt or its memory reserve is not ready;
// callers return -1 for both. They must hold the result for the whole call, because it keeps the
// talk alive.
std::shared_ptr<RelayTalk> Find(SEALIX_SRV_TALK h) {
    if (!Ready()) return nullptr;
    return Talks().Find(h);
}

} // namespace
} // namespace sealix

using namespace sealix;

extern "C" {

SEALIX_API SEALIX_SRV_TALK SEALIX_CALL SealixSrv_CreateTalk(const unsigned char *key_material,
                                                            int key_len) {
    if (!Ready() || !key_material || key_len <= 0) return 0;
    // No exception may cross the C interface. On each failure path the last reference to the talk
    // is dropped, so its destructor wipes the master key.
    try {
        auto t = std::make_shared<RelayTalk>();
        if (!DeriveMasterKey(key_material, static_cast<size_t>(key_len), t->masterKey)) return 0;
        return Talks().Add(std::move(t));
    } catch (...) {
        return 0; // out of memory
    }
}

// For an option it does not know, this still reports option and client_pub, but writes no text and
// leaves the talk unpinned, so another request can still become the first.
SEALIX_API int SEALIX_CALL SealixSrv_OpenRequest(SEALIX_SRV_TALK talk, const unsigned char *in,
                                                 int in_len, unsigned char *out, int *out_len,
                                                 uint32_t *option, unsigned char *client_pub) {
    auto t = Find(talk);
    if (!t || !in || in_len < SEALIX_REQ_OVERHEAD || in_len > SEALIX_MAX_OUTPUT || !out ||
        !out_len || in[0] != kTypeRequest)
        return -1;
    // The length check above keeps this from wrapping. The overhead is 2 + 32 + 12 + 16 = 62
    // bytes, so a 100-byte package carries 38 bytes of text.
    const size_t n = static_cast<size_t>(in_len) - SEALIX_REQ_OVERHEAD;
    const uint8_t opt = in[1];
    const uint8_t *pub = in + 2;
    const uint8_t *nonce = in + 2 + kKey;
    uint8_t plain[SEALIX_MAX_OUTPUT];
    uint8_t reqKey[kKey], hash[kMac];
    Aead aead;
    // Each request has a key pair of its own, so a later request (the stop)
    // is known by its key material and option, not by the start's key.
    std::lock_guard<std::mutex> g(t->lock);
    if (t->haveClient && opt != t->option) return -1;
    // Requests are sealed with ChaCha20-Poly1305 whatever their option byte says, so one with an
    // unknown option can still be authenticated. The whole header is associated data: a changed
    // option, key or nonce fails the tag.
    bool ok = DeriveRequestKey(t->masterKey, pub, reqKey) &&
              aead.Open(SEALIX_OPT_CHACHA20_POLY1305, reqKey) &&
              aead.Unseal(nonce, in, kRequestHeader, in + kRequestHeader, n, plain) &&
              Sha256(in, static_cast<size_t>(in_len), hash);
    Wipe(reqKey, sizeof(reqKey));
    // A second copy of the request the talk answers is a replay, not a stop.
    if (ok && t->haveClient && EqualCT(hash, t->requestHash, kMac)) ok = false;
    if (!ok) {
        Wipe(plain, n);
        return -1;
    }
    if (option) *option = opt;
    if (client_pub) memcpy(client_pub, pub, kKey);
    if (!KnownOption(opt)) {
        Wipe(plain, n);
        return SEALIX_SRV_UNKNOWN_OPTION;
    }
    // Only the first accepted request is pinned. Later ones deliver their text but leave these
    // fields alone, so the talk keys still answer the first.
    if (!t->haveClient) {
        t->haveClient = true;
        t->option = opt;
        memcpy(t->clientPub, pub, kKey);
        memcpy(t->requestHash, hash, kMac);
    }
    memcpy(out, plain, n);
    Wipe(plain, n);
    *out_len = static_cast<int>(n);
    return 0;
}

// Succeeds once per talk, so keys and counters in use are never replaced. A failed attempt leaves
// haveKeys false and may be repeated with a new private key.
SEALIX_API int SEALIX_CALL SealixSrv_MakeTalkKeys(SEALIX_SRV_TALK talk, unsigned char *relay_pub) {
    auto t = Find(talk);
    if (!t) return -1;
    std::lock_guard<std::mutex> g(t->lock);
    if (!t->haveClient || t->haveKeys) return -1;
    uint8_t priv[kKey], pub[kKey], shared[kKey], mac[kMac];
    TalkKeys keys;
    // The chain stops at the first failure. Directions are named from the client's side: the relay
    // sends with dataR2C and receives with dataC2R.
    bool ok =
        Random(priv, kKey) && X25519(pub, priv, nullptr) && X25519(shared, priv, t->clientPub) &&
        DeriveTalkKeys(t->masterKey, shared, t->option, t->clientPub, pub, t->requestHash, keys) &&
        AnswerMac(keys, mac) && t->reply.Open(t->option, keys.reply) &&
        t->send.Open(t->option, keys.dataR2C) && t->recv.Open(t->option, keys.dataC2R);
    // The ephemeral private key is needed for nothing else: forward secrecy.
    Wipe(priv, sizeof(priv));
    Wipe(shared, sizeof(shared));
    // A late failure can leave some ciphers open, so all three are closed before returning.
    if (!ok) {
        t->reply.Close();
        t->send.Close();
        t->recv.Close();
        Wipe(mac, sizeof(mac));
        return -1;
    }
    memcpy(t->relayPub, pub, kKey);
    memcpy(t->answerMac, mac, kMac);
    Wipe(mac, sizeof(mac));
    t->haveKeys = true;
    if (relay_pub) memcpy(relay_pub, pub, kKey);
    return 0;
}

// Repeated calls give the same 33 bytes, since the MAC was computed with the talk keys.
SEALIX_API int SEALIX_CALL SealixSrv_MakeAnswer(SEALIX_SRV_TALK talk, unsigned char *out,
                                                int *out_len) {
    auto t = Find(talk);
    if (!t || !out || !out_len) return -1;
    std::lock_guard<std::mutex> g(t->lock);
    if (!t->haveKeys) return -1;
    out[0] = kTypeAnswer;
    memcpy(out + 1, t->answerMac, kMac);
    *out_len = SEALIX_ANSWER_SIZE;
    return 0;
}

SEALIX_API int SEALIX_CALL SealixSrv_SealReply(SEALIX_SRV_TALK talk, const unsigned char *in,
                                               int in_len, unsigned char *out, int *out_len) {
    auto t = Find(talk);
    if (!t || !ValidInput(in, in_len) || !out || !out_len || in_len > SEALIX_MAX_REPLY_PLAIN)
        return -1;
    const size_t n = static_cast<size_t>(in_len);
    uint8_t pkg[SEALIX_MAX_OUTPUT];
    std::lock_guard<std::mutex> g(t->lock);
    if (!t->haveKeys) return -1;
    pkg[0] = kTypeReply;
    memcpy(pkg + 1, t->relayPub, kKey);
    uint8_t *nonce = pkg + 1 + kKey;
    // The header is associated data, so type, public key and nonce must all be in place before
    // sealing.
    if (!Random(nonce, kNonce) ||
        !t->reply.Seal(nonce, pkg, kReplyHeader, in, n, pkg + kReplyHeader))
        return -1;
    memcpy(out, pkg, n + SEALIX_REPLY_OVERHEAD);
    *out_len = static_cast<int>(n + SEALIX_REPLY_OVERHEAD);
    return 0;
}

// The lock makes concurrent callers take distinct counters. A package is 1 + 8 + 16 = 25 bytes
// longer than its input: 160 bytes become 185.
SEALIX_API int SEALIX_CALL SealixSrv_SealData(SEALIX_SRV_TALK talk, const unsigned char *in,
                                              int in_len, unsigned char *out, int *out_len) {
    auto t = Find(talk);
    if (!t || !ValidInput(in, in_len) || !out || !out_len || in_len > SEALIX_MAX_DATA_PLAIN)
        return -1;
    const size_t n = static_cast<size_t>(in_len);
    uint8_t pkg[SEALIX_MAX_OUTPUT];
    std::lock_guard<std::mutex> g(t->lock);
    if (!t->haveKeys || !SealData(t->send, kTypeDataR2C, in, n, pkg)) return -1;
    memcpy(out, pkg, n + SEALIX_DATA_OVERHEAD);
    *out_len = static_cast<int>(n + SEALIX_DATA_OVERHEAD);
    return 0;
}

SEALIX_API int SEALIX_CALL SealixSrv_OpenData(SEALIX_SRV_TALK talk, const unsigned char *in,
                                              int in_len, unsigned char *out, int *out_len) {
    auto t = Find(talk);
    if (!t || !in || in_len < 1 || in_len > SEALIX_MAX_OUTPUT || !out || !out_len) return -1;
    const size_t len = static_cast<size_t>(in_len);
    uint8_t plain[SEALIX_MAX_OUTPUT];
    {
        // The lock covers the receive counter and cipher; the copy below touches only local data.
        std::lock_guard<std::mutex> g(t->lock);
        if (!t->haveKeys || !OpenData(t->recv, kTypeDataC2R, in, len, plain)) return -1;
    }
    const size_t n = len - SEALIX_DATA_OVERHEAD;
    memcpy(out, plain, n);
    Wipe(plain, n);
    *out_len = static_cast<int>(n);
    return 0;
}

// A second destroy of the same handle returns -1, because ids are not reused.
SEALIX_API int SEALIX_CALL SealixSrv_DestroyTalk(SEALIX_SRV_TALK talk) {
    // No reserve needed: a release must work when memory is short.
    if (!EnsureInit()) return -1;
    return Talks().Remove(talk) ? 0 : -1;
}

} // extern "C"
