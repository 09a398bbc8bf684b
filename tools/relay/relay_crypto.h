// The relay's side of an encrypted talk, one object per connection: opens the
// client's request packages with the shared key material, answers the key
// agreement, and seals and opens the talk's packages.
#ifndef KVX_TOOLS_RELAY_RELAY_CRYPTO_H
#define KVX_TOOLS_RELAY_RELAY_CRYPTO_H

#include <memory>
#include <string>

namespace kvx_relay {

class TalkCrypto {
public:
    virtual ~TalkCrypto() = default;
    enum class Opened {
        Yes,           // plain holds the text, clientKey the client's public key
        No,            // malformed, other key material, tampered, or another client
        UnknownOption, // authentic, but with an option byte the relay does not know
    };
    // Opens a request package (start or stop). The first one also takes the
    // client's key agreement values.
    virtual Opened OpenRequest(const std::string &package, std::string &plain,
                               std::string *clientKey = nullptr) = 0;
    // The base64 text of the "ecdh" answer to the opened start request.
    virtual bool MakeAnswer(std::string &answerBase64) = 0;
    // Seals the plain text of the start reply.
    virtual bool SealReply(const std::string &plain, std::string &package) = 0;
    // Audio packages, after the answer.
    virtual bool SealData(const std::string &plain, std::string &package) = 0;
    virtual bool OpenData(const std::string &package, std::string &plain) = 0;
};

// A fresh per-connection object for the key material; nullptr (and a reason
// in err) when it cannot be made.
std::unique_ptr<TalkCrypto> CreateTalkCrypto(const std::string &keyMaterial, std::string &err);

} // namespace kvx_relay

#endif
