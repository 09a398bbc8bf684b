// Allocation failures on the application's thread through a whole talk, at
// the level of the C allocator: every malloc, calloc and realloc that the
// calls of one talk make on the calling thread (create, set-up, start with
// name resolution, audio input, stop, destroy) fails in turn, C++ operator
// new included (it allocates through malloc), in the library, the crypto
// library and the system's resolver alike. Each point runs in a child
// process of its own, so the encrypted sweep's first set-up also starts the
// crypto library there. Every point must end clean: no result but the ones
// memory may cause, the handle idle with no socket open after a set-up or
// start that failed, and once memory is back the same handle sets up and
// starts again at once; after the stop nothing is open. Linux with glibc
// only: the allocator is replaced by functions of this program that call
// glibc's own.
//
// Two ways for memory to run out:
//   - one allocation fails, the others work;
//   - memory is full from one allocation on: an allocation then works only
//     when the blocks this thread freed (and did not take again) make room
//     for it, as with an allocator that cannot grow its heap any more but
//     reuses what was given back; before that, an allocation takes from
//     those blocks first too.
// The C library's resolver reports some of its allocation failures as a
// name it does not know; the start then says 100, which the sweep accepts
// only when an allocation inside the resolver was refused.
//
// The system resolver is used once before the sweep: glibc's resolver leaves
// a lock of its own held when the allocation of its first configuration
// fails, and every later resolution in that process then waits for ever (a
// flaw of the C library, outside this library's reach; once set up, the
// resolver fails its calls cleanly). Each child also ends itself after a
// generous bound, so a hang fails the sweep instead of stopping it.
//
// One way of the first kind is not swept: the crypto library's own
// start-up open of a system file right after the library's own open of it
// succeeded. A real allocator serves that open from the block just freed;
// the crypto library would end the process if it failed (docs/encryption.md).
// The first kind therefore sweeps encrypted talks with the crypto library
// started before, the second kind with its start-up inside the sweep.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bek.h"
#include "fake_talk_server.h"
#include "kvx_client_lib.h"
#include "runtime_faults.h"
#include "sealed_relay.h"
#include "sealix.h"
#include "talk_checks.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

enum class Mode { Off, Count, FailOne, MemoryFull };

// The mode is set in the child processes (and the counting child) only;
// allocations count on the armed thread only (the test's thread during the
// talk), never on the fake server's threads or the talk's workers.
Mode g_mode = Mode::Off;
thread_local bool t_armed = false;
long g_seen = 0;   // allocations seen since arming
long g_failAt = 0; // the allocation that fails first
bool g_full = false;
long g_room = 0; // MemoryFull: bytes this thread freed since arming and not taken again
bool g_refusedInResolver = false;

bool Refuse(size_t n);

bool Refusing(size_t n) {
    const bool refused = Refuse(n);
    if (refused && kvxfault::InsideResolver()) g_refusedInResolver = true;
    return refused;
}

bool Refuse(size_t n) {
    if (!t_armed) return false;
    switch (g_mode) {
    case Mode::Off:
        return false;
    case Mode::Count:
        ++g_seen;
        return false;
    case Mode::FailOne:
        return g_seen++ == g_failAt;
    case Mode::MemoryFull:
        // Blocks given back are taken again first; beyond them the heap
        // grows until memory is full, and then the allocation fails.
        if (!g_full && g_seen++ == g_failAt) g_full = true;
        if (static_cast<long>(n) <= g_room) {
            g_room -= static_cast<long>(n);
            return false;
        }
        return g_full;
    }
    return false;
}

} // namespace

namespace {

// A refused allocation fails as the C library's own does, with ENOMEM.
void *Refused() {
    errno = ENOMEM;
    return nullptr;
}

} // namespace

extern "C" void *malloc(size_t n) { return Refusing(n) ? Refused() : __libc_malloc(n); }
extern "C" void *calloc(size_t a, size_t b) {
    return Refusing(a * b) ? Refused() : __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    return Refusing(n) ? Refused() : __libc_realloc(p, n);
}
extern "C" void free(void *p) {
    if (t_armed && g_mode == Mode::MemoryFull && p != nullptr)
        g_room += static_cast<long>(malloc_usable_size(p));
    __libc_free(p);
}

namespace {

using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Pattern;

const char kKey[] = "5b0c9e7a41d2f3866a1e0c4b9d7f2a31";
constexpr int64_t kTs = 1700000000123LL;

int KVXCLN_CALL IgnoreMessage(int32_t, void *) { return 0; }
int KVXCLN_CALL IgnoreData(const unsigned char *, int32_t, void *) { return 0; }

void Arm(Mode mode, long failAt) {
    g_seen = 0;
    g_failAt = failAt;
    g_full = false;
    g_room = 0;
    g_refusedInResolver = false;
    g_mode = mode;
    t_armed = true;
}

void Disarm() {
    t_armed = false;
    g_mode = Mode::Off;
}

// The relay of one talk. An encrypted one makes its relay side of the crypto
// library on the server's thread when the request arrives, so the client's
// set-up is the first use of the crypto library in the process.
struct Relay {
    FakeTalkServer server;
    std::unique_ptr<kvxtest::SealedRelay> sealed;

    explicit Relay(bool encrypted) {
        if (!encrypted) {
            server.AcceptTalk().Send(Frame(3, 0x4100, 0, Pattern(640, 3))).ReadUntilClosed();
            return;
        }
        server.Read()
            .SendComputed([this] {
                sealed.reset(new kvxtest::SealedRelay(kKey));
                std::string text;
                if (!sealed->OpenRequest(server.MessageAt(0).body, &text, nullptr))
                    return std::string();
                return Frame(6, 1, 0, sealed->AcceptingReply("audio_code_type=G711_A"));
            })
            .SendComputed([this] {
                return sealed ? Frame(7, 0x4100, 0, sealed->SealData(Pattern(640, 3)))
                              : std::string();
            })
            .ReadUntilClosed();
    }
    // A name, so that the start resolves it with the system's resolver.
    std::string Url() const {
        return "kvx://localhost:" + std::to_string(server.port()) + "/talk?" + kvxtest::kTalkQuery;
    }
};

// Child exit codes.
constexpr int kCompleted = 0, kFailedCleanly = 1, kNotClean = 2;
// A child that has not ended by then is ended by its alarm.
constexpr unsigned kChildBoundSeconds = 60;

int NotClean(long at, const char *what, int value = 0) {
    Disarm();
    std::fprintf(stderr, "allocation %ld: %s %d\n", at, what, value);
    return kNotClean;
}

// One whole talk, armed from the create to the destroy, with allocation
// `at` failing (Mode::Count: none); the child's exit code.
int TalkAt(Mode mode, long at, bool encrypted) {
    Relay relay(encrypted);
    const std::string url = relay.Url();
    const std::string block = Pattern(320, 7);
    bool whole = false;
    Arm(mode, at);
    void *talk = KVXCLN_CreateTalk();
    if (talk == nullptr) {
        Disarm();
        return kFailedCleanly;
    }
    KVXCLN_SetMsgCallBack(talk, &IgnoreMessage, nullptr);
    KVXCLN_SetDataCallBack(talk, &IgnoreData, nullptr);
    auto setUp = [&] {
        return KVXCLN_SetTalkEcdhEncry(talk, kKey, sizeof(kKey) - 1, KVXCLN_ECDH_CHACHA20);
    };
    const int setup = encrypted ? setUp() : 0;
    if (setup > 0 || setup < -5) return NotClean(at, "set-up gave", setup);
    int32_t codec = 0;
    int r = -1;
    if (setup == 0) {
        r = KVXCLN_StartTalkEx(talk, url.c_str(), &codec, kTs, "uuid-0001");
        // The C library's resolver reports some of its own allocation
        // failures as a name it does not know (EAI_NONAME, errno 0): the
        // start cannot tell them from one and says 100. Only then.
        const bool resolverSaidUnknown =
            r == 100 && g_refusedInResolver && kvxfault::LastResolveResult() == -2;
        if (!kvxfault::CleanStartResult(r) && !resolverSaidUnknown)
            return NotClean(at, "start gave", r);
        if (r == 0 && KVXCLN_InputAudioData(talk, block.data(), 320) == 0)
            whole = relay.server.WaitForMessages(2);
    }
    if (r != 0) {
        if (kvxfault::TalkState(talk) != KVXCLN_TALK_IDLE)
            return NotClean(at, "not idle after a failure");
        if (kvxfault::OpenSockets() != 0) return NotClean(at, "a socket open after a failure");
        // Memory is back: the handle works again as it is.
        Disarm();
        if (setup != 0 && setUp() != 0) return NotClean(at, "no set-up once memory is back");
        Relay again(encrypted);
        const int second = KVXCLN_StartTalkEx(talk, again.Url().c_str(), &codec, kTs, "u2");
        if (second != 0) return NotClean(at, "no start once memory is back, but", second);
    }
    if (KVXCLN_StopTalk(talk) != 0) return NotClean(at, "the stop failed");
    if (kvxfault::TalkState(talk) != KVXCLN_TALK_IDLE)
        return NotClean(at, "not idle after the stop");
    if (kvxfault::OpenSockets() != 0) return NotClean(at, "a socket open after the stop");
    if (KVXCLN_DestroyTalk(talk) != 0) return NotClean(at, "the destroy failed");
    Disarm();
    return whole && setup == 0 && r == 0 ? kCompleted : kFailedCleanly;
}

// The allocations one whole talk makes on the application's thread, counted
// in a child (the parent never starts the crypto library).
long CountAllocations(bool encrypted, bool cryptoStarted) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(kChildBoundSeconds);
        close(fds[0]);
        if (cryptoStarted) Sealix_Init();
        const long seen = TalkAt(Mode::Count, -1, encrypted) == kCompleted ? g_seen : -1;
        if (write(fds[1], &seen, sizeof(seen)) != sizeof(seen)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long seen = -1;
    if (read(fds[0], &seen, sizeof(seen)) != sizeof(seen)) seen = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return seen;
}

struct Tally {
    int completed = 0, failedCleanly = 0;
};

Tally Sweep(Mode mode, bool encrypted, bool cryptoStarted) {
    const long allocations = CountAllocations(encrypted, cryptoStarted);
    EXPECT_GT(allocations, 10) << "a whole talk was counted";
    Tally t;
    for (long at = 0; at < allocations; ++at) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(kChildBoundSeconds);
            if (cryptoStarted) Sealix_Init();
            _exit(TalkAt(mode, at, encrypted));
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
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
            ADD_FAILURE() << "allocation " << at << " of " << allocations
                          << " did not end clean (see the child's line above)";
        }
    }
    std::printf("%ld allocations of the application's thread, %d failed a call cleanly, %d "
                "left the talk whole\n",
                allocations, t.failedCleanly, t.completed);
    return t;
}

struct Case {
    const char *name;
    Mode mode;
    bool encrypted;
    bool cryptoStarted; // the crypto library started before the sweep
};

class TalkAllocationSweep : public ::testing::TestWithParam<Case> {};

TEST_P(TalkAllocationSweep, EveryPointEndsClean) {
    ASSERT_EQ(KVXCLN_InitLib(), 0);
    BEK_AddrList warm;
    ASSERT_EQ(BEK_Resolve("localhost", BEK_AF_INET, &warm), 0);
    BEK_FreeAddrList(&warm);
    const Case &c = GetParam();
    const Tally t = Sweep(c.mode, c.encrypted, c.cryptoStarted);
    // The sweep reached the library: some calls failed.
    EXPECT_GT(t.failedCleanly, 0);
    KVXCLN_FiniLib();
}

INSTANTIATE_TEST_SUITE_P(
    Talks, TalkAllocationSweep,
    ::testing::Values(Case{"plain_one_fails", Mode::FailOne, false, false},
                      Case{"plain_memory_full", Mode::MemoryFull, false, false},
                      Case{"encrypted_one_fails", Mode::FailOne, true, true},
                      Case{"encrypted_memory_full_from_start_up", Mode::MemoryFull, true, false}),
    [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
