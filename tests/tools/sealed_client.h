// The client side of an encrypted start, for the relay's tests: request
// packages, opening the relay's packages, and sealed audio.
#ifndef KVX_TESTS_TOOLS_SEALED_CLIENT_H
#define KVX_TESTS_TOOLS_SEALED_CLIENT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"

#include "sealix.h"

namespace tooltest {

// Plays the client's end of a sealed talk on one library session, which the constructor creates
// and the destructor destroys. The constructor fills both keys, and Request hands them to the
// library with the session. The relay's reply then goes through Confirm, which uses Open twice: on
// the reply itself and on the answer packed inside it. Data comes last, since it relies on what
// the session holds by then.
struct SealedClient {
    SEALIX_SESSION session = 0;
    unsigned char mk[32], sk[32];
    explicit SealedClient(const std::string &material) {
        EXPECT_EQ(Sealix_GenerateMasterKey(reinterpret_cast<const unsigned char *>(material.data()),
                                           static_cast<int>(material.size()), mk),
                  0);
        EXPECT_EQ(Sealix_GenerateSessionKey(sk), 0);
        session = Sealix_CreateSession();
        EXPECT_EQ(Sealix_EnableVerifyUseSessionKey(session), 0);
    }
    ~SealedClient() { Sealix_DestroySession(session); }
    // option: the cipher option byte the request names.
    std::string Request(const std::string &text, uint32_t option = 1) {
        unsigned char out[SEALIX_MAX_OUTPUT];
        int len = 0;
        EXPECT_EQ(Sealix_EncECDHReqPackage(session, option, mk, sk,
                                           reinterpret_cast<const unsigned char *>(text.data()),
                                           static_cast<int>(text.size()), out, &len),
                  0);
        return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    }
    bool Open(const std::string &pkg, std::string &plain) {
        unsigned char out[SEALIX_MAX_OUTPUT];
        int len = 0;
        // A package the library refuses leaves plain as it was.
        if (Sealix_DecECDHPackage(session, reinterpret_cast<const unsigned char *>(pkg.data()),
                                  static_cast<int>(pkg.size()), out, &len) != 0)
            return false;
        plain.assign(reinterpret_cast<char *>(out), static_cast<size_t>(len));
        return true;
    }
    // Opens the relay's accepting reply and its "ecdh" answer, after which
    // the talk's data packages work.
    bool Confirm(const std::string &replyPackage) {
        std::string text, answerPlain;
        if (!Open(replyPackage, text)) return false;
        size_t at = text.find("ecdh=");
        if (at == std::string::npos) return false;
        // The value runs to the next semicolon: in "a=1;ecdh=QUJD;" at is 4 and the semicolon is
        // at 13, so 13 - 4 - 5 = 4 characters are taken. Without a semicolon the count is huge and
        // substr stops at the end of the text.
        std::string b64 = text.substr(at + 5, text.find(';', at) - at - 5);
        std::vector<unsigned char> answer(kvx::Base64DecodedBound(b64.c_str()));
        int n = kvx::Base64Decode(b64.c_str(), answer.data());
        // Testing n first keeps a failed or empty decode from being cast to a size and opened.
        return n > 0 &&
               Open(std::string(reinterpret_cast<char *>(answer.data()), static_cast<size_t>(n)),
                    answerPlain);
    }
    // Passes the session but neither key, unlike Request.
    std::string Data(const std::string &audio) {
        unsigned char out[SEALIX_MAX_OUTPUT];
        int len = 0;
        Sealix_EncECDHDataPackage(session, reinterpret_cast<const unsigned char *>(audio.data()),
                                  static_cast<int>(audio.size()), out, &len);
        return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    }
};

} // namespace tooltest

#endif
