/*
 * echo_talk: the smallest complete talk. It starts a talk against a relay
 * that echoes audio back (kvx-relay in its default mode), sends two seconds of
 * a generated tone in real time, waits until the echo is complete, stops, and
 * prints the talk's statistics.
 *
 *     echo_talk 'kvx://127.0.0.1:7300/talk?dev=door1&chann=1&encodetype=1&authssn=x&cln=1&biz=0'
 *
 * Exit status: 0 when every byte came back, 1 otherwise.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kvx_client_lib.h"

/* ---- A lock, a condition and a pause: the only platform code. */
#ifdef _WIN32
#include <windows.h>
typedef SRWLOCK Lock;
typedef CONDITION_VARIABLE Cond;
#define LOCK_INIT(l) InitializeSRWLock(l)
#define LOCK(l) AcquireSRWLockExclusive(l)
#define UNLOCK(l) ReleaseSRWLockExclusive(l)
#define COND_INIT(c) InitializeConditionVariable(c)
#define COND_SIGNAL(c) WakeAllConditionVariable(c)
/* Waits until signalled or ms milliseconds have passed. */
static void CondWait(Cond *c, Lock *l, long ms) { SleepConditionVariableSRW(c, l, (DWORD)ms, 0); }
static long long NowMs(void) { return (long long)GetTickCount64(); }
static void PauseMs(long ms) { Sleep((DWORD)ms); }
#else
#include <pthread.h>
typedef pthread_mutex_t Lock;
typedef pthread_cond_t Cond;
#define LOCK_INIT(l) pthread_mutex_init(l, NULL)
#define LOCK(l) pthread_mutex_lock(l)
#define UNLOCK(l) pthread_mutex_unlock(l)
#define COND_INIT(c) pthread_cond_init(c, NULL)
#define COND_SIGNAL(c) pthread_cond_broadcast(c)
static void CondWait(Cond *c, Lock *l, long ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(c, l, &until);
}
static long long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
static void PauseMs(long ms) {
    struct timespec d;
    d.tv_sec = ms / 1000;
    d.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&d, NULL);
}
#endif

/* What the callbacks record. They run on the talk's worker threads, so the
 * record has a lock; they must return quickly and must not throw. */
typedef struct {
    Lock lock;
    Cond changed;
    long received;   /* audio bytes delivered to the data callback */
    int32_t message; /* last message-callback code, 0 if none */
} Echo;

static int KVXCLN_CALL OnMessage(int32_t code, void *user) {
    Echo *e = (Echo *)user;
    LOCK(&e->lock);
    e->message = code;
    COND_SIGNAL(&e->changed);
    UNLOCK(&e->lock);
    return 0;
}

static int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *user) {
    Echo *e = (Echo *)user;
    (void)data; /* a real application plays it */
    LOCK(&e->lock);
    e->received += len;
    COND_SIGNAL(&e->changed);
    UNLOCK(&e->lock);
    return 0;
}

/* One 40 ms block of a tone in 8 kHz G.711 mu-law (320 bytes, the size in
 * which a stream codec's audio comes back). The tone is a stepped
 * approximation of a 667 Hz sine, which is plenty for a test signal. */
#define BLOCK_BYTES 320
#define BLOCK_MS 40
#define BLOCKS 50 /* two seconds */
static void ToneBlock(unsigned char *out, int block) {
    static const unsigned char steps[] = {0xFF, 0xA0, 0x90, 0x8A, 0x90, 0xA0,
                                          0x7F, 0x20, 0x10, 0x0A, 0x10, 0x20};
    int i;
    for (i = 0; i < BLOCK_BYTES; ++i)
        out[i] = steps[(block * BLOCK_BYTES + i) % (int)sizeof(steps)];
}

int main(int argc, char **argv) {
    Echo echo;
    KVXCLN_TalkStats stats;
    void *talk;
    int32_t codec = 0;
    int64_t timestamp;
    const char *uuid = "echo-talk-example-0001";
    const char *name;
    long sent = 0;
    long long deadline;
    int rc, i, ok;

    if (argc != 2) {
        fprintf(stderr, "usage: %s TALK_URL\n", argv[0]);
        return 1;
    }
    /* The header and the loaded library must be the same major version. */
    if ((KVXCLN_GetVersion() >> 16) != KVXCLN_VERSION_MAJOR) {
        fprintf(stderr, "library version %06x does not match the header\n", KVXCLN_GetVersion());
        return 1;
    }

    memset(&echo, 0, sizeof echo);
    LOCK_INIT(&echo.lock);
    COND_INIT(&echo.changed);

    if (KVXCLN_InitLib() != 0) return 1;
    talk = KVXCLN_CreateTalk();
    if (talk == NULL) {
        KVXCLN_FiniLib();
        return 1;
    }
    /* Callbacks first: the talk may deliver audio as soon as it starts. */
    KVXCLN_SetMsgCallBack(talk, OnMessage, &echo);
    KVXCLN_SetDataCallBack(talk, OnData, &echo);

    /* Any non-zero value; milliseconds since 1970 is the usual choice. */
    timestamp = (int64_t)time(NULL) * 1000;
    rc = KVXCLN_StartTalkEx(talk, argv[1], &codec, timestamp, uuid);
    if (rc != KVXCLN_OK) {
        /* The code's text, and the reason behind this very failure. */
        char reason[256];
        KVXCLN_GetTalkError(talk, reason, sizeof reason);
        fprintf(stderr, "start failed: %s\n  %s\n", KVXCLN_GetResultText(rc), reason);
        KVXCLN_DestroyTalk(talk);
        KVXCLN_FiniLib();
        return 1;
    }
    name = KVXCLN_GetCodecName(codec);
    printf("talk running, codec %s (%d)\n", name != NULL ? name : "unknown", codec);

    /* Real time: one block every 40 ms. A refused live block (the queue is
     * full) is simply not sent; audio stays fresh. */
    for (i = 0; i < BLOCKS; ++i) {
        unsigned char block[BLOCK_BYTES];
        ToneBlock(block, i);
        if (KVXCLN_InputAudioData(talk, block, BLOCK_BYTES) == 0) sent += BLOCK_BYTES;
        PauseMs(BLOCK_MS);
    }

    /* Wait up to 5 s for the echo, or until the relay ends the talk. */
    deadline = NowMs() + 5000;
    LOCK(&echo.lock);
    while (echo.received < sent && echo.message == 0 && NowMs() < deadline)
        CondWait(&echo.changed, &echo.lock,
                 deadline - NowMs() > 1 ? (long)(deadline - NowMs()) : 1);
    ok = echo.received == sent;
    printf("sent %ld bytes, received %ld\n", sent, echo.received);
    if (echo.message != 0) printf("message: %s\n", KVXCLN_GetResultText(echo.message));
    UNLOCK(&echo.lock);

    KVXCLN_StopTalk(talk);

    /* The counters stay readable after the stop, until the next start. */
    stats.size = sizeof stats;
    if (KVXCLN_GetTalkStats(talk, &stats) == 0) {
        printf("statistics: %llu messages (%llu bytes) sent, %llu (%llu bytes) received\n",
               (unsigned long long)stats.messages_sent, (unsigned long long)stats.bytes_sent,
               (unsigned long long)stats.messages_received,
               (unsigned long long)stats.bytes_received);
        printf("statistics: %llu input refused, %llu live dropped, %llu send failures, "
               "%llu received dropped\n",
               (unsigned long long)stats.input_refused, (unsigned long long)stats.live_dropped,
               (unsigned long long)stats.send_failed, (unsigned long long)stats.recv_dropped);
        ok = ok && stats.messages_sent == BLOCKS && stats.send_failed == 0;
    }

    KVXCLN_DestroyTalk(talk);
    KVXCLN_FiniLib();
    return ok ? 0 : 1;
}
