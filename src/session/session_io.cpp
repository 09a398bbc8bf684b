// Exact reads and whole sends on the talk socket, bounded by deadlines.
#include "session_io.h"

namespace kvx {

namespace {

// Milliseconds left before the deadline, at least 0.
int64_t Left(int64_t deadline) {
    int64_t left = deadline - BEK_MonotonicMs();
    return left > 0 ? left : 0;
}

} // namespace

int WaitSocket(BEK_SOCKET s, bool forWrite, int64_t ms) {
    BEK_FdSet set;
    BEK_FdZero(&set);
    BEK_FdSetAdd(s, &set);
    if (ms < 0) ms = 0;
    BEK_TimeVal tv;
    tv.sec = static_cast<int32_t>(ms / 1000 > INT32_MAX ? INT32_MAX : ms / 1000);
    tv.usec = static_cast<int32_t>((ms % 1000) * 1000);
    return forWrite ? BEK_Select(s + 1, nullptr, &set, nullptr, &tv)
                    : BEK_Select(s + 1, &set, nullptr, nullptr, &tv);
}

int RecvExact(BEK_SOCKET s, unsigned char *buf, int n, int64_t deadline) {
    if (buf == nullptr || n < 1 || s == BEK_INVALID_SOCKET) return -1;
    int got = 0;
    while (got < n) {
        if (deadline != kNoDeadline) {
            const int64_t left = Left(deadline);
            if (left == 0 || WaitSocket(s, false, left) <= 0) return -3;
        }
        int r = BEK_Recv(s, buf + got, n - got);
        if (r < 0) return -2;
        if (r == 0) return 0;
        got += r;
    }
    return n;
}

int SendAll(BEK_SOCKET s, const void *data, size_t len, int64_t deadline) {
    if (s == BEK_INVALID_SOCKET) return -1;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        // At the deadline the socket is still looked at once: a deadline of
        // now sends what the socket takes without waiting.
        if (deadline != kNoDeadline && WaitSocket(s, true, Left(deadline)) <= 0) return -1;
        int chunk = len > 0x40000000u ? 0x40000000 : static_cast<int>(len);
        int sent = BEK_Send(s, p, chunk);
        if (sent <= 0) return -1;
        p += sent;
        len -= static_cast<size_t>(sent);
    }
    return 0;
}

} // namespace kvx
