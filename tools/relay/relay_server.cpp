// kvx-relay's poll loop and the talk protocol's server side.
//
// A connection moves through three states:
//   AwaitStart  reads one start request (plain or encrypted) and answers it by
//               the configured policy: accept, refuse, reply with a code, or
//               redirect. Only an accepted start goes on to Talking.
//   Talking     audio is echoed to its sender or relayed to the partner of
//               the pair; a stop request is acknowledged and ends the talk.
//   Closing     nothing more is read; the output is flushed, then closed.
// Any malformed message (unknown kind, body over the kind's limit, a request
// out of place) ends only its own connection, with a log line.
#include "relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <vector>

#include "base64.h"
#include "codec_table.h"
#include "framing.h"
#include "message_reader.h"
#include "relay_crypto.h"
#include "start_request.h"

namespace kvx_relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;
// Bytes read from one connection per loop turn, so a fast sender cannot keep
// the loop from the others.
constexpr size_t kReadBudget = 262144;
// A closing connection whose peer does not take its last bytes is dropped.
constexpr int kCloseGraceMs = 5000;

void SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string AddressText(const sockaddr *sa, socklen_t len) {
    char host[NI_MAXHOST] = {0};
    char serv[NI_MAXSERV] = {0};
    if (getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
    return std::string(host) + ":" + serv;
}

std::string RandomHex(size_t n) {
    static std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(digits[rng() & 15]);
    return s;
}

} // namespace

struct Conn {
    enum class State { AwaitStart, Talking, Closing };

    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    State state = State::AwaitStart;
    Clock::time_point deadline; // start deadline, then the close grace

    // Read state: the message under way.
    kvx::MessageReader reader;
    kvx::TalkPacketHeader h{};
    std::string body;

    // Output not yet taken by the socket: out[outOff..].
    std::string out;
    size_t outOff = 0;
    bool droppingAudio = false; // a backlog drop was logged and not yet cleared
    uint64_t audioDropped = 0;

    // The talk.
    std::string dev, chann, pairKey, url;
    int codec = 1;
    bool encrypted = false;
    std::unique_ptr<TalkCrypto> crypto;
    uint64_t partner = 0;
    std::deque<std::pair<uint32_t, std::string>> held; // pair mode, no partner yet
    size_t heldBytes = 0;
    bool wrongKindLogged = false;
    uint64_t audioIn = 0, audioOut = 0;

    size_t Pending() const { return out.size() - outOff; }
};

struct RelayServer::Impl {
    RelayConfig cfg;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::atomic<bool> stop{false};
    uint64_t nextId = 1;
    std::map<uint64_t, std::unique_ptr<Conn>> conns;
    std::map<std::string, std::vector<uint64_t>> pairs; // pair key -> joined sides

    ~Impl() {
        for (auto &c : conns) close(c.second->fd);
        if (listenFd >= 0) close(listenFd);
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
    }

    void Log(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char msg[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof(msg), fmt, ap);
        va_end(ap);
        if (cfg.log) {
            cfg.log(msg);
            return;
        }
        auto now = std::chrono::system_clock::now();
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
        std::fprintf(stderr, "%s.%03d kvx-relay: %s\n", stamp, ms, msg);
        std::fflush(stderr);
    }

    std::string CheckConfig() {
        if (cfg.port < 0 || cfg.port > 65535) return "port must be 0 to 65535";
        if (cfg.codecByName && !kvx::CodecName(cfg.codec))
            return "codec " + std::to_string(cfg.codec) + " has no name; answer it by number";
        if (cfg.policy == StartPolicy::Redirect) {
            if (cfg.redirectHost.empty() || cfg.redirectHost.find(':') != std::string::npos ||
                cfg.redirectHost.size() > 63)
                return "the redirect host must be a name or an IPv4 address of at most 63 "
                       "characters";
            if (cfg.redirectPort < 1 || cfg.redirectPort > 65535)
                return "the redirect port must be 1 to 65535";
        }
        if (!cfg.keyMaterial.empty()) {
            if (cfg.keyMaterial.find('\0') != std::string::npos)
                return "the key material must not hold a zero byte";
        }
        if (cfg.maxClients < 1) return "max clients must be at least 1";
        return "";
    }

    std::string Open() {
        std::string err = CheckConfig();
        if (!err.empty()) return err;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *res = nullptr;
        std::string portText = std::to_string(cfg.port);
        int rc = getaddrinfo(cfg.host.c_str(), portText.c_str(), &hints, &res);
        if (rc != 0) return "bad listen address " + cfg.host + ": " + gai_strerror(rc);
        int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            freeaddrinfo(res);
            return std::string("socket: ") + std::strerror(errno);
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            err = "cannot listen on " + AddressText(res->ai_addr, res->ai_addrlen) + ": " +
                  std::strerror(errno);
            freeaddrinfo(res);
            close(fd);
            return err;
        }
        freeaddrinfo(res);
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        SetNonBlocking(fd);
        listenFd = fd;
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + strerror(errno);
        Log("listening on %s mode=%s%s", AddressText(reinterpret_cast<sockaddr *>(&ss), len).c_str(),
            cfg.mode == TalkMode::Echo ? "echo" : "pair",
            cfg.keyMaterial.empty() ? "" : " encrypted");
        return "";
    }

    // ---- Output

    void TryFlush(Conn &c) {
        while (c.Pending() > 0) {
            ssize_t n = send(c.fd, c.out.data() + c.outOff, c.Pending(), MSG_NOSIGNAL);
            if (n > 0) {
                c.outOff += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break; // EAGAIN or an error: poll reports the error later
        }
        if (c.outOff == c.out.size()) {
            c.out.clear();
            c.outOff = 0;
        } else if (c.outOff > 65536 && c.outOff * 2 > c.out.size()) {
            c.out.erase(0, c.outOff);
            c.outOff = 0;
        }
        if (c.droppingAudio && c.Pending() * 2 <= cfg.backlogBytes) {
            c.droppingAudio = false;
            Log("#%llu backlog cleared, %llu audio bytes dropped so far",
                static_cast<unsigned long long>(c.id),
                static_cast<unsigned long long>(c.audioDropped));
        }
    }

    void Queue(Conn &c, const std::string &bytes) {
        c.out += bytes;
        TryFlush(c);
    }

    // Sends audio to c: split to the largest body the client takes, sealed
    // when the talk is encrypted, dropped while c's backlog is full.
    void SendAudio(Conn &c, uint32_t command, const std::string &plain) {
        if (c.state != Conn::State::Talking) return;
        if (c.Pending() > cfg.backlogBytes) {
            c.audioDropped += plain.size();
            if (!c.droppingAudio) {
                c.droppingAudio = true;
                Log("#%llu not reading: dropping audio to it (backlog %zu bytes)",
                    static_cast<unsigned long long>(c.id), c.Pending());
            }
            return;
        }
        // An empty audio message would only make the client report a failure.
        for (size_t off = 0; off < plain.size();) {
            size_t n = std::min<size_t>(kMaxTalkBody, plain.size() - off);
            std::string piece = plain.substr(off, n);
            if (c.encrypted) {
                std::string pkg;
                if (!c.crypto->SealData(piece, pkg)) {
                    Log("#%llu error: cannot seal audio", static_cast<unsigned long long>(c.id));
                    return;
                }
                c.out += kvx::FrameMessage(kvx::kKindAudioSealed, command, 0, pkg);
            } else {
                c.out += kvx::FrameMessage(kvx::kKindAudio, command, 0, piece);
            }
            c.audioOut += n;
            off += n;
        }
        TryFlush(c);
    }

    void BeginClose(Conn &c) {
        c.state = Conn::State::Closing;
        c.deadline = Clock::now() + std::chrono::milliseconds(kCloseGraceMs);
        LeaveTalk(c);
    }

    // ---- Pair mode

    void LeaveTalk(Conn &c) {
        if (c.pairKey.empty()) return;
        auto it = pairs.find(c.pairKey);
        if (it != pairs.end()) {
            auto &ids = it->second;
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == c.id) {
                    ids.erase(ids.begin() + static_cast<long>(i));
                    break;
                }
            if (ids.empty()) pairs.erase(it);
        }
        if (c.partner) {
            auto p = conns.find(c.partner);
            if (p != conns.end()) {
                Conn &other = *p->second;
                other.partner = 0;
                if (cfg.peerLeftCode >= 0 && other.state == Conn::State::Talking) {
                    Log("end #%llu code=%d (partner #%llu left)",
                        static_cast<unsigned long long>(other.id), cfg.peerLeftCode,
                        static_cast<unsigned long long>(c.id));
                    Queue(other, kvx::FrameMessage(kvx::kKindEnd, kvx::kCmdEnd,
                                       static_cast<uint32_t>(cfg.peerLeftCode), ""));
                    other.pairKey.clear(); // already out of the slot below
                    auto slot = pairs.find(c.pairKey);
                    if (slot != pairs.end()) {
                        auto &ids = slot->second;
                        for (size_t i = 0; i < ids.size(); ++i)
                            if (ids[i] == other.id) {
                                ids.erase(ids.begin() + static_cast<long>(i));
                                break;
                            }
                        if (ids.empty()) pairs.erase(slot);
                    }
                    other.state = Conn::State::Closing;
                    other.deadline = Clock::now() + std::chrono::milliseconds(kCloseGraceMs);
                } else {
                    Log("#%llu waits for a new partner (partner #%llu left)",
                        static_cast<unsigned long long>(other.id),
                        static_cast<unsigned long long>(c.id));
                }
            }
            c.partner = 0;
        }
        c.pairKey.clear();
    }

    bool PairFull(const std::string &key) const {
        auto it = pairs.find(key);
        return it != pairs.end() && it->second.size() >= 2;
    }

    // Joins c (already talking) to its pair slot, which has room; a waiting
    // partner's held audio goes to c at once.
    void JoinPair(Conn &c, const std::string &key) {
        auto &ids = pairs[key];
        ids.push_back(c.id);
        c.pairKey = key;
        if (ids.size() == 2) {
            Conn &other = *conns.at(ids[0]);
            other.partner = c.id;
            c.partner = other.id;
            Log("pair #%llu <-> #%llu dev=%s chann=%s, %zu held bytes delivered",
                static_cast<unsigned long long>(other.id), static_cast<unsigned long long>(c.id),
                c.dev.c_str(), c.chann.c_str(), other.heldBytes);
            while (!other.held.empty()) {
                SendAudio(c, other.held.front().first, other.held.front().second);
                other.held.pop_front();
            }
            other.heldBytes = 0;
        }
    }

    void Hold(Conn &c, uint32_t command, const std::string &plain) {
        if (cfg.holdBytes == 0 || plain.size() > cfg.holdBytes) return;
        c.held.emplace_back(command, plain);
        c.heldBytes += plain.size();
        while (c.heldBytes > cfg.holdBytes) {
            c.heldBytes -= c.held.front().second.size();
            c.held.pop_front();
        }
    }

    // ---- Start requests

    void Refuse(Conn &c, int32_t code, const std::string &why) {
        Log("refuse #%llu code=%d (%s)", static_cast<unsigned long long>(c.id), code, why.c_str());
        Queue(c, kvx::FrameMessage(kvx::kKindRefusal, kvx::kCmdEnd, static_cast<uint32_t>(code), ""));
        BeginClose(c);
    }

    std::string CodecText(int codec) const {
        if (cfg.codecByName) return std::string("audio_code_type=") + kvx::CodecName(codec) + ";";
        return "audio_code_value=" + std::to_string(codec) + ";";
    }

    void HandleStart(Conn &c) {
        bool sealed = c.h.kind == kvx::kKindRequestSealed;
        bool keyed = !cfg.keyMaterial.empty();
        if (keyed && !sealed) return Refuse(c, kRefuseEncryptionNeeded, "plain start to an encrypted relay");
        if (!keyed && sealed) return Refuse(c, kRefuseNoEncryption, "encrypted start to a plain relay");

        std::string text = c.body;
        if (sealed) {
            std::string err;
            c.crypto = CreateTalkCrypto(cfg.keyMaterial, err);
            if (!c.crypto) return Refuse(c, kRefuseBadRequest, err);
            if (!c.crypto->OpenRequest(c.body, text))
                return Refuse(c, kRefuseBadRequest, "start request package does not open");
        }
        StartRequest req;
        std::string err = ParseStartRequest(text, req);
        if (!err.empty()) return Refuse(c, kRefuseBadRequest, "bad start request: " + err);
        QueryMap q = ParseTalkQuery(req.url);
        auto dev = q.find("dev");
        if (dev == q.end() || dev->second.empty())
            return Refuse(c, kRefuseBadRequest, "no dev in the talk url");
        c.dev = dev->second;
        c.chann = q.count("chann") ? q["chann"] : "";
        c.url = req.url;
        unsigned long long id = c.id;

        switch (cfg.policy) {
        case StartPolicy::Refuse:
            return Refuse(c, cfg.refuseCode, "configured refusal, dev=" + c.dev);
        case StartPolicy::ReplyCode: {
            std::string body = "timestamp=" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                               "&uuid=" + RandomHex(32) + "&cln=" + std::to_string(id);
            Log("refuse #%llu code=%d (reply with fresh timestamp, uuid and cln) dev=%s", id,
                cfg.refuseCode, c.dev.c_str());
            Queue(c, kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStartReply, static_cast<uint32_t>(cfg.refuseCode),
                           body));
            return BeginClose(c);
        }
        case StartPolicy::Redirect: {
            size_t qpos = req.url.find('?');
            std::string target = cfg.redirectHost + ":" + std::to_string(cfg.redirectPort);
            std::string body = "kvx://" + target + "/talk://" +
                               (qpos == std::string::npos ? std::string("?") : req.url.substr(qpos));
            Log("redirect #%llu to %s dev=%s", id, target.c_str(), c.dev.c_str());
            Queue(c, kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStartReply, kvx::kCodeRedirect, body));
            return BeginClose(c);
        }
        case StartPolicy::Accept: break;
        }

        const std::string key = c.dev + "\n" + c.chann;
        if (cfg.mode == TalkMode::Pair && PairFull(key))
            return Refuse(c, kRefuseTalkBusy,
                          "both sides of dev=" + c.dev + " chann=" + c.chann + " already joined");
        c.codec = cfg.codec;
        c.state = Conn::State::Talking;
        if (sealed) {
            std::string answer;
            if (!c.crypto->MakeAnswer(answer)) {
                return Refuse(c, kRefuseBadRequest, "cannot make the key agreement answer");
            }
            std::string reply = "ecdh=" + answer + ";" + CodecText(c.codec);
            // The client looks for codec names anywhere in the text; should
            // the answer happen to spell an earlier name, answer by number.
            if (kvx::LookupCodec(reply) != c.codec)
                reply = "ecdh=" + answer + ";audio_code_value=" + std::to_string(c.codec) + ";";
            std::string pkg;
            if (!c.crypto->SealReply(reply, pkg)) {
                return Refuse(c, kRefuseBadRequest, "cannot seal the start reply");
            }
            c.encrypted = true;
            Queue(c, kvx::FrameMessage(kvx::kKindReplySealed, kvx::kCmdStartReply, kvx::kCodeAccepted, pkg));
        } else {
            Queue(c, kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStartReply, kvx::kCodeAccepted, CodecText(c.codec)));
        }
        bool waits = cfg.mode == TalkMode::Pair && !pairs.count(key);
        Log("start #%llu dev=%s chann=%s ts=%s codec=%s(%d) %s %s%s", id, c.dev.c_str(),
            c.chann.c_str(), req.timestamp.c_str(),
            kvx::CodecName(c.codec) ? kvx::CodecName(c.codec) : "?", c.codec,
            cfg.mode == TalkMode::Echo ? "echo" : "pair", sealed ? "encrypted" : "plain",
            waits ? ", waiting for a partner" : "");
        // The reply is queued first, so held audio of a partner follows it.
        if (cfg.mode == TalkMode::Pair) JoinPair(c, key);
    }

    // ---- Talk messages

    void HandleAudio(Conn &c) {
        bool sealed = c.h.kind == kvx::kKindAudioSealed;
        if (sealed != c.encrypted) {
            if (!c.wrongKindLogged) {
                c.wrongKindLogged = true;
                Log("#%llu error: %s audio in %s talk dropped", static_cast<unsigned long long>(c.id),
                    sealed ? "encrypted" : "plain", c.encrypted ? "an encrypted" : "a plain");
            }
            return;
        }
        std::string plain;
        if (sealed) {
            if (!c.crypto->OpenData(c.body, plain)) {
                Log("#%llu error: audio package does not open; dropped",
                    static_cast<unsigned long long>(c.id));
                return;
            }
        } else {
            plain.swap(c.body);
        }
        c.audioIn += plain.size();
        uint32_t command = c.h.command;
        if (cfg.mode == TalkMode::Echo) return SendAudio(c, command, plain);
        if (c.partner) {
            auto p = conns.find(c.partner);
            if (p != conns.end()) return SendAudio(*p->second, command, plain);
        }
        Hold(c, command, plain);
    }

    void HandleStop(Conn &c) {
        if (c.h.kind == kvx::kKindRequestSealed && c.crypto) {
            std::string plain;
            if (!c.crypto->OpenRequest(c.body, plain))
                Log("#%llu stop request package does not open; stopping all the same",
                    static_cast<unsigned long long>(c.id));
        }
        Log("stop #%llu dev=%s audio in=%llu out=%llu dropped=%llu",
            static_cast<unsigned long long>(c.id), c.dev.c_str(),
            static_cast<unsigned long long>(c.audioIn), static_cast<unsigned long long>(c.audioOut),
            static_cast<unsigned long long>(c.audioDropped));
        Queue(c, kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStop, 0, ""));
        BeginClose(c);
    }

    // A whole message is in c.h / c.body. False ends the connection at once.
    bool HandleMessage(Conn &c) {
        const uint32_t kind = c.h.kind, cmd = c.h.command;
        bool request = kind == kvx::kKindRequest || kind == kvx::kKindRequestSealed;
        if (request && cmd == kvx::kCmdStop) {
            HandleStop(c);
            return true;
        }
        if (c.state == Conn::State::AwaitStart) {
            if (request && cmd == kvx::kCmdStart) {
                HandleStart(c);
                return true;
            }
            Log("error #%llu: message kind %u command %u before a start request; closing",
                static_cast<unsigned long long>(c.id), kind, cmd);
            return false;
        }
        if (kind == kvx::kKindAudio || kind == kvx::kKindAudioSealed) {
            HandleAudio(c);
            return true;
        }
        Log("error #%llu: unexpected message kind %u command %u during the talk; closing",
            static_cast<unsigned long long>(c.id), kind, cmd);
        return false;
    }

    // What a client may send: only a start request before its talk starts,
    // then audio and a stop request.
    static kvx::MessageLimits StartLimits() {
        kvx::MessageLimits l;
        l.Allow(kvx::kKindRequest, kMaxControlBody).Allow(kvx::kKindRequestSealed, kMaxPackageBody);
        l.onlyCommand = kvx::kCmdStart;
        return l;
    }
    static kvx::MessageLimits TalkLimits() {
        kvx::MessageLimits l;
        l.Allow(kvx::kKindRequest, kMaxControlBody)
            .Allow(kvx::kKindRequestSealed, kMaxPackageBody)
            .Allow(kvx::kKindAudio, kMaxAudioBody)
            .Allow(kvx::kKindAudioSealed, kMaxPackageBody);
        return l;
    }

    void LogFramingError(Conn &c) {
        const kvx::TalkPacketHeader &h = c.reader.header();
        const bool known = h.kind >= kvx::kKindRequest && h.kind <= kvx::kKindEnd;
        const bool early = c.state == Conn::State::AwaitStart &&
                           c.reader.error() != kvx::FramingError::Oversized && known;
        if (early)
            Log("error #%llu: message kind %u command %u before a start request; closing",
                static_cast<unsigned long long>(c.id), h.kind, h.command);
        else
            Log("error #%llu: %s; closing", static_cast<unsigned long long>(c.id),
                kvx::DescribeFramingError(c.reader.error(), h, c.reader.limits()).c_str());
    }

    // Feeds received bytes to the message reader. False ends the connection.
    bool Consume(Conn &c, const unsigned char *p, size_t n) {
        while (n > 0 && c.state != Conn::State::Closing) {
            c.reader.SetLimits(c.state == Conn::State::AwaitStart ? StartLimits() : TalkLimits());
            size_t used = c.reader.Feed(p, n);
            p += used;
            n -= used;
            if (c.reader.status() == kvx::MessageReader::Status::Error) {
                LogFramingError(c);
                return false;
            }
            if (c.reader.status() != kvx::MessageReader::Status::Message) break;
            c.h = c.reader.header();
            c.body.swap(c.reader.mutableBody());
            if (!HandleMessage(c)) return false;
        }
        return true;
    }

    // ---- Connections

    void Accept() {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof(ss);
            int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&ss), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    Log("error: accept: %s", std::strerror(errno));
                return;
            }
            std::string peer = AddressText(reinterpret_cast<sockaddr *>(&ss), len);
            if (static_cast<int>(conns.size()) >= cfg.maxClients) {
                Log("error: %s refused: %d clients already connected", peer.c_str(), cfg.maxClients);
                close(fd);
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto c = std::make_unique<Conn>();
            c->id = nextId++;
            c->fd = fd;
            c->peer = peer;
            c->deadline = Clock::now() + std::chrono::milliseconds(cfg.startTimeoutMs);
            Log("connect #%llu from %s", static_cast<unsigned long long>(c->id), peer.c_str());
            conns.emplace(c->id, std::move(c));
        }
    }

    void Drop(uint64_t id, const char *why) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn &c = *it->second;
        LeaveTalk(c);
        Log("close #%llu (%s)", static_cast<unsigned long long>(id), why);
        close(c.fd);
        conns.erase(it);
    }

    // Reads what c has (within the turn's budget). Returns a reason when the
    // connection must end, nullptr otherwise.
    const char *ReadFrom(Conn &c) {
        unsigned char buf[kReadChunk];
        size_t total = 0;
        while (total < kReadBudget && c.state != Conn::State::Closing) {
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                total += static_cast<size_t>(n);
                if (!Consume(c, buf, static_cast<size_t>(n))) return "protocol error";
                continue;
            }
            if (n == 0) {
                if (c.state == Conn::State::AwaitStart) return "peer closed before a start request";
                return c.state == Conn::State::Talking ? "peer closed the talk" : nullptr;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return "receive failed";
        }
        return nullptr;
    }

    void Run() {
        std::vector<pollfd> pfds;
        std::vector<uint64_t> ids;
        while (!stop.load()) {
            pfds.clear();
            ids.clear();
            pfds.push_back({wake[0], POLLIN, 0});
            pfds.push_back({listenFd, POLLIN, 0});
            Clock::time_point now = Clock::now();
            int timeoutMs = 1000;
            for (auto &e : conns) {
                Conn &c = *e.second;
                short ev = 0;
                if (c.state != Conn::State::Closing) ev |= POLLIN;
                if (c.Pending() > 0) ev |= POLLOUT;
                pfds.push_back({c.fd, ev, 0});
                ids.push_back(c.id);
                if (c.state != Conn::State::Talking) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now)
                                    .count();
                    timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(timeoutMs, left + 1)));
                }
            }
            int rc = poll(pfds.data(), pfds.size(), timeoutMs);
            if (rc < 0 && errno != EINTR) {
                Log("error: poll: %s", std::strerror(errno));
                break;
            }
            if (pfds[0].revents & POLLIN) {
                char drain[64];
                while (read(wake[0], drain, sizeof(drain)) > 0) {
                }
            }
            if (pfds[1].revents & POLLIN) Accept();
            for (size_t i = 0; i < ids.size(); ++i) {
                auto it = conns.find(ids[i]);
                if (it == conns.end()) continue; // dropped earlier in this turn
                Conn &c = *it->second;
                short re = pfds[i + 2].revents;
                const char *why = nullptr;
                if (re & (POLLIN | POLLHUP | POLLERR)) {
                    if (c.state != Conn::State::Closing) why = ReadFrom(c);
                    else if (re & (POLLHUP | POLLERR)) why = "peer gone";
                }
                if (!why && (re & POLLOUT)) TryFlush(c);
                if (!why && c.state == Conn::State::Closing && c.Pending() == 0) why = "talk over";
                if (why) Drop(c.id, why);
            }
            now = Clock::now();
            std::vector<std::pair<uint64_t, const char *>> expired;
            for (auto &e : conns) {
                Conn &c = *e.second;
                // A talk another connection ended in this turn may be done already.
                if (c.state == Conn::State::Closing && c.Pending() == 0) {
                    expired.emplace_back(c.id, "talk over");
                    continue;
                }
                if (c.state == Conn::State::Talking || now < c.deadline) continue;
                expired.emplace_back(c.id, c.state == Conn::State::AwaitStart
                                               ? "no start request in time"
                                               : "peer did not take the last bytes in time");
            }
            for (auto &e : expired) Drop(e.first, e.second);
        }
        for (auto it = conns.begin(); it != conns.end();) {
            Conn &c = *it->second;
            Log("close #%llu (relay stopping)", static_cast<unsigned long long>(c.id));
            close(c.fd);
            it = conns.erase(it);
        }
        pairs.clear();
    }
};

RelayServer::RelayServer() : impl_(new Impl) {}
RelayServer::~RelayServer() = default;

std::string RelayServer::Open(const RelayConfig &config) {
    impl_->cfg = config;
    return impl_->Open();
}

int RelayServer::Port() const { return impl_->port; }

void RelayServer::Run() { impl_->Run(); }

void RelayServer::RequestStop() {
    impl_->stop.store(true);
    if (impl_->wake[1] >= 0) {
        char b = 1;
        ssize_t r = write(impl_->wake[1], &b, 1);
        (void)r;
    }
}

} // namespace kvx_relay
