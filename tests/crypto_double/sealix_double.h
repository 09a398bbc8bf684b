// A scriptable double of the crypto library's nine client functions, linked
// instead of the real library. Each function's result can be set, every call
// is recorded, and the packages are readable texts:
//   request package: "REQ[" + plain + "]"
//   data package:    "DAT[" + plain + "]" padded with '.' to plain + 25 bytes
//   decryption:      a package "SEALED:" + plain gives plain; anything else
//                    fails.
// Like the real library it never writes more than SEALIX_MAX_OUTPUT bytes:
// a package that would not fit fails, writing nothing.
#ifndef KVX_TESTS_CRYPTO_DOUBLE_SEALIX_DOUBLE_H
#define KVX_TESTS_CRYPTO_DOUBLE_SEALIX_DOUBLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sealix.h"

namespace sealixdouble {

struct Script {
    int masterKeyResult = 0;
    int sessionKeyResult = 0;
    // The handle the next creation returns (then increased by one); 0 makes
    // every creation fail.
    SEALIX_SESSION nextHandle = 0x5E00;
    int enableResult = 0;
    int requestResult = 0;
    int dataResult = 0;
    int decryptResult = 0; // a non-zero value fails every decryption
};

struct Call {
    std::string fn; // "master", "sessionkey", "create", "enable", "req", "data", "dec", "destroy"
    SEALIX_SESSION handle; // the handle passed (or returned, for "create")
    uint32_t option;       // "req"
    std::string in;        // input bytes; "master": the key material
    std::string masterKey; // "req": the 32 key bytes passed
    std::string sessionKey;
};

// Bytes the key generations write.
const std::string &MasterKeyBytes();
const std::string &SessionKeyBytes();

// Restores the default script and forgets the calls.
void Reset();
// Changes the script (safe while a talk runs).
void Update(const std::function<void(Script &)> &change);
std::vector<Call> Calls();
std::vector<Call> CallsOf(const std::string &fn);

// Package texts of the double.
std::string RequestPackage(const std::string &plain);
std::string DataPackage(const std::string &plain);
std::string Sealed(const std::string &plain);

} // namespace sealixdouble

#endif
