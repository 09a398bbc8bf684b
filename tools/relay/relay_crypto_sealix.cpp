// The relay side of encrypted talks on the sealix library.
#include <cstring>
#include <vector>

#include "base64.h"
#include "relay_crypto.h"
#include "sealix_server.h"

namespace kvx_relay {

namespace {

// Wraps one talk handle of the library and turns its status codes into bool or Opened. The library
// writes into a stack buffer of SEALIX_MAX_OUTPUT bytes and just the reported length is copied
// out, so on failure the caller's strings keep their old content.
class SealixTalkCrypto : public TalkCrypto {
public:
    // Takes ownership of talk: the destructor destroys it, so the caller must not.
    explicit SealixTalkCrypto(SEALIX_SRV_TALK talk) : talk_(talk) {}
    ~SealixTalkCrypto() override { SealixSrv_DestroyTalk(talk_); }

    Opened OpenRequest(const std::string &package, std::string &plain,
                       std::string *clientKey) override {
        unsigned char out[SEALIX_MAX_OUTPUT];
        unsigned char pub[32];
        int len = 0;
        uint32_t option = 0;
        int rc = SealixSrv_OpenRequest(talk_, Bytes(package), static_cast<int>(package.size()), out,
                                       &len, &option, pub);
        // Told apart before the general test, since every other nonzero code means No.
        if (rc == SEALIX_SRV_UNKNOWN_OPTION) return Opened::UnknownOption;
        if (rc != 0) return Opened::No;
        plain.assign(reinterpret_cast<char *>(out), static_cast<size_t>(len));
        // The key is 32 raw bytes that may include zeros, hence the explicit length.
        if (clientKey) clientKey->assign(reinterpret_cast<char *>(pub), sizeof(pub));
        return Opened::Yes;
    }

    bool MakeAnswer(std::string &answerBase64) override {
        // Keys are made on the first call that succeeds and the step is skipped afterwards.
        // keysMade_ is set after the success, so a failed attempt is repeated by the next call.
        if (!keysMade_) {
            if (SealixSrv_MakeTalkKeys(talk_, nullptr) != 0) return false;
            keysMade_ = true;
        }
        unsigned char out[SEALIX_MAX_OUTPUT];
        int len = 0;
        if (SealixSrv_MakeAnswer(talk_, out, &len) != 0) return false;
        answerBase64 = kvx::Base64Encode(out, static_cast<size_t>(len));
        return true;
    }

    bool SealReply(const std::string &plain, std::string &package) override {
        return Call(SealixSrv_SealReply, plain, package);
    }
    bool SealData(const std::string &plain, std::string &package) override {
        return Call(SealixSrv_SealData, plain, package);
    }
    bool OpenData(const std::string &package, std::string &plain) override {
        return Call(SealixSrv_OpenData, package, plain);
    }

private:
    using PackageFn = int(SEALIX_CALL *)(SEALIX_SRV_TALK, const unsigned char *, int,
                                         unsigned char *, int *);
    static const unsigned char *Bytes(const std::string &s) {
        return reinterpret_cast<const unsigned char *>(s.data());
    }
    // Serves sealing and opening alike, because the library functions passed in share the
    // PackageFn signature. The size travels with the data, so in may hold zero bytes.
    bool Call(PackageFn fn, const std::string &in, std::string &out) {
        unsigned char buf[SEALIX_MAX_OUTPUT];
        int len = 0;
        if (fn(talk_, Bytes(in), static_cast<int>(in.size()), buf, &len) != 0) return false;
        out.assign(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
        return true;
    }

    SEALIX_SRV_TALK talk_;
    bool keysMade_ = false;
};

} // namespace

std::unique_ptr<TalkCrypto> CreateTalkCrypto(const std::string &keyMaterial, std::string &err) {
    SEALIX_SRV_TALK talk =
        SealixSrv_CreateTalk(reinterpret_cast<const unsigned char *>(keyMaterial.data()),
                             static_cast<int>(keyMaterial.size()));
    if (!talk) {
        err = "the crypto library refused the key material";
        return nullptr;
    }
    return std::make_unique<SealixTalkCrypto>(talk);
}

} // namespace kvx_relay
