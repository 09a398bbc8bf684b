/*
 * bek - the portable runtime under kvx_client_lib: threads, mutexes, sockets,
 * readiness waits, byte order and pauses, with one backend per platform
 * (bek_posix.cpp, bek_win32.cpp). Plain C interface, caller-cleans-up
 * convention on every platform.
 */
#ifndef BEK_H
#define BEK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(BEK_BUILDING)
#define BEK_API __declspec(dllexport)
#else
#define BEK_API __declspec(dllimport)
#endif
#define BEK_CALL __cdecl
#elif defined(__GNUC__)
#define BEK_API __attribute__((visibility("default")))
#define BEK_CALL
#else
#define BEK_API
#define BEK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A socket: a signed 32-bit number, -1 for none. */
typedef int32_t BEK_SOCKET;
#define BEK_INVALID_SOCKET (-1)

/* A thread handle; 0 for none. */
typedef uintptr_t BEK_THREAD;
/* A thread routine: one untyped argument, an integer result. */
typedef int(BEK_CALL *BEK_ThreadProc)(void *arg);

/* Time-out of BEK_Select: seconds, then microseconds. */
typedef struct BEK_TimeVal {
    int32_t sec;
    int32_t usec;
} BEK_TimeVal;

/* A set of sockets for BEK_Select. Unlike the POSIX fd_set it holds socket
 * numbers, not bits, so any descriptor number works. */
#define BEK_FDSET_CAPACITY 64
typedef struct BEK_FdSet {
    uint32_t count;
    BEK_SOCKET socks[BEK_FDSET_CAPACITY];
} BEK_FdSet;

/* A socket address, filled by BEK_MakeAddrByString. */
typedef struct BEK_SockAddr {
    int32_t len; /* bytes of addr in use */
    union {
        unsigned char addr[128];
        uint64_t align_;
    } u;
} BEK_SockAddr;

/* Mutex state: six 32-bit words. */
typedef struct BEK_MutexState {
    uint32_t words[6];
} BEK_MutexState;

/* ---- Library */
BEK_API int BEK_CALL BEK_Init(void);
BEK_API int BEK_CALL BEK_Fini(void);

/* ---- Mutexes (see BEK_Mutex below). spin: -1 for the platform default. */
struct BEK_Mutex;
BEK_API int BEK_CALL BEK_MutexCreate(struct BEK_Mutex *m, int spin);
BEK_API int BEK_CALL BEK_MutexDestroy(struct BEK_Mutex *m);
BEK_API int BEK_CALL BEK_MutexLock(struct BEK_Mutex *m);
BEK_API int BEK_CALL BEK_MutexUnlock(struct BEK_Mutex *m);

/* ---- Threads. stack_size, priority, flags and reserved: 0 for defaults.
 * Returns a non-zero handle, or 0 when the thread could not be created. */
BEK_API BEK_THREAD BEK_CALL BEK_Thread_Create(BEK_ThreadProc proc, void *arg, int stack_size,
                                              int priority, int flags, int reserved);
/* Waits for the thread to end and releases its handle. 0, or -1. */
BEK_API int BEK_CALL BEK_Thread_Wait(BEK_THREAD thread);
/* Non-zero when called on the thread behind the handle. */
BEK_API int BEK_CALL BEK_Thread_IsCurrent(BEK_THREAD thread);

/* ---- Sockets */
BEK_API BEK_SOCKET BEK_CALL BEK_CreateSocket(int family, int type, int protocol);
/* Fills addr from an address family (AF_INET or AF_INET6), a numeric address
 * text and a port. Returns 0 on success. */
BEK_API int BEK_CALL BEK_MakeAddrByString(int family, const char *text, int port,
                                          BEK_SockAddr *addr);
/* Connects within timeout_ms. Returns 0 when connected in time, -1 otherwise.
 * The socket is left in blocking mode. */
BEK_API int BEK_CALL BEK_ConnectWithTimeOut(BEK_SOCKET s, const BEK_SockAddr *addr,
                                            int timeout_ms);
/* Shuts both directions down: a receive, send or wait blocked on the socket
 * in another thread returns at once. The descriptor stays allocated. */
BEK_API int BEK_CALL BEK_ShutdownSocket(BEK_SOCKET s);
/* Shuts the socket down (waking any thread blocked on it) and closes it. */
BEK_API int BEK_CALL BEK_CloseSocket(BEK_SOCKET s, int flags);
/* Waits until a socket of a set is ready. nfds is the highest socket plus 1
 * (kept for compatibility; the sets themselves say which sockets to watch).
 * Returns the number of ready sockets, 0 on time-out, below 0 on failure.
 * On return the sets hold only the ready sockets. */
BEK_API int BEK_CALL BEK_Select(int nfds, BEK_FdSet *readfds, BEK_FdSet *writefds,
                                BEK_FdSet *exceptfds, const BEK_TimeVal *timeout);
/* Bytes written (possibly fewer than count), -1 on failure. Never raises
 * SIGPIPE. */
BEK_API int BEK_CALL BEK_Send(BEK_SOCKET s, const void *buf, int count);
/* 1 to count bytes read, 0 when the peer closed, -1 on failure. */
BEK_API int BEK_CALL BEK_Recv(BEK_SOCKET s, void *buf, int count);

BEK_API void BEK_CALL BEK_FdZero(BEK_FdSet *set);
BEK_API void BEK_CALL BEK_FdSetAdd(BEK_SOCKET s, BEK_FdSet *set);
BEK_API int BEK_CALL BEK_FdIsSet(BEK_SOCKET s, const BEK_FdSet *set);

/* ---- Byte order and pauses */
BEK_API uint32_t BEK_CALL BEK_Htonl(uint32_t v);
BEK_API uint32_t BEK_CALL BEK_Ntohl(uint32_t v);
BEK_API uint16_t BEK_CALL BEK_Htons(uint16_t v);
BEK_API void BEK_CALL BEK_Sleep(int ms);

/* ---- Clock */
/* Milliseconds of a monotonic clock (unaffected by changes of the wall
 * clock); only differences between two readings mean anything. Every bound
 * the library keeps is a deadline on this clock, never a count of pauses. */
BEK_API int64_t BEK_CALL BEK_MonotonicMs(void);

/* ---- Receive with a wait
 * The readiness wait and the read in one: when bytes are there already (the
 * usual case on a busy connection) no wait is made at all. */
#define BEK_TIMEDOUT (-2)
/* Waits at most timeout_ms (0: only looks) until s is readable, then reads
 * 1 to count bytes. Returns the bytes read, 0 when the peer closed, -1 on
 * failure, BEK_TIMEDOUT when nothing arrived within the wait. */
BEK_API int BEK_CALL BEK_RecvWithin(BEK_SOCKET s, void *buf, int count, int timeout_ms);

/* ---- Events
 * A wait that ends the moment another thread signals, or at a time-out: the
 * idle wait of a worker that must wake as soon as there is work. Auto-reset:
 * a signal given while no thread waits is kept (once, however often it was
 * given) for the next wait, and a wait that returns signalled consumes it.
 * Any thread may signal; one thread at a time waits. */
typedef struct BEK_Event BEK_Event;
/* A new, unsignalled event; null when the system has no resources for one. */
BEK_API BEK_Event *BEK_CALL BEK_EventCreate(void);
/* Releases the event; no thread may wait on it or signal it any more. Null
 * is ignored. */
BEK_API void BEK_CALL BEK_EventDestroy(BEK_Event *ev);
/* Signals the event: the waiting thread, or the next wait, returns 1.
 * 0, or -1 for a null event. */
BEK_API int BEK_CALL BEK_EventSignal(BEK_Event *ev);
/* Waits at most timeout_ms milliseconds (0: only looks; negative: no limit)
 * for the event to be signalled. 1 signalled (the signal is consumed), 0
 * time-out, -1 failure or a null event. */
BEK_API int BEK_CALL BEK_EventWait(BEK_Event *ev, int timeout_ms);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "bek_locks.h"
#else
/* C view of the mutex object: the same six words. */
typedef struct BEK_Mutex {
    BEK_MutexState state;
} BEK_Mutex;
#endif

#endif /* BEK_H */
