// The start of a talk: the plain and the retrying start flows, the request /
// reply exchange, the reply's interpretation, the redirect, and the builders
// of the start and stop requests.
//
// The exchange comes to a typed outcome (accepted, refused with the relay's
// code, redirected, or a local failure of a named kind); FinishStart turns it
// into the public result by one table, for the first relay and a redirected
// one alike. A relay's code is never mistaken for a local one.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base64.h"
#include "codec_table.h"
#include "control_payloads.h"
#include "key_values.h"
#include "start_reply.h"
#include "session_lock.h"
#include "talk_session.h"
#include "talk_url.h"

namespace kvx {

namespace {

constexpr int kPlainConnectTimeoutMs = 10000;
constexpr int kDefaultRecvTimeout = 15;
constexpr int kDefaultRetryCount = 3;
constexpr int kDefaultConnectTimeout = 5;
constexpr size_t kAnswerArea = 256;

using Failure = StartOutcome::Failure;

// Public result of a local failure: of the first relay's exchange, and of
// the redirected one (where most failures give -1).
struct FailureCode {
    Failure failure;
    int first;
    int redirected;
};
constexpr FailureCode kFailureCodes[] = {
    {Failure::BadArgument, 100, -1}, {Failure::NoSocket, 101, -1},
    {Failure::Connect, 108, 108},    {Failure::Receive, 102, -1},
    {Failure::Send, 103, -1},        {Failure::Closed, 104, -1},
    {Failure::ReplyKind, 105, -1},   {Failure::ReplyCommand, 109, 109},
    {Failure::Timeout, 107, 107},    {Failure::Encryption, 115, 115},
    {Failure::Memory, -1, -1},
};

int PublicFailure(Failure f, bool redirected) {
    for (const FailureCode &c : kFailureCodes)
        if (c.failure == f) return redirected ? c.redirected : c.first;
    return -1;
}

// An exact read's result (0 closed, -3 deadline, else failed) as a failure.
Failure ReadFailure(int r) {
    switch (r) {
    case 0:
        return Failure::Closed;
    case -3:
        return Failure::Timeout;
    default:
        return Failure::Receive;
    }
}

} // namespace

StartOutcome StartOutcome::FromConnect(int r) {
    switch (r) {
    case -102:
        return Failed(Failure::NoSocket);
    case -103:
        return Failed(Failure::Connect);
    case -1:
        return Failed(Failure::Memory);
    default:
        return Failed(Failure::BadArgument);
    }
}

// A new start on this handle begins from the values a fresh handle has:
// what an earlier talk left (stop flag, buffered audio, its codec, the
// relay's client number, the switch of its audio encryption) is cleared.
void CTalkClnSession::PrepareFreshStart() {
    stopFlag.store(0);
    {
        Hold hold(pcmLock);
        pcmLen.store(0);
        pcmStart = 0;
    }
    sock.Close();
    codecType = kFreshCodec;
    cln = 0;
    dataEncrypted = 0;
}

// The outcome as the public result; an accepted talk starts its workers.
int CTalkClnSession::FinishStart(StartOutcome o, bool redirected) {
    switch (o.kind) {
    case StartOutcome::Kind::Accepted:
        return StartWorkThreads() != 0 ? 112 : 0;
    case StartOutcome::Kind::Refused:
        // A refusal carrying code 0 counts as an accepted start.
        if (o.code == 0) return StartWorkThreads() != 0 ? 112 : 0;
        return o.code;
    case StartOutcome::Kind::Redirect:
        // A redirected start that redirects again is not followed.
        return redirected ? -1 : RedirectTalk();
    case StartOutcome::Kind::Failed:
        break;
    }
    return PublicFailure(o.failure, redirected);
}

int CTalkClnSession::StartTalk(const std::string &urlIn, int64_t ts, const std::string &uuidIn) {
    return RunStart([&]() -> int {
        if (urlIn.empty() || uuidIn.empty() || ts == 0) return 100;
        PrepareFreshStart();
        url = urlIn;
        uuid = uuidIn;
        timestamp = ts;
        recvTimeout = kDefaultRecvTimeout;

        std::string host;
        int port = 0;
        if (ParseTalkUrl(host, port) != 0) return 113;
        return FinishStart(ConnectAndStart(host, port), false);
    });
}

int CTalkClnSession::StartTalkExRetry(const std::string &urlIn, int64_t *ts, std::string &uuidIo,
                                      int retries, int connectSec, int recvSec, int *clnOut) {
    return RunStart([&]() -> int {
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
        const StartOutcome o = ConnectAndStartRetry(host, port);
        // The relay's fields are handed back for its own positive codes only.
        if (o.kind == StartOutcome::Kind::Refused && o.code > 0) {
            *ts = timestamp;
            uuidIo = uuid;
            if (clnOut != nullptr) *clnOut = cln;
        }
        return FinishStart(o, false);
    });
}

// The start request, built before anything is connected: a start that
// cannot be sent (encryption wanted but not set up, a text too long for its
// message or for the crypto library) touches no relay.
StartOutcome::Failure CTalkClnSession::PrepareStartRequest(std::string &request) {
    if (ecdhWanted != 0 && ecdhEnabled == 0) return Failure::Encryption;
    if (BuildStartRequest(request, url, timestamp, uuid) < 0) return Failure::BadArgument;
    return Failure::None;
}

StartOutcome CTalkClnSession::ConnectAndStart(const std::string &host, int port) {
    if (host.empty() || port < 1 || port > 65535) return StartOutcome::Failed(Failure::BadArgument);
    std::string request;
    const Failure built = PrepareStartRequest(request);
    if (built != Failure::None) return StartOutcome::Failed(built);
    int r = ConnetKVX(host, port, kPlainConnectTimeoutMs);
    if (r < 0) return StartOutcome::FromConnect(r);
    return ExchangeStart(request, false);
}

StartOutcome CTalkClnSession::ConnectAndStartRetry(const std::string &host, int port) {
    if (host.empty() || port < 1 || port > 65535) return StartOutcome::Failed(Failure::BadArgument);
    std::string request;
    const Failure built = PrepareStartRequest(request);
    if (built != Failure::None) return StartOutcome::Failed(built);
    if (retryCount < 1) retryCount = kDefaultRetryCount;
    if (connectTimeout < 1) connectTimeout = kDefaultConnectTimeout;
    if (recvTimeout < 1) recvTimeout = kDefaultRecvTimeout;
    const int timeoutMs = connectTimeout > INT_MAX / 1000 ? INT_MAX : connectTimeout * 1000;

    int r = -103;
    for (int attempt = 1; attempt <= retryCount; ++attempt) {
        r = ConnetKVX(host, port, timeoutMs);
        if (r != -103) break;
    }
    if (r < 0) return StartOutcome::FromConnect(r);
    return ExchangeStart(request, true);
}

// Sends the start request on the connected socket and interprets the reply.
//
// Once encryption is set up, the talk starts only with the talk keys
// confirmed: the reply accepting it must be sealed, must open, and must carry
// an "ecdh" answer that checks. Anything else that would start the talk (a
// plain accepting reply, a sealed one that does not open or has no answer, a
// refusal with code 0) closes the connection before anything more is sent
// and fails the start. The relay's refusals pass through as they are.
StartOutcome CTalkClnSession::ExchangeStart(const std::string &request, bool retrying) {
    StartReply reply;
    const Failure f = RequestReply(request, reply);
    if (f != Failure::None) return StartOutcome::Failed(f);
    const bool confirmed =
        reply.sealed && reply.verdict == StartReply::Verdict::Accepted && OpenSealedReply(reply);
    const StartOutcome o = InterpretReply(reply, retrying);
    const bool starts = o.kind == StartOutcome::Kind::Accepted ||
                        (o.kind == StartOutcome::Kind::Refused && o.code == 0);
    if (ecdhEnabled != 0 && starts && !confirmed) {
        sock.Close();
        return StartOutcome::Failed(Failure::Encryption);
    }
    return o;
}

StartOutcome CTalkClnSession::InterpretReply(const StartReply &reply, bool retrying) {
    switch (reply.verdict) {
    case StartReply::Verdict::NotAReply:
        return StartOutcome::Failed(Failure::ReplyKind);
    case StartReply::Verdict::Refused:
        // Reported on the calling thread, before the start call returns.
        ReportMessage(reply.code);
        return StartOutcome::Refused(reply.code);
    case StartReply::Verdict::WrongCommand:
        return StartOutcome::Failed(Failure::ReplyCommand);
    case StartReply::Verdict::Redirect:
        url = reply.text;
        return StartOutcome::Redirect();
    case StartReply::Verdict::Accepted:
        codecType = LookupCodec(reply.text);
        return StartOutcome::Accepted();
    case StartReply::Verdict::OtherCode:
        break;
    }
    if (retrying) {
        KeyMap pairs;
        SplitKeyValues(pairs, reply.text, '&');
        for (const auto &kv : pairs) {
            if (kv.first == "timestamp")
                timestamp = static_cast<int64_t>(ReadInt32Clamped(kv.second));
            else if (kv.first == "uuid")
                uuid = kv.second;
            else if (kv.first == "cln")
                cln = ReadInt32Clamped(kv.second);
        }
    }
    return StartOutcome::Refused(reply.code);
}

// Sends the request and reads the whole reply, header and body, within one
// deadline of recvTimeout seconds from the moment the request has gone out.
// A sealed reply's text is still the package.
StartOutcome::Failure CTalkClnSession::RequestReply(const std::string &request, StartReply &reply) {
    const BEK_SOCKET s = sock.Get();
    if (request.empty() || s == BEK_INVALID_SOCKET) return Failure::BadArgument;
    if (SendAll(s, request.data(), request.size(), kNoDeadline) != 0) {
        sock.Close();
        return Failure::Send;
    }
    const int64_t deadline = DeadlineIn(static_cast<int64_t>(recvTimeout) * 1000);

    unsigned char hb[kHeaderSize];
    int r = RecvExact(s, hb, static_cast<int>(kHeaderSize), deadline);
    if (r != static_cast<int>(kHeaderSize)) return ReadFailure(r);
    const TalkPacketHeader h = DecodeHeader(hb);
    if (!IsReplyKind(h.kind)) return Failure::ReplyKind;

    // The whole body is read, so the stream stays framed; what is kept is
    // bounded (the largest package, which is also more than a plain text).
    std::string body;
    unsigned char chunk[4096];
    uint32_t left = h.length;
    while (left > 0) {
        const int want =
            left > sizeof(chunk) ? static_cast<int>(sizeof(chunk)) : static_cast<int>(left);
        r = RecvExact(s, chunk, want, deadline);
        if (r != want) return ReadFailure(r);
        if (body.size() < kStartReplyKeep)
            body.append(reinterpret_cast<const char *>(chunk),
                        std::min<size_t>(kStartReplyKeep - body.size(), static_cast<size_t>(want)));
        left -= static_cast<uint32_t>(want);
    }

    reply = DecodeStartReply(h, body);
    return Failure::None;
}

// Opens an accepting sealed reply in place: its text becomes the opened text
// (empty when the package does not open). True when the talk keys are
// confirmed by the reply's "ecdh" answer.
bool CTalkClnSession::OpenSealedReply(StartReply &reply) {
    std::string plain;
    // A package too large for the crypto library cannot be genuine.
    const bool opened =
        reply.text.size() <= SEALIX_MAX_OUTPUT && DecryptPackage(reply.text, plain) == 0;
    if (!opened) plain.clear();
    reply.text.swap(plain);
    return opened && ApplySealedReply(reply.text);
}

// The opened text of a sealed reply carries the relay's "ecdh" answer, which
// confirms the talk keys and switches audio to data packages. True when the
// answer is there and checks.
bool CTalkClnSession::ApplySealedReply(const std::string &text) {
    KeyMap pairs;
    SplitKeyValues(pairs, text, ';');
    auto it = pairs.find("ecdh");
    if (it == pairs.end() || it->second.empty()) return false;
    // An answer that would not fit its 256-byte area is not applied.
    if (Base64DecodedBound(it->second.c_str()) > kAnswerArea) return false;
    unsigned char answer[kAnswerArea];
    std::memset(answer, 0, sizeof(answer));
    int n = Base64Decode(it->second.c_str(), answer);
    std::string plain;
    if (DecryptPackage(std::string(reinterpret_cast<const char *>(answer), static_cast<size_t>(n)),
                       plain) != 0)
        return false;
    dataEncrypted = 1;
    return true;
}

int CTalkClnSession::RedirectTalk() {
    if (url.empty()) return 114;
    size_t at = url.find("talk://");
    if (at == std::string::npos) return 114;
    std::string host;
    int port = 0;
    if (ParseRedirectHead(url.substr(0, at), host, port) != 0) return 114;

    // The first server's connection is not used again.
    sock.Close();
    return FinishStart(ConnectAndStart(host, port), true);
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

// Best effort: a stop request that cannot be built (memory), or sent before
// the deadline, is skipped; the stop goes on all the same.
void CTalkClnSession::SendStopRequest(int64_t deadline) {
    try {
        std::string request;
        BuildStopRequest(request, url);
        const BEK_SOCKET s = sock.Get();
        if (request.empty() || s == BEK_INVALID_SOCKET) return;
        SendAll(s, request.data(), request.size(), deadline);
    } catch (...) {
    }
}

} // namespace kvx
