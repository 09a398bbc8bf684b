// The three worker threads of a running talk (receive, dispatch, send).
//
// Each loop tests stopFlag after every turn and pauses 10 ms when it finds
// nothing to do. Audio is kept fresh by dropping rather than queuing. A turn
// that runs out of memory drops what it was working on and the loop goes on:
// no exception leaves a worker.
#include <cstring>
#include <new>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

constexpr int kIdlePauseMs = 10;
// The receive thread's longest wait for readability in one turn, and its
// pause after a wait that failed (so a failing wait cannot spin).
constexpr int kRecvWaitMs = 5;
constexpr int kLiveSendWaitMs = 1;
constexpr int kAssuredSendWaitMs = 1000;
// How long an audio body waits for room in the receive buffer (200 pauses of
// 10 ms), measured on the clock from the first wait.
constexpr int kRoomWaitMs = 2000;

// Runs turns until stopFlag is set (or the turn says the thread ends).
template <typename Turn> void RunLoop(const std::atomic<uint8_t> &stopFlag, Turn turn) {
    while (stopFlag.load() == 0) {
        bool goOn = true;
        try {
            goOn = turn();
        } catch (...) {
            // Memory ran out within the turn: what it held is dropped.
        }
        if (!goOn) return;
    }
}

} // namespace

void CTalkClnSession::ReportMessage(int32_t code) {
    KVXCLN_MsgCallBack cb = nullptr;
    void *user = nullptr;
    msgCallback.Get(cb, user);
    if (cb != nullptr) cb(code, user);
}

// A failure of the connection is reported unless our own stop caused it.
void CTalkClnSession::ReportFailure(int32_t code) {
    if (stopFlag.load() == 0) ReportMessage(code);
}

// ---- Receive thread

int BEK_CALL CTalkClnSession::RecvThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr) return 0;
    MarkWorkerThread(self);
    RunLoop(self->stopFlag, [self] { return self->RecvTurn(); });
    return 0;
}

// One turn; false ends the thread.
bool CTalkClnSession::RecvTurn() {
    const BEK_SOCKET s = sock.Get();
    const int ready = WaitSocket(s, false, kRecvWaitMs);
    if (ready < 0) {
        BEK_Sleep(kRecvWaitMs);
        return true;
    }
    if (ready == 0) return true;
    // Woken by the stop's shutdown: the talk is over, nothing to report.
    if (stopFlag.load() != 0) return false;
    if (s == BEK_INVALID_SOCKET) {
        ReportFailure(111);
        return false;
    }

    unsigned char hb[kHeaderSize];
    int r = RecvExact(s, hb, static_cast<int>(kHeaderSize), kNoDeadline);
    if (r <= 0) {
        ReportFailure(r == 0 ? 104 : 111);
        return false;
    }
    const TalkPacketHeader h = DecodeHeader(hb);

    switch (ClassifyTalkMessage(h)) {
    case TalkMessageClass::EndOfTalk:
        ReportMessage(static_cast<int32_t>(h.code));
        return false;
    case TalkMessageClass::StopAck:
        return false;
    case TalkMessageClass::Oversized:
        ReportFailure(111);
        return false;
    case TalkMessageClass::Other:
        if (h.length == 0) return true;
        r = RecvExact(s, recvScratch, static_cast<int>(h.length), kNoDeadline);
        if (r <= 0) {
            ReportFailure(r == 0 ? 104 : 111);
            return false;
        }
        return true; // not used during a talk: dropped
    case TalkMessageClass::Audio:
        break;
    }
    return ReceiveAudioBody(s, h.length);
}

// Waits until n more bytes fit the receive buffer, counting both the stream
// audio and the queued packets. False when the body is to be dropped: no room
// within the bound, or the talk is stopping.
bool CTalkClnSession::WaitForRoom(int32_t n) {
    int64_t deadline = 0;
    while (pcmLen.load() + recvQueueBytes.load() + n > kPcmCapacity) {
        if (stopFlag.load() != 0) return false;
        if (deadline == 0) deadline = DeadlineIn(kRoomWaitMs);
        else if (BEK_MonotonicMs() >= deadline) return false;
        BEK_Sleep(kIdlePauseMs);
    }
    return true;
}

// Queues one received packet; a packet that cannot be allocated is dropped.
void CTalkClnSession::QueuePacket(const unsigned char *data, int32_t n) {
    unsigned char *buf = new (std::nothrow) unsigned char[n > 0 ? n : 1];
    PacketItem *item = buf != nullptr ? new (std::nothrow) PacketItem : nullptr;
    if (item == nullptr) {
        delete[] buf;
        return;
    }
    if (n > 0) std::memcpy(buf, data, static_cast<size_t>(n));
    item->buf = buf;
    item->len = n;
    item->streamType = static_cast<int32_t>(kStreamLive);
    Hold hold(pcmLock);
    try {
        recvQueue.push_back(item);
        recvQueueBytes.fetch_add(n);
    } catch (...) {
        FreePacketItem(item);
    }
}

// Reads one audio body and hands it on; false ends the thread.
bool CTalkClnSession::ReceiveAudioBody(BEK_SOCKET s, uint32_t length) {
    if (length == 0) {
        ReportFailure(111);
        return true;
    }
    int32_t n = static_cast<int32_t>(length);
    // A body that fails half-way leaves the stream's framing lost: the next
    // bytes could not be told from a header, so the thread ends.
    if (RecvExact(s, recvScratch, n, kNoDeadline) != n) {
        ReportFailure(111);
        return false;
    }
    if (!WaitForRoom(n)) return true;

    if (dataEncrypted != 0) {
        std::string plain;
        if (DecryptPackage(std::string(reinterpret_cast<const char *>(recvScratch),
                                       static_cast<size_t>(n)),
                           plain) != 0)
            plain.clear();
        std::memset(recvScratch, 0, static_cast<size_t>(n));
        std::memcpy(recvScratch, plain.data(), plain.size());
        n = static_cast<int32_t>(plain.size());
    }

    if (IsPacketCodec(codecType)) {
        QueuePacket(recvScratch, n);
        return true;
    }
    Hold hold(pcmLock);
    const int32_t len = pcmLen.load();
    std::memcpy(pcmBuffer + len, recvScratch, static_cast<size_t>(n));
    pcmLen.store(len + n);
    return true;
}

// ---- Dispatch thread

int BEK_CALL CTalkClnSession::DispatchThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr) return 0;
    MarkWorkerThread(self);
    RunLoop(self->stopFlag, [self] {
        self->DispatchTurn();
        return true;
    });
    return 0;
}

void CTalkClnSession::DispatchTurn() {
    unsigned char chunk[kChunk];
    std::memset(chunk, 0, sizeof(chunk));
    const unsigned char *data = chunk;
    int32_t len = 0;
    PacketItem *item = nullptr;

    if (IsPacketCodec(codecType)) {
        if (PopRecvItem(&item) < 0) {
            BEK_Sleep(kIdlePauseMs);
            return;
        }
        len = item->len;
        // A packet reaches the callback whole: one longer than the chunk
        // buffer is handed over from its own buffer.
        if (len <= kChunk) {
            if (len > 0) std::memcpy(chunk, item->buf, static_cast<size_t>(len));
        } else {
            data = item->buf;
        }
    } else {
        if (pcmLen.load() < kChunk) {
            BEK_Sleep(kIdlePauseMs);
            return;
        }
        Hold hold(pcmLock);
        const int32_t have = pcmLen.load();
        len = have < kChunk ? have : kChunk;
        std::memcpy(chunk, pcmBuffer, static_cast<size_t>(len));
        std::memmove(pcmBuffer, pcmBuffer + len, static_cast<size_t>(have - len));
        pcmLen.store(have - len);
    }

    KVXCLN_DataCallBack cb = nullptr;
    void *user = nullptr;
    dataCallback.Get(cb, user);
    if (cb != nullptr) cb(data, len, user);
    FreePacketItem(item);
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
    return 0;
}

void CTalkClnSession::SendTurn() {
    PacketItem *item = nullptr;
    if (PopSendItem(&item) < 0) {
        BEK_Sleep(kIdlePauseMs);
        return;
    }
    const BEK_SOCKET s = sock.Get();
    const bool live = item->streamType == static_cast<int32_t>(kStreamLive);
    // Live audio that cannot go out within 1 ms is dropped silently; the
    // other stream types get 1 s and are reported when they cannot go.
    if (WaitSocket(s, true, live ? kLiveSendWaitMs : kAssuredSendWaitMs) <= 0) {
        if (!live) ReportFailure(110);
    } else if (s == BEK_INVALID_SOCKET || item->buf == nullptr || item->len < 1) {
        ReportFailure(110);
    } else if (SendAll(s, item->buf, static_cast<size_t>(item->len), kNoDeadline) != 0) {
        ReportFailure(110);
    }
    FreePacketItem(item);
}

} // namespace kvx
