// Construction and destruction of a talk session, and its two queues.
#include <cstring>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

void Wipe(unsigned char *p, size_t n) {
    volatile unsigned char *v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

int PopFront(std::deque<PacketItem *> &queue, BEK_Mutex &lock, PacketItem **out) {
    if (out == nullptr) return -1;
    Hold hold(lock);
    if (queue.empty()) return -1;
    *out = queue.front();
    queue.pop_front();
    return static_cast<int>(queue.size());
}

void Drain(std::deque<PacketItem *> &queue, BEK_Mutex &lock) {
    Hold hold(lock);
    while (!queue.empty()) {
        FreePacketItem(queue.front());
        queue.pop_front();
    }
}

} // namespace

void FreePacketItem(PacketItem *item) {
    if (item == nullptr) return;
    if (item->buf != nullptr) {
        delete[] item->buf;
        item->buf = nullptr;
    }
    delete item;
}

// The queues are built by their member initialisers; if one cannot get its
// memory the exception unwinds what was built and the create call reports
// null.
CTalkClnSession::CTalkClnSession()
    : msgCallback(nullptr),
      msgUserData(nullptr),
      dataCallback(nullptr),
      dataUserData(nullptr),
      sock(BEK_INVALID_SOCKET),
      recvThread(0),
      sendThread(0),
      dispatchThread(0),
      stopFlag(0),
      sendBusy(0),
      sendQueue(),
      recvQueue(),
      pcmLen(0),
      url(),
      uuid(),
      timestamp(0),
      codecType(1),
      retryCount(0),
      connectTimeout(0),
      recvTimeout(0),
      cln(0),
      ecdhSession(0),
      dataEncrypted(0),
      ecdhEnabled(0),
      ecdhKeyFlag(0) {
    BEK_MutexCreate(&sendLock, -1);
    BEK_MutexCreate(&pcmLock, -1);
    std::memset(pcmBuffer, 0, sizeof(pcmBuffer));
    std::memset(recvScratch, 0, sizeof(recvScratch));
    std::memset(masterKey, 0, sizeof(masterKey));
    std::memset(sessionKey, 0, sizeof(sessionKey));
}

CTalkClnSession::~CTalkClnSession() {
    // Items still queued (audio fed to a handle that never ran, or after its
    // stop) belong to the session: free them.
    Drain(sendQueue, sendLock);
    Drain(recvQueue, pcmLock);
    BEK_MutexDestroy(&sendLock);
    BEK_MutexDestroy(&pcmLock);
    if (ecdhSession != 0) Sealix_DestroySession(ecdhSession);
    ecdhSession = 0;
    Wipe(masterKey, sizeof(masterKey));
    Wipe(sessionKey, sizeof(sessionKey));
}

int CTalkClnSession::PushSendItem(PacketItem *item) {
    if (item == nullptr) return -1;
    Hold hold(sendLock);
    if (item->streamType == static_cast<int32_t>(kStreamLive) &&
        sendQueue.size() > kSendQueueLimit)
        return -1;
    try {
        sendQueue.push_back(item);
    } catch (...) {
        return -1;
    }
    return static_cast<int>(sendQueue.size());
}

int CTalkClnSession::PopSendItem(PacketItem **out) { return PopFront(sendQueue, sendLock, out); }

int CTalkClnSession::PopRecvItem(PacketItem **out) { return PopFront(recvQueue, pcmLock, out); }

int CTalkClnSession::ClearQueues() {
    Drain(sendQueue, sendLock);
    Drain(recvQueue, pcmLock);
    return 0;
}

} // namespace kvx
