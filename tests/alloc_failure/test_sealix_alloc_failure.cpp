// Allocation failures inside the crypto library come back as errors and never
// end the process. The whole exchange of a protected talk (both sides) runs
// once per allocation it makes, in a child process whose allocator fails at
// that allocation: either that one allocation only, or every allocation from
// there on for which the memory freed since does not make room (a full
// machine). Each child must finish, and once memory is back a new exchange
// must work. Linux with glibc only: the allocator is replaced by functions of
// this program that call glibc's own.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sealix.h"
#include "sealix_server.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

enum class Mode { Off, Count, FailOne, MemoryFull };

// Only the child processes (and the counting run) change these; the
// exchange runs on one thread.
Mode g_mode = Mode::Off;
long g_seen = 0;   // allocations seen since the mode was set
long g_failAt = 0; // the allocation that fails first
bool g_full = false;
long g_room = 0; // MemoryFull: bytes freed since memory ran out

bool Refuse(size_t n) {
    switch (g_mode) {
    case Mode::Off:
        return false;
    case Mode::Count:
        ++g_seen;
        return false;
    case Mode::FailOne:
        return g_seen++ == g_failAt;
    case Mode::MemoryFull:
        if (!g_full && g_seen++ == g_failAt) g_full = true;
        if (!g_full) return false;
        if (static_cast<long>(n) > g_room) return true;
        g_room -= static_cast<long>(n);
        return false;
    }
    return false;
}

} // namespace

extern "C" void *malloc(size_t n) { return Refuse(n) ? nullptr : __libc_malloc(n); }
extern "C" void *calloc(size_t a, size_t b) {
    return Refuse(a * b) ? nullptr : __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) { return Refuse(n) ? nullptr : __libc_realloc(p, n); }
extern "C" void free(void *p) {
    if (g_full && p != nullptr) g_room += static_cast<long>(malloc_usable_size(p));
    __libc_free(p);
}

namespace {

const unsigned char kMaterial[] = "allocation failure key material";
const int kMaterialLen = sizeof(kMaterial) - 1;

// Both sides of one talk, start to audio; true when every step worked.
bool Exchange(uint32_t option) {
    unsigned char mk[32], sk[32], buf[SEALIX_MAX_OUTPUT], plain[SEALIX_MAX_OUTPUT],
        answer[SEALIX_MAX_OUTPUT];
    int len = 0, plen = 0, alen = 0;
    if (Sealix_GenerateMasterKey(kMaterial, kMaterialLen, mk) != 0 ||
        Sealix_GenerateSessionKey(sk) != 0)
        return false;
    SEALIX_SESSION client = Sealix_CreateSession();
    SEALIX_SRV_TALK relay = SealixSrv_CreateTalk(kMaterial, kMaterialLen);
    const unsigned char start[] = "start", reply[] = "result=0", audio[320] = {7};
    bool ok = client != 0 && relay != 0 && Sealix_EnableVerifyUseSessionKey(client) == 0 &&
              Sealix_EncECDHReqPackage(client, option, mk, sk, start, 5, buf, &len) == 0 &&
              SealixSrv_OpenRequest(relay, buf, len, plain, &plen, nullptr, nullptr) == 0 &&
              SealixSrv_MakeTalkKeys(relay, nullptr) == 0 &&
              SealixSrv_MakeAnswer(relay, answer, &alen) == 0 &&
              SealixSrv_SealReply(relay, reply, 8, buf, &len) == 0 &&
              Sealix_DecECDHPackage(client, buf, len, plain, &plen) == 0 &&
              Sealix_DecECDHPackage(client, answer, alen, plain, &plen) == 0 &&
              Sealix_EncECDHDataPackage(client, audio, sizeof(audio), buf, &len) == 0 &&
              SealixSrv_OpenData(relay, buf, len, plain, &plen) == 0 &&
              SealixSrv_SealData(relay, audio, sizeof(audio), buf, &len) == 0 &&
              Sealix_DecECDHPackage(client, buf, len, plain, &plen) == 0;
    if (client != 0) Sealix_DestroySession(client);
    if (relay != 0) SealixSrv_DestroyTalk(relay);
    return ok;
}

// Child exit codes.
constexpr int kCompleted = 0, kFailedCleanly = 1, kNoRecovery = 2;

struct Tally {
    int completed = 0, failedCleanly = 0, noRecovery = 0, killed = 0;
};

Tally Sweep(Mode mode, uint32_t option) {
    // Started outside the sweep: libgcrypt's own start-up is not covered.
    EXPECT_TRUE(Exchange(option));
    g_seen = 0;
    g_mode = Mode::Count;
    EXPECT_TRUE(Exchange(option));
    g_mode = Mode::Off;
    const long allocations = g_seen;
    EXPECT_GT(allocations, 10);

    Tally t;
    for (long at = 0; at < allocations; ++at) {
        pid_t pid = fork();
        if (pid == 0) {
            g_seen = 0;
            g_failAt = at;
            g_mode = mode;
            const bool ok = Exchange(option);
            g_mode = Mode::Off;
            g_full = false;
            // Memory is back: the library must work again.
            _exit(!Exchange(option) ? kNoRecovery : ok ? kCompleted : kFailedCleanly);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            ++t.killed;
            ADD_FAILURE() << "allocation " << at << " of " << allocations << " ended the process";
            continue;
        }
        switch (WEXITSTATUS(status)) {
        case kCompleted:
            ++t.completed;
            break;
        case kFailedCleanly:
            ++t.failedCleanly;
            break;
        default:
            ++t.noRecovery;
            ADD_FAILURE() << "allocation " << at << ": no exchange works once memory is back";
        }
    }
    return t;
}

} // namespace

TEST(SealixAllocationFailure, NoFailedAllocationEndsTheProcess) {
    struct Case {
        const char *what;
        Mode mode;
        uint32_t option;
    } cases[] = {
        {"one allocation fails, ChaCha20", Mode::FailOne, SEALIX_OPT_CHACHA20_POLY1305},
        {"one allocation fails, AES-256-GCM", Mode::FailOne, SEALIX_OPT_AES256_GCM},
        {"memory full, ChaCha20", Mode::MemoryFull, SEALIX_OPT_CHACHA20_POLY1305},
        {"memory full, AES-256-GCM", Mode::MemoryFull, SEALIX_OPT_AES256_GCM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Tally t = Sweep(c.mode, c.option);
        EXPECT_EQ(t.killed, 0);
        EXPECT_EQ(t.noRecovery, 0);
        // The sweep reached the library: some exchanges failed.
        EXPECT_GT(t.failedCleanly, 0);
    }
}
