// Internal building blocks of sealix, shared by the client side
// (sealix_client.cpp) and the relay side (sealix_server.cpp): libgcrypt
// start-up, HKDF-SHA256, X25519, an AEAD wrapper, the key schedule, package
// layouts and the registry of live handles. Nothing here leaves the library.
#ifndef SEALIX_CORE_H
#define SEALIX_CORE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sealix.h"

struct gcry_cipher_handle;

namespace sealix {

constexpr size_t kKey = SEALIX_KEY_SIZE; // every key and public key
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kCounter = 8;
constexpr size_t kMac = 32; // HMAC-SHA256

// Package type bytes (first byte of every package).
constexpr uint8_t kTypeRequest = 0x51; // 'Q': client -> relay, control request
constexpr uint8_t kTypeReply = 0x52;   // 'R': relay -> client, sealed reply text
constexpr uint8_t kTypeAnswer = 0x41;  // 'A': relay -> client, key confirmation
constexpr uint8_t kTypeDataC2R = 0x43; // 'C': client -> relay, audio
constexpr uint8_t kTypeDataR2C = 0x53; // 'S': relay -> client, audio

// Request: type | option | client public key | nonce | sealed text | tag.
constexpr size_t kRequestHeader = 1 + 1 + kKey + kNonce;
static_assert(kRequestHeader + kTag == SEALIX_REQ_OVERHEAD, "request overhead");
// Reply: type | relay public key | nonce | sealed text | tag.
constexpr size_t kReplyHeader = 1 + kKey + kNonce;
static_assert(kReplyHeader + kTag == SEALIX_REPLY_OVERHEAD, "reply overhead");
// Answer: type | HMAC over the talk's transcript.
static_assert(1 + kMac == SEALIX_ANSWER_SIZE, "answer size");
// Data: type | 64-bit counter (big-endian) | sealed bytes | tag.
constexpr size_t kDataHeader = 1 + kCounter;
static_assert(kDataHeader + kTag == SEALIX_DATA_OVERHEAD, "data overhead");

// The talk transcript that binds the talk keys to one request: option |
// client public key | relay public key | SHA-256 of the whole request package.
constexpr size_t kTranscript = 1 + 2 * kKey + kMac;

// Starts libgcrypt once per process; false when it cannot be used, or
// cannot start now for want of memory (a later call tries again).
bool EnsureInit();
// EnsureInit, and the memory reserve that lets a libgcrypt operation whose
// internal allocation fails finish (see sealix_core.cpp) is in place: false
// when memory is short, so the call fails before it enters libgcrypt.
bool Ready();

// Overwrites memory in a way the compiler may not drop.
void Wipe(void *p, size_t n);
// Equality of two byte strings in time independent of their contents.
bool EqualCT(const uint8_t *a, const uint8_t *b, size_t n);
bool AllZero(const uint8_t *p, size_t n);

bool Random(uint8_t *out, size_t n);
bool Sha256(const uint8_t *p, size_t n, uint8_t out[kMac]);

// HMAC-SHA256 over the concatenation of up to three parts.
bool HmacSha256(const uint8_t *key, size_t keyLen, const uint8_t *a, size_t aLen, const uint8_t *b,
                size_t bLen, uint8_t out[kMac]);
// HKDF-SHA256 (extract then expand); an empty salt stands for 32 zero bytes.
bool HkdfExtract(const uint8_t *salt, size_t saltLen, const uint8_t *ikm, size_t ikmLen,
                 uint8_t prk[kMac]);
// info is label followed by extra (either may be empty); outLen <= 255 * 32.
bool HkdfExpand(const uint8_t prk[kMac], const char *label, const uint8_t *extra, size_t extraLen,
                uint8_t *out, size_t outLen);

// X25519; peer == nullptr multiplies the base point (public key from private).
bool X25519(uint8_t out[kKey], const uint8_t scalar[kKey], const uint8_t *peer);

bool KnownOption(uint32_t option);

// One AEAD key with its own libgcrypt handle. Not thread-safe: the owner's
// lock guards it.
class Aead {
public:
    Aead() = default;
    ~Aead() { Close(); }
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;

    // option selects ChaCha20-Poly1305 or AES-256-GCM.
    bool Open(uint32_t option, const uint8_t key[kKey]);
    void Close();
    bool IsOpen() const { return h_ != nullptr; }

    // out receives len bytes of cipher text then the 16-byte tag.
    bool Seal(const uint8_t nonce[kNonce], const uint8_t *ad, size_t adLen, const uint8_t *in,
              size_t len, uint8_t *out);
    // in holds len bytes of cipher text then the tag; out receives len bytes,
    // which are wiped when the tag does not match.
    bool Unseal(const uint8_t nonce[kNonce], const uint8_t *ad, size_t adLen, const uint8_t *in,
                size_t len, uint8_t *out);

private:
    gcry_cipher_handle *h_ = nullptr;
};

// Key schedule.
// Master key from the application's key material.
bool DeriveMasterKey(const uint8_t *material, size_t len, uint8_t masterKey[kKey]);
// A client ephemeral private key: fresh random bytes mixed with the caller's
// session key.
bool MakeEphemeralKey(const uint8_t sessionKey[kKey], uint8_t priv[kKey]);
// Key of the request packages of one client key pair.
bool DeriveRequestKey(const uint8_t masterKey[kKey], const uint8_t clientPub[kKey],
                      uint8_t requestKey[kKey]);

// The keys of one talk, from the master key and the X25519 shared secret.
struct TalkKeys {
    uint8_t transcript[kTranscript];
    uint8_t reply[kKey];
    uint8_t answer[kKey];
    uint8_t dataC2R[kKey];
    uint8_t dataR2C[kKey];
    ~TalkKeys() { Wipe(this, sizeof(*this)); }
};
// Fails for an all-zero shared secret (a low-order peer key). requestHash is
// the SHA-256 of the request package the talk answers.
bool DeriveTalkKeys(const uint8_t masterKey[kKey], const uint8_t shared[kKey], uint8_t option,
                    const uint8_t clientPub[kKey], const uint8_t relayPub[kKey],
                    const uint8_t requestHash[kMac], TalkKeys &keys);
// The answer package body: HMAC of the transcript under the answer key.
bool AnswerMac(const TalkKeys &keys, uint8_t mac[kMac]);

void PutCounter(uint8_t *p, uint64_t v);
uint64_t GetCounter(const uint8_t *p);
// Nonce of a data package: direction type byte, three zero bytes, counter.
void DataNonce(uint8_t type, uint64_t counter, uint8_t nonce[kNonce]);

// One direction of data packages: seals with an increasing counter, or opens
// only counters above the last one accepted.
struct DataChannel {
    Aead aead;
    uint64_t next = 0; // sender: next counter; receiver: lowest acceptable
    bool Open(uint32_t option, const uint8_t key[kKey]) {
        next = 0;
        return aead.Open(option, key);
    }
    void Close() {
        aead.Close();
        next = 0;
    }
};
// Seal in[0..len) into out as a data package of the given type.
bool SealData(DataChannel &ch, uint8_t type, const uint8_t *in, size_t len, uint8_t *out);
// Open a data package of the given type into out (in_len - overhead bytes).
bool OpenData(DataChannel &ch, uint8_t type, const uint8_t *in, size_t len, uint8_t *out);

// Checks shared by every package function: handles, pointers and lengths.
inline bool ValidInput(const unsigned char *in, int len) {
    return len >= 0 && (len == 0 || in != nullptr);
}

// Live handles: ids that are never reused, mapped to their objects. A call
// holds a shared reference, so a destroy racing with it only frees the object
// once the call has finished.
uintptr_t NextHandleId();

template <class T> class Registry {
public:
    uintptr_t Add(std::shared_ptr<T> obj) {
        uintptr_t id = NextHandleId();
        if (id == 0) return 0;
        std::lock_guard<std::mutex> g(m_);
        map_.emplace(id, std::move(obj));
        return id;
    }
    std::shared_ptr<T> Find(uintptr_t id) {
        if (id == 0) return nullptr;
        std::lock_guard<std::mutex> g(m_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }
    bool Remove(uintptr_t id) {
        std::shared_ptr<T> gone;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = map_.find(id);
            if (it == map_.end()) return false;
            gone = std::move(it->second);
            map_.erase(it);
        }
        return true; // gone is released here, outside the lock
    }

private:
    std::mutex m_;
    std::unordered_map<uintptr_t, std::shared_ptr<T>> map_;
};

} // namespace sealix

#endif // SEALIX_CORE_H
