// libgcrypt-backed building blocks of sealix: see sealix_core.h.
#include "sealix_core.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gcrypt.h>

#include "sealix_hkdf.h"

namespace sealix {

namespace {

// Context labels of the key schedule. Changing any of them changes every key.
const char kLabelMaster[] = "sealix v1 master key";
const char kLabelRequest[] = "sealix v1 request key";
const char kLabelReply[] = "sealix v1 reply key";
const char kLabelAnswer[] = "sealix v1 answer key";
const char kLabelDataC2R[] = "sealix v1 data key client-relay";
const char kLabelDataR2C[] = "sealix v1 data key relay-client";
const char kLabelAnswerMac[] = "sealix v1 answer";
const char kLabelEphemeral[] = "sealix v1 ephemeral key";

const uint8_t *Label(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// Owns a plain SHA-256 gcry_md handle for the length of one computation.
class Md {
public:
    ~Md() {
        if (h_) gcry_md_close(h_);
    }
    bool OpenHash() {
        if (gcry_md_open(&h_, GCRY_MD_SHA256, 0) != 0) {
            h_ = nullptr;
            return false;
        }
        return true;
    }
    void Write(const uint8_t *p, size_t n) {
        if (n) gcry_md_write(h_, p, n);
    }
    bool Read(uint8_t out[kMac]) {
        const unsigned char *d = gcry_md_read(h_, GCRY_MD_SHA256);
        if (!d) return false;
        memcpy(out, d, kMac);
        return true;
    }
    void Reset() { gcry_md_reset(h_); }

private:
    gcry_md_hd_t h_ = nullptr;
};

// HMAC-SHA256 (RFC 2104) on two plain SHA-256 contexts. libgcrypt's own HMAC
// mode allocates a scratch context each time the result is read and ends the
// process when that allocation fails; plain hashing reads without allocating.
class Hmac {
public:
    static constexpr size_t kBlock = 64;
    ~Hmac() {
        Wipe(ipad_, sizeof(ipad_));
        Wipe(opad_, sizeof(opad_));
    }
    bool Open(const uint8_t *key, size_t keyLen) {
        uint8_t k[kBlock] = {0};
        if (keyLen > kBlock) {
            if (!Sha256(key, keyLen, k)) return false;
        } else if (keyLen) {
            memcpy(k, key, keyLen);
        }
        for (size_t i = 0; i < kBlock; ++i) {
            ipad_[i] = static_cast<uint8_t>(k[i] ^ 0x36);
            opad_[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
        }
        Wipe(k, sizeof(k));
        if (!inner_.OpenHash() || !outer_.OpenHash()) return false;
        Reset();
        return true;
    }
    // Starts a new message under the same key.
    void Reset() {
        inner_.Reset();
        outer_.Reset();
        inner_.Write(ipad_, kBlock);
        outer_.Write(opad_, kBlock);
    }
    void Write(const uint8_t *p, size_t n) { inner_.Write(p, n); }
    bool Read(uint8_t out[kMac]) {
        uint8_t t[kMac];
        bool ok = inner_.Read(t);
        if (ok) {
            outer_.Write(t, kMac);
            ok = outer_.Read(out);
        }
        Wipe(t, sizeof(t));
        return ok;
    }

private:
    Md inner_, outer_;
    uint8_t ipad_[kBlock];
    uint8_t opad_[kBlock];
};

// Memory reserve for libgcrypt. Some of its allocations may not fail: its
// big-number arithmetic (X25519) and its random pool allocate through paths
// that end the process, or that do not check the result, when memory runs
// out. libgcrypt allocates through the functions below; when the system
// allocator fails them, the reserve is handed back to it and the allocation
// tried once more, so the operation under way completes. The next call into
// the library finds the reserve spent, cannot take it again while memory is
// short, and fails with -1 before it reaches libgcrypt.
constexpr size_t kReserveSize = 64 * 1024;
std::atomic<void *> g_reserve{nullptr};

bool ReleaseReserve() {
    void *r = g_reserve.exchange(nullptr);
    if (r == nullptr) return false;
    free(r);
    return true;
}

void *GcryAlloc(size_t n) {
    void *p = malloc(n);
    if (p == nullptr && ReleaseReserve()) p = malloc(n);
    return p;
}

void *GcryRealloc(void *old, size_t n) {
    void *p = realloc(old, n);
    if (p == nullptr && n != 0 && ReleaseReserve()) p = realloc(old, n);
    return p;
}

// Secure memory is switched off, so no block is a secure one.
int GcryIsSecure(const void *) { return 0; }

void GcryFree(void *p) { free(p); }

bool TakeReserve() {
    if (g_reserve.load(std::memory_order_acquire) != nullptr) return true;
    void *p = malloc(kReserveSize);
    if (p == nullptr) return false;
    memset(p, 0, kReserveSize); // make the pages real now, not when needed
    void *none = nullptr;
    if (!g_reserve.compare_exchange_strong(none, p)) free(p); // another thread won
    return true;
}

} // namespace

// libgcrypt's own start-up (inside gcry_check_version) reads the system's
// FIPS setting with the C library's fopen and ends the process when that
// open fails for any reason but the file's absence, memory running out
// included; nothing it does can be told to fail instead. The file is opened
// here first: when that fails for want of memory, the start-up is not begun
// (false now, tried again on a later call); when it works, the memory the
// open took has just been given back, and libgcrypt's own open of the same
// file right after is served from it.
bool StartUpCanRun() {
#if defined(__linux__)
    FILE *f = fopen("/proc/sys/crypto/fips_enabled", "r");
    if (f == nullptr) return errno == ENOENT || errno == EACCES;
    fclose(f);
#endif
    return true;
}

bool EnsureInit() {
    static std::atomic<bool> done{false};
    if (done.load(std::memory_order_acquire)) return true;
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (done.load(std::memory_order_relaxed)) return true;
    if (!StartUpCanRun()) return false;
    // The version check must be the first libgcrypt call; a host
    // application that set libgcrypt up already keeps its settings, its
    // allocation functions included. Ours are installed before anything else
    // happens in the library, so every later allocation of libgcrypt can draw
    // on the reserve below.
    if (!gcry_check_version("1.10.0")) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        // Blocks allocated so far came from malloc and are freed with free,
        // which GcryFree is.
        gcry_set_allocation_handler(GcryAlloc, GcryAlloc, GcryIsSecure, GcryRealloc, GcryFree);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    done.store(true, std::memory_order_release);
    return true;
}

bool Ready() { return EnsureInit() && TakeReserve(); }

void Wipe(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--) *v++ = 0;
}

bool EqualCT(const uint8_t *a, const uint8_t *b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool AllZero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

bool Random(uint8_t *out, size_t n) {
    gcry_randomize(out, n, GCRY_STRONG_RANDOM);
    return true;
}

bool Sha256(const uint8_t *p, size_t n, uint8_t out[kMac]) {
    Md md;
    if (!md.OpenHash()) return false;
    md.Write(p, n);
    return md.Read(out);
}

bool HmacSha256(const uint8_t *key, size_t keyLen, const uint8_t *a, size_t aLen, const uint8_t *b,
                size_t bLen, uint8_t out[kMac]) {
    Hmac mac;
    if (!mac.Open(key, keyLen)) return false;
    mac.Write(a, aLen);
    mac.Write(b, bLen);
    return mac.Read(out);
}

bool HkdfExtract(const uint8_t *salt, size_t saltLen, const uint8_t *ikm, size_t ikmLen,
                 uint8_t prk[kMac]) {
    static const uint8_t zeros[kMac] = {0};
    if (saltLen == 0) {
        salt = zeros;
        saltLen = sizeof(zeros);
    }
    return HmacSha256(salt, saltLen, ikm, ikmLen, nullptr, 0, prk);
}

bool HkdfExpand(const uint8_t prk[kMac], const char *label, const uint8_t *extra, size_t extraLen,
                uint8_t *out, size_t outLen) {
    if (outLen > 255 * kMac) return false;
    const size_t labelLen = label ? strlen(label) : 0;
    Hmac md;
    if (!md.Open(prk, kMac)) return false;
    uint8_t t[kMac];
    size_t done = 0;
    for (uint8_t i = 1; done < outLen; ++i) {
        // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
        if (i > 1) {
            md.Reset();
            md.Write(t, kMac);
        }
        md.Write(Label(label), labelLen);
        md.Write(extra, extraLen);
        md.Write(&i, 1);
        if (!md.Read(t)) {
            Wipe(t, sizeof(t));
            return false;
        }
        size_t n = outLen - done < kMac ? outLen - done : kMac;
        memcpy(out + done, t, n);
        done += n;
    }
    Wipe(t, sizeof(t));
    return true;
}

bool X25519(uint8_t out[kKey], const uint8_t scalar[kKey], const uint8_t *peer) {
    return gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, scalar, peer) == 0;
}

bool KnownOption(uint32_t option) {
    return option == SEALIX_OPT_CHACHA20_POLY1305 || option == SEALIX_OPT_AES256_GCM;
}

bool Aead::Open(uint32_t option, const uint8_t key[kKey]) {
    Close();
    int algo, mode;
    if (option == SEALIX_OPT_CHACHA20_POLY1305) {
        algo = GCRY_CIPHER_CHACHA20;
        mode = GCRY_CIPHER_MODE_POLY1305;
    } else if (option == SEALIX_OPT_AES256_GCM) {
        algo = GCRY_CIPHER_AES256;
        mode = GCRY_CIPHER_MODE_GCM;
    } else {
        return false;
    }
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, algo, mode, 0) != 0) return false;
    if (gcry_cipher_setkey(h, key, kKey) != 0) {
        gcry_cipher_close(h);
        return false;
    }
    h_ = h;
    return true;
}

void Aead::Close() {
    // gcry_cipher_close wipes the key schedule it holds.
    if (h_) gcry_cipher_close(h_);
    h_ = nullptr;
}

bool Aead::Seal(const uint8_t nonce[kNonce], const uint8_t *ad, size_t adLen, const uint8_t *in,
                size_t len, uint8_t *out) {
    if (!h_) return false;
    gcry_cipher_reset(h_);
    if (gcry_cipher_setiv(h_, nonce, kNonce) != 0) return false;
    if (adLen && gcry_cipher_authenticate(h_, ad, adLen) != 0) return false;
    if (gcry_cipher_final(h_) != 0) return false;
    // Nothing to encrypt for an empty text: the tag alone authenticates it.
    if (len && gcry_cipher_encrypt(h_, out, len, in, len) != 0) return false;
    return gcry_cipher_gettag(h_, out + len, kTag) == 0;
}

bool Aead::Unseal(const uint8_t nonce[kNonce], const uint8_t *ad, size_t adLen, const uint8_t *in,
                  size_t len, uint8_t *out) {
    if (!h_) return false;
    gcry_cipher_reset(h_);
    bool ok = gcry_cipher_setiv(h_, nonce, kNonce) == 0 &&
              (adLen == 0 || gcry_cipher_authenticate(h_, ad, adLen) == 0) &&
              gcry_cipher_final(h_) == 0 &&
              (len == 0 || gcry_cipher_decrypt(h_, out, len, in, len) == 0) &&
              gcry_cipher_checktag(h_, in + len, kTag) == 0;
    // Decryption writes the plain text before the tag is checked.
    if (!ok) Wipe(out, len);
    return ok;
}

bool DeriveMasterKey(const uint8_t *material, size_t len, uint8_t masterKey[kKey]) {
    uint8_t prk[kMac];
    bool ok = HkdfExtract(nullptr, 0, material, len, prk) &&
              HkdfExpand(prk, kLabelMaster, nullptr, 0, masterKey, kKey);
    Wipe(prk, sizeof(prk));
    return ok;
}

bool MakeEphemeralKey(const uint8_t sessionKey[kKey], uint8_t priv[kKey]) {
    uint8_t fresh[kKey], prk[kMac];
    bool ok = Random(fresh, sizeof(fresh)) && HkdfExtract(sessionKey, kKey, fresh, kKey, prk) &&
              HkdfExpand(prk, kLabelEphemeral, nullptr, 0, priv, kKey);
    Wipe(fresh, sizeof(fresh));
    Wipe(prk, sizeof(prk));
    return ok;
}

bool DeriveRequestKey(const uint8_t masterKey[kKey], const uint8_t clientPub[kKey],
                      uint8_t requestKey[kKey]) {
    uint8_t prk[kMac];
    bool ok = HkdfExtract(clientPub, kKey, masterKey, kKey, prk) &&
              HkdfExpand(prk, kLabelRequest, nullptr, 0, requestKey, kKey);
    Wipe(prk, sizeof(prk));
    return ok;
}

bool DeriveTalkKeys(const uint8_t masterKey[kKey], const uint8_t shared[kKey], uint8_t option,
                    const uint8_t clientPub[kKey], const uint8_t relayPub[kKey],
                    const uint8_t requestHash[kMac], TalkKeys &keys) {
    if (AllZero(shared, kKey)) return false;
    keys.transcript[0] = option;
    memcpy(keys.transcript + 1, clientPub, kKey);
    memcpy(keys.transcript + 1 + kKey, relayPub, kKey);
    memcpy(keys.transcript + 1 + 2 * kKey, requestHash, kMac);
    uint8_t prk[kMac];
    // The master key salts the extraction: the talk keys need both the key
    // material and the ephemeral secret.
    bool ok = HkdfExtract(masterKey, kKey, shared, kKey, prk) &&
              HkdfExpand(prk, kLabelReply, keys.transcript, kTranscript, keys.reply, kKey) &&
              HkdfExpand(prk, kLabelAnswer, keys.transcript, kTranscript, keys.answer, kKey) &&
              HkdfExpand(prk, kLabelDataC2R, keys.transcript, kTranscript, keys.dataC2R, kKey) &&
              HkdfExpand(prk, kLabelDataR2C, keys.transcript, kTranscript, keys.dataR2C, kKey);
    Wipe(prk, sizeof(prk));
    return ok;
}

bool AnswerMac(const TalkKeys &keys, uint8_t mac[kMac]) {
    return HmacSha256(keys.answer, kKey, Label(kLabelAnswerMac), strlen(kLabelAnswerMac),
                      keys.transcript, kTranscript, mac);
}

void PutCounter(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t GetCounter(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void DataNonce(uint8_t type, uint64_t counter, uint8_t nonce[kNonce]) {
    nonce[0] = type;
    nonce[1] = nonce[2] = nonce[3] = 0;
    PutCounter(nonce + 4, counter);
}

bool SealData(DataChannel &ch, uint8_t type, const uint8_t *in, size_t len, uint8_t *out) {
    // The last counter value is never used, so the receiver's lowest
    // acceptable counter cannot wrap round to 0.
    if (!ch.aead.IsOpen() || ch.next == UINT64_MAX) return false;
    out[0] = type;
    PutCounter(out + 1, ch.next);
    uint8_t nonce[kNonce];
    DataNonce(type, ch.next, nonce);
    if (!ch.aead.Seal(nonce, out, kDataHeader, in, len, out + kDataHeader)) return false;
    ++ch.next;
    return true;
}

bool OpenData(DataChannel &ch, uint8_t type, const uint8_t *in, size_t len, uint8_t *out) {
    if (!ch.aead.IsOpen() || len < SEALIX_DATA_OVERHEAD || in[0] != type) return false;
    uint64_t counter = GetCounter(in + 1);
    if (counter < ch.next || counter == UINT64_MAX) return false; // replayed or stale
    uint8_t nonce[kNonce];
    DataNonce(type, counter, nonce);
    if (!ch.aead.Unseal(nonce, in, kDataHeader, in + kDataHeader, len - SEALIX_DATA_OVERHEAD, out))
        return false;
    ch.next = counter + 1;
    return true;
}

uintptr_t NextHandleId() {
    // Client sessions and relay talks draw from one sequence, so a handle of
    // one kind is never a valid handle of the other.
    static std::atomic<uintptr_t> next{1};
    uintptr_t id = next.load();
    do {
        if (id == 0) return 0; // exhausted: ids are never reused
    } while (!next.compare_exchange_weak(id, id + 1));
    return id;
}

} // namespace sealix

extern "C" SEALIX_API int SEALIX_CALL SealixInternal_HkdfSha256(
    const unsigned char *salt, int salt_len, const unsigned char *ikm, int ikm_len,
    const unsigned char *info, int info_len, unsigned char *okm, int okm_len) {
    using namespace sealix;
    if (!Ready()) return -1;
    if (!ValidInput(salt, salt_len) || !ValidInput(ikm, ikm_len) || !ValidInput(info, info_len) ||
        !okm || okm_len <= 0)
        return -1;
    uint8_t prk[kMac];
    bool ok =
        HkdfExtract(salt, static_cast<size_t>(salt_len), ikm, static_cast<size_t>(ikm_len), prk) &&
        HkdfExpand(prk, nullptr, info, static_cast<size_t>(info_len), okm,
                   static_cast<size_t>(okm_len));
    Wipe(prk, sizeof(prk));
    return ok ? 0 : -1;
}
