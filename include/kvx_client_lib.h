/*
 * kvx_client_lib - two-way voice talks through a talk relay server.
 *
 * One public header, usable from C and C++. A talk is an opaque handle made by
 * KVXCLN_CreateTalk and ended by KVXCLN_DestroyTalk. Every call returns an
 * integer result code; during a talk, outcomes reach the application through
 * the message callback, and received audio through the data callback.
 *
 * Typical use:
 *
 *     KVXCLN_InitLib();
 *     void *talk = KVXCLN_CreateTalk();
 *     KVXCLN_SetMsgCallBack(talk, on_message, ctx);
 *     KVXCLN_SetDataCallBack(talk, on_audio, ctx);
 *     KVXCLN_SetTalkEcdhEncry(talk, key, key_len, KVXCLN_ECDH_CHACHA20);  // optional
 *     int rc = KVXCLN_StartTalkEx(talk, "kvx://relay:7300/talk?dev=...", &codec, ts, uuid);
 *     ... KVXCLN_InputAudioData(talk, block, block_len) as audio is captured ...
 *     KVXCLN_StopTalk(talk);
 *     KVXCLN_DestroyTalk(talk);
 *     KVXCLN_FiniLib();
 *
 * Threads. Every call may be made from any application thread; calls on one
 * handle from several threads are safe, except KVXCLN_DestroyTalk, which must
 * be the last call on its handle. Start, stop and destroy of one handle are
 * serialised: a stop called while a start runs on another thread cancels the
 * start (which returns KVXCLN_E_CANCELLED) and then returns; a second stop
 * called while a stop runs waits for it and returns 0.
 *
 * A running talk has three worker threads of its own:
 *   - the message callback runs on the receive thread (the relay ended the
 *     talk: its code; KVXCLN_MSG_CLOSED; KVXCLN_MSG_RECV_FAILED), on the send
 *     thread (KVXCLN_MSG_SEND_FAILED), and on the caller's thread, before the
 *     start call returns, when the relay refuses the talk;
 *   - the data callback runs on the dispatch thread only.
 * Two callbacks of one talk can run at the same time (on different threads).
 * Callbacks must return (not block for long) and must not throw; their
 * results are ignored. From inside a callback the application may call
 * KVXCLN_StopTalk, the input calls and the set-callback calls of the same
 * talk; KVXCLN_DestroyTalk from there is refused (-1). Failures caused by
 * the application's own stop are not reported (no 110 or 111 for them).
 */
#ifndef KVX_CLIENT_LIB_H
#define KVX_CLIENT_LIB_H

#include <stdint.h>

/* Calling conventions. On 32-bit Windows the talk functions and the talk
 * callbacks use __stdcall (the called function removes its arguments); the
 * log functions and the log sink use __cdecl. Elsewhere both are empty. */
#if defined(_WIN32) && !defined(_WIN64)
#define KVXCLN_CALL __stdcall
#define KVXLOG_CALL __cdecl
#else
#define KVXCLN_CALL
#define KVXLOG_CALL
#endif

/* Export macro. Windows builds export through a module-definition file, so
 * the library itself needs no attribute; applications import. */
#if defined(_WIN32)
#if defined(KVX_CLIENT_LIB_BUILDING)
#define KVXCLN_API
#else
#define KVXCLN_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KVXCLN_API __attribute__((visibility("default")))
#else
#define KVXCLN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version of this header. KVXCLN_GetVersion returns the number the
 * loaded library was built with, so an application can compare the two:
 * the major parts must agree, and the library's minor part must not be lower
 * than the header's. KVXCLN_VERSION_NUM is 0xMMmmpp (major, minor, patch). */
#define KVXCLN_VERSION_MAJOR 1
#define KVXCLN_VERSION_MINOR 1
#define KVXCLN_VERSION_PATCH 0
#define KVXCLN_VERSION_NUM                                                                         \
    ((KVXCLN_VERSION_MAJOR << 16) | (KVXCLN_VERSION_MINOR << 8) | KVXCLN_VERSION_PATCH)

/* ---- Stream types of the input calls (carried on the wire with each block) */

/* Live audio: dropped when the connection cannot take it within 1 ms, and
 * refused by the input calls while more than 200 blocks wait to be sent. */
#define KVXCLN_STREAM_LIVE 0x4100
/* Assured streams: never refused by the input calls; the send thread waits up
 * to 1 s for the connection and reports KVXCLN_MSG_SEND_FAILED if it cannot. */
#define KVXCLN_STREAM_ASSURED 0x4200
#define KVXCLN_STREAM_ASSURED2 0x4201

/* ---- Option byte of KVXCLN_SetTalkEcdhEncry: the cipher of the talk */
#define KVXCLN_ECDH_CHACHA20 1  /* ChaCha20-Poly1305 */
#define KVXCLN_ECDH_AES256GCM 2 /* AES-256-GCM */

/* ---- Result codes of the start calls (KVXCLN_StartTalk, ...Ex, ...ExRetry).
 * Any other value is the relay's own code for refusing the talk, passed
 * through as the relay sent it (as a signed number: a relay code 0xFFFFFFFD
 * is -3), never turned into a local code. Relay codes and the library's own
 * codes therefore share one range: a result that equals one of the codes
 * below may also be the relay's own code, which is why KVXCLN_GetResultText
 * reads, for example, "could not connect: refused or timed out (108), or
 * the relay's own code 108". The start knows which it was:
 * KVXCLN_GetTalkError's text ends with "(the relay's code N)" or "(the
 * library's code N)". The relay's documented codes are listed after these. */
#define KVXCLN_OK 0         /* the talk runs */
#define KVXCLN_ERR -1       /* bad argument, memory ran out, or an unexpected failure */
#define KVXCLN_E_PARAM 100  /* empty url/uuid, timestamp 0, bad host or port, name not resolved, */
                            /* start request too long */
#define KVXCLN_E_SOCKET 101 /* no socket could be created or no address formed */
#define KVXCLN_E_RECV 102   /* receiving the relay's reply failed */
#define KVXCLN_E_SEND 103   /* sending the start request failed */
#define KVXCLN_E_CLOSED 104 /* the relay closed the connection before its reply was complete */
#define KVXCLN_E_REPLY_KIND 105    /* the reply was not a reply message */
#define KVXCLN_E_TIMEOUT 107       /* the reply did not arrive within the reply time-out */
#define KVXCLN_E_CONNECT 108       /* the connection was refused or timed out */
#define KVXCLN_E_REPLY_COMMAND 109 /* the reply answered another command */
#define KVXCLN_E_THREADS 112       /* the worker threads could not be started */
#define KVXCLN_E_URL 113           /* the talk URL was not accepted */
#define KVXCLN_E_REDIRECT 114      /* the relay's redirect text was not usable */
#define KVXCLN_E_ENCRYPTION 115    /* the set-up of the handle failed, or the relay did not */
                                   /* confirm the encryption */
#define KVXCLN_E_CANCELLED 116     /* KVXCLN_StopTalk from another thread cancelled the start */

/* ---- The reference relay's own refusal codes (start results, and codes
 * passed to the message callback when the relay refuses the talk; 421 may
 * also end a talk that had started). */
#define KVXCLN_RELAY_MALFORMED 400    /* malformed start request */
#define KVXCLN_RELAY_NEEDS_KEY 401    /* plain start to a relay with key material */
#define KVXCLN_RELAY_NO_KEY 402       /* encrypted start to a relay without key material */
#define KVXCLN_RELAY_UNSEALED 403     /* encrypted request did not open: key material differs */
#define KVXCLN_RELAY_BAD_CIPHER 405   /* unknown cipher option */
#define KVXCLN_RELAY_PAIR_FULL 409    /* both sides of the pair already joined */
#define KVXCLN_RELAY_REPLAYED 410     /* replayed encrypted start request */
#define KVXCLN_RELAY_MISPLACED 421    /* fleet: the pair is placed at another relay; start again */
#define KVXCLN_RELAY_RATE_LIMITED 429 /* too many start requests that did not open */
#define KVXCLN_RELAY_FULL 503         /* the relay is full */

/* ---- Codes passed to the message callback during a talk. Besides these,
 * the callback receives the relay's own code when the relay ends or refuses
 * the talk. */
#define KVXCLN_MSG_CLOSED 104      /* the relay closed the connection */
#define KVXCLN_MSG_SEND_FAILED 110 /* a queued block could not be sent; it was dropped */
#define KVXCLN_MSG_RECV_FAILED 111 /* receiving failed, or the relay sent an oversized message */

/* ---- Codecs: the codec of a talk, stored by KVXCLN_StartTalkEx and
 * KVXCLN_StartTalkExRetry. Each constant's name after KVXCLN_CODEC_ is the
 * codec's name (KVXCLN_GetCodecName). The packet codecs (OPUS_8, OPUS_16,
 * OPUS_48) reach the data callback one whole packet a call; all others are
 * stream codecs, delivered in 320-byte chunks. G711_MU is the codec of a
 * reply that names none. */
#define KVXCLN_CODEC_G722 0
#define KVXCLN_CODEC_G711_MU 1
#define KVXCLN_CODEC_G711_A 2
#define KVXCLN_CODEC_G723 3
#define KVXCLN_CODEC_MP1L2 4
#define KVXCLN_CODEC_MP2L2 5
#define KVXCLN_CODEC_G726 6
#define KVXCLN_CODEC_AAC 7
#define KVXCLN_CODEC_G726_A 8
#define KVXCLN_CODEC_G726_16 9
#define KVXCLN_CODEC_G729 10
#define KVXCLN_CODEC_ADPCM 11
#define KVXCLN_CODEC_AMR_NB 12
#define KVXCLN_CODEC_RAW_DATA8 13
#define KVXCLN_CODEC_RAW_UDATA16 14
#define KVXCLN_CODEC_MP2L2_32 15
#define KVXCLN_CODEC_MP2L2_64 16
#define KVXCLN_CODEC_AAC_32 17
#define KVXCLN_CODEC_AAC_64 18
#define KVXCLN_CODEC_OPUS_8 19
#define KVXCLN_CODEC_OPUS_16 20
#define KVXCLN_CODEC_OPUS_48 21
#define KVXCLN_CODEC_G729_A 22
#define KVXCLN_CODEC_G729_B 23
#define KVXCLN_CODEC_PCM 24
#define KVXCLN_CODEC_MP3 25
#define KVXCLN_CODEC_AC3 26
#define KVXCLN_CODEC_RAW 99

/* ---- Callback types */

/* Message callback: a code (above) and the context pointer given with it. */
typedef int(KVXCLN_CALL *KVXCLN_MsgCallBack)(int32_t code, void *user);

/* Data callback: received audio, its byte count and the context pointer. The
 * bytes are valid only during the call. Stream codecs arrive in chunks of
 * exactly 320 bytes; the packet codecs (19, 20, 21) one whole packet a call. */
typedef int(KVXCLN_CALL *KVXCLN_DataCallBack)(const unsigned char *data, int32_t len, void *user);

/* Log sink: one finished, zero-terminated line, valid only during the call.
 * It may be called from several threads at once. */
typedef int(KVXLOG_CALL *KVXLogCallBack)(const char *line);
/* Log sink with the context pointer given to KVXCLN_SetLogCallbackEx. Like
 * every KVXCLN_ name it uses KVXCLN_CALL (__stdcall on 32-bit Windows). */
typedef int(KVXCLN_CALL *KVXCLN_LogCallBackEx)(const char *line, void *user);

/* ---- Library */

/* Starts the platform runtime. Returns 0 on success. Call once first. */
KVXCLN_API int KVXCLN_CALL KVXCLN_InitLib(void);
/* Ends the platform runtime. Returns 0. */
KVXCLN_API int KVXCLN_CALL KVXCLN_FiniLib(void);

/* ---- Talk handles */

/* A new talk handle, or NULL when memory (or a lock) cannot be had. Any
 * thread. */
KVXCLN_API void *KVXCLN_CALL KVXCLN_CreateTalk(void);
/* Ends a handle: stops its talk first if it still runs (a stop request goes
 * out only for a talk the relay accepted), waits for its worker threads,
 * then frees it. Returns 0, or -1 for a NULL handle. Application threads
 * only, and never while another thread still uses the handle: from a
 * callback of the same talk it is refused with -1 and frees nothing. */
KVXCLN_API int KVXCLN_CALL KVXCLN_DestroyTalk(void *talk);

/* Sets the message callback and its context pointer; a NULL callback clears
 * it (nothing is called from then on). 0, or -1 for a NULL handle. Any
 * thread, any time, also while the talk runs: the pair is stored as one, so
 * a worker calls either the old callback with the old context or the new
 * one with the new context. */
KVXCLN_API int KVXCLN_CALL KVXCLN_SetMsgCallBack(void *talk, KVXCLN_MsgCallBack cb, void *user);
/* Sets the data callback and its context pointer; NULL clears it (received
 * audio is then consumed and dropped). 0, or -1 for a NULL handle. As
 * KVXCLN_SetMsgCallBack: safe at any time. */
KVXCLN_API int KVXCLN_CALL KVXCLN_SetDataCallBack(void *talk, KVXCLN_DataCallBack cb, void *user);

/* The reason behind the handle's last failure, as curl's error buffer gives
 * it: what failed, on which host and address, the system's error text, and
 * where the code came from, e.g. "connect to 127.0.0.1:7300: Connection
 * refused (the library's code 108)" or "the relay at 127.0.0.1:7300 refused
 * the talk with code 403 (the relay's code 403)". The failures are those of
 * the last start or set-up (each begins with no reason) and the codes the
 * talk passed to the message callback since. Copies the text into buf, cut
 * to size bytes with its terminator (size 0: nothing written, buf may be
 * NULL), and returns the text's whole length; 0 when there was no failure,
 * -1 for a NULL handle or a NULL buf with size above 0. Any thread, any
 * time, also from the talk's callbacks. */
KVXCLN_API int KVXCLN_CALL KVXCLN_GetTalkError(void *talk, char *buf, uint32_t size);

/* Protects the talk with key agreement and packet encryption, using the key
 * material shared with the relay (key_len bytes) and an option byte
 * (KVXCLN_ECDH_*; only the low byte of option counts and must not be 0).
 * The material must be a high-entropy secret, not a password (it is not
 * stretched): e.g. 32 random bytes written as 64 hex characters. It may not
 * hold a zero byte, since the relay takes it as text; such material is
 * refused, never shortened. Call it before the start call: while a talk
 * starts or runs on the handle it returns -1 and changes nothing. Returns:
 *    0  set up;
 *   -1  bad arguments, key material that is empty or holds a zero byte, the
 *       crypto library could not start (memory; the next set-up tries
 *       again), or a talk starting or running on the handle;
 *   -2  the master key could not be derived from the material;
 *   -3  no session key could be made (random generator);
 *   -4  no crypto session could be created (out of memory);
 *   -5  the crypto session refused verification of the relay's packages.
 * A set-up that gets past the argument checks to an idle handle makes it an
 * encrypted handle, whatever its result: until a set-up has worked, a start
 * on it fails with KVXCLN_E_ENCRYPTION before connecting (never a talk in
 * the clear), and blocks queued plain before the set-up are dropped. */
KVXCLN_API int KVXCLN_CALL KVXCLN_SetTalkEcdhEncry(void *talk, const void *key, uint32_t key_len,
                                                   int32_t option);

/* ---- Starting and stopping */

/* Starts a talk: connects to the relay named by url ("kvx://host:port/talk?..."),
 * within 10 s per address, sends the start request and waits for the whole
 * reply at most 15 s from the moment the request went out (both settable
 * with KVXCLN_SetTalkTimeouts). timestamp must not be 0. Returns a start result
 * code (above). Runs on the caller's thread; -1 while a talk runs on the
 * handle, and when called from a callback of the same talk. The start
 * request's text (URL and uuid, escaped) may have 2,048 bytes, 1,438 in an
 * encrypted start: a longer one gives KVXCLN_E_PARAM before anything is
 * connected. A start that does not return 0 leaves the handle idle with its
 * connection closed (nothing more is sent on it). A talk stopped
 * from a callback is finished (its workers waited for) before the new one
 * starts, so a handle carries one talk after another. When the worker threads
 * cannot be started (KVXCLN_E_THREADS) nothing of the talk is left running
 * and its connection is closed. With encryption set up the talk starts only
 * when the relay's sealed reply opens and its key confirmation checks;
 * otherwise the connection is closed, nothing more is sent, and the result is
 * KVXCLN_E_ENCRYPTION (the relay's own refusal codes still come as they are). */
KVXCLN_API int KVXCLN_CALL KVXCLN_StartTalk(void *talk, const char *url, int64_t timestamp,
                                            const char *uuid);
/* As KVXCLN_StartTalk; on success also stores the talk's codec in *codec. */
KVXCLN_API int KVXCLN_CALL KVXCLN_StartTalkEx(void *talk, const char *url, int32_t *codec,
                                              int64_t timestamp, const char *uuid);
/* As KVXCLN_StartTalkEx, with up to retry_count connect attempts (0 or less: 3)
 * of connect_timeout seconds each (0 or less: 5) and a reply time-out of
 * recv_timeout seconds (0 or less: 15) for the whole reply, counted from the
 * moment the request went out. When the relay refuses the talk with a
 * code of its own, *timestamp, the uuid buffer (up to its original length) and
 * *cln (may be NULL) receive the values the relay sent, for a new attempt. */
KVXCLN_API int KVXCLN_CALL KVXCLN_StartTalkExRetry(void *talk, const char *url, int32_t *codec,
                                                   int64_t *timestamp, char *uuid,
                                                   int32_t retry_count, int32_t connect_timeout,
                                                   int32_t recv_timeout, int32_t *cln);
/* The time bounds of every later start on the handle, in milliseconds; 0
 * keeps the default. connect_ms bounds each connect (default 10,000; the
 * retrying start's default 5 s when it is given 0), reply_ms the whole reply
 * from the moment the request went out (default 15,000), and dead_link_ms how
 * long a connection whose relay stops answering lives on before it fails
 * (default 10,000: unacknowledged data, or keepalive probes unanswered on an
 * idle talk; the talk then gets KVXCLN_MSG_RECV_FAILED). The retrying start's
 * own time-outs, where it is given them, win over connect_ms and reply_ms.
 * Any thread, any time: the bounds count from the next start (a running
 * talk keeps those of its connection). Returns 0, or -1 for a NULL handle
 * or a negative bound. */
KVXCLN_API int KVXCLN_CALL KVXCLN_SetTalkTimeouts(void *talk, int32_t connect_ms, int32_t reply_ms,
                                                  int32_t dead_link_ms);
/* Ends the talk: lets the send thread finish the message under way (at most
 * 2 s), sends the stop request (a talk the relay accepted only; at most 1 s
 * for room), closes the connection, waits for the worker threads and frees
 * queued audio. Returns 0 (-1 for a NULL handle), whatever fails inside.
 * From an application thread it returns with nothing of the talk running.
 * From a callback of the talk it waits for no worker: it raises the stop and
 * shuts the connection down, sending the stop request only when the send
 * thread is not in the middle of a message and the connection takes the
 * request at once; the next start, stop or destroy on the handle (from an
 * application thread) waits for the workers. From another application thread
 * while a start runs it cancels the start: the connect or the reply wait is
 * woken, the connection closed, nothing more is sent, and the start returns
 * KVXCLN_E_CANCELLED within about 100 ms (a name resolution under way, which
 * the system does not let anyone interrupt, finishes first); the handle is
 * idle when this returns. */
KVXCLN_API int KVXCLN_CALL KVXCLN_StopTalk(void *talk);

/* ---- Audio input */

/* Sends or queues one block of 1 to 1,048,576 bytes as one live-audio
 * message. Any thread, any time: blocks queued before the start go out once
 * the talk runs; blocks still queued at the stop are freed. While the talk
 * runs and nothing is queued, a small block may go out from the calling
 * thread; the call never waits for the network.
 * Returns 0 when sent or queued, -1 otherwise (bad argument, memory, queue full, or
 * in an encrypted talk a block the encryption cannot take: more than
 * KVXCLN_MAX_ENCRYPTED_BLOCK bytes, or any block while the talk keys are not
 * confirmed, that is before the start has returned 0 and after the stop; an
 * encrypted talk never queues a block plain). */
KVXCLN_API int KVXCLN_CALL KVXCLN_InputAudioData(void *talk, const void *data, int32_t len);
/* As KVXCLN_InputAudioData with a stream type (KVXCLN_STREAM_*). */
KVXCLN_API int KVXCLN_CALL KVXCLN_InputAudioDataEx(void *talk, const void *data, int32_t len,
                                                   int32_t stream_type);

/* Largest block an encrypted talk can carry in one message. */
#define KVXCLN_MAX_ENCRYPTED_BLOCK 1475

/* ---- Talk statistics */

/* State of a talk (KVXCLN_TalkStats.state). */
#define KVXCLN_TALK_IDLE 0     /* never started, or stopped */
#define KVXCLN_TALK_STARTING 1 /* a start call is under way */
#define KVXCLN_TALK_RUNNING 2  /* accepted: the worker threads carry the talk */
#define KVXCLN_TALK_STOPPING 3 /* the stop is under way */

/* A snapshot of one talk's counters, 104 bytes with natural alignment (every
 * field at a multiple of its own size, no padding; the same layout on 32-
 * and 64-bit systems). The caller sets size to sizeof of the
 * structure it was compiled with; later versions only append fields, and the
 * library fills no more than size bytes (and sets size to what it filled).
 * Counters run from the start call and are kept after the stop until the
 * next start; each is read on its own, so two of them may differ by the
 * message under way. Audio counts are of audio messages, bytes include their
 * 16-byte headers. */
typedef struct KVXCLN_TalkStats {
    uint32_t size;              /* in: sizeof(KVXCLN_TalkStats); out: bytes filled */
    int32_t state;              /* KVXCLN_TALK_* */
    uint64_t messages_sent;     /* audio messages written to the connection */
    uint64_t bytes_sent;        /* their bytes */
    uint64_t messages_received; /* audio messages read from the connection */
    uint64_t bytes_received;    /* their bytes */
    uint64_t input_refused;     /* blocks past the argument checks refused: too long, queue */
                                /* full, memory, encryption */
    uint64_t live_dropped;      /* live blocks dropped: not writable in 1 ms, or they would */
                                /* wait 0.75 s behind what the relay has not taken */
    uint64_t send_failed;       /* blocks that failed to send (KVXCLN_MSG_SEND_FAILED) */
    uint64_t recv_dropped;      /* received audio dropped because the receive buffer stayed full */
    uint64_t decrypt_failed;    /* received packages that failed to decrypt */
    uint32_t send_queue_depth;  /* blocks waiting to be sent, now */
    uint32_t recv_buffer_fill;  /* received stream audio not yet delivered, in bytes, now */
    uint32_t recv_queue_depth;  /* received packets not yet delivered (packet codecs), now */
    int32_t last_message_code;  /* the last code passed to the message callback, 0 for none */
    uint64_t memory_dropped;    /* received audio dropped because memory ran out */
} KVXCLN_TalkStats;

/* Fills *out with a snapshot of the talk's counters (set out->size first).
 * Returns 0, or -1 for a NULL handle or out, or a size below 8 bytes. It
 * takes no lock that the audio path holds for more than a queue operation,
 * so it may be called from any thread at any time, also from the talk's own
 * callbacks, but not after KVXCLN_DestroyTalk. */
KVXCLN_API int KVXCLN_CALL KVXCLN_GetTalkStats(void *talk, KVXCLN_TalkStats *out);

/* ---- Codes, codecs and version. These three read only constant tables:
 * they may be called from any thread at any time, before KVXCLN_InitLib,
 * after KVXCLN_FiniLib and from within callbacks. */

/* An English text for a result or message code: every start result, every
 * message-callback code, the input and set-up results (-1 to -5), the
 * relay's documented codes ("... (relay code 409)") and, for every other
 * code, which only a relay can have sent, "relay code N" (N from -999 to 999)
 * or a text for the range beyond. Never NULL; the text is static and must not
 * be freed. */
KVXCLN_API const char *KVXCLN_CALL KVXCLN_GetResultText(int32_t code);
/* The name of a codec code ("G711_A" for KVXCLN_CODEC_G711_A), static, or
 * NULL for a code that names no codec. */
KVXCLN_API const char *KVXCLN_CALL KVXCLN_GetCodecName(int32_t codec);
/* KVXCLN_VERSION_NUM of the header the library was built with. */
KVXCLN_API int KVXCLN_CALL KVXCLN_GetVersion(void);

/* ---- Log facility */

/* Turns logging on (non-zero) or off (0, the default). */
KVXCLN_API void KVXLOG_CALL SetKVXLogSwitch(int32_t on);
/* Registers the sink for log lines (NULL removes it). Returns 0. */
KVXCLN_API int KVXLOG_CALL InitKVXLogCallback(KVXLogCallBack sink);
/* Registers a sink for log lines that receives a context pointer with each
 * line (NULL removes it). One sink is in place at a time: this call and
 * InitKVXLogCallback replace each other's sink. Returns 0. A line still
 * being delivered to the old sink may finish after the call returns. */
KVXCLN_API int KVXCLN_CALL KVXCLN_SetLogCallbackEx(KVXCLN_LogCallBackEx sink, void *user);
/* Formats one line, "YYYY-MM-DD hh:mm:ss,mmm INFO I/kvx_client_proxy <func>|<line>\t<message>"
 * (ERROR for level 1), and hands it to the sink when logging is on. */
KVXCLN_API void KVXLOG_CALL KVXWriteLog(int32_t level, const char *func, int32_t line,
                                        const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* KVX_CLIENT_LIB_H */
