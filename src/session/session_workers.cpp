// The three worker threads of a running talk (receive, dispatch, send).
//
// Each loop tests stopFlag after every turn. A worker that finds nothing to
// do waits until there is work: the send thread until a block is queued, the
// dispatch thread until the connection is readable (while it reads, see
// session_receive.cpp) or audio is read for it, the receive thread until the
// socket is readable (while it reads) or the reading is handed to it. Every
// stop signals those waits (and shuts the socket down), so a stopping worker
// sees the flag at once; the waits' own bounds only cap how long an idle
// worker goes without testing it. There is no pause after a delivery or a
// sent block. Audio is kept fresh by dropping rather than queuing. A turn
// that runs out of memory drops what it was working on and the loop goes on:
// no exception leaves a worker.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

constexpr int kLiveSendWaitMs = 1;
constexpr int kAssuredSendWaitMs = 1000;
// How long an audio body waits for room in the receive buffer (200 steps of
// 10 ms), measured on the clock from the first wait; each step ends early
// when the dispatch thread frees room, or on a stop.
constexpr int kRoomWaitMs = 2000;
constexpr int kRoomStepMs = 10;
// Buffered audio at which the receive thread wakes the dispatch thread even
// though more is waiting on the socket.
constexpr int32_t kWakeBatch = 16 * 1024;

// Runs turns until stopFlag is set (or the turn says the thread ends). A
// turn that runs out of memory loses what it held; `lost` counts it.
template <typename Turn>
void RunLoop(const std::atomic<uint8_t> &stopFlag, Turn turn, Counter *lost = nullptr) {
    while (stopFlag.load() == 0) {
        bool goOn = true;
        try {
            goOn = turn();
        } catch (...) {
            if (lost != nullptr) Bump(*lost);
        }
        if (!goOn) return;
    }
}

} // namespace

void CTalkClnSession::ReportMessage(int32_t code) {
    stats.lastMessageCode.store(code, std::memory_order_relaxed);
    KVXCLN_MsgCallBack cb;
    void *user;
    {
        Hold hold(callbackLock);
        cb = msgCallback;
        user = msgUserData;
    }
    if (cb != nullptr) cb(code, user);
}

// A failure of the connection is reported, with its reason, unless our own
// stop caused it.
void CTalkClnSession::ReportFailure(int32_t code, const char *fmt, ...) {
    if (stopFlag.load() != 0) return;
    char text[kReasonSize];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    SetReasonWithCode(code, false, "%s", text);
    ReportMessage(code);
}

// Ends every idle wait of the workers; called once stopFlag is set.
void CTalkClnSession::WakeWorkers() {
    BEK_EventSignal(sendWake);
    BEK_EventSignal(dispatchWake);
    BEK_EventSignal(recvWake);
}

// ---- Receive thread

int BEK_CALL CTalkClnSession::RecvThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr) return 0;
    MarkWorkerThread(self);
    RunLoop(
        self->stopFlag, [self] { return self->RecvTurn(); }, &self->stats.memoryDropped);
    {
        // Nobody reads the connection after the receive side has ended.
        Hold hold(self->pcmLock);
        self->reader = Reader::Over;
    }
    // Audio read before the end still reaches the application.
    self->WakeDispatch();
    return 0;
}

// Waits until n more bytes fit the receive buffer's room, which the stream
// audio and the queued packets share (each packet at its whole cost, so the
// room bounds memory whatever the packets' sizes). False when the body is
// to be dropped: no room within the bound, or the talk is stopping.
bool CTalkClnSession::WaitForRoom(int32_t n) {
    auto full = [this, n] { return !RoomFor(n); };
    if (!full()) return true;
    const int64_t deadline = DeadlineIn(kRoomWaitMs);
    bool fits = false;
    // roomWanted is raised before the test that decides to wait, and the
    // dispatch thread lowers pcmLen before it looks at roomWanted: either
    // this test sees the room, or the dispatch thread sees the flag and
    // signals.
    roomWanted.store(1);
    WakeDispatch();
    for (;;) {
        if (!full()) {
            fits = true;
            break;
        }
        if (stopFlag.load() != 0) break;
        const int64_t left = deadline - BEK_MonotonicMs();
        if (left <= 0) break;
        BEK_EventWait(recvWake, static_cast<int>(left < kRoomStepMs ? left : kRoomStepMs));
    }
    roomWanted.store(0);
    if (!fits && stopFlag.load() == 0) Bump(stats.recvDropped);
    return fits;
}

// Appends stream audio behind what is buffered, moving the buffered bytes
// to the front first when the append would run past the end. The receive
// thread owes the dispatch thread a wake for it; the dispatch thread reads
// for itself.
void CTalkClnSession::AppendAudio(const unsigned char *data, int32_t n, bool receiveThread) {
    int32_t len;
    {
        Hold hold(pcmLock);
        len = pcmLen.load();
        if (pcmStart + len + n > kPcmCapacity) {
            std::memmove(pcmBuffer, pcmBuffer + pcmStart, static_cast<size_t>(len));
            pcmStart = 0;
        }
        std::memcpy(pcmBuffer + pcmStart + len, data, static_cast<size_t>(n));
        // Only the room wait's handshake with the dispatch thread needs a
        // full fence, and it is on the lowering side.
        pcmLen.store(len + n, std::memory_order_release);
    }
    if (!receiveThread) return;
    // The dispatch thread waits only while less than a chunk is buffered.
    if (len < kChunk && len + n >= kChunk) dispatchOwed = true;
    if (len + n >= kWakeBatch) WakeDispatch();
}

// Wakes the dispatch thread if audio arrived since it may have begun to wait.
// The receive thread defers the wake while more audio is already waiting on
// the socket, so a stream read back to back costs one wake per batch, not
// one per message; it always wakes before it waits itself.
void CTalkClnSession::WakeDispatch() {
    if (!dispatchOwed) return;
    dispatchOwed = false;
    BEK_EventSignal(dispatchWake);
}

// Takes the oldest chunk of stream audio (at least kChunk bytes are buffered).
void CTalkClnSession::TakeChunk(unsigned char *chunk) {
    {
        Hold hold(pcmLock);
        const int32_t left = pcmLen.load() - kChunk;
        std::memcpy(chunk, pcmBuffer + pcmStart, static_cast<size_t>(kChunk));
        pcmStart = left > 0 ? pcmStart + kChunk : 0;
        pcmLen.store(left);
    }
    if (roomWanted.load() != 0) BEK_EventSignal(recvWake);
}

// Queues one received packet; a packet that cannot be allocated is dropped.
void CTalkClnSession::QueuePacket(const unsigned char *data, int32_t n, bool receiveThread) {
    PacketItem *item = NewPacketItem(static_cast<size_t>(n), static_cast<int32_t>(kStreamLive));
    if (item == nullptr) {
        Bump(stats.memoryDropped);
        return;
    }
    if (n > 0) std::memcpy(item->buf, data, static_cast<size_t>(n));
    bool first = false;
    {
        Hold hold(pcmLock);
        try {
            recvQueue.push_back(item);
            recvQueueCharge.fetch_add(QueuedPacketCost(n));
            recvDepth.store(static_cast<uint32_t>(recvQueue.size()), std::memory_order_relaxed);
            first = recvQueue.size() == 1;
        } catch (...) {
            FreePacketItem(item);
            Bump(stats.memoryDropped);
        }
    }
    if (!receiveThread) return;
    // The dispatch thread waits only on an empty queue.
    if (first) dispatchOwed = true;
    if (recvDepth.load(std::memory_order_relaxed) >= kWakeBatch / kChunk) WakeDispatch();
}

// ---- Dispatch thread

int BEK_CALL CTalkClnSession::DispatchThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr) return 0;
    MarkWorkerThread(self);
    RunLoop(
        self->stopFlag,
        [self] {
            self->DispatchTurn();
            return true;
        },
        &self->stats.memoryDropped);
    return 0;
}

// Hands audio to the data callback; while it runs, callbackSince tells the
// receive thread since when.
void CTalkClnSession::Deliver(const unsigned char *data, int32_t len) {
    KVXCLN_DataCallBack cb;
    void *user;
    {
        Hold hold(callbackLock);
        cb = dataCallback;
        user = dataUserData;
    }
    if (cb == nullptr) return;
    callbackSince.store(BEK_MonotonicMs(), std::memory_order_relaxed);
    cb(data, len, user);
    callbackSince.store(-1, std::memory_order_relaxed);
}

// One delivery, or else the reading for the next one.
void CTalkClnSession::DispatchTurn() {
    if (Deliverable(2)) TakeInWaiting();
    if (IsPacketCodec(codecType)) {
        PacketItem *item = nullptr;
        if (PopRecvItem(&item) < 0) {
            if (!ReadForDispatch()) BEK_EventWait(dispatchWake, idleWaitMs);
            return;
        }
        if (roomWanted.load() != 0) BEK_EventSignal(recvWake);
        // A packet reaches the callback whole: one longer than a chunk is
        // handed over from its own buffer.
        unsigned char chunk[kChunk];
        const int32_t len = item->len;
        const unsigned char *data = item->buf;
        if (len <= kChunk) {
            std::memset(chunk, 0, sizeof(chunk));
            if (len > 0) std::memcpy(chunk, item->buf, static_cast<size_t>(len));
            data = chunk;
        }
        Deliver(data, len);
        FreePacketItem(item);
        return;
    }
    if (pcmLen.load() < kChunk) {
        if (!ReadForDispatch()) BEK_EventWait(dispatchWake, idleWaitMs);
        return;
    }
    // Only this thread lowers pcmLen, so a whole chunk is there. One chunk a
    // turn: a chunk leaves the buffer (and frees its room) as it is handed
    // over, not before.
    unsigned char chunk[kChunk];
    TakeChunk(chunk);
    Deliver(chunk, kChunk);
}

// ---- Send thread

int BEK_CALL CTalkClnSession::SendThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr) return 0;
    MarkWorkerThread(self);
    RunLoop(self->stopFlag, [self] {
        self->SendTurn();
        return true;
    });
    self->sendBusy.store(0);
    BEK_EventSignal(self->sendDone);
    return 0;
}

// The blocks one turn sends at most (a stage of 320-byte blocks is 49).
constexpr int kSendBatch = 64;

void CTalkClnSession::SendTurn() {
    PacketItem *items[kSendBatch];
    const int n = PopSendBatch(items, kSendBatch);
    if (n == 0) {
        BEK_EventWait(sendWake, idleWaitMs);
        return;
    }
    SendBatch(items, n);
    RecycleSendItems(items, n);
}

// Sends blocks of one stream type: one wait for the connection, then every
// block whole. Live audio that cannot go out within 1 ms, or would wait
// too long behind what the link has not taken (LiveBacklogFull), is dropped
// silently; the other stream types get 1 s and each block is reported when
// it cannot go. The wait comes first, so a message is never begun on a
// connection that cannot take it (a message the socket took in part could
// only be finished by blocking); a batch of live audio is small enough that
// a writable connection takes it whole.
void CTalkClnSession::SendBatch(PacketItem **items, int n) {
    const BEK_SOCKET s = sock.Get();
    const bool live = items[0]->streamType == static_cast<int32_t>(kStreamLive);
    if (items[0]->sent > 0) {
        // The rest of a message the connection took in part (a direct send):
        // it is finished whatever the wait, or the stream's framing is lost.
        if (!FinishBegunItem(s, items[0], kNoDeadline)) {
            char error[128];
            Bump(stats.sendFailed);
            ReportFailure(110, "a block could not be sent to %s: %s", peer,
                          SocketErrorText(error, sizeof(error)));
        }
        return;
    }
    if ((live && LiveBacklogFull(BEK_SendQueued(s))) ||
        WaitSocket(s, true, live ? kLiveSendWaitMs : kAssuredSendWaitMs) <= 0) {
        for (int i = 0; i < n; ++i) {
            if (live) {
                Bump(stats.liveDropped);
            } else {
                Bump(stats.sendFailed);
                ReportFailure(110,
                              "a block could not be sent to %s: the connection did not take "
                              "it within 1 s",
                              peer);
            }
        }
        return;
    }
    // One block goes out from its own buffer; several are joined first.
    const unsigned char *data = items[0]->buf;
    size_t len = static_cast<size_t>(items[0]->len);
    bool usable = s != BEK_INVALID_SOCKET && data != nullptr && items[0]->len >= 1;
    if (n > 1) {
        len = 0;
        for (int i = 0; i < n; ++i) {
            std::memcpy(sendStage + len, items[i]->buf, static_cast<size_t>(items[i]->len));
            len += static_cast<size_t>(items[i]->len);
        }
        data = sendStage;
        usable = s != BEK_INVALID_SOCKET;
    }
    if (!usable || SendAll(s, data, len, kNoDeadline) != 0) {
        char error[128];
        SocketErrorText(error, sizeof(error));
        for (int i = 0; i < n; ++i) {
            Bump(stats.sendFailed);
            ReportFailure(110, "a block could not be sent to %s: %s", peer, error);
        }
        return;
    }
    NoteWrite(len);
    for (int i = 0; i < n; ++i) {
        Bump(stats.messagesSent);
        Bump(stats.bytesSent, static_cast<uint64_t>(items[i]->len));
    }
}

// Sends the rest of a begun message, until the deadline; counts it when it
// is out. The caller is the one sender.
bool CTalkClnSession::FinishBegunItem(BEK_SOCKET s, PacketItem *item, int64_t deadline) {
    const size_t rest = static_cast<size_t>(item->len - item->sent);
    if (SendAll(s, item->buf + item->sent, rest, deadline) != 0) return false;
    NoteWrite(rest);
    Bump(stats.messagesSent);
    Bump(stats.bytesSent, static_cast<uint64_t>(item->len));
    return true;
}

// True when a live block written now would wait more than kLiveBacklogMs
// before the relay takes it (held: the bytes the system holds for the talk,
// BEK_SendQueued; at the rate the relay has been taking them): it counts as
// not writable. Where the system does not tell what it holds (held below
// 0), the send buffer's cap alone bounds the wait.
bool CTalkClnSession::LiveBacklogFull(int held) {
    if (held < 0) return false;
    return sendAges.WaitMs(static_cast<uint64_t>(held), BEK_MonotonicMs()) > kLiveBacklogMs;
}

// Records a write of n bytes on the talk socket, made now (the sender only).
void CTalkClnSession::NoteWrite(uint64_t n) {
    const int64_t now = BEK_MonotonicMs();
    sendAges.Record(n, now);
    lastWriteMs = now;
}

} // namespace kvx
