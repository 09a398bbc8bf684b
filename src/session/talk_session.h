// CTalkClnSession: the object behind one talk handle.
//
// Files of this folder, one concern each:
//   session_object.cpp   construction, destruction, queues
//   session_url.cpp      talk URL and redirect head
//   session_connect.cpp  server connection, probes, RecvExact
//   session_start.cpp    start flows, exchange, redirect, request builders
//   session_workers.cpp  receive, dispatch and send threads; stop
//   session_input.cpp    audio input path
//   session_crypto.cpp   encryption set-up and package operations
//
// Locks: sendLock guards sendQueue; pcmLock guards pcmBuffer, pcmLen and
// recvQueue. They are never held together, nor across a callback, a socket
// call or a pause. stopFlag, sock and pcmLen are atomics because the workers
// read them without a lock; the other plain fields are written before the
// workers start.
#ifndef KVX_SESSION_TALK_SESSION_H
#define KVX_SESSION_TALK_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "bek.h"
#include "framing.h"
#include "kvx_client_lib.h"
#include "sealix.h"

namespace kvx {

// One queued message (send queue: header and body) or received packet.
struct PacketItem {
    unsigned char *buf = nullptr; // owned array (new[] nothrow / delete[])
    int32_t len = 0;
    int32_t streamType = 0x4100;
};

// Frees the item's buffer (if any), then the item. Null is ignored.
void FreePacketItem(PacketItem *item);

// Reads exactly n bytes. wait > 0: at most wait seconds for the first byte.
// Returns n, 0 (peer closed), -1 (bad argument), -2 (receive failed) or -3
// (nothing readable within the wait, or the wait failed).
int RecvExact(BEK_SOCKET sock, unsigned char *buf, int n, int wait);

// Reads exactly n bytes, all of them before the deadline. Same results as
// RecvExact (-3 when the deadline passes first).
int RecvWithin(BEK_SOCKET sock, unsigned char *buf, int n,
               std::chrono::steady_clock::time_point deadline);

// Waits at most sec seconds and usec microseconds until s is readable (or
// writable). Returns the runtime select's result: above 0 ready, 0 time-out,
// below 0 failure.
int WaitSocket(BEK_SOCKET s, bool forWrite, int32_t sec, int32_t usec);

// Sends all len bytes, looping over partial sends. 0, or -1 when a send fails.
int SendAll(BEK_SOCKET sock, const void *data, size_t len);

// The two route probes: 1 when the machine has a route for the family.
int ProbeIPv4();
int ProbeIPv6();

class CTalkClnSession {
public:
    static constexpr int32_t kPcmCapacity = 0x80000;
    static constexpr int32_t kRecvScratchSize = 0x2C00;
    static constexpr int32_t kChunk = 320;
    static constexpr size_t kSendQueueLimit = 200;

    enum class CryptoMode { Request, Data };

    CTalkClnSession();
    ~CTalkClnSession();
    CTalkClnSession(const CTalkClnSession &) = delete;
    CTalkClnSession &operator=(const CTalkClnSession &) = delete;

    // ---- URL (session_url.cpp)
    int ParseTalkUrl(std::string &host, int &port) const;

    // ---- Connection (session_connect.cpp)
    int ConnetKVX(std::string host, int port, int timeoutMs);

    // ---- Start (session_start.cpp); public result codes
    int StartTalk(const std::string &url, int64_t timestamp, const std::string &uuid);
    int StartTalkExRetry(const std::string &url, int64_t *timestamp, std::string &uuid,
                         int retryCount, int connectTimeout, int recvTimeoutSec, int *clnOut);
    // Internal results
    int ConnectAndStart(const std::string &host, int port);
    int ConnectAndStartRetry(const std::string &host, int port);
    int RequestReply(const std::string &request, TalkPacketHeader *replyHeader,
                     std::string &replyText);
    int RedirectTalk();
    int BuildStartRequest(std::string &out, const std::string &url, int64_t timestamp,
                          const std::string &uuid);
    int BuildStopRequest(std::string &out, const std::string &url);
    int SendStopRequest();
    int AppendControlRequest(std::string &out, uint32_t command, const std::string &text);

    // ---- Workers and stop (session_workers.cpp)
    static int BEK_CALL RecvThreadProc(void *arg);
    static int BEK_CALL SendThreadProc(void *arg);
    static int BEK_CALL DispatchThreadProc(void *arg);
    int StartWorkThreads();
    int JoinWorkThreads();
    int StopTalk();
    bool WorkersRunning() const;

    // ---- Queues (session_object.cpp)
    int PushSendItem(PacketItem *item);
    int PopSendItem(PacketItem **out);
    int PopRecvItem(PacketItem **out);
    int ClearQueues();

    // ---- Input (session_input.cpp)
    int InputAudioData(const unsigned char *data, int32_t count, int32_t streamType);

    // ---- Crypto (session_crypto.cpp)
    int SetupEcdh(const std::string &keyMaterial, uint8_t option);
    int EncryptPackage(const std::string &plain, std::string &out, CryptoMode mode);
    int DecryptPackage(const std::string &package, std::string &out);

    // ---- Members
    KVXCLN_MsgCallBack msgCallback;
    void *msgUserData;
    KVXCLN_DataCallBack dataCallback;
    void *dataUserData;
    std::atomic<BEK_SOCKET> sock;
    std::atomic<BEK_THREAD> recvThread;
    std::atomic<BEK_THREAD> sendThread;
    std::atomic<BEK_THREAD> dispatchThread;
    std::atomic<uint8_t> stopFlag;
    // 1 while the send thread runs its loop; lets the stop bound its wait.
    std::atomic<uint8_t> sendBusy;
    std::deque<PacketItem *> sendQueue;
    BEK_Mutex sendLock;
    std::deque<PacketItem *> recvQueue;
    unsigned char pcmBuffer[kPcmCapacity];
    BEK_Mutex pcmLock;
    std::atomic<int32_t> pcmLen;
    unsigned char recvScratch[kRecvScratchSize];
    std::string url;
    std::string uuid;
    int64_t timestamp;
    int32_t codecType;
    int32_t retryCount;
    int32_t connectTimeout;
    int32_t recvTimeout;
    int32_t cln;
    SEALIX_SESSION ecdhSession;
    uint8_t dataEncrypted;
    uint8_t ecdhEnabled;
    uint8_t ecdhKeyFlag;
    unsigned char masterKey[32];
    unsigned char sessionKey[32];

private:
    void ReportMessage(int32_t code);
    int ExchangeStart(bool retrying);
    int InterpretReply(const TalkPacketHeader &h, const std::string &text, bool retrying);
    void ApplySealedReply(std::string &text);
    bool RecvTurn();
    void SendTurn();
    void DispatchTurn();
    bool ReceiveAudioBody(BEK_SOCKET s, uint32_t length);
    void WaitForWorkers();
    bool PrepareFreshStart();
    int MapStartResult(int r);
};

} // namespace kvx

#endif
