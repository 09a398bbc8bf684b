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
    {Failure::Memory, -1, -1},       {Failure::Cancelled, 116, 116},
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
    case -2:
        return Failed(Failure::Cancelled);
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

// The outcome as the public result; an accepted talk starts its workers,
// unless a stop cancelled the start meanwhile. startFromRelay says whether
// the result is the relay's own code.
int CTalkClnSession::FinishStart(StartOutcome o, bool redirected) {
    startFromRelay = false;
    const bool starts = o.kind == StartOutcome::Kind::Accepted ||
                        (o.kind == StartOutcome::Kind::Refused && o.code == 0);
    if (starts && Cancelled()) o = StartOutcome::Failed(Failure::Cancelled);
    switch (o.kind) {
    case StartOutcome::Kind::Accepted:
    case StartOutcome::Kind::Refused:
        // A refusal carrying code 0 counts as an accepted start.
        if (o.kind == StartOutcome::Kind::Refused && o.code != 0) {
            startFromRelay = true;
            return o.code;
        }
        if (StartWorkThreads() == 0) return 0;
        SetReason("the worker threads could not be started");
        return 112;
    case StartOutcome::Kind::Redirect:
        // A redirected start that redirects again is not followed.
        if (!redirected) return RedirectTalk();
        SetReason("the relay a redirect led to redirected the talk again");
        return -1;
    case StartOutcome::Kind::Failed:
        break;
    }
    return PublicFailure(o.failure, redirected);
}

void CTalkClnSession::SetTimeouts(int32_t connectMs, int32_t replyMs, int32_t deadLink) {
    connectMsSet.store(connectMs > 0 ? connectMs : 0);
    replyMsSet.store(replyMs > 0 ? replyMs : 0);
    deadLinkMs.store(deadLink > 0 ? deadLink : kDefaultDeadLinkMs);
}

// 100 with its reason when a text of the call is empty or the timestamp 0.
int CTalkClnSession::RefuseStartArguments(const std::string &urlIn, const std::string &uuidIn,
                                          int64_t ts) {
    if (urlIn.empty())
        SetReason("the url is empty");
    else if (uuidIn.empty())
        SetReason("the uuid is empty");
    else if (ts == 0)
        SetReason("the timestamp is 0");
    else
        return 0;
    return 100;
}

int CTalkClnSession::RefuseUrl() {
    SetReason("the url %.160s was not accepted: it must begin with kvx://, name a host and hold "
              "talk?",
              url.c_str());
    return 113;
}

int CTalkClnSession::StartTalk(const std::string &urlIn, int64_t ts, const std::string &uuidIn) {
    return RunStart([&]() -> int {
        if (const int refused = RefuseStartArguments(urlIn, uuidIn, ts)) return refused;
        PrepareFreshStart();
        url = urlIn;
        uuid = uuidIn;
        timestamp = ts;
        recvTimeout = kDefaultRecvTimeout;
        const int32_t reply = replyMsSet.load();
        replyMs = reply > 0 ? reply : kDefaultRecvTimeout * 1000;

        std::string host;
        int port = 0;
        if (ParseTalkUrl(host, port) != 0) return RefuseUrl();
        return FinishStart(ConnectAndStart(host, port), false);
    });
}

int CTalkClnSession::StartTalkExRetry(const std::string &urlIn, int64_t *ts, std::string &uuidIo,
                                      int retries, int connectSec, int recvSec, int *clnOut) {
    return RunStart([&]() -> int {
        if (const int refused = RefuseStartArguments(urlIn, uuidIo, ts != nullptr ? *ts : 0))
            return refused;
        PrepareFreshStart();
        retryCount = retries;
        recvTimeout = recvSec;
        connectTimeout = connectSec;
        url = urlIn;
        uuid = uuidIo;
        timestamp = *ts;

        std::string host;
        int port = 0;
        if (ParseTalkUrl(host, port) != 0) return RefuseUrl();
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
StartOutcome::Failure CTalkClnSession::PrepareStartRequest(const std::string &host, int port,
                                                           std::string &request) {
    if (host.empty()) {
        SetReason("the talk url names no host");
        return Failure::BadArgument;
    }
    if (port < 1 || port > 65535) {
        if (port == 0)
            SetReason("the talk url names no port");
        else
            SetReason("the port %d is outside 1 to 65535", port);
        return Failure::BadArgument;
    }
    if (ecdhWanted != 0 && ecdhEnabled == 0) {
        SetReason("the handle's last encryption set-up failed, and no talk starts in the clear");
        return Failure::Encryption;
    }
    if (BuildStartRequest(request, url, timestamp, uuid) < 0) {
        SetReason(ecdhWanted != 0 ? "the start request could not be built: its text is longer "
                                    "than 1,438 bytes, or the encryption failed"
                                  : "the start request could not be built: its text is longer "
                                    "than 2,048 bytes");
        return Failure::BadArgument;
    }
    return Failure::None;
}

StartOutcome CTalkClnSession::ConnectAndStart(const std::string &host, int port) {
    std::string request;
    const Failure built = PrepareStartRequest(host, port, request);
    if (built != Failure::None) return StartOutcome::Failed(built);
    const int32_t connect = connectMsSet.load();
    int r = ConnetKVX(host, port, connect > 0 ? connect : kPlainConnectTimeoutMs);
    if (r < 0) return StartOutcome::FromConnect(r);
    return ExchangeStart(request, false);
}

StartOutcome CTalkClnSession::ConnectAndStartRetry(const std::string &host, int port) {
    std::string request;
    const Failure built = PrepareStartRequest(host, port, request);
    if (built != Failure::None) return StartOutcome::Failed(built);
    // What the call leaves to the defaults takes the handle's own bounds
    // first (KVXCLN_SetTalkTimeouts), then the retrying start's defaults.
    const int32_t connectSet = connectMsSet.load();
    const int32_t replySet = replyMsSet.load();
    int timeoutMs = connectSet > 0 ? connectSet : kDefaultConnectTimeout * 1000;
    replyMs = replySet > 0 ? replySet : kDefaultRecvTimeout * 1000;
    if (retryCount < 1) retryCount = kDefaultRetryCount;
    if (connectTimeout < 1)
        connectTimeout = kDefaultConnectTimeout;
    else
        timeoutMs = connectTimeout > INT_MAX / 1000 ? INT_MAX : connectTimeout * 1000;
    if (recvTimeout < 1)
        recvTimeout = kDefaultRecvTimeout;
    else
        replyMs = recvTimeout > INT_MAX / 1000 ? INT_MAX : recvTimeout * 1000;

    int r = -103;
    int attempts = 0;
    while (attempts < retryCount) {
        ++attempts;
        r = ConnetKVX(host, port, timeoutMs);
        if (r != -103) break;
    }
    if (r == -103 && attempts > 1) AppendReason(" (%d attempts)", attempts);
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
    const bool sealed = reply.sealed;
    const bool confirmed =
        sealed && reply.verdict == StartReply::Verdict::Accepted && OpenSealedReply(reply);
    const StartOutcome o = InterpretReply(reply, retrying);
    const bool starts = o.kind == StartOutcome::Kind::Accepted ||
                        (o.kind == StartOutcome::Kind::Refused && o.code == 0);
    if (ecdhEnabled != 0 && starts && !confirmed) {
        sock.Close();
        SetReason("the relay at %s did not confirm the encryption: %s", peer,
                  !sealed ? "its reply accepting the talk was not sealed"
                          : "its sealed reply did not open, or carried no key confirmation that "
                            "checks");
        return StartOutcome::Failed(Failure::Encryption);
    }
    return o;
}

namespace {

// The printable head of a relay's reply text, for a reason (empty when the
// text holds anything but printable ASCII).
std::string PrintableHead(const std::string &text) {
    const size_t n = text.size() < 120 ? text.size() : 120;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < 0x20 || text[i] > 0x7e) return std::string();
    return text.substr(0, n);
}

} // namespace

StartOutcome CTalkClnSession::InterpretReply(const StartReply &reply, bool retrying) {
    const std::string said = reply.sealed ? std::string() : PrintableHead(reply.text);
    switch (reply.verdict) {
    case StartReply::Verdict::NotAReply:
        SetReason("the relay at %s answered with a message that is no reply", peer);
        return StartOutcome::Failed(Failure::ReplyKind);
    case StartReply::Verdict::Refused:
        SetReason("the relay at %s refused the talk with code %d%s%s", peer,
                  static_cast<int>(reply.code), said.empty() ? "" : ": ", said.c_str());
        // Reported on the calling thread, before the start call returns.
        ReportMessage(reply.code);
        return StartOutcome::Refused(reply.code);
    case StartReply::Verdict::WrongCommand:
        SetReason("the relay at %s answered another command than the start", peer);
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
    SetReason("the relay at %s answered the start with code %d%s%s", peer,
              static_cast<int>(reply.code), said.empty() ? "" : ": ", said.c_str());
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

// The reason of a failed read of the reply.
Failure CTalkClnSession::ReplyReadFailure(int r) {
    char text[128];
    const Failure f = ReadFailure(r);
    if (f == Failure::Closed)
        SetReason("the relay at %s closed the connection before its reply was complete", peer);
    else if (f == Failure::Timeout)
        SetReason("no reply within %s from the relay at %s", DurationText(replyMs, text, 32), peer);
    else
        SetReason("receiving the reply from %s failed: %s", peer,
                  SocketErrorText(text, sizeof(text)));
    return f;
}

// Sends the request and reads the whole reply, header and body, within one
// deadline of replyMs from the moment the request has gone out. A sealed
// reply's text is still the package. Nothing is sent once a stop cancelled
// the start.
StartOutcome::Failure CTalkClnSession::RequestReply(const std::string &request, StartReply &reply) {
    const BEK_SOCKET s = sock.Get();
    if (request.empty() || s == BEK_INVALID_SOCKET) return Failure::BadArgument;
    if (Cancelled()) return Failure::Cancelled;
    if (SendAll(s, request.data(), request.size(), kNoDeadline) != 0) {
        char text[128];
        SetReason("sending the start request to %s failed: %s", peer,
                  SocketErrorText(text, sizeof(text)));
        sock.Close();
        return Failure::Send;
    }
    const int64_t deadline = DeadlineIn(replyMs);

    unsigned char hb[kHeaderSize];
    int r = RecvExact(s, hb, static_cast<int>(kHeaderSize), deadline);
    if (r != static_cast<int>(kHeaderSize)) return ReplyReadFailure(r);
    const TalkPacketHeader h = DecodeHeader(hb);
    if (!IsReplyKind(h.kind)) {
        SetReason("the relay at %s answered with a message of kind %u, not a reply", peer,
                  static_cast<unsigned>(h.kind));
        return Failure::ReplyKind;
    }

    // The whole body is read, so the stream stays framed; what is kept is
    // bounded (the largest package, which is also more than a plain text).
    std::string body;
    unsigned char chunk[4096];
    uint32_t left = h.length;
    while (left > 0) {
        const int want =
            left > sizeof(chunk) ? static_cast<int>(sizeof(chunk)) : static_cast<int>(left);
        r = RecvExact(s, chunk, want, deadline);
        if (r != want) return ReplyReadFailure(r);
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
    size_t at = url.find("talk://");
    std::string host;
    int port = 0;
    if (url.empty() || at == std::string::npos ||
        ParseRedirectHead(url.substr(0, at), host, port) != 0) {
        SetReason("the relay at %s redirected the talk with a text that is not usable: %.120s",
                  peer, url.c_str());
        return 114;
    }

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
