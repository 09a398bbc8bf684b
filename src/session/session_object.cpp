// Construction and destruction of a talk session, its callbacks and its two
// queues.
#include <cstring>
#include <new>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

void Wipe(unsigned char *p, size_t n) {
    volatile unsigned char *v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

int PopFront(std::deque<PacketItem *> &queue, BEK_Mutex &lock, std::atomic<uint32_t> &depth,
             PacketItem **out) {
    if (out == nullptr) return -1;
    Hold hold(lock);
    if (queue.empty()) return -1;
    *out = queue.front();
    queue.pop_front();
    depth.store(static_cast<uint32_t>(queue.size()), std::memory_order_relaxed);
    return static_cast<int>(queue.size());
}

} // namespace

PacketItem *NewPacketItem(size_t len, int32_t streamType) {
    void *mem = ::operator new(sizeof(PacketItem) + len, std::nothrow);
    if (mem == nullptr) return nullptr;
    PacketItem *item = new (mem) PacketItem;
    item->buf = reinterpret_cast<unsigned char *>(item + 1);
    item->len = static_cast<int32_t>(len);
    item->streamType = streamType;
    item->room = static_cast<int32_t>(len);
    return item;
}

void FreePacketItem(PacketItem *item) {
    if (item == nullptr) return;
    if (item->room >= 0) {
        item->~PacketItem();
        ::operator delete(item);
        return;
    }
    if (item->buf != nullptr) {
        delete[] item->buf;
        item->buf = nullptr;
    }
    delete item;
}

// ---- Callbacks

void CTalkClnSession::SetMsgCallback(KVXCLN_MsgCallBack cb, void *user) {
    Hold hold(callbackLock);
    msgCallback = cb;
    msgUserData = user;
}

void CTalkClnSession::SetDataCallback(KVXCLN_DataCallBack cb, void *user) {
    Hold hold(callbackLock);
    dataCallback = cb;
    dataUserData = user;
}

// ---- The session

CTalkClnSession *CTalkClnSession::Create() {
    CTalkClnSession *s = nullptr;
    try {
        s = new (std::nothrow) CTalkClnSession();
    } catch (...) {
        // A member (a queue) could not be built; the new-expression has
        // released the object's storage.
        return nullptr;
    }
    if (s != nullptr && !s->Valid()) {
        delete s;
        return nullptr;
    }
    return s;
}

CTalkClnSession::CTalkClnSession() :
    msgCallback(nullptr),
    msgUserData(nullptr),
    dataCallback(nullptr),
    dataUserData(nullptr),
    recvThread(0),
    sendThread(0),
    dispatchThread(0),
    stopFlag(0),
    sendBusy(0),
    state(TalkState::Idle),
    cancelStart(0),
    locksMade(0),
    sendQueue(),
    sender(Sender::None),
    directOpen(false),
    begun(nullptr),
    recvQueue(),
    recvQueueCharge(0),
    sendDepth(0),
    recvDepth(0),
    pcmLen(0),
    pcmStart(0),
    sendWake(BEK_EventCreate()),
    dispatchWake(BEK_EventCreate()),
    recvWake(BEK_EventCreate()),
    sendDone(BEK_EventCreate()),
    startDone(BEK_EventCreate()),
    roomWanted(0),
    idleWaitMs(kIdleWaitMs),
    deadLinkMs(kDefaultDeadLinkMs),
    lastWriteMs(0),
    spareItems(),
    spareCount(0),
    spareRoom(0),
    dispatchOwed(false),
    reader(Reader::Dispatch),
    handed(),
    callbackSince(-1),
    stageStart(0),
    stageEnd(0),
    stageDrained(false),
    url(),
    uuid(),
    timestamp(0),
    codecType(kFreshCodec),
    retryCount(0),
    connectTimeout(0),
    recvTimeout(0),
    cln(0),
    connectMsSet(0),
    replyMsSet(0),
    replyMs(0),
    startFromRelay(false),
    ecdhSession(0),
    dataEncrypted(0),
    ecdhEnabled(0),
    ecdhWanted(0),
    ecdhKeyFlag(0) {
    // A lock that cannot be made leaves the session unusable: Create()
    // refuses it. The destructor destroys only the locks that were made.
    BEK_Mutex *locks[kLocks] = {&sendLock,     &pcmLock,    &stateLock,  &lifeLock, &stopLock,
                                &callbackLock, &cancelLock, &reasonLock, &sockLock};
    for (BEK_Mutex *m : locks) {
        if (BEK_MutexCreate(m, -1) != 0) break;
        ++locksMade;
    }
    if (locksMade == kLocks) sock.Guard(&sockLock);
    peer[0] = '\0';
    reason[0] = '\0';
    // The audio buffer and the receive stage are left untouched until audio
    // arrives (every byte of either is written before it is read): an idle
    // talk costs no resident memory for them.
    std::memset(masterKey, 0, sizeof(masterKey));
    std::memset(sessionKey, 0, sizeof(sessionKey));
}

CTalkClnSession::~CTalkClnSession() {
    // Items still queued (audio fed to a handle that never ran, or after its
    // stop) belong to the session: free them.
    if (Valid()) ClearQueues();
    sock.Close();
    sock.Guard(nullptr);
    BEK_Mutex *locks[kLocks] = {&sendLock,     &pcmLock,    &stateLock,  &lifeLock, &stopLock,
                                &callbackLock, &cancelLock, &reasonLock, &sockLock};
    for (int i = 0; i < locksMade; ++i) BEK_MutexDestroy(locks[i]);
    BEK_EventDestroy(startDone);
    BEK_EventDestroy(sendWake);
    BEK_EventDestroy(dispatchWake);
    BEK_EventDestroy(recvWake);
    BEK_EventDestroy(sendDone);
    if (ecdhSession != 0) Sealix_DestroySession(ecdhSession);
    ecdhSession = 0;
    Wipe(masterKey, sizeof(masterKey));
    Wipe(sessionKey, sizeof(sessionKey));
}

// ---- Queues

int CTalkClnSession::PushSendItem(PacketItem *item) {
    if (item == nullptr) return -1;
    Hold hold(sendLock);
    return AppendSendLocked(item);
}

// Appends under sendLock, held by the caller: the new count, or -1 when the
// item is refused (live audio beyond the limit, or no memory).
int CTalkClnSession::AppendSendLocked(PacketItem *item) {
    if (item->streamType == static_cast<int32_t>(kStreamLive) && sendQueue.size() > kSendQueueLimit)
        return -1;
    try {
        sendQueue.push_back(item);
    } catch (...) {
        return -1;
    }
    sendDepth.store(static_cast<uint32_t>(sendQueue.size()), std::memory_order_relaxed);
    return static_cast<int>(sendQueue.size());
}

int CTalkClnSession::PopSendItem(PacketItem **out) {
    return PopFront(sendQueue, sendLock, sendDepth, out);
}

// The send thread's take: the rest of a begun message alone, or else the
// oldest item and those behind it of the same stream type, up to `most`
// items and kSmallSend bytes of live audio, or the stage's size of another
// stream type (the first item is taken whatever its size).
// Returns how many; 0 when there is nothing, or while a direct send is under
// way (it wakes the thread when it leaves work behind). The thread's previous
// batch is done when it asks again.
int CTalkClnSession::PopSendBatch(PacketItem **out, int most) {
    Hold hold(sendLock);
    if (sender == Sender::Direct) return 0;
    sender = Sender::None;
    // Once a stop has raised its flag no new message is begun: a stop that
    // found no sender may have its request on the way (what is left is freed
    // by the stop, a half-sent rest finished by it).
    if (stopFlag.load() != 0) return 0;
    int n = 0;
    if (begun != nullptr) {
        out[n++] = begun;
        begun = nullptr;
        most = 0;
    }
    size_t total = 0;
    size_t bytes = kSendStageSize;
    while (n < most && !sendQueue.empty()) {
        PacketItem *next = sendQueue.front();
        if (n > 0 && (next->streamType != out[0]->streamType ||
                      total + static_cast<size_t>(next->len) > bytes))
            break;
        if (n == 0 && next->streamType == static_cast<int32_t>(kStreamLive)) bytes = kSmallSend;
        out[n++] = next;
        total += static_cast<size_t>(next->len);
        sendQueue.pop_front();
    }
    if (n > 0) sender = Sender::Thread;
    sendDepth.store(static_cast<uint32_t>(sendQueue.size()), std::memory_order_relaxed);
    return n;
}

// An item for a message of len bytes: a spare one with room enough, or a
// new one (null when memory is short). A spare without room enough is freed.
PacketItem *CTalkClnSession::TakeSendItem(size_t len, int32_t streamType) {
    PacketItem *spare = nullptr;
    if (spareCount.load(std::memory_order_relaxed) > 0) {
        Hold hold(sendLock);
        const int32_t n = spareCount.load(std::memory_order_relaxed);
        if (n > 0) {
            spare = spareItems[n - 1];
            spareCount.store(n - 1, std::memory_order_relaxed);
            spareRoom -= static_cast<size_t>(spare->room);
        }
    }
    if (spare != nullptr && static_cast<size_t>(spare->room) >= len) {
        spare->len = static_cast<int32_t>(len);
        spare->streamType = streamType;
        spare->sent = 0;
        return spare;
    }
    FreePacketItem(spare);
    return NewPacketItem(len, streamType);
}

// Keeps sent items as spares (the send thread's, after a batch) while the
// spares stay within a batch's worth, and frees the others: those of a size
// for which a block is rarely handed in twice (larger than kSmallSend), and
// those beyond the bound. The frees are made with the lock released.
void CTalkClnSession::RecycleSendItems(PacketItem **items, int n) {
    {
        Hold hold(sendLock);
        int32_t kept = spareCount.load(std::memory_order_relaxed);
        for (int i = 0; i < n && kept < kSpareItems; ++i) {
            const size_t room = items[i]->room > 0 ? static_cast<size_t>(items[i]->room) : 0;
            if (room == 0 || room > kSmallSend || spareRoom + room > kSendStageSize) continue;
            spareItems[kept++] = items[i];
            spareRoom += room;
            items[i] = nullptr;
        }
        spareCount.store(kept, std::memory_order_relaxed);
    }
    for (int i = 0; i < n; ++i) FreePacketItem(items[i]);
}

int CTalkClnSession::PopRecvItem(PacketItem **out) {
    int left = PopFront(recvQueue, pcmLock, recvDepth, out);
    if (left >= 0) recvQueueCharge.fetch_sub(QueuedPacketCost((*out)->len));
    return left;
}

int CTalkClnSession::ClearQueues() {
    {
        Hold hold(sendLock);
        FreePacketItem(begun);
        begun = nullptr;
        for (PacketItem *item : sendQueue) FreePacketItem(item);
        sendQueue.clear();
        sendDepth.store(0, std::memory_order_relaxed);
        for (int32_t i = spareCount.load(std::memory_order_relaxed); i > 0; --i)
            FreePacketItem(spareItems[i - 1]);
        spareCount.store(0, std::memory_order_relaxed);
        spareRoom = 0;
    }
    Hold hold(pcmLock);
    for (PacketItem *item : recvQueue) FreePacketItem(item);
    recvQueue.clear();
    recvQueueCharge.store(0);
    recvDepth.store(0, std::memory_order_relaxed);
    return 0;
}

} // namespace kvx
