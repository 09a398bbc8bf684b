// Payload protection of a talk: the crypto set-up, and the request, data and
// decryption package operations. The crypto library works in a 1,500-byte
// buffer on the caller's stack; inputs that could not fit it are refused
// before the library is called.
#include <cstdint>
#include <cstring>

#include "talk_session.h"

namespace kvx {

namespace {

struct OutBuffer {
    unsigned char bytes[SEALIX_MAX_OUTPUT];
    int len = 0;
    OutBuffer() { std::memset(bytes, 0, sizeof(bytes)); }
    ~OutBuffer() {
        // It may have held plain audio or a reply text.
        volatile unsigned char *v = bytes;
        for (size_t i = 0; i < sizeof(bytes); ++i) v[i] = 0;
    }
    bool Valid() const { return len >= 0 && len <= SEALIX_MAX_OUTPUT; }
};

const unsigned char *Bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

} // namespace

int CTalkClnSession::SetupEcdhIdle(const std::string &keyMaterial, uint8_t option) {
    // Material holding a zero byte is refused rather than shortened: peers
    // (the relay's configuration among them) take the material as text, and
    // a text ends at its first zero byte.
    const size_t zero = keyMaterial.find('\0');
    if (keyMaterial.empty()) {
        SetReason("the key material is empty");
        return -1;
    }
    if (zero != std::string::npos) {
        SetReason("the key material holds a zero byte at offset %u (it is refused, never "
                  "shortened)",
                  static_cast<unsigned>(zero));
        return -1;
    }
    if (keyMaterial.size() > static_cast<size_t>(INT32_MAX)) {
        SetReason("the key material is too long");
        return -1;
    }
    // The crypto library starts with the first set-up of the process, on the
    // application's thread; when it cannot start now (memory), the set-up
    // fails and the next one tries again.
    if (Sealix_Init() != 0) {
        SetReason("the crypto library could not start (memory ran out)");
        return -1;
    }
    if (Sealix_GenerateMasterKey(Bytes(keyMaterial), static_cast<int>(keyMaterial.size()),
                                 masterKey) != 0) {
        SetReason("the master key could not be derived from the key material");
        return -2;
    }
    if (Sealix_GenerateSessionKey(sessionKey) != 0) {
        SetReason("no session key could be made (the random generator failed)");
        return -3;
    }
    SEALIX_SESSION created = Sealix_CreateSession();
    // A second set-up replaces the first crypto session, which is released.
    if (ecdhSession != 0 && ecdhSession != created) Sealix_DestroySession(ecdhSession);
    ecdhSession = created;
    if (ecdhSession == 0) {
        SetReason("no crypto session could be created (memory ran out)");
        return -4;
    }
    if (Sealix_EnableVerifyUseSessionKey(ecdhSession) != 0) {
        SetReason("the crypto session refused verification of the relay's packages");
        return -5;
    }
    ecdhKeyFlag = option;
    return 0;
}

int CTalkClnSession::EncryptPackage(const std::string &plain, std::string &out, CryptoMode mode) {
    // A package is its plain bytes plus a fixed overhead; one that could not
    // fit the library's output buffer is refused here.
    const size_t limit = mode == CryptoMode::Request ? SEALIX_MAX_REQ_PLAIN : SEALIX_MAX_DATA_PLAIN;
    if (plain.size() > limit) return -1;
    OutBuffer buf;
    int rc;
    if (mode == CryptoMode::Request) {
        rc = Sealix_EncECDHReqPackage(ecdhSession, static_cast<uint32_t>(ecdhKeyFlag), masterKey,
                                      sessionKey, Bytes(plain), static_cast<int>(plain.size()),
                                      buf.bytes, &buf.len);
    } else {
        rc = Sealix_EncECDHDataPackage(ecdhSession, Bytes(plain), static_cast<int>(plain.size()),
                                       buf.bytes, &buf.len);
    }
    if (rc != 0 || !buf.Valid()) return -1;
    out.assign(reinterpret_cast<const char *>(buf.bytes), static_cast<size_t>(buf.len));
    return 0;
}

int CTalkClnSession::DecryptPackage(const std::string &package, std::string &out) {
    if (package.size() > SEALIX_MAX_OUTPUT) return -1;
    OutBuffer buf;
    if (Sealix_DecECDHPackage(ecdhSession, Bytes(package), static_cast<int>(package.size()),
                              buf.bytes, &buf.len) != 0 ||
        !buf.Valid())
        return -1;
    out.assign(reinterpret_cast<const char *>(buf.bytes), static_cast<size_t>(buf.len));
    return 0;
}

} // namespace kvx

static_assert(KVXCLN_MAX_ENCRYPTED_BLOCK == SEALIX_MAX_DATA_PLAIN,
              "the public limit of an encrypted block is the crypto library's");
