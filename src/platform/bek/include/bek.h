/*
 * bek - the portable runtime under kvx_client_lib: threads, mutexes, sockets,
 * readiness waits, name resolution, route probes, clocks and pauses, with one
 * backend per platform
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

/* The platform's numbers for the address families, the stream socket type and
 * TCP, as BEK_CreateSocket, BEK_MakeAddrByString and BEK_Resolve take them.
 * Each backend checks that they match its system headers. */
#define BEK_AF_INET 2
#if defined(_WIN32)
#define BEK_AF_INET6 23
#elif defined(__APPLE__)
#define BEK_AF_INET6 30
#else
#define BEK_AF_INET6 10
#endif
#define BEK_SOCK_STREAM 1
#define BEK_IPPROTO_TCP 6

/* Room for a numeric address text with its terminating zero: an IPv6 text
 * with an embedded IPv4 address and a zone, as the largest system buffer
 * (Winsock's INET6_ADDRSTRLEN, 65) holds it. */
#define BEK_ADDRTEXT_MAX 66

/* A socket address, filled by BEK_MakeAddrByString. */
typedef struct BEK_SockAddr {
    int32_t len; /* bytes of addr in use */
    union {
        unsigned char addr[128];
        uint64_t align_;
    } u;
} BEK_SockAddr;

/* One resolved address: what BEK_CreateSocket and BEK_MakeAddrByString need
 * to reach it. */
typedef struct BEK_AddrRecord {
    int32_t family;              /* BEK_AF_INET or BEK_AF_INET6 */
    int32_t socktype;            /* BEK_SOCK_STREAM */
    int32_t protocol;            /* BEK_IPPROTO_TCP */
    char text[BEK_ADDRTEXT_MAX]; /* numeric form: dotted decimal or IPv6 text */
} BEK_AddrRecord;

/* The addresses of one name, in the order the system's resolver gave them.
 * Filled by BEK_Resolve, released with BEK_FreeAddrList. */
typedef struct BEK_AddrList {
    uint32_t count;
    BEK_AddrRecord *records;
} BEK_AddrList;

/* A broken-down local time, for time stamps. */
typedef struct BEK_LocalTime {
    uint32_t year;   /* e.g. 2026 */
    uint32_t month;  /* 1 to 12 */
    uint32_t day;    /* 1 to 31 */
    uint32_t hour;   /* 0 to 23 */
    uint32_t minute; /* 0 to 59 */
    uint32_t second; /* 0 to 60 */
} BEK_LocalTime;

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
BEK_API int BEK_CALL BEK_ConnectWithTimeOut(BEK_SOCKET s, const BEK_SockAddr *addr, int timeout_ms);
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

/* ---- Options of a connected stream socket
 * Each returns 0, or -1 when the system refused the option (the socket is
 * then left as it was for that option). */
/* Small writes go out at once instead of waiting for the acknowledgement of
 * the data before them (on: non-zero). */
BEK_API int BEK_CALL BEK_SetNoDelay(BEK_SOCKET s, int on);
/* Ends the connection with a failure when the peer has not answered for
 * about timeout_ms: data sent and not acknowledged for that long, or, on an
 * idle connection, keepalive probes unanswered until then (probing starts
 * after half the time without traffic). A receive, send or wait on the
 * socket then fails. 0 leaves the system's defaults (many minutes). On Linux
 * keepalive with TCP_USER_TIMEOUT, on Windows SIO_KEEPALIVE_VALS with
 * TCP_MAXRT. */
BEK_API int BEK_CALL BEK_SetDeadLinkTimeout(BEK_SOCKET s, int timeout_ms);
/* Caps the bytes the system holds for sending on the socket, sent and not
 * yet acknowledged included, at about bytes: once that much waits, the
 * socket is not writable. */
BEK_API int BEK_CALL BEK_SetSendBuffer(BEK_SOCKET s, int bytes);
/* The bytes the system holds for sending on the socket right now, sent and
 * not yet acknowledged included; -1 where the system does not tell it
 * (Windows) or on failure. */
BEK_API int BEK_CALL BEK_SendQueued(BEK_SOCKET s);

/* ---- Names and routes */
/* Resolves a host (a name or a numeric address text) to its stream addresses
 * of one family (BEK_AF_INET or BEK_AF_INET6), without a service, with no
 * flags: a numeric text of the other family, or a name without addresses of
 * this family, resolves to nothing. On 0 the list holds one record or more
 * and must be released with BEK_FreeAddrList; on any other result it is
 * empty: -1 bad argument, -2 no address (unknown name, nothing of this
 * family, or the resolver failed), -3 out of memory. Blocks while the
 * system's resolver works. */
BEK_API int BEK_CALL BEK_Resolve(const char *host, int family, BEK_AddrList *list);
/* Releases the records of a list and empties it; an empty list is fine. */
BEK_API void BEK_CALL BEK_FreeAddrList(BEK_AddrList *list);
/* Tells whether the system has a route to a numeric address of the family:
 * connects a UDP socket to it (which sends nothing) and closes it again.
 * 1 when the connect succeeded, 0 otherwise (also for a bad argument). */
BEK_API int BEK_CALL BEK_ProbeRoute(int family, const char *target, int port);

BEK_API void BEK_CALL BEK_FdZero(BEK_FdSet *set);
BEK_API void BEK_CALL BEK_FdSetAdd(BEK_SOCKET s, BEK_FdSet *set);
BEK_API int BEK_CALL BEK_FdIsSet(BEK_SOCKET s, const BEK_FdSet *set);

/* ---- Byte order and pauses. Byte order is the network's (big-endian). */
BEK_API uint32_t BEK_CALL BEK_Htonl(uint32_t v);
BEK_API uint32_t BEK_CALL BEK_Ntohl(uint32_t v);
BEK_API uint16_t BEK_CALL BEK_Htons(uint16_t v);
BEK_API void BEK_CALL BEK_Sleep(int ms);

/* ---- Clock */
/* Milliseconds of a monotonic clock (unaffected by changes of the wall
 * clock); only differences between two readings mean anything. Every bound
 * the library keeps is a deadline on this clock, never a count of pauses. */
BEK_API int64_t BEK_CALL BEK_MonotonicMs(void);
/* One reading of the wall clock: whole seconds since 1970-01-01 UTC and the
 * milliseconds into that second (0 to 999), taken together so that they
 * always belong to the same instant. Either pointer may be null. */
BEK_API void BEK_CALL BEK_WallClock(int64_t *seconds, int32_t *millis);
/* Breaks seconds since 1970-01-01 UTC down into the local time of the
 * system's time zone. 0, or -1 when the time cannot be represented. */
BEK_API int BEK_CALL BEK_ToLocalTime(int64_t seconds, BEK_LocalTime *out);

/* ---- Receive with a wait
 * The readiness wait and the read in one: when bytes are there already (the
 * usual case on a busy connection) no wait is made at all. */
#define BEK_TIMEDOUT (-2)
/* Waits at most timeout_ms (0: only looks) until s is readable, then reads
 * 1 to count bytes. Returns the bytes read, 0 when the peer closed, -1 on
 * failure, BEK_TIMEDOUT when nothing arrived within the wait. */
BEK_API int BEK_CALL BEK_RecvWithin(BEK_SOCKET s, void *buf, int count, int timeout_ms);

/* ---- Send with a wait
 * The send-side twin: waits at most timeout_ms (0: only looks) until s is
 * writable, as BEK_Select reports it, then sends without blocking. Returns the
 * bytes the socket took (1 to count; fewer than count only when its buffer
 * filled up during the call), BEK_TIMEDOUT when it was not writable within the
 * wait (nothing sent), -1 on failure. A writable connection takes a small
 * message whole. Never raises SIGPIPE. */
BEK_API int BEK_CALL BEK_SendWithin(BEK_SOCKET s, const void *buf, int count, int timeout_ms);

/* ---- Errors
 * The system's error number of the calling thread's last failed socket call
 * (errno, or WSAGetLastError), read right after the failure. A failed
 * BEK_ConnectWithTimeOut leaves the connect's own error there, or the
 * system's "timed out" when the time ran out. */
BEK_API int BEK_CALL BEK_LastSocketError(void);
/* The system's text for an error number (one line, no full stop at the
 * end), always terminated within size bytes; returns buf. */
BEK_API const char *BEK_CALL BEK_ErrorText(int error, char *buf, int size);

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
