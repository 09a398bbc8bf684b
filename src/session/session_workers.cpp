// The three worker threads of a running talk (receive, dispatch, send),
// their start and join, and the stop.
//
// Each loop tests stopFlag after every turn and pauses 10 ms when it finds
// nothing to do. Audio is kept fresh by dropping rather than queuing.
#include <cstring>
#include <new>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

constexpr int kIdlePauseMs = 10;
constexpr int kRoomWaits = 200;
constexpr int32_t kRecvWaitUsec = 5000;
constexpr int32_t kLiveSendWaitUsec = 1000;
// How long the stop lets the send thread finish the message under way: its
// longest wait for the socket (1 s) and some room for the send itself.
constexpr int kSendDrainMs = 2000;

// Reads exactly n bytes with plain receive calls: n, 0 (peer closed) or -1.
int RecvAll(BEK_SOCKET s, unsigned char *buf, int n) {
    int got = 0;
    while (got < n) {
        int r = BEK_Recv(s, buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) return 0;
        got += r;
    }
    return n;
}

} // namespace

void CTalkClnSession::ReportMessage(int32_t code) {
    KVXCLN_MsgCallBack cb = msgCallback;
    if (cb != nullptr) cb(code, msgUserData);
}

// ---- Receive thread

int BEK_CALL CTalkClnSession::RecvThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr || self->stopFlag.load() != 0) return 0;
    while (self->RecvTurn() && self->stopFlag.load() == 0) {
    }
    return 0;
}

// One turn; false ends the thread.
bool CTalkClnSession::RecvTurn() {
    const BEK_SOCKET s = sock.load();
    if (WaitSocket(s, false, 0, kRecvWaitUsec) <= 0) return true;
    // Woken by the stop's shutdown while idle: the talk is over, nothing to
    // report (only a read already under way reports its failure).
    if (stopFlag.load() != 0) return false;
    if (s == BEK_INVALID_SOCKET) {
        ReportMessage(111);
        return false;
    }

    unsigned char hb[kHeaderSize];
    int r = RecvAll(s, hb, static_cast<int>(kHeaderSize));
    if (r <= 0) {
        ReportMessage(r == 0 ? 104 : 111);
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
        ReportMessage(111);
        return false;
    case TalkMessageClass::Other:
        if (h.length == 0) return true;
        r = RecvExact(s, recvScratch, static_cast<int>(h.length), 0);
        if (r <= 0) {
            ReportMessage(r == 0 ? 104 : 111);
            return false;
        }
        return true; // not used during a talk: dropped
    case TalkMessageClass::Audio:
        break;
    }
    return ReceiveAudioBody(s, h.length);
}

// Reads one audio body and hands it on; false ends the thread.
bool CTalkClnSession::ReceiveAudioBody(BEK_SOCKET s, uint32_t length) {
    if (length == 0 || sock.load() == BEK_INVALID_SOCKET) {
        ReportMessage(111);
        return true;
    }
    int32_t n = static_cast<int32_t>(length);
    int r = RecvAll(s, recvScratch, n);
    if (r < 0) {
        ReportMessage(111);
        return true; // the bytes read so far are dropped
    }
    if (r == 0) {
        ReportMessage(111);
        return false;
    }

    // Room in pcmBuffer: up to 200 pauses while the application's data
    // callback catches up, then one more and the body is dropped. A stop
    // ends the wait at once.
    for (int pauses = 0; pcmLen.load() + n > kPcmCapacity;) {
        if (stopFlag.load() != 0) return true;
        BEK_Sleep(kIdlePauseMs);
        if (pauses++ == kRoomWaits) return true;
    }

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
        unsigned char *buf = new (std::nothrow) unsigned char[n > 0 ? n : 1];
        PacketItem *item = buf != nullptr ? new (std::nothrow) PacketItem : nullptr;
        if (item == nullptr) {
            delete[] buf;
            return true; // no memory: the packet is dropped
        }
        std::memcpy(buf, recvScratch, static_cast<size_t>(n));
        item->buf = buf;
        item->len = n;
        item->streamType = static_cast<int32_t>(kStreamLive);
        Hold hold(pcmLock);
        try {
            recvQueue.push_back(item);
        } catch (...) {
            FreePacketItem(item);
        }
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
    if (self == nullptr || self->stopFlag.load() != 0) return 0;
    do {
        self->DispatchTurn();
    } while (self->stopFlag.load() == 0);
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

    KVXCLN_DataCallBack cb = dataCallback;
    if (cb != nullptr) cb(data, len, dataUserData);
    FreePacketItem(item);
}

// ---- Send thread

int BEK_CALL CTalkClnSession::SendThreadProc(void *arg) {
    CTalkClnSession *self = static_cast<CTalkClnSession *>(arg);
    if (self == nullptr) return 0;
    if (self->stopFlag.load() == 0) {
        do {
            self->SendTurn();
        } while (self->stopFlag.load() == 0);
    }
    self->sendBusy.store(0);
    return 0;
}

void CTalkClnSession::SendTurn() {
    PacketItem *item = nullptr;
    if (PopSendItem(&item) < 0) {
        BEK_Sleep(kIdlePauseMs);
        return;
    }
    const BEK_SOCKET s = sock.load();
    const bool live = item->streamType == static_cast<int32_t>(kStreamLive);
    // Live audio that cannot go out within 1 ms is dropped silently; the
    // other stream types get 1 s and are reported when they cannot go.
    if (WaitSocket(s, true, live ? 0 : 1, live ? kLiveSendWaitUsec : 0) <= 0) {
        if (!live) ReportMessage(110);
    } else if (s == BEK_INVALID_SOCKET || item->buf == nullptr || item->len < 1) {
        ReportMessage(110);
    } else {
        int sent = 0;
        while (sent < item->len) {
            int r = BEK_Send(s, item->buf + sent, item->len - sent);
            if (r <= 0) {
                ReportMessage(110);
                break;
            }
            sent += r;
        }
    }
    FreePacketItem(item);
}

// ---- Start, join, stop

int CTalkClnSession::StartWorkThreads() {
    BEK_THREAD t = BEK_Thread_Create(&CTalkClnSession::RecvThreadProc, this, 0, 0, 0, 0);
    recvThread.store(t);
    if (t == 0) return -1;
    sendBusy.store(1);
    t = BEK_Thread_Create(&CTalkClnSession::SendThreadProc, this, 0, 0, 0, 0);
    sendThread.store(t);
    if (t == 0) {
        sendBusy.store(0);
        return -1;
    }
    t = BEK_Thread_Create(&CTalkClnSession::DispatchThreadProc, this, 0, 0, 0, 0);
    dispatchThread.store(t);
    if (t == 0) return -1;
    return 0;
}

bool CTalkClnSession::WorkersRunning() const {
    return recvThread.load() != 0 || sendThread.load() != 0 || dispatchThread.load() != 0;
}

// Waits for the worker behind one handle slot and clears the slot. A worker
// never waits for itself: when the stop runs inside one of its callbacks,
// that thread ends once the callback returns, and its handle is kept for a
// later stop or the destroy to wait for.
static void WaitForSlot(std::atomic<BEK_THREAD> &slot) {
    BEK_THREAD t = slot.load();
    if (t == 0 || BEK_Thread_IsCurrent(t)) return;
    BEK_Thread_Wait(t);
    slot.store(0);
}

// Waits for each worker that exists, in the order receive, dispatch, send.
void CTalkClnSession::WaitForWorkers() {
    WaitForSlot(recvThread);
    WaitForSlot(dispatchThread);
    WaitForSlot(sendThread);
}

int CTalkClnSession::JoinWorkThreads() {
    stopFlag.store(1);
    WaitForWorkers();
    return 0;
}

int CTalkClnSession::StopTalk() {
    stopFlag.store(1);
    const BEK_SOCKET s = sock.load();
    // The send thread finishes the message under way and ends first, so the
    // stop request is the last message on the connection and its bytes never
    // mix with those of an audio message. A send thread still busy after
    // kSendDrainMs is blocked on a peer that does not read: the socket is
    // shut down to free it, and no stop request can go out.
    const BEK_THREAD sender = sendThread.load();
    if (sender != 0 && !BEK_Thread_IsCurrent(sender)) {
        for (int waited = 0; sendBusy.load() != 0 && waited < kSendDrainMs; ++waited)
            BEK_Sleep(1);
        if (sendBusy.load() != 0 && s != BEK_INVALID_SOCKET) BEK_ShutdownSocket(s);
        WaitForSlot(sendThread);
    }
    SendStopRequest();
    // Shutting the socket down wakes a worker blocked on it; the descriptor
    // is closed only once no worker can use its number any more.
    if (s != BEK_INVALID_SOCKET) BEK_ShutdownSocket(s);
    WaitForWorkers();
    if (s != BEK_INVALID_SOCKET) {
        BEK_CloseSocket(s, 0);
        sock.store(BEK_INVALID_SOCKET);
    }
    ClearQueues();
    return 0;
}

} // namespace kvx
