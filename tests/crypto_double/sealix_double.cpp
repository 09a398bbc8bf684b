/*
 * Answers the crypto calls from a shared script and logs their arguments, so a test can steer and
 * inspect a talk. A typical call copies its input into a Call, appends it with Record, takes the
 * scripted result from Snapshot and, on 0, builds its output. Failing calls are therefore logged
 * too. One mutex guards the script and the log; it is not recursive, so code holding it must not
 * call the helpers that take it.
 */
#include "sealix_double.h"

#include <cstring>
#include <mutex>

namespace sealixdouble {

namespace {

// The library is called from the talk's worker threads too.
std::mutex g_lock;
Script g_script;
std::vector<Call> g_calls;

void Record(Call c) {
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.push_back(std::move(c));
}

Script Snapshot() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_script;
}

// The explicit length keeps zero bytes inside the data; a null pointer or a length of 0 or less
// gives an empty string.
std::string Bytes(const unsigned char *p, int n) {
    return n > 0 && p != nullptr
               ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n))
               : std::string();
}

// Checks everything before writing, so a refusal leaves both out and out_len untouched. The
// buffer's size is not known here: out must have room for the package, which may be up to
// SEALIX_MAX_OUTPUT bytes.
int Write(const std::string &package, unsigned char *out, int *out_len) {
    if (package.size() > SEALIX_MAX_OUTPUT || out == nullptr || out_len == nullptr) return -1;
    std::memcpy(out, package.data(), package.size());
    *out_len = static_cast<int>(package.size());
    return 0;
}

} // namespace

const std::string &MasterKeyBytes() {
    static const std::string k(32, '\x11');
    return k;
}

const std::string &SessionKeyBytes() {
    static const std::string k(32, '\x22');
    return k;
}

void Reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_script = Script();
    g_calls.clear();
}

// The change runs with the lock held, so other threads see several fields switch together. It must
// not call Reset, Update or Calls, which would lock the mutex again.
void Update(const std::function<void(Script &)> &change) {
    std::lock_guard<std::mutex> g(g_lock);
    change(g_script);
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_calls;
}

std::vector<Call> CallsOf(const std::string &fn) {
    std::vector<Call> out;
    for (const Call &c : Calls())
        if (c.fn == fn) out.push_back(c);
    return out;
}

std::string RequestPackage(const std::string &plain) { return "REQ[" + plain + "]"; }

std::string DataPackage(const std::string &plain) {
    std::string p = "DAT[" + plain + "]";
    // The tag and brackets already add 5 bytes, so the padding supplies the rest of the overhead:
    // with 25, "abc" becomes 8 bytes plus 20 dots, 28 in all.
    p.append(SEALIX_DATA_OVERHEAD - 5, '.');
    return p;
}

std::string Sealed(const std::string &plain) { return "SEALED:" + plain; }

} // namespace sealixdouble

using sealixdouble::Call;

extern "C" {

int Sealix_Init(void) { return 0; }

int Sealix_GenerateMasterKey(const unsigned char *key_material, int key_len,
                             unsigned char *master_key) {
    Call c{"master", 0, 0, sealixdouble::Bytes(key_material, key_len), "", ""};
    sealixdouble::Record(c);
    const int r = sealixdouble::Snapshot().masterKeyResult;
    if (r == 0) std::memcpy(master_key, sealixdouble::MasterKeyBytes().data(), 32);
    return r;
}

int Sealix_GenerateSessionKey(unsigned char *session_key) {
    sealixdouble::Record(Call{"sessionkey", 0, 0, "", "", ""});
    const int r = sealixdouble::Snapshot().sessionKeyResult;
    if (r == 0) std::memcpy(session_key, sealixdouble::SessionKeyBytes().data(), 32);
    return r;
}

SEALIX_SESSION Sealix_CreateSession(void) {
    SEALIX_SESSION h;
    {
        // Reading and advancing the handle under one lock gives concurrent creations different
        // handles. The block ends before Record, which locks the same mutex.
        std::lock_guard<std::mutex> g(sealixdouble::g_lock);
        h = sealixdouble::g_script.nextHandle;
        if (h != 0) ++sealixdouble::g_script.nextHandle;
    }
    sealixdouble::Record(Call{"create", h, 0, "", "", ""});
    return h;
}

int Sealix_EnableVerifyUseSessionKey(SEALIX_SESSION session) {
    sealixdouble::Record(Call{"enable", session, 0, "", "", ""});
    return sealixdouble::Snapshot().enableResult;
}

int Sealix_EncECDHReqPackage(SEALIX_SESSION session, uint32_t option,
                             const unsigned char *master_key, const unsigned char *session_key,
                             const unsigned char *in, int in_len, unsigned char *out,
                             int *out_len) {
    const std::string plain = sealixdouble::Bytes(in, in_len);
    // Both keys are read as 32 bytes, so a non-null key pointer must have that many behind it.
    sealixdouble::Record(Call{"req", session, option, plain, sealixdouble::Bytes(master_key, 32),
                              sealixdouble::Bytes(session_key, 32)});
    const int r = sealixdouble::Snapshot().requestResult;
    if (r != 0) return r;
    return sealixdouble::Write(sealixdouble::RequestPackage(plain), out, out_len);
}

int Sealix_EncECDHDataPackage(SEALIX_SESSION session, const unsigned char *in, int in_len,
                              unsigned char *out, int *out_len) {
    const std::string plain = sealixdouble::Bytes(in, in_len);
    sealixdouble::Record(Call{"data", session, 0, plain, "", ""});
    const int r = sealixdouble::Snapshot().dataResult;
    if (r != 0) return r;
    return sealixdouble::Write(sealixdouble::DataPackage(plain), out, out_len);
}

int Sealix_DecECDHPackage(SEALIX_SESSION session, const unsigned char *in, int in_len,
                          unsigned char *out, int *out_len) {
    const std::string package = sealixdouble::Bytes(in, in_len);
    sealixdouble::Record(Call{"dec", session, 0, package, "", ""});
    const int r = sealixdouble::Snapshot().decryptResult;
    if (r != 0) return r;
    const std::string prefix = "SEALED:";
    // compare clamps the range to a shorter package, so "SEAL" or an empty input is simply
    // unequal. "SEALED:" alone passes and opens to zero bytes.
    if (package.compare(0, prefix.size(), prefix) != 0) return -1;
    return sealixdouble::Write(package.substr(prefix.size()), out, out_len);
}

int Sealix_DestroySession(SEALIX_SESSION session) {
    sealixdouble::Record(Call{"destroy", session, 0, "", "", ""});
    return 0;
}

} // extern "C"
