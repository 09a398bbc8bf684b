// POSIX backend of the bek runtime (Linux and other POSIX systems).
//
// Mutex objects keep a pointer to a heap pthread mutex in their state words,
// since a pthread mutex does not fit six 32-bit words on every ABI. Readiness
// waits use poll(), so socket numbers above FD_SETSIZE are fine.
#include "bek.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

#ifndef MSG_NOSIGNAL
// Where the flag is missing, BEK_CreateSocket turns the signal off with SO_NOSIGPIPE if the system
// has that option.
#define MSG_NOSIGNAL 0
#endif

static_assert(sizeof(BEK_Mutex) == 24, "BEK_Mutex is six 32-bit words");
// A 64-bit pointer takes 8 of the 24 bytes; the rest stay unused.
static_assert(sizeof(void *) <= sizeof(BEK_MutexState), "a pointer fits the mutex state");

namespace {

// The state words hold the address of the heap pthread mutex.
pthread_mutex_t *GetMutex(const BEK_MutexState &state) {
    pthread_mutex_t *m;
    // Copying bytes avoids reading the words through a pointer type they may not be aligned for.
    // Words cleared by memset come back as a null pointer, which the helpers below take as "no
    // mutex".
    std::memcpy(&m, state.words, sizeof(m));
    return m;
}

void SetMutex(BEK_MutexState &state, pthread_mutex_t *m) {
    std::memcpy(state.words, &m, sizeof(m));
}

// Returns null when either the allocation or the initialisation fails, so a pointer from here
// refers to an initialised mutex. The caller owns it and gives it back through FreeMutex.
pthread_mutex_t *NewMutex(int type) {
    pthread_mutex_t *m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void FreeMutex(BEK_MutexState &state) {
    pthread_mutex_t *m = GetMutex(state);
    if (m != nullptr) {
        pthread_mutex_destroy(m);
        delete m;
        // Clearing the words makes a second FreeMutex do nothing and a later LockState return -1
        // instead of following a freed pointer. No thread may hold or wait for the mutex when it
        // is destroyed.
        SetMutex(state, nullptr);
    }
}

int LockState(BEK_MutexState &state) {
    pthread_mutex_t *m = GetMutex(state);
    return m != nullptr && pthread_mutex_lock(m) == 0 ? 0 : -1;
}

int UnlockState(BEK_MutexState &state) {
    pthread_mutex_t *m = GetMutex(state);
    return m != nullptr && pthread_mutex_unlock(m) == 0 ? 0 : -1;
}

// Carries the procedure and its argument through the single pointer that pthread_create passes on.
// It lives on the heap because BEK_Thread_Create may return before the new thread reads it.
struct ThreadStart {
    BEK_ThreadProc proc;
    void *arg;
};

void *ThreadTrampoline(void *p) {
    // Copied and freed before proc runs, so the block is released even if proc never returns. From
    // a successful pthread_create onwards the new thread owns it.
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    start.proc(start.arg);
    return nullptr;
}

// Waits for one socket with poll(); events is POLLIN or POLLOUT.
int PollOne(int fd, short events, int timeout_ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    for (;;) {
        int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        // The bits can include POLLERR, POLLHUP or POLLNVAL, which poll() reports without being
        // asked, so a positive result does not prove that the requested event occurred. A time-out
        // gives 0 and a failure -1.
        return p.revents;
    }
}

// strerror_r comes in two forms: the GNU one returns the text, the XSI one
// fills the buffer and returns 0.
[[maybe_unused]] const char *ErrorTextOf(const char *text, char *) { return text; }
// Overload resolution on the return type of strerror_r picks the matching form at compile time,
// which leaves the other one unused.
[[maybe_unused]] const char *ErrorTextOf(int rc, char *buf) { return rc == 0 ? buf : nullptr; }

} // namespace

extern "C" {

int BEK_Init(void) { return 0; }

int BEK_Fini(void) { return 0; }

int BEK_MutexCreate(BEK_Mutex *m, int /*spin*/) {
    if (m == nullptr) return -1;
    // The old words are overwritten without being freed, so m must not already hold a mutex. The
    // normal type does not count entries: a thread that locks it twice blocks itself.
    std::memset(&m->state, 0, sizeof(m->state));
    SetMutex(m->state, NewMutex(PTHREAD_MUTEX_NORMAL));
    return GetMutex(m->state) != nullptr ? 0 : -1;
}

int BEK_MutexDestroy(BEK_Mutex *m) {
    if (m == nullptr) return -1;
    // Also returns 0 when m's words are zero, since FreeMutex skips a null pointer.
    FreeMutex(m->state);
    return 0;
}

int BEK_MutexLock(BEK_Mutex *m) { return m != nullptr ? LockState(m->state) : -1; }

int BEK_MutexUnlock(BEK_Mutex *m) { return m != nullptr ? UnlockState(m->state) : -1; }

// Returns a heap-allocated pthread_t cast to a number, with 0 meaning failure. Threads are created
// joinable, so each handle needs one BEK_Thread_Wait, which joins the thread and frees the handle.
BEK_THREAD BEK_Thread_Create(BEK_ThreadProc proc, void *arg, int stack_size, int /*priority*/,
                             int /*flags*/, int /*reserved*/) {
    if (proc == nullptr) return 0;
    pthread_t *handle = new (std::nothrow) pthread_t;
    ThreadStart *start = new (std::nothrow) ThreadStart{proc, arg};
    if (handle == nullptr || start == nullptr) {
        // Either allocation may have succeeded alone; deleting the null one does nothing.
        delete handle;
        delete start;
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_size));
    int rc = pthread_create(handle, &attr, ThreadTrampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handle;
        // No thread started, so the trampoline will not free start.
        delete start;
        return 0;
    }
    return reinterpret_cast<BEK_THREAD>(handle);
}

int BEK_Thread_Wait(BEK_THREAD thread) {
    if (thread == 0) return -1;
    pthread_t *handle = reinterpret_cast<pthread_t *>(thread);
    int rc = pthread_join(*handle, nullptr);
    // The handle is freed even when the join fails, so after this call it must not be passed to
    // BEK_Thread_Wait or BEK_Thread_IsCurrent again.
    delete handle;
    return rc == 0 ? 0 : -1;
}

int BEK_Thread_IsCurrent(BEK_THREAD thread) {
    if (thread == 0) return 0;
    return pthread_equal(*reinterpret_cast<pthread_t *>(thread), pthread_self()) ? 1 : 0;
}

BEK_SOCKET BEK_CreateSocket(int family, int type, int protocol) {
    // SOCK_CLOEXEC sets the flag together with the creation. A separate fcntl() would leave a gap
    // in which another thread's fork and exec could pass the socket on to a child program.
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return BEK_INVALID_SOCKET;
#if defined(SO_NOSIGPIPE)
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
    return fd;
}

// Makes the socket non-blocking, starts the connect, waits for writability and then puts the
// original flags back. On failure errno tells the cause, ETIMEDOUT for a late peer. The socket
// stays open in either case and is still the caller's to close.
int BEK_ConnectWithTimeOut(BEK_SOCKET s, const BEK_SockAddr *addr, int timeout_ms) {
    if (s < 0 || addr == nullptr || addr->len <= 0) return -1;
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int result = -1;
    int rc = connect(s, reinterpret_cast<const struct sockaddr *>(addr->u.addr),
                     static_cast<socklen_t>(addr->len));
    if (rc == 0) {
        result = 0;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // An interrupted connect goes on in the background like one in progress, so both are
        // waited for rather than started again. A negative time-out becomes 0, because poll()
        // would take it as "wait for ever".
        int revents = PollOne(s, POLLOUT, timeout_ms < 0 ? 0 : timeout_ms);
        if (revents > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            // Writable only means that the attempt has ended; SO_ERROR tells how. A refused
            // connection arrives here with err set to ECONNREFUSED.
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                result = 0;
            else
                errno = err != 0 ? err : errno;
        } else if (revents == 0) {
            errno = ETIMEDOUT;
        }
    }
    // The fcntl() below may change errno, which BEK_LastSocketError reads afterwards.
    const int error = errno;
    fcntl(s, F_SETFL, flags);
    errno = error;
    return result;
}

int BEK_LastSocketError(void) { return errno; }

// Fills buf with a terminated text, cut to size if needed, and falls back to the number, such as
// "error 9999", when the system gives no text. With a null buf or a size below 1 nothing is
// written.
const char *BEK_ErrorText(int error, char *buf, int size) {
    if (buf == nullptr || size < 1) return buf;
    char scratch[256] = "";
    const char *text = ErrorTextOf(strerror_r(error, scratch, sizeof(scratch)), scratch);
    if (text == nullptr || text[0] == '\0') {
        std::snprintf(buf, static_cast<size_t>(size), "error %d", error);
        return buf;
    }
    std::snprintf(buf, static_cast<size_t>(size), "%s", text);
    return buf;
}

int BEK_ShutdownSocket(BEK_SOCKET s) {
    if (s < 0) return -1;
    return shutdown(s, SHUT_RDWR) == 0 ? 0 : -1;
}

int BEK_CloseSocket(BEK_SOCKET s, int /*flags*/) {
    if (s < 0) return -1;
    // A plain close() does not wake a thread blocked in recv() or poll() on
    // the socket; shutting it down first does.
    shutdown(s, SHUT_RDWR);
    // close() is not repeated after EINTR: the descriptor may already be released and its number
    // reused by another thread.
    return close(s) == 0 ? 0 : -1;
}

// Emulates select() on top of poll(). Each set is narrowed in place to its ready sockets, so
// callers must refill the sets before the next wait. Failures return before any set is changed.
// The result counts entries, so a socket ready for both reading and writing adds 2.
int BEK_Select(int /*nfds*/, BEK_FdSet *readfds, BEK_FdSet *writefds, BEK_FdSet *exceptfds,
               const BEK_TimeVal *timeout) {
    struct pollfd fds[3 * BEK_FDSET_CAPACITY];
    BEK_FdSet *sets[3] = {readfds, writefds, exceptfds};
    const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    nfds_t n = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        // This check keeps n within the fds array, which has room for three full sets.
        if (sets[k]->count > BEK_FDSET_CAPACITY) return -1;
        for (uint32_t i = 0; i < sets[k]->count; ++i) {
            if (sets[k]->socks[i] < 0) return -1;
            fds[n].fd = sets[k]->socks[i];
            fds[n].events = wanted[k];
            fds[n].revents = 0;
            ++n;
        }
    }
    int timeout_ms = -1;
    if (timeout != nullptr) {
        if (timeout->sec < 0 || timeout->usec < 0) return -1;
        // Rounded up, so that a wait of 1 microsecond does not become a poll with time-out 0 and a
        // caller's loop does not spin. With sec 2 and usec 1500 this gives 2000 + 2499 / 1000 =
        // 2002 ms.
        long long ms = static_cast<long long>(timeout->sec) * 1000 + (timeout->usec + 999) / 1000;
        timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    int rc;
    do {
        rc = poll(fds, n, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return rc;
    if (rc == 0) {
        // On a time-out no socket is ready: the sets come back empty.
        for (BEK_FdSet *set : sets)
            if (set != nullptr) set->count = 0;
        return 0;
    }
    // A closed or invalid descriptor is a failure of the wait, as select()
    // reports it.
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents & POLLNVAL) return -1;
    int ready = 0;
    // idx walks fds in the order in which the first loop filled it, null sets skipped alike;
    // changing one loop without the other would pair sockets with foreign results.
    nfds_t idx = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < sets[k]->count; ++i, ++idx) {
            // Errors and hang-ups make a socket readable and writable: the next
            // receive or send reports them.
            short hit = static_cast<short>(wanted[k] | POLLERR | POLLHUP);
            // The third set reports urgent data alone; errors show up in the other two.
            if (k == 2) hit = POLLPRI;
            // kept never passes i, so compacting in place does not overwrite an unread entry. For
            // 5, 7, 9 with 7 idle, the set becomes 5, 9 with a count of 2.
            if (fds[idx].revents & hit) sets[k]->socks[kept++] = sets[k]->socks[i];
        }
        sets[k]->count = kept;
        ready += static_cast<int>(kept);
    }
    return ready;
}

// May take fewer bytes than count, so the caller has to send the rest. MSG_NOSIGNAL turns a broken
// connection into an EPIPE failure instead of a SIGPIPE that would end the process by default.
int BEK_Send(BEK_SOCKET s, const void *buf, int count) {
    if (s < 0 || buf == nullptr || count < 0) return -1;
    for (;;) {
        ssize_t n = send(s, buf, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int BEK_Recv(BEK_SOCKET s, void *buf, int count) {
    if (s < 0 || buf == nullptr || count < 0) return -1;
    for (;;) {
        ssize_t n = recv(s, buf, static_cast<size_t>(count), 0);
        if (n < 0 && errno == EINTR) continue;
        // For a nonzero count on a stream socket, 0 means that the peer has finished sending; it
        // is not an error.
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int BEK_SetNoDelay(BEK_SOCKET s, int on) {
    if (s < 0) return -1;
    int v = on != 0 ? 1 : 0;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0 ? 0 : -1;
}

int BEK_SetDeadLinkTimeout(BEK_SOCKET s, int timeout_ms) {
    if (s < 0 || timeout_ms < 0) return -1;
    // Zero leaves the socket's present settings alone; it does not switch keepalive off.
    if (timeout_ms == 0) return 0;
    // Keepalive finds a dead peer on an idle connection: the first probe
    // after half the bound without traffic, then one every tenth of it. The
    // user time-out ends the connection once the peer has not answered for
    // the whole bound, whether data or probes went unanswered (with it set,
    // the probe count only matters when it is reached first).
    const int seconds = timeout_ms / 1000 > 0 ? (timeout_ms + 999) / 1000 : 1;
    const int idle = seconds / 2 > 0 ? seconds / 2 : 1;
    const int interval = seconds / 10 > 0 ? seconds / 10 : 1;
    const int count = (seconds - idle) / interval > 0 ? (seconds - idle) / interval : 1;
    int one = 1;
    // Results are or-ed together, so every option is tried and a single failure still makes the
    // function return -1. Options set before a failure stay set.
    int rc = setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
#if defined(TCP_KEEPIDLE)
    rc |= setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
#elif defined(TCP_KEEPALIVE)
    rc |= setsockopt(s, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof(idle));
#endif
#if defined(TCP_KEEPINTVL)
    rc |= setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
#endif
#if defined(TCP_KEEPCNT)
    rc |= setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
#endif
#if defined(TCP_USER_TIMEOUT)
    // Unlike the keepalive options, this one is in milliseconds and takes the bound unrounded.
    const unsigned int user = static_cast<unsigned int>(timeout_ms);
    rc |= setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof(user));
#endif
    (void)interval;
    (void)count;
    return rc == 0 ? 0 : -1;
}

int BEK_SetSendBuffer(BEK_SOCKET s, int bytes) {
    if (s < 0 || bytes < 1) return -1;
    return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0 ? 0 : -1;
}

int BEK_SendQueued(BEK_SOCKET s) {
    if (s < 0) return -1;
#if defined(__linux__)
    int n = 0;
    // For TCP this counts bytes not yet sent and bytes sent but not yet acknowledged. The -1
    // result means "unknown" and must not be read as an empty queue.
    return ioctl(s, SIOCOUTQ, &n) == 0 && n >= 0 ? n : -1;
#elif defined(SO_NWRITE)
    int n = 0;
    socklen_t len = sizeof(n);
    return getsockopt(s, SOL_SOCKET, SO_NWRITE, &n, &len) == 0 && n >= 0 ? n : -1;
#else
    return -1;
#endif
}

void BEK_Sleep(int ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the unslept remainder back into ts, so a signal does not restart the whole
    // pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t BEK_MonotonicMs(void) {
    struct timespec ts;
    // This clock is not moved by changes to the system time, so differences between two readings
    // are usable for time-outs; the value itself is not a date.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void BEK_WallClock(int64_t *seconds, int32_t *millis) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
    }
    // Either pointer may be null when the caller wants one half. Both halves come from a single
    // reading, so they belong together across a second boundary.
    if (seconds != nullptr) *seconds = static_cast<int64_t>(ts.tv_sec);
    if (millis != nullptr) *millis = static_cast<int32_t>(ts.tv_nsec / 1000000);
}

int BEK_ToLocalTime(int64_t seconds, BEK_LocalTime *out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, sizeof(*out));
    const time_t tt = static_cast<time_t>(seconds);
    // Where time_t is narrower than 64 bits the cast could change the value; comparing it back
    // rejects such times.
    if (static_cast<int64_t>(tt) != seconds) return -1;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof(tmv));
    // A year before 0 would wrap round to a huge number in the unsigned field. out was cleared
    // above, so every failure past the null check leaves it all zero.
    if (localtime_r(&tt, &tmv) == nullptr || tmv.tm_year < -1900) return -1;
    out->year = static_cast<uint32_t>(tmv.tm_year + 1900);
    out->month = static_cast<uint32_t>(tmv.tm_mon + 1);
    out->day = static_cast<uint32_t>(tmv.tm_mday);
    out->hour = static_cast<uint32_t>(tmv.tm_hour);
    out->minute = static_cast<uint32_t>(tmv.tm_min);
    out->second = static_cast<uint32_t>(tmv.tm_sec);
    return 0;
}

// ---- Receive with a wait: a non-blocking read first, and a poll only when
// it would block.

int BEK_RecvWithin(BEK_SOCKET s, void *buf, int count, int timeout_ms) {
    // A count of 0 is refused because recv() would return 0, which callers could not tell from the
    // peer's end of stream.
    if (s < 0 || buf == nullptr || count < 1) return -1;
    for (bool waited = false;;) {
        ssize_t n = recv(s, buf, static_cast<size_t>(count), MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // One wait per call: if the socket still has nothing to read after poll() reported it
        // ready, the call gives up rather than waiting timeout_ms again.
        if (waited) return BEK_TIMEDOUT;
        const int revents = PollOne(s, POLLIN, timeout_ms < 0 ? 0 : timeout_ms);
        // Error and hang-up bits are not treated as failure here. The next recv() fetches any data
        // still buffered, or reports the error or end of stream itself.
        if (revents < 0 || (revents & POLLNVAL)) return -1;
        if (revents == 0) return BEK_TIMEDOUT;
        waited = true;
    }
}

// Waits first and sends afterwards, and may send fewer than count bytes. BEK_TIMEDOUT means that
// this call sent nothing, so the caller can offer the same bytes again.
int BEK_SendWithin(BEK_SOCKET s, const void *buf, int count, int timeout_ms) {
    if (s < 0 || buf == nullptr || count < 1) return -1;
    const int revents = PollOne(s, POLLOUT, timeout_ms < 0 ? 0 : timeout_ms);
    if (revents < 0 || (revents & POLLNVAL)) return -1;
    if (revents == 0) return BEK_TIMEDOUT;
    for (;;) {
        // Writable means room for some bytes, not for count; without MSG_DONTWAIT a blocking
        // socket could hold the call past its time-out.
        ssize_t n = send(s, buf, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // Writable a moment ago, full now: nothing was sent.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return BEK_TIMEDOUT;
        return -1;
    }
}

// ---- Events: a flag under a mutex, and a condition variable on the
// monotonic clock for the one waiter.

struct BEK_Event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
    // Set while BEK_EventWait is running, so that BEK_EventSignal knows whether a wake-up call is
    // needed. Being one flag and not a counter, it supports a single waiter.
    bool waiting;
};

BEK_Event *BEK_EventCreate(void) {
    BEK_Event *ev = new (std::nothrow) BEK_Event;
    if (ev == nullptr) return nullptr;
    ev->signalled = false;
    ev->waiting = false;
    if (pthread_mutex_init(&ev->mutex, nullptr) != 0) {
        delete ev;
        return nullptr;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The default clock for timed waits is the wall clock. BEK_EventWait computes its deadline on
    // the monotonic one, so the two have to match.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(&ev->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&ev->mutex);
        delete ev;
        return nullptr;
    }
    return ev;
}

void BEK_EventDestroy(BEK_Event *ev) {
    if (ev == nullptr) return;
    // The event must have no waiter and no further signals coming, since its memory is released
    // right after.
    pthread_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
    delete ev;
}

int BEK_EventSignal(BEK_Event *ev) {
    if (ev == nullptr) return -1;
    pthread_mutex_lock(&ev->mutex);
    // If the flag is already set, the signal that set it has also woken any sleeper. Signals sent
    // before the waiter gets to run merge into one.
    const bool wake = !ev->signalled && ev->waiting;
    ev->signalled = true;
    // Waking a waiter only when one sleeps keeps a signal per queued block
    // cheap while the worker is busy.
    if (wake) pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
    return 0;
}

// Returns 1 when signalled, 0 on time-out and -1 on failure. A negative timeout_ms waits without
// limit, and 0 just tests the flag. A signal sent before the call is not lost: the flag is found
// set and the wait returns at once.
int BEK_EventWait(BEK_Event *ev, int timeout_ms) {
    if (ev == nullptr) return -1;
    struct timespec deadline;
    if (timeout_ms > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        // tv_nsec must stay below one second or the timed wait fails. At 900000000 ns, adding 250
        // ms gives 1150000000, which becomes one more second and 150000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    pthread_mutex_lock(&ev->mutex);
    int rc = 0;
    ev->waiting = true;
    // The flag is tested again after each wake-up because condition variables may wake without a
    // signal. The deadline is absolute, so such wake-ups do not lengthen the wait.
    while (!ev->signalled && timeout_ms != 0) {
        if (timeout_ms < 0) {
            rc = pthread_cond_wait(&ev->cond, &ev->mutex);
        } else {
            rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
            if (rc == ETIMEDOUT) break;
        }
        if (rc != 0) break;
    }
    ev->waiting = false;
    // The flag decides the result even after a time-out, so a signal that arrives just as the wait
    // expires is still delivered. Clearing it under the same lock consumes the signal once.
    const bool got = ev->signalled;
    ev->signalled = false;
    pthread_mutex_unlock(&ev->mutex);
    if (got) return 1;
    return rc == 0 || rc == ETIMEDOUT ? 0 : -1;
}

} // extern "C"

// ---- Lock classes

namespace bek {

bek_mutex::bek_mutex() {
    std::memset(&state, 0, sizeof(state));
    SetMutex(state, NewMutex(PTHREAD_MUTEX_NORMAL));
}

bek_mutex::~bek_mutex() { FreeMutex(state); }

void bek_mutex::lock() { LockState(state); }

void bek_mutex::unlock() { UnlockState(state); }

// The recursive mutex's six words have the layout of BEK_MutexState.
static_assert(sizeof(bek_recursive_mutex::state) == sizeof(BEK_MutexState), "six words");

bek_recursive_mutex::bek_recursive_mutex() {
    // The class keeps plain words, so each method copies them into a BEK_MutexState to use the
    // shared helpers. The copy is harmless to locking because the words hold just a pointer to the
    // one heap mutex.
    BEK_MutexState st;
    std::memset(&st, 0, sizeof(st));
    SetMutex(st, NewMutex(PTHREAD_MUTEX_RECURSIVE));
    std::memcpy(state, &st, sizeof(st));
}

bek_recursive_mutex::~bek_recursive_mutex() {
    BEK_MutexState st;
    std::memcpy(&st, state, sizeof(st));
    FreeMutex(st);
    // Writes the cleared pointer back, since FreeMutex changed only the local copy.
    std::memcpy(state, &st, sizeof(st));
}

void bek_recursive_mutex::lock() {
    BEK_MutexState st;
    std::memcpy(&st, state, sizeof(st));
    LockState(st);
}

void bek_recursive_mutex::unlock() {
    BEK_MutexState st;
    std::memcpy(&st, state, sizeof(st));
    UnlockState(st);
}

// The semaphore's one word is its count; waiters sleep on it with a futex
// (Linux) or poll it with short pauses elsewhere.
bek_sem::bek_sem(uint32_t initial) : state(initial) {}

bek_sem::~bek_sem() {}

void bek_sem::post() {
    // The count is raised before the wake-up, so a woken waiter finds it above 0. The release
    // order makes the poster's earlier writes visible to the thread that takes this unit.
    __atomic_add_fetch(&state, 1u, __ATOMIC_RELEASE);
#if defined(__linux__)
    syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

void bek_sem::wait() {
    for (;;) {
        uint32_t v = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
        if (v > 0) {
            // The exchange succeeds only if the count is still v, so two waiters that both read 1
            // cannot both take it; the loser loads the count again.
            if (__atomic_compare_exchange_n(&state, &v, v - 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                return;
            continue;
        }
#if defined(__linux__)
        // The kernel sleeps only if the count is still 0, so a post() between the load and this
        // call is not missed. Returning does not grant a unit: the loop has to take one itself.
        syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
#else
        BEK_Sleep(1);
#endif
    }
}

} // namespace bek
