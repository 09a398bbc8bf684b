// CTalkClnSession: the object behind one talk handle.
//
// Files of this folder, one concern each:
//   session_object.cpp     construction, destruction, queues, callback slots
//   session_url.cpp        talk URL and redirect head
//   session_connect.cpp    server connection, route probes
//   session_io.cpp         the talk socket and the one exact read / whole send
//   session_start.cpp      start flows, exchange, redirect, request builders
//   session_lifecycle.cpp  the talk state, the workers' start, the stop
//   session_workers.cpp    receive, dispatch and send loops
//   session_receive.cpp    reading the connection: the stage, its messages,
//                          which of two threads reads
//   session_input.cpp      audio input path
//   session_stats.cpp      the talk statistics
//   session_reason.cpp     the reason behind the last failure
//   session_crypto.cpp     encryption set-up and package operations
//
// The talk's life has one owner. Its state (idle, starting, running,
// stopping) changes only under stateLock. Start, stop and destroy on
// application threads are serialised by lifeLock, which the stop holds while
// it waits for the workers; a stop called from a worker thread (from inside a
// callback) never takes lifeLock: it does the part of the stop that does not
// wait for its own thread and leaves the waits to the next call from an
// application thread.
//
// Sending: one thread at a time writes audio to the connection, the send
// thread or, when nothing is queued or under way, the application's thread
// that hands a block in (one send that does not wait; a block the
// connection does not take at once, or one of a burst, is queued as before). Who sends is
// decided under sendLock, so blocks reach the connection in the order in
// which they were handed in, and the stop waits for that send too before
// its request goes out as the last message.
//
// Receiving: one thread at a time reads the connection. The dispatch thread
// reads whenever it has nothing to deliver, so audio reaches the data
// callback on the thread the connection woke; the receive thread stands by,
// reads while the dispatch thread is held up inside a data callback, and
// makes every report of the message callback. Who reads is decided under
// pcmLock; the reader owns the stage.
//
// A stop from another application thread while a start runs cancels the
// start: it raises cancelStart and shuts the start's socket down (again and
// again until the start has ended, since the start may be about to make its
// next socket), and the start, which looks at the flag after each socket it
// makes and before anything it sends, ends with KVXCLN_E_CANCELLED.
//
// Locks: sendLock guards sendQueue and the spare items; pcmLock guards pcmBuffer, pcmLen,
// recvQueue, recvQueueCharge and the reader role; callbackLock the two callbacks with their
// contexts. Neither is held with the other, nor across a
// callback, a socket call or a pause. Fields the workers read without a lock
// are atomics, or are written before the workers start and not again while
// they run.
#ifndef KVX_SESSION_TALK_SESSION_H
#define KVX_SESSION_TALK_SESSION_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "bek.h"
#include "framing.h"
#include "kvx_client_lib.h"
#include "sealix.h"
#include "send_ages.h"
#include "session_io.h"
#include "start_reply.h"
#include "talk_stats.h"

namespace kvxtest {
struct SessionInternals;
}

namespace kvx {

// One queued message (send queue: header and body) or received packet.
struct PacketItem {
    unsigned char *buf = nullptr; // owned array (new[] / delete[]), or the room behind the record
    int32_t len = 0;
    int32_t streamType = 0x4100;
    int32_t sent = 0;  // bytes already on the connection (a message the socket took in part)
    int32_t room = -1; // bytes of storage right behind the record (NewPacketItem), where buf
                       // points; -1 when buf is an array of its own
};

// An item and room for len bytes behind it in one allocation, so a block
// costs one allocation and one free; buf points at that room. Null when
// memory is short.
PacketItem *NewPacketItem(size_t len, int32_t streamType);

// Frees the item's buffer (if any), then the item. Null is ignored.
void FreePacketItem(PacketItem *item);

// The two route probes: 1 when the machine has a route for the family.
int ProbeIPv4();
int ProbeIPv6();

enum class TalkState : uint8_t {
    Idle,     // no talk: a start may begin
    Starting, // a start call is connecting and exchanging
    Running,  // accepted, workers running
    Stopping, // a stop has begun; the waits for the workers are still to come
};

// What one start exchange came to, before it becomes a public result.
struct StartOutcome {
    enum class Kind {
        Accepted, // the relay accepted: codecType is set
        Refused,  // the relay refused (or answered another code): code is its own
        Redirect, // the relay redirects: url holds its text
        Failed,   // a local failure: failure is its kind
    };
    enum class Failure {
        None,
        BadArgument,  // empty host, bad port, name not resolved, empty request
        NoSocket,     // no socket created or no address formed
        Connect,      // connect refused or timed out
        Receive,      // receiving the reply failed
        Send,         // sending the request failed
        Closed,       // the relay closed before the reply was complete
        ReplyKind,    // the reply was not a reply message
        ReplyCommand, // the reply answered another command
        Timeout,      // the reply did not come within the reply deadline
        Encryption,   // encryption is wanted and not set up, or the relay did not confirm it
        Memory,       // memory ran out (name resolution)
        Cancelled,    // a stop from another thread cancelled the start
    };
    Kind kind = Kind::Failed;
    int32_t code = 0;
    Failure failure = Failure::None;

    static StartOutcome Accepted() { return {Kind::Accepted, 0, Failure::None}; }
    static StartOutcome Refused(int32_t c) { return {Kind::Refused, c, Failure::None}; }
    static StartOutcome Redirect() { return {Kind::Redirect, 0, Failure::None}; }
    static StartOutcome Failed(Failure f) { return {Kind::Failed, 0, f}; }
    // The connection routine's results (-101 no usable host, -102 no socket,
    // -103 connect failed, -1 out of memory, -2 cancelled).
    static StartOutcome FromConnect(int r);
};

class CTalkClnSession {
public:
    static constexpr int32_t kPcmCapacity = 0x80000;
    static constexpr int32_t kChunk = 320;
    static constexpr size_t kSendQueueLimit = 200;
    // Longest idle wait of each worker between two tests of stopFlag: an
    // idle talk wakes about three times a second in all.
    static constexpr int32_t kIdleWaitMs = 1000;
    // A connection whose peer has not answered for this long fails (the
    // receive thread then reports 111): data unacknowledged, or keepalive
    // probes unanswered on an idle talk. The default of deadLinkMs.
    static constexpr int32_t kDefaultDeadLinkMs = 10000;
    // The talk socket's send buffer: what the system may hold for the talk,
    // sent and not yet acknowledged included, so a slow link makes the
    // socket unwritable (and live audio is dropped) within about a second
    // instead of queuing minutes of it.
    static constexpr int32_t kTalkSendBuffer = 16 * 1024;
    // Live audio is dropped rather than written when it would wait longer
    // than this for the relay to take it (where the system tells what it
    // holds for the socket).
    static constexpr int32_t kLiveBacklogMs = 750;
    // A block handed in less than this long after the last write, while the
    // relay has not acknowledged all that was written, goes to the send
    // thread rather than out on the caller's thread (see SendDirect).
    static constexpr int64_t kBurstGapMs = 1;
    // The codec of a handle before any start, and of a start whose reply
    // names none.
    static constexpr int32_t kFreshCodec = KVXCLN_CODEC_G711_MU;
    // What one queued packet of n bytes costs in memory: its bytes, the
    // record in front of them and the allocator's header of that one
    // allocation, and the queue's slot. An empty packet costs the rest.
    static constexpr int32_t kQueuedPacketOverhead =
        static_cast<int32_t>(sizeof(PacketItem) + 2 * sizeof(void *) + sizeof(PacketItem *));
    static constexpr int32_t QueuedPacketCost(int32_t n) { return n + kQueuedPacketOverhead; }

    enum class CryptoMode { Request, Data };

    // A new session, or null when memory or a lock could not be had.
    static CTalkClnSession *Create();
    ~CTalkClnSession();
    CTalkClnSession(const CTalkClnSession &) = delete;
    CTalkClnSession &operator=(const CTalkClnSession &) = delete;

    // ---- Callbacks (any thread, any time)
    // A callback and its context are written and read as one pair, under
    // callbackLock (held only to copy the two words, never across the call).
    void SetMsgCallback(KVXCLN_MsgCallBack cb, void *user);
    void SetDataCallback(KVXCLN_DataCallBack cb, void *user);

    // ---- URL (session_url.cpp)
    int ParseTalkUrl(std::string &host, int &port) const;

    // ---- Connection (session_connect.cpp): 0, or -101 / -102 / -103, or -1
    // when memory ran out while the name was resolved, or -2 when a stop
    // cancelled the start
    int ConnetKVX(std::string host, int port, int timeoutMs);
    // The options of a connected talk socket: small blocks sent at once, the
    // dead-link bound, the send buffer's cap.
    void ConfigureTalkSocket(BEK_SOCKET s) const;

    // ---- Start (session_start.cpp); public result codes
    int StartTalk(const std::string &url, int64_t timestamp, const std::string &uuid);
    int StartTalkExRetry(const std::string &url, int64_t *timestamp, std::string &uuid,
                         int retryCount, int connectTimeout, int recvTimeoutSec, int *clnOut);
    int32_t Codec() const { return codecType; }

    // ---- Life (session_lifecycle.cpp)
    // Ends the talk. From an application thread it waits for the workers and
    // closes the connection; from a worker thread (a callback) it does what
    // does not wait for that thread and the next application call finishes.
    int StopTalk();
    // The stop that the destroy makes: afterwards nothing of the talk runs.
    void Shutdown();
    bool WorkersRunning() const;
    TalkState State() const { return state.load(); }
    // True on the talk's own worker threads, and on the thread of its start
    // while the start runs (the refusal callback): the handle is in use there.
    bool InsideOwnCall() const { return OnWorkerThread() || OnLifecycleThread(); }

    // ---- Input (session_input.cpp)
    int InputAudioData(const unsigned char *data, int32_t count, int32_t streamType);

    // ---- Crypto (session_crypto.cpp); -1 while a talk starts or runs, and
    // from the talk's own threads
    int SetupEcdh(const std::string &keyMaterial, uint8_t option);

    // ---- Statistics (session_stats.cpp): any thread, any time
    void GetStats(KVXCLN_TalkStats &out) const;

    // ---- The reason behind the last failure (session_reason.cpp): any
    // thread, any time. Copies it, cut to size bytes with the terminator, and
    // returns its whole length (0: no failure since the last start or
    // set-up).
    int CopyReason(char *buf, uint32_t size) const;

    // ---- Time bounds of every later start on the handle, in ms (0: the
    // default); any thread, any time. The dead-link bound applies to each
    // connection the handle makes from then on.
    void SetTimeouts(int32_t connectMs, int32_t replyMs, int32_t deadLinkMs);

private:
    friend struct kvxtest::SessionInternals;
    class LifeHold;

    CTalkClnSession();
    static constexpr int kLocks = 9;
    bool Valid() const {
        return locksMade == kLocks && sendWake != nullptr && dispatchWake != nullptr &&
               recvWake != nullptr && sendDone != nullptr && startDone != nullptr;
    }

    // Start flow pieces
    StartOutcome ConnectAndStart(const std::string &host, int port);
    StartOutcome ConnectAndStartRetry(const std::string &host, int port);
    StartOutcome::Failure PrepareStartRequest(const std::string &host, int port,
                                              std::string &request);
    int RefuseStartArguments(const std::string &urlIn, const std::string &uuidIn, int64_t ts);
    int RefuseUrl();
    StartOutcome::Failure ReplyReadFailure(int r);
    StartOutcome ExchangeStart(const std::string &request, bool retrying);
    StartOutcome::Failure RequestReply(const std::string &request, StartReply &reply);
    StartOutcome InterpretReply(const StartReply &reply, bool retrying);
    bool OpenSealedReply(StartReply &reply);
    bool ApplySealedReply(const std::string &text);
    int RedirectTalk();
    int FinishStart(StartOutcome o, bool redirected);
    int RunStart(const std::function<int()> &flow);
    void PrepareFreshStart();
    void CancelStart();
    bool Cancelled() const { return cancelStart.load() != 0; }
    int BuildStartRequest(std::string &out, const std::string &url, int64_t timestamp,
                          const std::string &uuid);
    int BuildStopRequest(std::string &out, const std::string &url);
    int AppendControlRequest(std::string &out, uint32_t command, const std::string &text);
    void SendStopRequest(int64_t deadline);

    // Life
    int StartWorkThreads();
    static void MarkWorkerThread(CTalkClnSession *self);
    bool OnWorkerThread() const;
    bool OnLifecycleThread() const;
    bool BeginStop();
    void FinishStop();
    void SetState(TalkState s);

    // Workers (session_workers.cpp)
    static int BEK_CALL RecvThreadProc(void *arg);
    static int BEK_CALL SendThreadProc(void *arg);
    static int BEK_CALL DispatchThreadProc(void *arg);
    // What the reader made of the stage (session_receive.cpp).
    enum class Staged : uint8_t {
        Handled,   // one message taken: audio kept (or dropped), another kind dropped
        NeedBytes, // no complete message: more bytes are needed
        NoRoom,    // (dispatch thread) the next audio body does not fit yet
        Report,    // something for the message callback, and maybe the end of reading
    };
    // A report of the message callback that the reader owes (made on the
    // receive thread).
    struct RecvReport {
        enum class Kind : uint8_t { None, Code, Failure, Quiet };
        // What a failure was, for its reason.
        enum class Why : uint8_t {
            Unknown,
            NoSocket,      // the connection is gone
            Closed,        // the relay closed it between messages
            ClosedInAudio, // the relay closed it inside an audio message
            Failed,        // a receive failed (error)
            Oversized,     // a header announced more than a talk takes (length)
            EmptyAudio,    // an audio message without a body
        };
        Kind kind = Kind::None; // the relay's code (always reported), a failure
                                // (not reported when our stop caused it), or none
        int32_t code = 0;
        bool ends = false; // reading ends with it
        Why why = Why::Unknown;
        int error = 0;       // the system's error of a failed receive
        uint32_t length = 0; // an oversized message's length
    };
    enum class Fill : uint8_t { Got, Idle, WaitFailed, Stopped, Closed, Failed };
    enum class Reader : uint8_t { Dispatch, Receive, Over };
    bool RecvTurn();
    bool ReadForDispatch();
    Staged TakeStaged(bool receiveThread, RecvReport &report);
    Fill FillStage(BEK_SOCKET s, bool wait);
    void ReadOn(BEK_SOCKET s, bool wait);
    void TakeInWaiting();
    RecvReport LostConnection(Fill f) const;
    bool MakeReport(const RecvReport &report);
    void ReportReadFailure(const RecvReport &report);
    void HandReadingToReceive(const RecvReport &report);
    bool HandReadingBack();
    bool CallbackStalled() const;
    bool RoomFor(int32_t n) const;
    bool Deliverable(int32_t deliveries) const;
    void KeepAudio(const unsigned char *body, int32_t n, bool receiveThread);
    void SendTurn();
    void SendBatch(PacketItem **items, int n);
    bool SendDirect(PacketItem *item);
    void LeaveDirectSend(PacketItem *rest);
    bool FinishBegunItem(BEK_SOCKET s, PacketItem *item, int64_t deadline);
    bool LiveBacklogFull(int held);
    void NoteWrite(uint64_t n);
    void DispatchTurn();
    bool WaitForRoom(int32_t n);
    void QueuePacket(const unsigned char *data, int32_t n, bool receiveThread);
    void ReportMessage(int32_t code);
    // Reports a failure of the connection with its reason, unless our own
    // stop caused it.
    void ReportFailure(int32_t code, const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    void WakeWorkers();
    void WakeDispatch();
    void TakeChunk(unsigned char *chunk);
    void Deliver(const unsigned char *data, int32_t len);
    void AppendAudio(const unsigned char *data, int32_t n, bool receiveThread);
    int32_t TalkStateCode() const;

    // Queues (session_object.cpp)
    int PushSendItem(PacketItem *item);
    int PopSendItem(PacketItem **out);
    int PopSendBatch(PacketItem **out, int most);
    PacketItem *TakeSendItem(size_t len, int32_t streamType);
    void RecycleSendItems(PacketItem **items, int n);
    int AppendSendLocked(PacketItem *item);
    int PopRecvItem(PacketItem **out);
    int ClearQueues();

    // The reason (session_reason.cpp). SetReason replaces it; an origin
    // names where a code came from ("the relay's code N" or "the library's
    // code N") at its end.
    void ClearReason();
    void SetReason(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void SetReasonWithCode(int32_t code, bool fromRelay, const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 4, 5)))
#endif
        ;
    void AppendReason(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void AppendReasonCode(int32_t code, bool fromRelay);
    // The system's text for the calling thread's last socket error.
    static const char *SocketErrorText(char *buf, int size);
    // "15 s" or "1500 ms".
    static const char *DurationText(int32_t ms, char *buf, int size);

    // Crypto
    int SetupEcdhIdle(const std::string &keyMaterial, uint8_t option);
    int EncryptPackage(const std::string &plain, std::string &out, CryptoMode mode);
    int DecryptPackage(const std::string &package, std::string &out);

    // ---- Members
    KVXCLN_MsgCallBack msgCallback;
    void *msgUserData;
    KVXCLN_DataCallBack dataCallback;
    void *dataUserData;
    BEK_Mutex callbackLock;
    TalkSocket sock;
    std::atomic<BEK_THREAD> recvThread;
    std::atomic<BEK_THREAD> sendThread;
    std::atomic<BEK_THREAD> dispatchThread;
    std::atomic<uint8_t> stopFlag;
    // 1 while the send thread runs its loop; lets the stop bound its wait.
    std::atomic<uint8_t> sendBusy;
    std::atomic<TalkState> state;
    BEK_Mutex stateLock;  // state changes
    BEK_Mutex lifeLock;   // start, stop and destroy on application threads
    BEK_Mutex stopLock;   // held by whoever sends the stop request
    BEK_Mutex cancelLock; // held by a stop that cancels a start, until it ended
    BEK_Mutex sockLock;   // the guard of sock's close and shutdown
    std::atomic<uint8_t> cancelStart;
    int locksMade;
    std::deque<PacketItem *> sendQueue;
    BEK_Mutex sendLock;
    // Who writes audio to the connection now (under sendLock): nobody, the
    // send thread (a batch taken and not yet sent), or an application thread
    // (a direct send of one block).
    enum class Sender : uint8_t { None, Thread, Direct };
    Sender sender;
    // Under sendLock: direct sends are allowed (from the workers' start to the
    // stop), and the rest of a message the connection took in part, which
    // goes out before anything else.
    bool directOpen;
    PacketItem *begun;
    std::deque<PacketItem *> recvQueue;
    // What the packets in recvQueue cost, by QueuedPacketCost: charged
    // against the receive buffer's room together with pcmLen.
    std::atomic<int32_t> recvQueueCharge;
    // Queue depths for the statistics, stored under the queue's lock.
    std::atomic<uint32_t> sendDepth;
    std::atomic<uint32_t> recvDepth;
    // Received stream audio not yet delivered: pcmLen bytes from pcmStart.
    // Deliveries advance pcmStart; the bytes are moved to the front only
    // when an append would run past the end (pcmStart is guarded by pcmLock).
    unsigned char pcmBuffer[kPcmCapacity];
    BEK_Mutex pcmLock;
    std::atomic<int32_t> pcmLen;
    int32_t pcmStart;
    // Waits of idle workers that end the moment there is work: sendWake
    // when a block is queued, dispatchWake when the receive thread has read
    // audio or hands the reading back, recvWake when the dispatch thread
    // hands the reading (and a report) over or frees room the receive thread
    // waits for (roomWanted says it waits). Each stop signals all three.
    BEK_Event *sendWake;
    BEK_Event *dispatchWake;
    BEK_Event *recvWake;
    // Signalled by the send thread as it leaves its loop (sendBusy 0), for
    // the stop that waits for it.
    BEK_Event *sendDone;
    // Signalled by a start as it ends, for the stop that cancels it.
    BEK_Event *startDone;
    std::atomic<uint8_t> roomWanted;
    int32_t idleWaitMs; // kIdleWaitMs; written before the workers start
    // The dead-link bound of every connection the handle makes, in ms (0:
    // the system's own, many minutes); read by the start as it connects.
    std::atomic<int32_t> deadLinkMs;
    // Writes on the talk socket and their times, and when the last one was
    // made (monotonic ms); like the send counters, written by whoever is the
    // sender (see sender).
    SendAges sendAges;
    int64_t lastWriteMs;
    // Under sendLock: items the send thread has sent, kept for the next
    // blocks handed in, so a block's item is not allocated on one thread and
    // freed on another (a stream of blocks would make the two threads
    // contend for the allocator's lock at every block). At most a batch's
    // worth: as many items as a batch, their rooms together no more than the
    // stage.
    // spareCount changes only under the lock; the input path reads it
    // without, to skip the lock when there is no spare (a talk whose blocks
    // go out on the caller's thread never has one).
    static constexpr int kSpareItems = 64;
    PacketItem *spareItems[kSpareItems];
    std::atomic<int32_t> spareCount;
    size_t spareRoom;  // the spares' rooms together
    bool dispatchOwed; // receive thread only: a wake of the dispatch thread is due
    TalkCounters stats;
    // Under pcmLock: who reads the connection (Over once reading has ended),
    // and the report the dispatch thread handed over with the reading.
    Reader reader;
    RecvReport handed;
    // When the dispatch thread entered the data callback it is in (monotonic
    // ms), or -1; written by the dispatch thread, read by the receive thread.
    std::atomic<int64_t> callbackSince;
    // What the reader has read off the socket and not yet taken: bytes
    // stageStart to stageEnd (the reader only). One read takes as many
    // messages as the connection holds, up to the stage's size; a message
    // is taken once it is whole in the stage (the largest fits).
    static constexpr int32_t kRecvStageSize = 16 * 1024;
    // Blocks of one stream type queued back to back go out in one send from
    // this stage (send thread only). With small writes sent at once, every
    // send is a packet of its own: a stream of small blocks needs large sends
    // to keep up. Live audio goes in sends of up to kSmallSend bytes, so that
    // no one send adds much to what later live audio waits behind; the other
    // stream types, never dropped, use the whole stage.
    static constexpr size_t kSendStageSize = 16 * 1024;
    // What a writable connection takes whole: the largest block sent on the
    // caller's thread, and the largest batch of live audio.
    static constexpr size_t kSmallSend = 4096;
    unsigned char sendStage[kSendStageSize];
    unsigned char recvStage[kRecvStageSize];
    int32_t stageStart;
    int32_t stageEnd;
    bool stageDrained; // the last read took less than a stage
    std::string url;
    std::string uuid;
    int64_t timestamp;
    int32_t codecType;
    int32_t retryCount;
    int32_t connectTimeout;
    int32_t recvTimeout;
    int32_t cln;
    // The handle's own time bounds for its starts (0: the defaults), and the
    // ones the start under way uses (start thread only).
    std::atomic<int32_t> connectMsSet;
    std::atomic<int32_t> replyMsSet;
    int32_t replyMs;
    // The start's result is the relay's own code (start thread only).
    bool startFromRelay;
    // Where the talk's connection goes, as "host:port" or "[v6]:port" for
    // the texts of failures; written by the connection routine before the
    // workers start.
    char peer[BEK_ADDRTEXT_MAX + 8];
    // The reason behind the last failure, under reasonLock.
    static constexpr size_t kReasonSize = 400;
    mutable BEK_Mutex reasonLock;
    char reason[kReasonSize];
    SEALIX_SESSION ecdhSession;
    std::atomic<uint8_t> dataEncrypted;
    std::atomic<uint8_t> ecdhEnabled; // the last set-up worked
    // A set-up reached this handle: from then on a start runs encrypted or
    // not at all (until a set-up works, a start fails with 115).
    std::atomic<uint8_t> ecdhWanted;
    uint8_t ecdhKeyFlag;
    unsigned char masterKey[32];
    unsigned char sessionKey[32];
};

} // namespace kvx

#endif
