// The start of a talk: the plain and the retrying start flows, the request /
// reply exchange, the reply's interpretation, the redirect, and the builders
// of the start and stop requests.
//
// Internal results: 0 accepted, positive = the server's code, -3 redirect,
// -6 unexpected command, -101..-109 argument, socket, connect, send, receive
// and reply failures. Only the start flows turn them into public codes.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base64.h"
#include "codec_table.h"
#include "control_payloads.h"
#include "key_values.h"
#include "talk_session.h"
#include "talk_url.h"

namespace kvx {

namespace {

constexpr int kPlainConnectTimeoutMs = 10000;
constexpr int kDefaultRecvTimeout = 15;
constexpr int kDefaultRetryCount = 3;
constexpr int kDefaultConnectTimeout = 5;
constexpr size_t kAnswerArea = 256;

int PublicCode(int internal, bool *known) {
    *known = true;
    switch (internal) {
    case -6: return 109;
    case -101: return 100;
    case -102: return 101;
    case -103: return 108;
    case -104: return 102;
    case -105: return 103;
    case -106: return 104;
    case -107: return 105;
    case -109: return 107;
    default: *known = false; return -1;
    }
}

// RecvExact-style result of a reply read to an internal result.
int ReadFailure(int r) {
    switch (r) {
    case 0: return -106;
    case -3: return -109;
    default: return -104;
    }
}

std::chrono::steady_clock::time_point DeadlineIn(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
}

} // namespace

// A new start on this handle: refused while workers of an earlier talk run;
// otherwise the state an earlier talk left (stop flag, buffered audio, an
// open socket of a failed start) is cleared so the new talk can run.
bool CTalkClnSession::PrepareFreshStart() {
    stopFlag.store(0);
    {
        BEK_MutexLock(&pcmLock);
        pcmLen.store(0);
        BEK_MutexUnlock(&pcmLock);
    }
    BEK_SOCKET old = sock.exchange(BEK_INVALID_SOCKET);
    if (old != BEK_INVALID_SOCKET) BEK_CloseSocket(old, 0);
    return true;
}

int CTalkClnSession::MapStartResult(int r) {
    if (r == 0) return StartWorkThreads() != 0 ? 112 : 0;
    if (r > 0) return r;
    if (r == -3) return RedirectTalk();
    bool known = false;
    int code = PublicCode(r, &known);
    if (known) return code;
    JoinWorkThreads();
    return -1;
}

int CTalkClnSession::StartTalk(const std::string &urlIn, int64_t ts, const std::string &uuidIn) {
    if (WorkersRunning()) return -1;
    if (urlIn.empty() || uuidIn.empty() || ts == 0) return 100;
    PrepareFreshStart();
    url = urlIn;
    uuid = uuidIn;
    timestamp = ts;
    recvTimeout = kDefaultRecvTimeout;

    std::string host;
    int port = 0;
    if (ParseTalkUrl(host, port) != 0) return 113;
    return MapStartResult(ConnectAndStart(host, port));
}

int CTalkClnSession::StartTalkExRetry(const std::string &urlIn, int64_t *ts, std::string &uuidIo,
                                      int retries, int connectSec, int recvSec, int *clnOut) {
    if (WorkersRunning()) return -1;
    if (urlIn.empty() || uuidIo.empty() || ts == nullptr || *ts == 0) return 100;
    PrepareFreshStart();
    retryCount = retries;
    recvTimeout = recvSec;
    connectTimeout = connectSec;
    url = urlIn;
    uuid = uuidIo;
    timestamp = *ts;

    std::string host;
    int port = 0;
    if (ParseTalkUrl(host, port) != 0) return 113;
    int r = ConnectAndStartRetry(host, port);
    if (r > 0) {
        *ts = timestamp;
        uuidIo = uuid;
        if (clnOut != nullptr) *clnOut = cln;
        return r;
    }
    return MapStartResult(r);
}

int CTalkClnSession::ConnectAndStart(const std::string &host, int port) {
    if (host.empty() || port < 1 || port > 65535) return -101;
    int r = ConnetKVX(host, port, kPlainConnectTimeoutMs);
    if (r < 0) return r;
    return ExchangeStart(false);
}

// Sends the start request on the connected socket and interprets the reply.
int CTalkClnSession::ExchangeStart(bool retrying) {
    std::string request;
    BuildStartRequest(request, url, timestamp, uuid);
    TalkPacketHeader h;
    std::string text;
    int r = RequestReply(request, &h, text);
    if (r < 0) return r;
    return InterpretReply(h, text, retrying);
}

int CTalkClnSession::ConnectAndStartRetry(const std::string &host, int port) {
    if (host.empty() || port < 1 || port > 65535) return -101;
    if (retryCount < 1) retryCount = kDefaultRetryCount;
    if (connectTimeout < 1) connectTimeout = kDefaultConnectTimeout;
    if (recvTimeout < 1) recvTimeout = kDefaultRecvTimeout;
    const int timeoutMs = connectTimeout > INT_MAX / 1000 ? INT_MAX : connectTimeout * 1000;

    int r = -103;
    for (int attempt = 1; attempt <= retryCount; ++attempt) {
        r = ConnetKVX(host, port, timeoutMs);
        if (r != -103) break;
    }
    if (r < 0) return r;
    return ExchangeStart(true);
}

int CTalkClnSession::InterpretReply(const TalkPacketHeader &h, const std::string &text,
                                    bool retrying) {
    const int32_t code = static_cast<int32_t>(h.code);
    if (IsRefusal(h)) {
        if (msgCallback != nullptr) msgCallback(code, msgUserData);
        return code;
    }
    if (h.command != kCmdStartReply) return -6;
    if (h.code == kCodeRedirect) {
        url = text;
        return -3;
    }
    if (h.code == kCodeAccepted) {
        codecType = LookupCodec(text);
        return 0;
    }
    if (retrying) {
        KeyMap pairs;
        SplitKeyValues(pairs, text, '&');
        for (const auto &kv : pairs) {
            if (kv.first == "timestamp")
                timestamp = static_cast<int64_t>(ReadInt32Clamped(kv.second));
            else if (kv.first == "uuid")
                uuid = kv.second;
            else if (kv.first == "cln")
                cln = ReadInt32Clamped(kv.second);
        }
    }
    return code;
}

int CTalkClnSession::RequestReply(const std::string &request, TalkPacketHeader *replyHeader,
                                  std::string &replyText) {
    replyText.clear();
    const BEK_SOCKET s = sock.load();
    if (request.empty() || s == BEK_INVALID_SOCKET) return -101;
    if (SendAll(s, request.data(), request.size()) != 0) {
        BEK_CloseSocket(s, 0);
        sock.store(BEK_INVALID_SOCKET);
        return -105;
    }

    // The first byte of the header within recvTimeout; once it has begun,
    // the rest of the reply within recvTimeout as well, so a server that
    // stalls mid-reply cannot hang the start.
    unsigned char hb[kHeaderSize];
    int r = RecvWithin(s, hb, 1, DeadlineIn(recvTimeout));
    if (r != 1) return ReadFailure(r);
    const auto deadline = DeadlineIn(recvTimeout);
    r = RecvWithin(s, hb + 1, static_cast<int>(kHeaderSize) - 1, deadline);
    if (r != static_cast<int>(kHeaderSize) - 1) return ReadFailure(r);
    TalkPacketHeader h = DecodeHeader(hb);
    *replyHeader = h;
    if (!IsReplyKind(h.kind)) return -107;
    if (h.length == 0) return 0;

    // The whole body is read, so the stream stays framed; what is kept is
    // bounded: a package is at most SEALIX_MAX_OUTPUT bytes, a plain text at
    // most 511.
    std::string body;
    unsigned char chunk[4096];
    uint32_t left = h.length;
    while (left > 0) {
        int want = left > sizeof(chunk) ? static_cast<int>(sizeof(chunk)) : static_cast<int>(left);
        r = RecvWithin(s, chunk, want, deadline);
        if (r != want) return ReadFailure(r);
        size_t room = body.size() < SEALIX_MAX_OUTPUT + 1 ? SEALIX_MAX_OUTPUT + 1 - body.size() : 0;
        body.append(reinterpret_cast<const char *>(chunk), std::min<size_t>(room, want));
        left -= static_cast<uint32_t>(want);
    }

    if (IsSealedReply(h)) {
        // A package too large for the crypto library cannot be genuine.
        if (body.size() <= SEALIX_MAX_OUTPUT && DecryptPackage(body, replyText) != 0)
            replyText.clear();
        ApplySealedReply(replyText);
        return 0;
    }
    size_t n = std::min(body.size(), kReplyTextMax);
    size_t zero = body.find('\0');
    if (zero != std::string::npos && zero < n) n = zero;
    replyText.assign(body, 0, n);
    return 0;
}

// The decrypted text of a sealed reply may carry the relay's "ecdh" answer,
// which confirms the talk keys and switches audio to data packages.
void CTalkClnSession::ApplySealedReply(std::string &text) {
    KeyMap pairs;
    SplitKeyValues(pairs, text, ';');
    auto it = pairs.find("ecdh");
    if (it == pairs.end() || it->second.empty()) return;
    // An answer that would not fit its 256-byte area is not applied.
    if (Base64DecodedBound(it->second.c_str()) > kAnswerArea) return;
    unsigned char answer[kAnswerArea];
    std::memset(answer, 0, sizeof(answer));
    int n = Base64Decode(it->second.c_str(), answer);
    std::string plain;
    DecryptPackage(std::string(reinterpret_cast<const char *>(answer), static_cast<size_t>(n)),
                   plain);
    dataEncrypted = 1;
}

int CTalkClnSession::RedirectTalk() {
    if (url.empty()) return 114;
    size_t at = url.find("talk://");
    if (at == std::string::npos) return 114;
    std::string host;
    int port = 0;
    if (ParseRedirectHead(url.substr(0, at), host, port) != 0) return 114;

    // The first server's connection is not used again.
    BEK_SOCKET old = sock.exchange(BEK_INVALID_SOCKET);
    if (old != BEK_INVALID_SOCKET) BEK_CloseSocket(old, 0);

    int r = ConnectAndStart(host, port);
    if (r == 0) return StartWorkThreads() != 0 ? 112 : 0;
    if (r > 0) return r;
    switch (r) {
    case -103: return 108;
    case -109: return 107;
    case -6: return 109;
    default: return -1;
    }
}

// Appends one control request with the given text: plain, or as a request
// package once the crypto set-up has been made. -1 (nothing appended) when
// the encryption fails.
int CTalkClnSession::AppendControlRequest(std::string &out, uint32_t command,
                                          const std::string &text) {
    if (ecdhEnabled == 0) {
        out += FrameMessage(kKindRequest, command, text.data(), text.size());
        return static_cast<int>(out.size());
    }
    std::string package;
    if (EncryptPackage(text, package, CryptoMode::Request) != 0) return -1;
    out += FrameMessage(kKindRequestSealed, command, package.data(), package.size());
    return static_cast<int>(out.size());
}

int CTalkClnSession::BuildStartRequest(std::string &out, const std::string &urlText, int64_t ts,
                                       const std::string &uuidText) {
    std::string text;
    if (FormatStartRequestText(text, urlText, ts, uuidText) < 0) return -1;
    return AppendControlRequest(out, kCmdStart, text);
}

int CTalkClnSession::BuildStopRequest(std::string &out, const std::string &urlText) {
    if (urlText.empty()) return -1;
    return AppendControlRequest(out, kCmdStop, urlText);
}

int CTalkClnSession::SendStopRequest() {
    const std::string urlCopy = url;
    std::string request;
    BuildStopRequest(request, urlCopy);
    const BEK_SOCKET s = sock.load();
    if (request.empty() || s == BEK_INVALID_SOCKET) return 0;
    // A peer that has stopped reading must not hang the stop: the request
    // goes out only when the socket takes data within a second.
    if (WaitSocket(s, true, 1, 0) > 0) SendAll(s, request.data(), request.size());
    return 0;
}

} // namespace kvx
