// Builds without the relay side of the crypto library serve plain talks only.
#include "relay_crypto.h"

namespace kvx_relay {

bool CryptoAvailable() { return false; }

std::unique_ptr<TalkCrypto> CreateTalkCrypto(const std::string &, std::string &err) {
    err = "this build of kvx-relay has no encryption support";
    return nullptr;
}

} // namespace kvx_relay
