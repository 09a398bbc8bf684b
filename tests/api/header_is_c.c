/* The public header compiled as C: every declaration is used once, so a C++
 * construct slipping into the header breaks this file's build. The calls use
 * arguments that the library refuses or that change nothing lasting.
 * kvx_header_is_c() returns 0, or the source line of the first failed check. */
#include <stddef.h>
#include <stdint.h>

#include "kvx_client_lib.h"

/* Compares the header's constants with literal numbers, then makes the calls in the order a C
   program needs: describing calls, library start, one handle from create to destroy, library end,
   and last the log functions. The stub callbacks exist to be assigned to the header's callback
   types, which makes the compiler compare signatures and calling conventions. The first failed
   check returns at once, so a handle or a started library stays behind in that case. This
   prototype matches the extern "C" declaration through which the C++ suite calls the function. */
int kvx_header_is_c(void);

static int KVXCLN_CALL on_message(int32_t code, void *user) {
    (void)code;
    (void)user;
    return 0;
}

static int KVXCLN_CALL on_data(const unsigned char *data, int32_t len, void *user) {
    (void)data;
    (void)len;
    (void)user;
    return 0;
}

static int KVXLOG_CALL on_line(const char *line) {
    (void)line;
    return 0;
}

static int KVXCLN_CALL on_line_with_context(const char *line, void *user) {
    (void)line;
    (void)user;
    return 0;
}

/* The do/while wrapper makes the macro a single statement, so it can stand as the unbraced body of
   the for loop below. __LINE__ expands where the macro is used and is never 0, which keeps 0 free
   to mean success. Because it returns, it fits only functions with an int result. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) return __LINE__;                                                              \
    } while (0)

int kvx_header_is_c(void) {
    /* Entries pair with expected[] by position, so a new constant needs its number at the same
       index there. C wants constant expressions in a static initialiser, so each name must be
       usable as one. */
    static const int32_t constants[] = {KVXCLN_STREAM_LIVE,
                                        KVXCLN_STREAM_ASSURED,
                                        KVXCLN_STREAM_ASSURED2,
                                        KVXCLN_ECDH_CHACHA20,
                                        KVXCLN_ECDH_AES256GCM,
                                        KVXCLN_OK,
                                        KVXCLN_ERR,
                                        KVXCLN_E_PARAM,
                                        KVXCLN_E_SOCKET,
                                        KVXCLN_E_RECV,
                                        KVXCLN_E_SEND,
                                        KVXCLN_E_CLOSED,
                                        KVXCLN_E_REPLY_KIND,
                                        KVXCLN_E_TIMEOUT,
                                        KVXCLN_E_CONNECT,
                                        KVXCLN_E_REPLY_COMMAND,
                                        KVXCLN_E_THREADS,
                                        KVXCLN_E_URL,
                                        KVXCLN_E_REDIRECT,
                                        KVXCLN_MSG_CLOSED,
                                        KVXCLN_MSG_SEND_FAILED,
                                        KVXCLN_MSG_RECV_FAILED,
                                        KVXCLN_MAX_ENCRYPTED_BLOCK,
                                        KVXCLN_E_ENCRYPTION,
                                        KVXCLN_E_CANCELLED,
                                        KVXCLN_RELAY_MALFORMED,
                                        KVXCLN_RELAY_NEEDS_KEY,
                                        KVXCLN_RELAY_NO_KEY,
                                        KVXCLN_RELAY_UNSEALED,
                                        KVXCLN_RELAY_BAD_CIPHER,
                                        KVXCLN_RELAY_PAIR_FULL,
                                        KVXCLN_RELAY_REPLAYED,
                                        KVXCLN_RELAY_MISPLACED,
                                        KVXCLN_RELAY_RATE_LIMITED,
                                        KVXCLN_RELAY_FULL,
                                        KVXCLN_CODEC_G711_MU,
                                        KVXCLN_CODEC_OPUS_48,
                                        KVXCLN_CODEC_RAW,
                                        KVXCLN_VERSION_NUM,
                                        KVXCLN_TALK_IDLE,
                                        KVXCLN_TALK_STARTING,
                                        KVXCLN_TALK_RUNNING,
                                        KVXCLN_TALK_STOPPING};
    /* Literals are repeated here so that renumbering a constant in the header fails the
       comparison. The version entry is instead rebuilt from its parts: 1.2.3 would give 0x010203. */
    static const int32_t expected[] = {
        0x4100,
        0x4200,
        0x4201,
        1,
        2,
        0,
        -1,
        100,
        101,
        102,
        103,
        104,
        105,
        107,
        108,
        109,
        112,
        113,
        114,
        104,
        110,
        111,
        1475,
        115,
        116,
        400,
        401,
        402,
        403,
        405,
        409,
        410,
        421,
        429,
        503,
        1,
        21,
        99,
        (KVXCLN_VERSION_MAJOR << 16) | (KVXCLN_VERSION_MINOR << 8) | KVXCLN_VERSION_PATCH,
        0,
        1,
        2,
        3};
    KVXCLN_MsgCallBack msg = on_message;
    KVXCLN_DataCallBack data = on_data;
    KVXLogCallBack sink = on_line;
    KVXCLN_LogCallBackEx sinkEx = on_line_with_context;
    char reason[64];
    const unsigned char block[3] = {0x61, 0x62, 0x63};
    /* A writable array, not a string literal, because the retrying start can write a uuid back
       into the caller's buffer. */
    char uuid[] = "u";
    int64_t ts = 1;
    /* -7 marks a variable no call has written; the checks below tell an untouched codec from a
       client number that was set. */
    int32_t codec = -7;
    int32_t cln = -7;
    void *talk;
    KVXCLN_TalkStats stats;
    size_t i;

    /* Must come before the loop, which takes its bound from constants[] alone and would read past
       a shorter expected[]. */
    CHECK(sizeof(constants) == sizeof(expected));
    for (i = 0; i < sizeof(constants) / sizeof(constants[0]); ++i)
        CHECK(constants[i] == expected[i]);

    /* The describing calls work before the library is started. */
    CHECK(KVXCLN_GetVersion() == KVXCLN_VERSION_NUM);
    CHECK(KVXCLN_GetResultText(KVXCLN_E_CONNECT) != NULL);
    /* An unknown result code still gets a text, while an unknown codec number gets NULL. */
    CHECK(KVXCLN_GetResultText(-12345) != NULL);
    CHECK(KVXCLN_GetCodecName(KVXCLN_CODEC_G711_A) != NULL);
    CHECK(KVXCLN_GetCodecName(27) == NULL);

    CHECK(KVXCLN_InitLib() == 0);
    talk = KVXCLN_CreateTalk();
    CHECK(talk != NULL);
    CHECK(KVXCLN_SetMsgCallBack(talk, msg, NULL) == 0);
    CHECK(KVXCLN_SetDataCallBack(talk, data, NULL) == 0);
    CHECK(KVXCLN_SetMsgCallBack(talk, NULL, NULL) == 0);
    CHECK(KVXCLN_SetTalkTimeouts(talk, 0, 0, 0) == 0);
    CHECK(KVXCLN_SetTalkEcdhEncry(NULL, block, 3, KVXCLN_ECDH_CHACHA20) == -1);
    /* The text is neither null nor empty, so it passes the argument checks that give -1, and the
       start itself refuses it as a URL. */
    CHECK(KVXCLN_StartTalk(talk, "not a talk url", 1, "u") == KVXCLN_E_URL);
    CHECK(KVXCLN_StartTalkEx(talk, "not a talk url", &codec, 1, "u") == KVXCLN_E_URL);
    CHECK(codec == -7);
    CHECK(KVXCLN_StartTalkExRetry(talk, "not a talk url", &codec, &ts, uuid, 1, 1, 1, &cln) ==
          KVXCLN_E_URL);
    /* A local failure hands back the caller's own timestamp and uuid, but sets the client number
       to 0, here from -7. */
    CHECK(ts == 1 && cln == 0 && uuid[0] == 'u');
    CHECK(KVXCLN_GetTalkError(talk, reason, sizeof reason) > 0 && reason[0] != '\0');
    CHECK(KVXCLN_InputAudioData(talk, block, 0) == -1);
    /* 0x4202 is one above KVXCLN_STREAM_ASSURED2, the highest stream type listed above. */
    CHECK(KVXCLN_InputAudioDataEx(talk, block, 3, 0x4202) == -1);
    CHECK(KVXCLN_InputAudioData(talk, block, 1048577) == -1); /* too long: never read */
    /* The caller fills in the structure's size before the call, and the check after it expects the
       same size back. */
    stats.size = sizeof stats;
    CHECK(KVXCLN_GetTalkStats(talk, &stats) == 0);
    /* Three inputs were refused above, yet the counter is 1, so not every -1 is counted; adding an
       input call before this point can change the expected number. */
    CHECK(stats.size == sizeof stats && stats.state == KVXCLN_TALK_IDLE &&
          stats.input_refused == 1);
    CHECK(KVXCLN_GetTalkStats(NULL, &stats) == -1);
    /* Stopping a talk that never got running succeeds with 0. */
    CHECK(KVXCLN_StopTalk(talk) == 0);
    CHECK(KVXCLN_DestroyTalk(talk) == 0);
    CHECK(KVXCLN_FiniLib() == 0);

    /* The log functions are used after the library has ended, so they must work without it being
       started. */
    SetKVXLogSwitch(0);
    CHECK(InitKVXLogCallback(sink) == 0);
    KVXWriteLog(0, "kvx_header_is_c", __LINE__, "%s %d", "unused", 1);
    CHECK(InitKVXLogCallback(NULL) == 0);
    /* Each sink is taken out again with NULL, so later tests in the same process do not log into
       these stubs. */
    CHECK(KVXCLN_SetLogCallbackEx(sinkEx, NULL) == 0);
    CHECK(KVXCLN_SetLogCallbackEx(NULL, NULL) == 0);
    return 0;
}
