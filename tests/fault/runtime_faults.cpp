/*
 * Puts faults and counters between the tested program and its runtime: the allocation operators
 * and several BEK calls are defined here under their own names, and the BEK ones pass on to the
 * next definition dlsym finds. The kvxfault functions set switches that the replacements read on
 * whichever thread calls them. At the defaults the calls go through, though sockets are still
 * counted and new threads start in Counted. Allocation failures reach just the marked threads: the
 * one that armed them and those made by BEK_Thread_Create.
 */
#include "runtime_faults.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netinet/in.h>
#include <new>

#include "bek.h"

namespace {

std::atomic<long> failAt{-1};
std::atomic<long> counted{0};
std::atomic<bool> failed{false};
std::atomic<int> threadFailCountdown{0};
std::atomic<bool> mutexFails{false};
std::atomic<bool> coarse{false};
std::atomic<bool> selectFails{false};
std::atomic<long> selectFailures{0};
std::atomic<int> resolveResult{0};
std::atomic<bool> recordConnects{false};
std::mutex dialledLock;
std::vector<std::string> dialled;
std::atomic<long> openSockets{0};
std::atomic<int> shortSends{0};
thread_local bool countedThread = false;
thread_local bool insideResolver = false;
thread_local int lastResolve = 0;

// With failAt at 2, counted allocations 0 and 1 succeed, 2 fails and later ones succeed again,
// since the count has moved past the index. fetch_add gives each its own number across threads.
void *Allocate(size_t n, bool nothrow) {
    if (countedThread && failAt.load(std::memory_order_relaxed) >= 0) {
        const long k = counted.fetch_add(1);
        if (k == failAt.load()) {
            failed.store(true);
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
    }
    // malloc may return null for 0 bytes, but operator new must return a non-null pointer, so 1
    // byte is asked for.
    void *p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

// RTLD_NEXT searches after the object holding this code; a plain lookup could find the replacement
// itself and recurse without end.
template <typename Fn> Fn Next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Trampoline {
    BEK_ThreadProc proc;
    void *arg;
};

int BEK_CALL Counted(void *p) {
    // Copied before the free because proc and arg are still needed. The mark is set before proc
    // runs, so the thread's first allocation there already counts.
    Trampoline t = *static_cast<Trampoline *>(p);
    std::free(p);
    countedThread = true;
    return t.proc(t.arg);
}

} // namespace

namespace kvxfault {

// Marks the calling thread, or unmarks it for a negative n. The count and the failed flag are
// cleared either way, so read them before disarming. An n beyond the allocations made fails none
// and just counts them.
void FailAllocation(long n) {
    counted.store(0);
    failed.store(false);
    failAt.store(n);
    countedThread = n >= 0;
}
long CountedAllocations() { return counted.load(); }
bool AllocationFailed() { return failed.load(); }
void FailThreadCreation(int nth) { threadFailCountdown.store(nth); }
void FailMutexCreation(bool on) { mutexFails.store(on); }
void CoarsePauses(bool on) { coarse.store(on); }
void FailReadinessWaits(bool on) {
    selectFailures.store(0);
    selectFails.store(on);
}
long FailedReadinessWaits() { return selectFailures.load(); }
void ResolveResult(int result) { resolveResult.store(result); }
bool InsideResolver() { return insideResolver; }
int LastResolveResult() { return lastResolve; }
// Switching off clears the list as well, so take Dialled first.
void RecordConnects(bool on) {
    std::lock_guard<std::mutex> g(dialledLock);
    dialled.clear();
    recordConnects.store(on);
}
std::vector<std::string> Dialled() {
    std::lock_guard<std::mutex> g(dialledLock);
    return dialled;
}
long OpenSockets() { return openSockets.load(); }
void ShortSends(int n) { shortSends.store(n); }

} // namespace kvxfault

// ---- The replaced allocation operators

void *operator new(size_t n) { return Allocate(n, false); }
void *operator new[](size_t n) { return Allocate(n, false); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return Allocate(n, true); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return Allocate(n, true); }
// Allocate hands out malloc blocks, so the delete forms here have to end in free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

// ---- The replaced runtime calls (the real ones are the runtime library's)

extern "C" {

BEK_THREAD BEK_CALL BEK_Thread_Create(BEK_ThreadProc proc, void *arg, int stack_size, int priority,
                                      int flags, int reserved) {
    using Fn = BEK_THREAD(BEK_CALL *)(BEK_ThreadProc, void *, int, int, int, int);
    static Fn real = Next<Fn>("BEK_Thread_Create");
    const int left = threadFailCountdown.load();
    // With a countdown of 3, two creations pass and the third gets 1 back from fetch_sub and
    // fails; at 0 the rest pass. If two threads both read 1, just one of them fails.
    if (left > 0 && threadFailCountdown.fetch_sub(1) == 1) return 0;
    // Taken with malloc so that it neither counts as an allocation nor gets failed by Allocate.
    // Counted frees it; if no thread starts, it is freed below.
    Trampoline *t = static_cast<Trampoline *>(std::malloc(sizeof(Trampoline)));
    if (t == nullptr) return 0;
    t->proc = proc;
    t->arg = arg;
    BEK_THREAD h = real(&Counted, t, stack_size, priority, flags, reserved);
    if (h == 0) std::free(t);
    return h;
}

int BEK_CALL BEK_MutexCreate(struct BEK_Mutex *m, int spin) {
    using Fn = int(BEK_CALL *)(struct BEK_Mutex *, int);
    static Fn real = Next<Fn>("BEK_MutexCreate");
    if (mutexFails.load()) return -1;
    return real(m, spin);
}

int BEK_CALL BEK_Select(int nfds, BEK_FdSet *readfds, BEK_FdSet *writefds, BEK_FdSet *exceptfds,
                        const BEK_TimeVal *timeout) {
    using Fn = int(BEK_CALL *)(int, BEK_FdSet *, BEK_FdSet *, BEK_FdSet *, const BEK_TimeVal *);
    static Fn real = Next<Fn>("BEK_Select");
    if (selectFails.load()) {
        selectFailures.fetch_add(1);
        return -1;
    }
    return real(nfds, readfds, writefds, exceptfds, timeout);
}

int BEK_CALL BEK_Resolve(const char *host, int family, BEK_AddrList *list) {
    using Fn = int(BEK_CALL *)(const char *, int, BEK_AddrList *);
    static Fn real = Next<Fn>("BEK_Resolve");
    const int forced = resolveResult.load();
    // A forced result skips the real resolver and leaves lastResolve unchanged; the list is
    // emptied so the caller finds no stale records.
    if (forced != 0 && list != nullptr) {
        list->count = 0;
        list->records = nullptr;
        return forced;
    }
    insideResolver = true;
    const int r = real(host, family, list);
    insideResolver = false;
    lastResolve = r;
    return r;
}

int BEK_CALL BEK_ConnectWithTimeOut(BEK_SOCKET s, const BEK_SockAddr *addr, int timeout_ms) {
    using Fn = int(BEK_CALL *)(BEK_SOCKET, const BEK_SockAddr *, int);
    static Fn real = Next<Fn>("BEK_ConnectWithTimeOut");
    if (recordConnects.load() && addr != nullptr) {
        sockaddr_storage sa;
        std::memcpy(&sa, addr->u.addr, sizeof(sa));
        char text[INET6_ADDRSTRLEN] = "";
        // A family other than these two leaves the text empty, and the entry is still added.
        if (sa.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr, text,
                      sizeof(text));
        else if (sa.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&sa)->sin_addr, text, sizeof(text));
        std::lock_guard<std::mutex> g(dialledLock);
        dialled.emplace_back(text);
        return -1;
    }
    return real(s, addr, timeout_ms);
}

BEK_SOCKET BEK_CALL BEK_CreateSocket(int family, int type, int protocol) {
    using Fn = BEK_SOCKET(BEK_CALL *)(int, int, int);
    static Fn real = Next<Fn>("BEK_CreateSocket");
    const BEK_SOCKET s = real(family, type, protocol);
    if (s != BEK_INVALID_SOCKET) openSockets.fetch_add(1);
    return s;
}

int BEK_CALL BEK_CloseSocket(BEK_SOCKET s, int flags) {
    using Fn = int(BEK_CALL *)(BEK_SOCKET, int);
    static Fn real = Next<Fn>("BEK_CloseSocket");
    if (s != BEK_INVALID_SOCKET) openSockets.fetch_sub(1);
    return real(s, flags);
}

int BEK_CALL BEK_SendWithin(BEK_SOCKET s, const void *buf, int count, int timeout_ms) {
    using Fn = int(BEK_CALL *)(BEK_SOCKET, const void *, int, int);
    static Fn real = Next<Fn>("BEK_SendWithin");
    const int most = shortSends.load();
    // With a limit of 5, a 12-byte send passes on 5 bytes and a 3-byte one stays whole. The real
    // result goes back, so the caller has to handle the short count.
    return real(s, buf, most > 0 && count > most ? most : count, timeout_ms);
}

void BEK_CALL BEK_Sleep(int ms) {
    using Fn = void(BEK_CALL *)(int);
    static Fn real = Next<Fn>("BEK_Sleep");
    // With coarse pauses 5 ms becomes 16, while 20 stays 20.
    real(coarse.load() && ms < 16 ? 16 : ms);
}

} // extern "C"
