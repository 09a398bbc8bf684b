/*
 * The binary interface of kvx_client_lib.dll, seen as an application sees it.
 *
 * The program loads the DLL with LoadLibrary, finds every export by its plain
 * name with GetProcAddress and calls each one through a pointer type that
 * spells its convention out: __stdcall for the KVXCLN_ functions and the talk
 * callbacks, __cdecl for the log functions and the log sink. A call in the
 * wrong convention leaves the stack pointer moved (the callee removes
 * arguments the caller also removes, or none are removed), so every call is
 * made between two readings of the stack pointer, which must agree. The file
 * is built with outgoing arguments stored in place rather than pushed, so
 * that the stack pointer is constant between calls; the first checks prove
 * that a deliberately wrong pointer type is noticed.
 *
 * It also checks that no decorated name is exported, that the import library
 * binds the header's declarations to the same functions, that loading the
 * DLL starts nothing (Winsock stays unstarted until KVXCLN_InitLib), and it
 * runs a plain talk against the fake talk server: start, audio both ways,
 * stop; a refused start; a refused retrying start that hands fields back;
 * the encryption set-up; log lines through a __cdecl sink; the texts for
 * codes and codecs and the version call.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "abi_server.h"
#include "kvx_client_lib.h"

/* ---- Pointer types, conventions spelled out */

typedef int(__stdcall *MsgCbFn)(int32_t code, void *user);
typedef int(__stdcall *DataCbFn)(const unsigned char *data, int32_t len, void *user);
typedef int(__cdecl *LogSinkFn)(const char *line);
typedef int(__stdcall *LogSinkExFn)(const char *line, void *user);

typedef int(__stdcall *InitLibFn)(void);
typedef int(__stdcall *FiniLibFn)(void);
typedef void *(__stdcall *CreateTalkFn)(void);
typedef int(__stdcall *DestroyTalkFn)(void *talk);
typedef int(__stdcall *SetTalkEcdhEncryFn)(void *talk, const void *key, uint32_t key_len,
                                           int32_t option);
typedef int(__stdcall *StartTalkFn)(void *talk, const char *url, int64_t ts, const char *uuid);
typedef int(__stdcall *StartTalkExFn)(void *talk, const char *url, int32_t *codec, int64_t ts,
                                      const char *uuid);
typedef int(__stdcall *StartTalkExRetryFn)(void *talk, const char *url, int32_t *codec, int64_t *ts,
                                           char *uuid, int32_t retries, int32_t connect_timeout,
                                           int32_t recv_timeout, int32_t *cln);
typedef int(__stdcall *StopTalkFn)(void *talk);
typedef int(__stdcall *SetMsgCallBackFn)(void *talk, MsgCbFn cb, void *user);
typedef int(__stdcall *SetDataCallBackFn)(void *talk, DataCbFn cb, void *user);
typedef int(__stdcall *InputAudioDataFn)(void *talk, const void *data, int32_t len);
typedef int(__stdcall *InputAudioDataExFn)(void *talk, const void *data, int32_t len,
                                           int32_t stream_type);
typedef const char *(__stdcall *GetResultTextFn)(int32_t code);
typedef const char *(__stdcall *GetCodecNameFn)(int32_t codec);
typedef int(__stdcall *GetVersionFn)(void);
typedef int(__stdcall *GetTalkStatsFn)(void *talk, KVXCLN_TalkStats *out);
typedef int(__stdcall *GetTalkErrorFn)(void *talk, char *buf, uint32_t size);
typedef int(__stdcall *SetTalkTimeoutsFn)(void *talk, int32_t connect_ms, int32_t reply_ms,
                                          int32_t dead_link_ms);
typedef int(__stdcall *SetLogCallbackExFn)(LogSinkExFn sink, void *user);
typedef void(__cdecl *SetKVXLogSwitchFn)(int32_t on);
typedef int(__cdecl *InitKVXLogCallbackFn)(LogSinkFn sink);
typedef void(__cdecl *KVXWriteLogFn)(int32_t level, const char *func, int32_t line, const char *fmt,
                                     ...);

/* The same functions in the wrong convention, for the self-check. */
typedef int(__cdecl *DestroyTalkAsCdeclFn)(void *talk);
typedef void(__stdcall *SetKVXLogSwitchAsStdcallFn)(int32_t on);

/* The header's types must be these very types (a mismatch of convention is
 * an incompatible pointer type, which this file treats as an error). */
static MsgCbFn g_headerMsgType;
static DataCbFn g_headerDataType;
static LogSinkFn g_headerSinkType;
static LogSinkExFn g_headerSinkExType;
static void HeaderTypesAgree(void) {
    KVXCLN_MsgCallBack m = g_headerMsgType;
    KVXCLN_DataCallBack d = g_headerDataType;
    KVXLogCallBack s = g_headerSinkType;
    KVXCLN_LogCallBackEx x = g_headerSinkExType;
    (void)m;
    (void)d;
    (void)s;
    (void)x;
}

/* Function pointers of different types convert through this one. */
typedef void (*AnyFn)(void);
#define AS(type, p) ((type)(AnyFn)(p))

/* The import library's pointers, under the names that callers compiled
 * against the header refer to: Name@bytes for the __stdcall functions. The
 * loader fills them with the addresses of the plain-named exports. */
#define IMPORT_STDCALL(name, bytes) extern AnyFn imp_##name __asm__("__imp__" #name "@" #bytes)
#define IMPORT_CDECL(name) extern AnyFn imp_##name __asm__("__imp__" #name)
IMPORT_STDCALL(KVXCLN_InitLib, 0);
IMPORT_STDCALL(KVXCLN_FiniLib, 0);
IMPORT_STDCALL(KVXCLN_CreateTalk, 0);
IMPORT_STDCALL(KVXCLN_DestroyTalk, 4);
IMPORT_STDCALL(KVXCLN_SetTalkEcdhEncry, 16);
IMPORT_STDCALL(KVXCLN_StartTalk, 20);
IMPORT_STDCALL(KVXCLN_StartTalkEx, 24);
IMPORT_STDCALL(KVXCLN_StartTalkExRetry, 36);
IMPORT_STDCALL(KVXCLN_StopTalk, 4);
IMPORT_STDCALL(KVXCLN_SetMsgCallBack, 12);
IMPORT_STDCALL(KVXCLN_SetDataCallBack, 12);
IMPORT_STDCALL(KVXCLN_InputAudioData, 12);
IMPORT_STDCALL(KVXCLN_InputAudioDataEx, 16);
IMPORT_STDCALL(KVXCLN_GetResultText, 4);
IMPORT_STDCALL(KVXCLN_GetCodecName, 4);
IMPORT_STDCALL(KVXCLN_GetVersion, 0);
IMPORT_STDCALL(KVXCLN_GetTalkStats, 8);
IMPORT_STDCALL(KVXCLN_GetTalkError, 12);
IMPORT_STDCALL(KVXCLN_SetTalkTimeouts, 16);
IMPORT_STDCALL(KVXCLN_SetLogCallbackEx, 8);
IMPORT_CDECL(SetKVXLogSwitch);
IMPORT_CDECL(InitKVXLogCallback);
IMPORT_CDECL(KVXWriteLog);

static struct {
    InitLibFn InitLib;
    FiniLibFn FiniLib;
    CreateTalkFn CreateTalk;
    DestroyTalkFn DestroyTalk;
    SetTalkEcdhEncryFn SetTalkEcdhEncry;
    StartTalkFn StartTalk;
    StartTalkExFn StartTalkEx;
    StartTalkExRetryFn StartTalkExRetry;
    StopTalkFn StopTalk;
    SetMsgCallBackFn SetMsgCallBack;
    SetDataCallBackFn SetDataCallBack;
    InputAudioDataFn InputAudioData;
    InputAudioDataExFn InputAudioDataEx;
    GetResultTextFn GetResultText;
    GetCodecNameFn GetCodecName;
    GetVersionFn GetVersion;
    GetTalkStatsFn GetTalkStats;
    GetTalkErrorFn GetTalkError;
    SetTalkTimeoutsFn SetTalkTimeouts;
    SetLogCallbackExFn SetLogCallbackEx;
    SetKVXLogSwitchFn SetKVXLogSwitch;
    InitKVXLogCallbackFn InitKVXLogCallback;
    KVXWriteLogFn KVXWriteLog;
} api;

/* ---- Checks */

static int g_checks;
static int g_failures;

static void Check(int ok, const char *what, int line) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        printf("FAILED (line %d): %s\n", line, what);
        fflush(stdout);
    }
}
#define CHECK(cond) Check((cond) != 0, #cond, __LINE__)

/* Names the step that follows, with the time since the start. */
static void Step(const char *name) {
    static ULONGLONG start;
    if (start == 0) start = GetTickCount64();
    printf("abi_test: %-32s (at %llu ms)\n", name, (unsigned long long)(GetTickCount64() - start));
}

#define READ_ESP(v) __asm__ __volatile__("movl %%esp, %0" : "=r"(v) : : "memory")

/* Runs one statement with calls and checks that the stack pointer is where
 * it was before. */
#define CALL(stmt)                                                                                 \
    do {                                                                                           \
        uintptr_t espBefore_, espAfter_;                                                           \
        READ_ESP(espBefore_);                                                                      \
        stmt;                                                                                      \
        READ_ESP(espAfter_);                                                                       \
        Check(espBefore_ == espAfter_, "stack pointer unchanged by: " #stmt, __LINE__);            \
    } while (0)

/* How far a call through the wrong pointer type moves the stack pointer. The
 * frame pointer puts it right again on return. */
static __attribute__((noinline)) long ShiftOfDestroyAsCdecl(DestroyTalkAsCdeclFn fn) {
    uintptr_t before, after;
    READ_ESP(before);
    fn(NULL);
    READ_ESP(after);
    return (long)(after - before);
}

static __attribute__((noinline)) long ShiftOfLogSwitchAsStdcall(SetKVXLogSwitchAsStdcallFn fn) {
    uintptr_t before, after;
    READ_ESP(before);
    fn(0);
    READ_ESP(after);
    return (long)(after - before);
}

/* ---- What the library hands to the application */

#define MAX_CODES 16
#define MAX_LINES 16

typedef struct {
    CRITICAL_SECTION lock;
    HANDLE changed; /* auto-reset: set after every record */
    int32_t codes[MAX_CODES];
    DWORD codeThreads[MAX_CODES];
    int codeCount;
    int wrongContext;
    unsigned char data[4096];
    size_t dataLen;
    int deliveries;
    char lines[MAX_LINES][1100];
    int lineCount;
} Recorder;

static Recorder rec;

static int __stdcall OnMessage(int32_t code, void *user) {
    Recorder *r = (Recorder *)user;
    if (r != &rec) {
        rec.wrongContext = 1;
        return 0;
    }
    EnterCriticalSection(&r->lock);
    if (r->codeCount < MAX_CODES) {
        r->codes[r->codeCount] = code;
        r->codeThreads[r->codeCount] = GetCurrentThreadId();
        ++r->codeCount;
    }
    LeaveCriticalSection(&r->lock);
    SetEvent(r->changed);
    return 0;
}

static int __stdcall OnData(const unsigned char *data, int32_t len, void *user) {
    Recorder *r = (Recorder *)user;
    if (r != &rec) {
        rec.wrongContext = 1;
        return 0;
    }
    EnterCriticalSection(&r->lock);
    if (len > 0 && r->dataLen + (size_t)len <= sizeof(r->data)) {
        memcpy(r->data + r->dataLen, data, (size_t)len);
        r->dataLen += (size_t)len;
    }
    ++r->deliveries;
    LeaveCriticalSection(&r->lock);
    SetEvent(r->changed);
    return 0;
}

static int __cdecl OnLogLine(const char *line) {
    EnterCriticalSection(&rec.lock);
    if (rec.lineCount < MAX_LINES) {
        strncpy(rec.lines[rec.lineCount], line, sizeof(rec.lines[0]) - 1);
        rec.lines[rec.lineCount][sizeof(rec.lines[0]) - 1] = '\0';
        ++rec.lineCount;
    }
    LeaveCriticalSection(&rec.lock);
    return 0;
}

/* The sink with a context, in the talk functions' convention. */
static int __stdcall OnLogLineEx(const char *line, void *user) {
    if (user != &rec) rec.wrongContext = 1;
    return OnLogLine(line);
}

static int HasBytes(size_t n) {
    int ok;
    EnterCriticalSection(&rec.lock);
    ok = rec.dataLen >= n;
    LeaveCriticalSection(&rec.lock);
    return ok;
}

/* Waits up to 10 s for at least n data bytes. */
static int WaitForBytes(size_t n) {
    ULONGLONG deadline = GetTickCount64() + 10000;
    for (;;) {
        ULONGLONG now;
        if (HasBytes(n)) return 1;
        now = GetTickCount64();
        if (now >= deadline) return 0;
        WaitForSingleObject(rec.changed, (DWORD)(deadline - now));
    }
}

static void ResetRecorder(void) {
    EnterCriticalSection(&rec.lock);
    rec.codeCount = 0;
    rec.dataLen = 0;
    rec.deliveries = 0;
    rec.lineCount = 0;
    LeaveCriticalSection(&rec.lock);
}

/* ---- Helpers */

/* The i-th message the server read, with its body as a terminated text. */
static size_t Message(AbiServer *server, size_t i, uint32_t *kind, uint32_t *command, char *body,
                      size_t cap) {
    size_t len = abi_server_message(server, i, kind, command, body, cap - 1);
    body[len < cap - 1 ? len : cap - 1] = '\0';
    return len;
}

static void Pattern(unsigned char *out, size_t n, unsigned seed) {
    size_t i;
    for (i = 0; i < n; ++i) out[i] = (unsigned char)(seed * 31u + i * 7u + (i >> 8));
}

/* 1700000000123: both 32-bit halves non-zero, so a slot out of place shows. */
static const int64_t kTs = 1700000000123LL;
#define TS_TEXT "\"timestamp\":\"1700000000123\""

/* ---- The checks, in order */

static HMODULE LoadAndResolve(void) {
    static const char *decorated[] = {"KVXCLN_StopTalk@4", "_KVXCLN_StopTalk@4",
                                      "KVXCLN_StartTalkExRetry@36", "_KVXCLN_InitLib@0",
                                      "_SetKVXLogSwitch"};
    struct {
        const char *name;
        AnyFn *slot;
        AnyFn imported; /* through the import library */
    } exports[] = {
        {"KVXCLN_InitLib", (AnyFn *)&api.InitLib, imp_KVXCLN_InitLib},
        {"KVXCLN_FiniLib", (AnyFn *)&api.FiniLib, imp_KVXCLN_FiniLib},
        {"KVXCLN_CreateTalk", (AnyFn *)&api.CreateTalk, imp_KVXCLN_CreateTalk},
        {"KVXCLN_DestroyTalk", (AnyFn *)&api.DestroyTalk, imp_KVXCLN_DestroyTalk},
        {"KVXCLN_SetTalkEcdhEncry", (AnyFn *)&api.SetTalkEcdhEncry, imp_KVXCLN_SetTalkEcdhEncry},
        {"KVXCLN_StartTalk", (AnyFn *)&api.StartTalk, imp_KVXCLN_StartTalk},
        {"KVXCLN_StartTalkEx", (AnyFn *)&api.StartTalkEx, imp_KVXCLN_StartTalkEx},
        {"KVXCLN_StartTalkExRetry", (AnyFn *)&api.StartTalkExRetry, imp_KVXCLN_StartTalkExRetry},
        {"KVXCLN_StopTalk", (AnyFn *)&api.StopTalk, imp_KVXCLN_StopTalk},
        {"KVXCLN_SetMsgCallBack", (AnyFn *)&api.SetMsgCallBack, imp_KVXCLN_SetMsgCallBack},
        {"KVXCLN_SetDataCallBack", (AnyFn *)&api.SetDataCallBack, imp_KVXCLN_SetDataCallBack},
        {"KVXCLN_InputAudioData", (AnyFn *)&api.InputAudioData, imp_KVXCLN_InputAudioData},
        {"KVXCLN_InputAudioDataEx", (AnyFn *)&api.InputAudioDataEx, imp_KVXCLN_InputAudioDataEx},
        {"KVXCLN_GetResultText", (AnyFn *)&api.GetResultText, imp_KVXCLN_GetResultText},
        {"KVXCLN_GetCodecName", (AnyFn *)&api.GetCodecName, imp_KVXCLN_GetCodecName},
        {"KVXCLN_GetVersion", (AnyFn *)&api.GetVersion, imp_KVXCLN_GetVersion},
        {"KVXCLN_GetTalkStats", (AnyFn *)&api.GetTalkStats, imp_KVXCLN_GetTalkStats},
        {"KVXCLN_GetTalkError", (AnyFn *)&api.GetTalkError, imp_KVXCLN_GetTalkError},
        {"KVXCLN_SetTalkTimeouts", (AnyFn *)&api.SetTalkTimeouts, imp_KVXCLN_SetTalkTimeouts},
        {"KVXCLN_SetLogCallbackEx", (AnyFn *)&api.SetLogCallbackEx, imp_KVXCLN_SetLogCallbackEx},
        {"SetKVXLogSwitch", (AnyFn *)&api.SetKVXLogSwitch, imp_SetKVXLogSwitch},
        {"InitKVXLogCallback", (AnyFn *)&api.InitKVXLogCallback, imp_InitKVXLogCallback},
        {"KVXWriteLog", (AnyFn *)&api.KVXWriteLog, imp_KVXWriteLog},
    };
    size_t i;
    HMODULE dll = LoadLibraryA("kvx_client_lib.dll");
    CHECK(dll != NULL);
    if (dll == NULL) return NULL;
    for (i = 0; i < sizeof(exports) / sizeof(exports[0]); ++i) {
        AnyFn fn = AS(AnyFn, GetProcAddress(dll, exports[i].name));
        *exports[i].slot = fn;
        Check(fn != NULL, exports[i].name, __LINE__);
        Check(fn == exports[i].imported, "import library binds the same function", __LINE__);
        if (fn == NULL) return NULL;
    }
    for (i = 0; i < sizeof(decorated) / sizeof(decorated[0]); ++i)
        Check(GetProcAddress(dll, decorated[i]) == NULL, decorated[i], __LINE__);
    return dll;
}

static void ConventionsAreNoticed(void) {
    /* A __stdcall function called as __cdecl removes its own 4 bytes once
     * more; a __cdecl one called as __stdcall removes none. */
    CHECK(ShiftOfDestroyAsCdecl(AS(DestroyTalkAsCdeclFn, api.DestroyTalk)) == 4);
    CHECK(ShiftOfLogSwitchAsStdcall(AS(SetKVXLogSwitchAsStdcallFn, api.SetKVXLogSwitch)) == -4);
}

static void NullHandlesAreRefused(void) {
    int rc;
    int32_t codec = -7, cln = -7;
    int64_t ts = kTs;
    char uuid[] = "u";
    const unsigned char byte = 1;
    KVXCLN_TalkStats stats;
    CALL(rc = api.DestroyTalk(NULL));
    CHECK(rc == -1);
    CALL(rc = api.StopTalk(NULL));
    CHECK(rc == -1);
    CALL(rc = api.SetMsgCallBack(NULL, OnMessage, &rec));
    CHECK(rc == -1);
    CALL(rc = api.SetDataCallBack(NULL, OnData, &rec));
    CHECK(rc == -1);
    CALL(rc = api.SetTalkEcdhEncry(NULL, "k", 1, 1));
    CHECK(rc == -1);
    CALL(rc = api.StartTalk(NULL, "kvx://x", kTs, "u"));
    CHECK(rc == -1);
    CALL(rc = api.StartTalkEx(NULL, "kvx://x", &codec, kTs, "u"));
    CHECK(rc == -1);
    CALL(rc = api.StartTalkExRetry(NULL, "kvx://x", &codec, &ts, uuid, 1, 1, 1, &cln));
    CHECK(rc == -1);
    CALL(rc = api.InputAudioData(NULL, &byte, 1));
    CHECK(rc == -1);
    CALL(rc = api.InputAudioDataEx(NULL, &byte, 1, KVXCLN_STREAM_LIVE));
    CHECK(rc == -1);
    stats.size = sizeof stats;
    CALL(rc = api.GetTalkStats(NULL, &stats));
    CHECK(rc == -1);
    CALL(rc = api.GetTalkError(NULL, uuid, sizeof uuid));
    CHECK(rc == -1);
    CALL(rc = api.SetTalkTimeouts(NULL, 0, 0, 0));
    CHECK(rc == -1);
    CHECK(codec == -7 && cln == -7 && ts == kTs);
}

/* The describing calls, each through its __stdcall pointer, before the
 * library is started (they need nothing of it). */
static void DescribingCalls(void) {
    int version;
    const char *text;
    const char *name;
    CALL(version = api.GetVersion());
    CHECK(version == KVXCLN_VERSION_NUM);
    CALL(text = api.GetResultText(KVXCLN_E_CONNECT));
    CHECK(text != NULL &&
          strcmp(text, "could not connect: refused or timed out (108), or the relay's own code "
                       "108") == 0);
    CALL(text = api.GetResultText(106));
    CHECK(text != NULL && strcmp(text, "relay code 106") == 0);
    CALL(text = api.GetResultText(INT32_MIN));
    CHECK(text != NULL && text[0] != '\0');
    CALL(name = api.GetCodecName(KVXCLN_CODEC_OPUS_48));
    CHECK(name != NULL && strcmp(name, "OPUS_48") == 0);
    CALL(name = api.GetCodecName(27));
    CHECK(name == NULL);
}

static void LogLinesReachTheSink(void) {
    int rc;
    const char *line;
    CALL(rc = api.InitKVXLogCallback(OnLogLine));
    CHECK(rc == 0);
    CALL(api.SetKVXLogSwitch(1));
    CALL(api.KVXWriteLog(0, "abi_test", 42, "value %d %s %lld", 7, "seven", (long long)kTs));
    CALL(api.KVXWriteLog(1, "abi_test", 43, "%s", "bad"));
    CHECK(rec.lineCount == 2);
    if (rec.lineCount < 2) return;
    /* "YYYY-MM-DD hh:mm:ss,mmm INFO I/kvx_client_proxy <func>|<line>\tmessage" */
    line = rec.lines[0];
    CHECK(strlen(line) > 24 && line[4] == '-' && line[10] == ' ' && line[19] == ',');
    CHECK(strstr(line, " INFO I/kvx_client_proxy <abi_test>|<42>\tvalue 7 seven 1700000000123") ==
          line + 23);
    CHECK(strstr(rec.lines[1], " ERROR I/kvx_client_proxy <abi_test>|<43>\tbad") ==
          rec.lines[1] + 23);

    /* The sink with a context replaces the plain one, and back. */
    CALL(rc = api.SetLogCallbackEx(OnLogLineEx, &rec));
    CHECK(rc == 0);
    CALL(api.KVXWriteLog(0, "abi_test", 44, "%s", "with context"));
    CHECK(rec.lineCount == 3 && strstr(rec.lines[2], "<abi_test>|<44>\twith context") != NULL);
    CALL(rc = api.InitKVXLogCallback(OnLogLine));
    CHECK(rc == 0);
}

static void PlainTalk(AbiServer *server) {
    int rc;
    int32_t codec = -7;
    void *talk;
    unsigned char fromServer[700], toServer[160];
    const unsigned char abc[3] = {'a', 'b', 'c'};
    char body[2100];
    uint32_t kind = 0, command = 0;
    size_t len;
    int i, connectLogged = 0;
    KVXCLN_TalkStats stats;

    Pattern(fromServer, sizeof(fromServer), 3);
    Pattern(toServer, sizeof(toServer), 5);
    abi_server_accept_talk(server, "audio_code_type=G711_A");
    abi_server_reply(server, 3, KVXCLN_STREAM_LIVE, 0, fromServer, sizeof(fromServer));
    abi_server_read_until_closed(server);

    CALL(talk = api.CreateTalk());
    CHECK(talk != NULL);
    if (talk == NULL) return;
    CALL(rc = api.SetMsgCallBack(talk, OnMessage, &rec));
    CHECK(rc == 0);
    CALL(rc = api.SetDataCallBack(talk, OnData, &rec));
    CHECK(rc == 0);
    CALL(rc = api.StartTalkEx(talk, abi_server_url(server), &codec, kTs, "abi-uuid-1"));
    CHECK(rc == 0);
    CHECK(codec == 2);
    CALL(rc = api.InputAudioData(talk, toServer, (int32_t)sizeof(toServer)));
    CHECK(rc == 0);
    CALL(rc = api.InputAudioDataEx(talk, abc, 3, KVXCLN_STREAM_ASSURED));
    CHECK(rc == 0);

    /* The server's audio arrives in 320-byte chunks. */
    CHECK(WaitForBytes(640));
    EnterCriticalSection(&rec.lock);
    CHECK(rec.dataLen >= 640 && memcmp(rec.data, fromServer, 640) == 0);
    LeaveCriticalSection(&rec.lock);

    CHECK(abi_server_wait_messages(server, 3));
    len = Message(server, 0, &kind, &command, body, sizeof(body));
    CHECK(kind == 1 && command == 4);
    CHECK(len > 0 && strstr(body, TS_TEXT) != NULL && strstr(body, "\"abi-uuid-1\"") != NULL);
    len = Message(server, 1, &kind, &command, body, sizeof(body));
    CHECK(kind == 3 && command == KVXCLN_STREAM_LIVE && len == sizeof(toServer) &&
          memcmp(body, toServer, sizeof(toServer)) == 0);
    len = Message(server, 2, &kind, &command, body, sizeof(body));
    CHECK(kind == 3 && command == KVXCLN_STREAM_ASSURED && len == 3 && memcmp(body, "abc", 3) == 0);

    /* The statistics of the running talk: the server's one audio message
     * came in; once the stop has ended the send thread, the two blocks count
     * as sent. */
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    CALL(rc = api.GetTalkStats(talk, &stats));
    CHECK(rc == 0 && stats.size == sizeof stats && stats.state == KVXCLN_TALK_RUNNING);
    CHECK(stats.messages_received == 1 && stats.bytes_received == 16 + sizeof(fromServer));

    CALL(rc = api.StopTalk(talk));
    CHECK(rc == 0);
    CALL(rc = api.GetTalkStats(talk, &stats));
    CHECK(rc == 0 && stats.state == KVXCLN_TALK_IDLE);
    CHECK(stats.messages_sent == 2 && stats.bytes_sent == 2 * 16 + sizeof(toServer) + 3);
    CHECK(stats.input_refused == 0 && stats.send_failed == 0 && stats.last_message_code == 0);
    CHECK(abi_server_wait_peer_closes(server, 1));
    len = Message(server, 3, &kind, &command, body, sizeof(body));
    CHECK(kind == 1 && command == 2 && strcmp(body, abi_server_url(server)) == 0);
    CALL(rc = api.DestroyTalk(talk));
    CHECK(rc == 0);
    CHECK(rec.codeCount == 0);

    /* The connection routine logged its parameters through the sink. */
    EnterCriticalSection(&rec.lock);
    for (i = 0; i < rec.lineCount; ++i)
        if (strstr(rec.lines[i], "<CTalkClnSession::ConnetKVX>") != NULL &&
            strstr(rec.lines[i], "paras.127.0.0.1.") != NULL)
            connectLogged = 1;
    LeaveCriticalSection(&rec.lock);
    CHECK(connectLogged);
}

static void RefusedStarts(AbiServer *server) {
    int rc;
    void *talk;
    int32_t codec = -7, cln = -7;
    int64_t ts = kTs;
    char uuid[] = "abi-uuid-3";
    char body[2100];
    uint32_t kind = 0, command = 0;
    size_t first = abi_server_message_count(server);

    CALL(talk = api.CreateTalk());
    CHECK(talk != NULL);
    if (talk == NULL) return;
    CALL(rc = api.SetMsgCallBack(talk, OnMessage, &rec));
    CHECK(rc == 0);

    /* The plain start refused by the server (a kind 4 message): its code is
     * the result and reaches the message callback on the calling thread. */
    abi_server_accept(server);
    abi_server_read(server, 1);
    abi_server_reply(server, 4, 1, 9, NULL, 0);
    CALL(rc = api.StartTalk(talk, abi_server_url(server), kTs, "abi-uuid-2"));
    CHECK(rc == 9);
    CHECK(rec.codeCount == 1 && rec.codes[0] == 9 && rec.codeThreads[0] == GetCurrentThreadId());
    /* The reason says the code was the relay's. */
    CALL(rc = api.GetTalkError(talk, body, (uint32_t)sizeof(body)));
    CHECK(rc > 0 && strstr(body, "refused the talk with code 9 (the relay's code 9)") != NULL);
    CALL(rc = api.SetTalkTimeouts(talk, 5000, 5000, 5000));
    CHECK(rc == 0);
    CHECK(abi_server_wait_messages(server, first + 1));
    Message(server, first, &kind, &command, body, sizeof(body));
    CHECK(kind == 1 && command == 4 && strstr(body, TS_TEXT) != NULL &&
          strstr(body, "\"abi-uuid-2\"") != NULL);

    /* The retrying start hands the server's fields back through its pointers. */
    abi_server_accept(server);
    abi_server_read(server, 1);
    abi_server_reply(server, 2, 1, 8, "timestamp=-5&uuid=abc&cln=12", 28);
    CALL(rc = api.StartTalkExRetry(talk, abi_server_url(server), &codec, &ts, uuid, 1, 5, 5, &cln));
    CHECK(rc == 8);
    CHECK(ts == -5 && memcmp(uuid, "abc", 3) == 0 && uuid[10] == '\0' && cln == 12 && codec == -7);
    Message(server, first + 1, &kind, &command, body, sizeof(body));
    CHECK(kind == 1 && command == 4 && strstr(body, TS_TEXT) != NULL &&
          strstr(body, "\"abi-uuid-3\"") != NULL);

    CALL(rc = api.DestroyTalk(talk));
    CHECK(rc == 0);
}

static void EncryptionSetUp(void) {
    int rc;
    void *talk;
    static const char key[] = "shared talk secret";
    CALL(talk = api.CreateTalk());
    CHECK(talk != NULL);
    if (talk == NULL) return;
    CALL(rc = api.SetTalkEcdhEncry(talk, key, (uint32_t)strlen(key), 256));
    CHECK(rc == -1);
    CALL(rc = api.SetTalkEcdhEncry(talk, key, (uint32_t)strlen(key), KVXCLN_ECDH_CHACHA20));
    CHECK(rc == 0);
    CALL(rc = api.DestroyTalk(talk));
    CHECK(rc == 0);
}

int main(void) {
    int rc;
    HMODULE dll;
    AbiServer *server;
    SOCKET probe;

    setvbuf(stdout, NULL, _IONBF, 0);
    InitializeCriticalSection(&rec.lock);
    rec.changed = CreateEventA(NULL, FALSE, FALSE, NULL);
    HeaderTypesAgree();

    /* The DLL is loaded (through the import library) but nothing started
     * Winsock yet: its entry point does no initialisation. */
    Step("nothing started on load");
    probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    CHECK(probe == INVALID_SOCKET && WSAGetLastError() == WSANOTINITIALISED);

    Step("exports by plain name");
    dll = LoadAndResolve();
    if (dll != NULL) {
        Step("wrong conventions are noticed");
        ConventionsAreNoticed();
        Step("describing calls");
        DescribingCalls();
        CALL(rc = api.InitLib());
        CHECK(rc == 0);
        Step("null handles are refused");
        NullHandlesAreRefused();
        Step("log lines reach the sink");
        LogLinesReachTheSink();
        server = abi_server_new();
        CHECK(server != NULL);
        if (server != NULL) {
            ResetRecorder();
            Step("plain talk");
            PlainTalk(server);
            ResetRecorder();
            Step("refused starts");
            RefusedStarts(server);
            CHECK(abi_server_wait_idle(server));
            CHECK(abi_server_error_count(server) == 0);
            abi_server_free(server);
        }
        Step("encryption set-up");
        EncryptionSetUp();
        CALL(rc = api.InitKVXLogCallback(NULL));
        CHECK(rc == 0);
        CALL(api.SetKVXLogSwitch(0));
        CALL(rc = api.FiniLib());
        CHECK(rc == 0);
        CHECK(!rec.wrongContext);
        FreeLibrary(dll);
    }

    printf("abi_test: %d checks, %d failed\n", g_checks, g_failures);
    return g_failures == 0 ? 0 : 1;
}
