// Win32 backend of the bek runtime (32-bit Windows, Windows Sockets 2).
//
// Mutex objects hold a CRITICAL_SECTION in place: on Win32 it is exactly the
// six 32-bit state words. Socket numbers are Winsock SOCKET values, which fit
// a signed 32-bit number on Win32 (INVALID_SOCKET is -1 there). BEK_Init and
// BEK_Fini start and end Winsock; they may be paired any number of times.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <process.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <new>

#include "bek.h"

// The longest a connection retransmits before it fails, in seconds (an
// IPPROTO_TCP option since Windows Vista; not every SDK names it).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

static_assert(sizeof(BEK_Mutex) == 24, "BEK_Mutex is six 32-bit words");
static_assert(sizeof(CRITICAL_SECTION) == sizeof(BEK_MutexState),
              "a CRITICAL_SECTION is the six mutex state words");
static_assert(alignof(CRITICAL_SECTION) <= alignof(BEK_MutexState),
              "the mutex state words can hold a CRITICAL_SECTION");
static_assert(sizeof(SOCKET) <= sizeof(BEK_SOCKET), "a SOCKET fits a BEK_SOCKET");
static_assert(static_cast<BEK_SOCKET>(INVALID_SOCKET) == BEK_INVALID_SOCKET,
              "INVALID_SOCKET is -1");
static_assert(BEK_FDSET_CAPACITY <= FD_SETSIZE, "a BEK_FdSet fits an fd_set");

namespace {

CRITICAL_SECTION *AsSection(BEK_MutexState &state) {
    return reinterpret_cast<CRITICAL_SECTION *>(state.words);
}

CRITICAL_SECTION *AsSection(uint32_t (&words)[6]) {
    return reinterpret_cast<CRITICAL_SECTION *>(words);
}

void InitSection(CRITICAL_SECTION *cs, int spin) {
    if (spin >= 0)
        InitializeCriticalSectionAndSpinCount(cs, static_cast<DWORD>(spin));
    else
        InitializeCriticalSection(cs);
}

SOCKET AsNative(BEK_SOCKET s) { return static_cast<SOCKET>(static_cast<uint32_t>(s)); }

BEK_SOCKET FromNative(SOCKET s) { return static_cast<BEK_SOCKET>(s); }

struct ThreadStart {
    BEK_ThreadProc proc;
    void *arg;
};

unsigned __stdcall ThreadTrampoline(void *p) {
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    start.proc(start.arg);
    return 0;
}

// Copies a BEK_FdSet into a Winsock fd_set; false when it holds a bad entry.
bool ToNativeSet(const BEK_FdSet *in, fd_set *out) {
    FD_ZERO(out);
    if (in->count > BEK_FDSET_CAPACITY) return false;
    for (uint32_t i = 0; i < in->count; ++i) {
        if (in->socks[i] < 0) return false;
        FD_SET(AsNative(in->socks[i]), out);
    }
    return true;
}

// Keeps in a BEK_FdSet only the sockets that select() left in its fd_set.
int KeepReady(BEK_FdSet *set, fd_set *native) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count; ++i)
        if (FD_ISSET(AsNative(set->socks[i]), native)) set->socks[kept++] = set->socks[i];
    set->count = kept;
    return static_cast<int>(kept);
}

// Waits for a non-blocking connect to finish: 0 connected, -1 failed or late.
int WaitConnected(SOCKET s, int timeout_ms) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // A refused connect shows in the error set, a finished one in the write set.
    const int ready = select(0, nullptr, &writable, &failed, &tv);
    if (ready == 0) WSASetLastError(WSAETIMEDOUT);
    if (ready <= 0) return -1;
    int err = 0;
    int len = sizeof(err);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) return -1;
    if (err != 0) WSASetLastError(err);
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) return -1;
    return err == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int BEK_Init(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

int BEK_Fini(void) { return WSACleanup() == 0 ? 0 : -1; }

int BEK_MutexCreate(BEK_Mutex *m, int spin) {
    if (m == nullptr) return -1;
    std::memset(&m->state, 0, sizeof(m->state));
    InitSection(AsSection(m->state), spin);
    return 0;
}

int BEK_MutexDestroy(BEK_Mutex *m) {
    if (m == nullptr) return -1;
    DeleteCriticalSection(AsSection(m->state));
    std::memset(&m->state, 0, sizeof(m->state));
    return 0;
}

int BEK_MutexLock(BEK_Mutex *m) {
    if (m == nullptr) return -1;
    EnterCriticalSection(AsSection(m->state));
    return 0;
}

int BEK_MutexUnlock(BEK_Mutex *m) {
    if (m == nullptr) return -1;
    LeaveCriticalSection(AsSection(m->state));
    return 0;
}

BEK_THREAD BEK_Thread_Create(BEK_ThreadProc proc, void *arg, int stack_size, int /*priority*/,
                             int /*flags*/, int /*reserved*/) {
    if (proc == nullptr) return 0;
    ThreadStart *start = new (std::nothrow) ThreadStart{proc, arg};
    if (start == nullptr) return 0;
    // _beginthreadex rather than CreateThread, so that the C runtime's
    // per-thread state is set up and released with the thread.
    uintptr_t handle =
        _beginthreadex(nullptr, stack_size > 0 ? static_cast<unsigned>(stack_size) : 0,
                       ThreadTrampoline, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return 0;
    }
    return static_cast<BEK_THREAD>(handle);
}

int BEK_Thread_Wait(BEK_THREAD thread) {
    if (thread == 0) return -1;
    HANDLE h = reinterpret_cast<HANDLE>(thread);
    DWORD rc = WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return rc == WAIT_OBJECT_0 ? 0 : -1;
}

int BEK_Thread_IsCurrent(BEK_THREAD thread) {
    if (thread == 0) return 0;
    return GetThreadId(reinterpret_cast<HANDLE>(thread)) == GetCurrentThreadId() ? 1 : 0;
}

BEK_SOCKET BEK_CreateSocket(int family, int type, int protocol) {
    // Not inherited by child processes (the counterpart of SOCK_CLOEXEC);
    // systems without that flag refuse it, and get a plain socket.
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) s = socket(family, type, protocol);
    if (s == INVALID_SOCKET) return BEK_INVALID_SOCKET;
    return FromNative(s);
}

int BEK_ConnectWithTimeOut(BEK_SOCKET s, const BEK_SockAddr *addr, int timeout_ms) {
    if (s < 0 || addr == nullptr || addr->len <= 0) return -1;
    SOCKET native = AsNative(s);
    u_long on = 1;
    if (ioctlsocket(native, FIONBIO, &on) != 0) return -1;
    int result = -1;
    int rc = connect(native, reinterpret_cast<const struct sockaddr *>(addr->u.addr), addr->len);
    if (rc == 0)
        result = 0;
    else if (WSAGetLastError() == WSAEWOULDBLOCK)
        result = WaitConnected(native, timeout_ms < 0 ? 0 : timeout_ms);
    const int error = WSAGetLastError();
    u_long off = 0;
    ioctlsocket(native, FIONBIO, &off);
    WSASetLastError(error);
    return result;
}

int BEK_LastSocketError(void) { return WSAGetLastError(); }

const char *BEK_ErrorText(int error, char *buf, int size) {
    if (buf == nullptr || size < 1) return buf;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, buf, static_cast<DWORD>(size), nullptr);
    // The system's texts end with a full stop and a line end.
    while (n > 0 &&
           (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.'))
        --n;
    if (n == 0) {
        std::snprintf(buf, static_cast<size_t>(size), "error %d", error);
        return buf;
    }
    buf[n < static_cast<DWORD>(size) ? n : static_cast<DWORD>(size) - 1] = '\0';
    return buf;
}

namespace {

// Makes a receive, send or wait blocked on the socket in another thread
// return with a failure. Neither shutdown nor closesocket is enough for that
// everywhere (wine leaves such calls blocked); cancelling every pending
// operation on the socket's handle is.
void WakeBlockedCalls(SOCKET s) { CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr); }

} // namespace

int BEK_ShutdownSocket(BEK_SOCKET s) {
    if (s < 0) return -1;
    int rc = shutdown(AsNative(s), SD_BOTH);
    WakeBlockedCalls(AsNative(s));
    return rc == 0 ? 0 : -1;
}

int BEK_CloseSocket(BEK_SOCKET s, int /*flags*/) {
    if (s < 0) return -1;
    shutdown(AsNative(s), SD_BOTH);
    WakeBlockedCalls(AsNative(s));
    return closesocket(AsNative(s)) == 0 ? 0 : -1;
}

int BEK_Select(int /*nfds*/, BEK_FdSet *readfds, BEK_FdSet *writefds, BEK_FdSet *exceptfds,
               const BEK_TimeVal *timeout) {
    BEK_FdSet *sets[3] = {readfds, writefds, exceptfds};
    fd_set native[3];
    fd_set *args[3] = {nullptr, nullptr, nullptr};
    uint32_t total = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        if (!ToNativeSet(sets[k], &native[k])) return -1;
        total += sets[k]->count;
        args[k] = &native[k];
    }
    struct timeval tv;
    struct timeval *tvp = nullptr;
    if (timeout != nullptr) {
        if (timeout->sec < 0 || timeout->usec < 0) return -1;
        tv.tv_sec = timeout->sec + timeout->usec / 1000000;
        tv.tv_usec = timeout->usec % 1000000;
        tvp = &tv;
    }
    if (total == 0) {
        // Winsock refuses a wait on no socket at all; POSIX just sleeps.
        if (tvp == nullptr) return -1;
        long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
        Sleep(ms > INT_MAX ? INT_MAX : static_cast<DWORD>(ms));
        return 0;
    }
    int rc = select(0, args[0], args[1], args[2], tvp);
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) {
        for (int k = 0; k < 3; ++k)
            if (sets[k] != nullptr) sets[k]->count = 0;
        return 0;
    }
    int ready = 0;
    for (int k = 0; k < 3; ++k)
        if (sets[k] != nullptr) ready += KeepReady(sets[k], &native[k]);
    return ready;
}

int BEK_Send(BEK_SOCKET s, const void *buf, int count) {
    if (s < 0 || buf == nullptr || count < 0) return -1;
    // Winsock raises no signal on a broken connection and an interrupted
    // call means the socket was closed under us: no retry.
    int n = send(AsNative(s), static_cast<const char *>(buf), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int BEK_Recv(BEK_SOCKET s, void *buf, int count) {
    if (s < 0 || buf == nullptr || count < 0) return -1;
    int n = recv(AsNative(s), static_cast<char *>(buf), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int BEK_SetNoDelay(BEK_SOCKET s, int on) {
    if (s < 0) return -1;
    BOOL v = on != 0 ? TRUE : FALSE;
    return setsockopt(AsNative(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&v),
                      sizeof(v)) == 0
               ? 0
               : -1;
}

int BEK_SetDeadLinkTimeout(BEK_SOCKET s, int timeout_ms) {
    if (s < 0 || timeout_ms < 0) return -1;
    if (timeout_ms == 0) return 0;
    // Keepalive: the first probe after half the bound without traffic, then
    // the system's ten probes a twentieth of it apart, so an idle connection
    // fails after the bound. TCP_MAXRT ends one whose data goes
    // unacknowledged for the bound.
    struct tcp_keepalive ka;
    ka.onoff = 1;
    ka.keepalivetime = static_cast<ULONG>(timeout_ms / 2 > 0 ? timeout_ms / 2 : 1);
    ka.keepaliveinterval = static_cast<ULONG>(timeout_ms / 20 > 0 ? timeout_ms / 20 : 1);
    DWORD returned = 0;
    int rc = WSAIoctl(AsNative(s), SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned,
                      nullptr, nullptr) == 0
                 ? 0
                 : -1;
    DWORD maxrt = static_cast<DWORD>((timeout_ms + 999) / 1000);
    if (setsockopt(AsNative(s), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char *>(&maxrt),
                   sizeof(maxrt)) != 0)
        rc = -1;
    return rc;
}

int BEK_SetSendBuffer(BEK_SOCKET s, int bytes) {
    if (s < 0 || bytes < 1) return -1;
    return setsockopt(AsNative(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                      sizeof(bytes)) == 0
               ? 0
               : -1;
}

// Winsock does not tell the bytes a socket holds for sending; the send
// buffer's cap (BEK_SetSendBuffer) is what bounds them there.
int BEK_SendQueued(BEK_SOCKET s) {
    (void)s;
    return -1;
}

void BEK_Sleep(int ms) {
    if (ms <= 0) return;
    Sleep(static_cast<DWORD>(ms));
}

int64_t BEK_MonotonicMs(void) {
    // GetTickCount64 never wraps; its resolution is the clock tick (about
    // 15.6 ms), which is fine for bounds of a second or more. Finer waits
    // are time-outs of the wait calls themselves.
    return static_cast<int64_t>(GetTickCount64());
}

void BEK_WallClock(int64_t *seconds, int32_t *millis) {
    // FILETIME counts 100 ns steps since 1601-01-01 UTC.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    const uint64_t kUnixEpoch = 116444736000000000ULL;
    const uint64_t steps = t.QuadPart > kUnixEpoch ? t.QuadPart - kUnixEpoch : 0;
    if (seconds != nullptr) *seconds = static_cast<int64_t>(steps / 10000000ULL);
    if (millis != nullptr) *millis = static_cast<int32_t>((steps / 10000ULL) % 1000ULL);
}

int BEK_ToLocalTime(int64_t seconds, BEK_LocalTime *out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, sizeof(*out));
    if (seconds < 0) return -1;
    const time_t tt = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(tt) != seconds) return -1;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof(tmv));
    if (localtime_s(&tmv, &tt) != 0) return -1;
    out->year = static_cast<uint32_t>(tmv.tm_year + 1900);
    out->month = static_cast<uint32_t>(tmv.tm_mon + 1);
    out->day = static_cast<uint32_t>(tmv.tm_mday);
    out->hour = static_cast<uint32_t>(tmv.tm_hour);
    out->minute = static_cast<uint32_t>(tmv.tm_min);
    out->second = static_cast<uint32_t>(tmv.tm_sec);
    return 0;
}

// ---- Receive with a wait: select, then the read, which a readable socket
// answers without blocking.

namespace {

int WaitReady(SOCKET s, int timeout_ms, bool forWrite) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    const int rc =
        forWrite ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
    if (rc == SOCKET_ERROR) return -1;
    return rc == 0 ? BEK_TIMEDOUT : 1;
}

int WaitReadable(SOCKET s, int timeout_ms) { return WaitReady(s, timeout_ms, false); }

} // namespace

int BEK_RecvWithin(BEK_SOCKET s, void *buf, int count, int timeout_ms) {
    if (s < 0 || buf == nullptr || count < 1) return -1;
    const int ready = WaitReadable(AsNative(s), timeout_ms < 0 ? 0 : timeout_ms);
    if (ready != 1) return ready;
    const int n = recv(AsNative(s), static_cast<char *>(buf), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// The socket stays blocking (the receive thread reads it blocking): on a
// writable socket Winsock buffers a small send without waiting.
int BEK_SendWithin(BEK_SOCKET s, const void *buf, int count, int timeout_ms) {
    if (s < 0 || buf == nullptr || count < 1) return -1;
    const int ready = WaitReady(AsNative(s), timeout_ms < 0 ? 0 : timeout_ms, true);
    if (ready != 1) return ready;
    const int n = send(AsNative(s), static_cast<const char *>(buf), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// ---- Events: a flag under a slim reader/writer lock, and a condition
// variable for the one waiter.

struct BEK_Event {
    SRWLOCK lock;
    CONDITION_VARIABLE cond;
    bool signalled;
    bool waiting;
};

BEK_Event *BEK_EventCreate(void) {
    BEK_Event *ev = new (std::nothrow) BEK_Event;
    if (ev == nullptr) return nullptr;
    InitializeSRWLock(&ev->lock);
    InitializeConditionVariable(&ev->cond);
    ev->signalled = false;
    ev->waiting = false;
    return ev;
}

void BEK_EventDestroy(BEK_Event *ev) { delete ev; }

int BEK_EventSignal(BEK_Event *ev) {
    if (ev == nullptr) return -1;
    AcquireSRWLockExclusive(&ev->lock);
    const bool wake = !ev->signalled && ev->waiting;
    ev->signalled = true;
    ReleaseSRWLockExclusive(&ev->lock);
    if (wake) WakeConditionVariable(&ev->cond);
    return 0;
}

int BEK_EventWait(BEK_Event *ev, int timeout_ms) {
    if (ev == nullptr) return -1;
    const ULONGLONG start = GetTickCount64();
    int rc = 0;
    AcquireSRWLockExclusive(&ev->lock);
    ev->waiting = true;
    while (!ev->signalled && timeout_ms != 0) {
        DWORD left = INFINITE;
        if (timeout_ms > 0) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(timeout_ms)) break;
            left = static_cast<DWORD>(static_cast<ULONGLONG>(timeout_ms) - spent);
        }
        if (!SleepConditionVariableSRW(&ev->cond, &ev->lock, left, 0)) {
            if (GetLastError() != ERROR_TIMEOUT) rc = -1;
            break;
        }
    }
    ev->waiting = false;
    const bool got = ev->signalled;
    ev->signalled = false;
    ReleaseSRWLockExclusive(&ev->lock);
    if (got) return 1;
    return rc;
}

} // extern "C"

// ---- Lock classes

namespace bek {

bek_mutex::bek_mutex() {
    std::memset(&state, 0, sizeof(state));
    InitSection(AsSection(state), -1);
}

bek_mutex::~bek_mutex() { DeleteCriticalSection(AsSection(state)); }

void bek_mutex::lock() { EnterCriticalSection(AsSection(state)); }

void bek_mutex::unlock() { LeaveCriticalSection(AsSection(state)); }

// A CRITICAL_SECTION may be entered again by its owner: it is the recursive
// mutex as it is.
bek_recursive_mutex::bek_recursive_mutex() {
    std::memset(state, 0, sizeof(state));
    InitSection(AsSection(state), -1);
}

bek_recursive_mutex::~bek_recursive_mutex() { DeleteCriticalSection(AsSection(state)); }

void bek_recursive_mutex::lock() { EnterCriticalSection(AsSection(state)); }

void bek_recursive_mutex::unlock() { LeaveCriticalSection(AsSection(state)); }

// The semaphore's one word is its count; a waiter polls it with short pauses.
bek_sem::bek_sem(uint32_t initial) : state(initial) {}

bek_sem::~bek_sem() {}

void bek_sem::post() { InterlockedIncrement(reinterpret_cast<volatile LONG *>(&state)); }

void bek_sem::wait() {
    volatile LONG *word = reinterpret_cast<volatile LONG *>(&state);
    for (;;) {
        LONG v = *word;
        if (v > 0) {
            if (InterlockedCompareExchange(word, v - 1, v) == v) return;
            continue;
        }
        Sleep(1);
    }
}

} // namespace bek
