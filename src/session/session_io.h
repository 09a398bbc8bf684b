// The talk's connection: the socket it owns, and the one exact read and the
// one whole send that every part of the session uses, each with an optional
// deadline on the runtime's monotonic clock.
#ifndef KVX_SESSION_SESSION_IO_H
#define KVX_SESSION_SESSION_IO_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bek.h"

namespace kvx {

// No deadline: the call blocks until it completes or fails.
constexpr int64_t kNoDeadline = -1;

// A deadline ms milliseconds from now.
inline int64_t DeadlineIn(int64_t ms) { return BEK_MonotonicMs() + (ms > 0 ? ms : 0); }

// The socket of one talk. Shutting it down wakes any worker blocked on it and
// keeps the descriptor, so no other thread can meet a reused number; the
// close happens exactly once, whoever asks. With a guard, every close and
// shutdown takes it: a shutdown from another thread (a stop that cancels a
// start, which closes and makes sockets as it goes) then never meets a
// number the close has given back to the system.
class TalkSocket {
public:
    void Guard(BEK_Mutex *m) { guard_ = m; }
    BEK_SOCKET Get() const { return fd_.load(); }
    bool IsOpen() const { return fd_.load() != BEK_INVALID_SOCKET; }
    // Takes a connected socket; an earlier one is closed.
    void Adopt(BEK_SOCKET s) {
        Guarded g(guard_);
        BEK_SOCKET old = fd_.exchange(s);
        if (old != BEK_INVALID_SOCKET && old != s) BEK_CloseSocket(old, 0);
    }
    void Shutdown() const {
        Guarded g(guard_);
        BEK_SOCKET s = fd_.load();
        if (s != BEK_INVALID_SOCKET) BEK_ShutdownSocket(s);
    }
    void Close() {
        Guarded g(guard_);
        BEK_SOCKET s = fd_.exchange(BEK_INVALID_SOCKET);
        if (s != BEK_INVALID_SOCKET) BEK_CloseSocket(s, 0);
    }

private:
    struct Guarded {
        explicit Guarded(BEK_Mutex *m) : m_(m) {
            if (m_ != nullptr) BEK_MutexLock(m_);
        }
        ~Guarded() {
            if (m_ != nullptr) BEK_MutexUnlock(m_);
        }
        BEK_Mutex *m_;
    };
    std::atomic<BEK_SOCKET> fd_{BEK_INVALID_SOCKET};
    BEK_Mutex *guard_ = nullptr;
};

// Waits at most ms milliseconds until s is readable (or writable). Returns
// the runtime select's result: above 0 ready, 0 time-out, below 0 failure.
int WaitSocket(BEK_SOCKET s, bool forWrite, int64_t ms);

// Reads exactly n bytes, all of them before the deadline (kNoDeadline: plain
// blocking reads). Returns n, 0 (peer closed), -1 (bad argument), -2 (receive
// failed) or -3 (the deadline passed, or the wait failed).
int RecvExact(BEK_SOCKET s, unsigned char *buf, int n, int64_t deadline);

// Sends all len bytes, looping over partial sends; with a deadline, each part
// waits for room until then (a deadline that has passed still sends what the
// socket takes at once). 0, or -1 when a send fails or the deadline passes.
int SendAll(BEK_SOCKET s, const void *data, size_t len, int64_t deadline);

} // namespace kvx

#endif
