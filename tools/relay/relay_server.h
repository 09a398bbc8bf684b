// kvx-relay's server: a listener and N worker loops (epoll readiness and
// timers through libevent), non-blocking sockets. Every connection has its
// own read state and its own bounded output buffer, so a client that stops
// reading or sends garbage costs only its own connection; the two talks of a
// pair are served by one loop.
#ifndef KVX_TOOLS_RELAY_RELAY_SERVER_H
#define KVX_TOOLS_RELAY_RELAY_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framing.h"
#include "relay_log.h"

namespace kvx_relay {

constexpr int kDefaultPort = 7300;

enum class TalkMode { Echo, Pair };

// How every start request is answered.
enum class StartPolicy {
    Accept,    // accept with the configured codec
    Refuse,    // kind 4, command 3, the configured code
    ReplyCode, // command 1 with the configured code and "timestamp=..&uuid=..&cln=.."
    Redirect,  // command 1, code 6, "kvx://HOST:PORT/talk://?<query>"
};

struct RelayConfig {
    std::string host = "127.0.0.1";
    int port = kDefaultPort; // 0 picks a free port
    TalkMode mode = TalkMode::Echo;

    StartPolicy policy = StartPolicy::Accept;
    int codec = 1;            // G711_MU
    bool codecByName = true;  // "audio_code_type=NAME;" or "audio_code_value=N;"
    int32_t refuseCode = 0;   // Refuse and ReplyCode
    std::string redirectHost; // Redirect
    int redirectPort = 0;

    // Key material shared with the clients. Non-empty: start requests must be
    // encrypted, and the talk's audio is encrypted both ways.
    std::string keyMaterial;

    // Pair mode: audio held for a side whose partner has not joined yet
    // (oldest dropped beyond it). 0 drops such audio.
    size_t holdBytes = 65536;
    // Pending output of one connection beyond which audio to it is dropped.
    size_t backlogBytes = 1 << 20;
    // Output waiting for all clients together beyond which audio to the
    // clients holding more than their share is dropped; 0: an eighth of the
    // machine's memory.
    uint64_t backlogTotalBytes = 0;
    // Audio to a connection is dropped while it would wait longer than this
    // before the client takes it (behind output in the relay's buffer or the
    // system's, sent and not acknowledged included); 0: bytes only.
    int backlogMs = 1000;
    // A connection whose client has not answered for this long fails (data
    // unacknowledged, or keepalive probes unanswered on a quiet talk); 0: the
    // system's own, many minutes.
    int deadLinkTimeoutMs = 10000;
    // A connection that has not sent a whole start request by then is closed.
    int startTimeoutMs = 30000;
    // A connection that has sent nothing at all by then is closed.
    int silentTimeoutMs = 5000;
    // A talk whose client has sent nothing for this long is closed; 0 never
    // (a client that only listens keeps its talk; a dead one is found by
    // deadLinkTimeoutMs).
    int idleTimeoutMs = 0;
    // Pair mode: when one side leaves, end the partner's talk with this code
    // (kind 8, command 3). Below 0: the partner waits for a new one.
    int32_t peerLeftCode = -1;
    // Connections served at once, in all, and from one address (0: no cap).
    int maxClients = 4096;
    int maxPerAddress = 128;
    // Worker loops; 0: one per core.
    int workers = 0;
    // Client keys of opened sealed requests are remembered for
    // replayWindowS seconds, to refuse a replayed request; at most
    // replayCacheSize at once (beyond that, new encrypted starts are refused
    // with 503 until the oldest age out); 0 remembers none.
    int replayWindowS = 600;
    size_t replayCacheSize = 262144;
    // Sealed start requests from one address that may fail to open within a
    // minute before its further ones are refused with 429; 0: no limit.
    int openFailuresPerMinute = 20;
    // A summary line every so often; 0: none.
    int statsIntervalMs = 0;
    // "HOST:PORT" of the metrics page (Prometheus text at /metrics); empty:
    // none. Port 0 picks a free one.
    std::string metricsAddress;
    // Metrics connections open at once (more are closed at once), and the
    // time one has for its whole request and reply.
    int metricsMaxConnections = 16;
    int metricsDeadlineMs = 10000;

    // Fleet membership: the fleet's Redis as "redis://HOST[:PORT][/DB]";
    // empty: no fleet. The address clients reach this relay at, "HOST[:PORT]"
    // (a name or an IPv4 address; empty: the listen address when it is one;
    // no port: the port in use). The fleet's name keeps fleets apart in one
    // Redis.
    std::string fleetRedis;
    std::string fleetAdvertise;
    std::string fleetName = "default";

    // Receives every log line (without a line end), on the log's own
    // thread, until the server is destroyed. Unset: standard error.
    std::function<void(const std::string &)> log;
    // The log's queue and the rate of lines about connections.
    LogLimits logLimits;
};

// Status codes the relay refuses a start with, besides the configured one.
constexpr int32_t kRefuseBadRequest = 400;       // malformed start request
constexpr int32_t kRefuseEncryptionNeeded = 401; // plain start to an encrypted relay
constexpr int32_t kRefuseNoEncryption = 402;     // encrypted start to a plain relay
constexpr int32_t kRefuseNotOpened = 403;        // the sealed request does not open
constexpr int32_t kRefuseUnknownOption = 405;    // authentic, with an unknown option byte
constexpr int32_t kRefuseTalkBusy = 409;         // pair mode: both sides already joined
constexpr int32_t kRefuseReplayed = 410;         // a sealed start request seen before
constexpr int32_t kRefuseMisplaced = 421;        // fleet: the pair is another member's
constexpr int32_t kRefuseRateLimited = 429;      // too many requests that did not open
constexpr int32_t kRefuseFull = 503; // the relay or the address is at its connection limit

// Largest bodies the relay accepts from a client, by kind.
constexpr uint32_t kMaxControlBody = 2048;  // plain control request
constexpr uint32_t kMaxPackageBody = 1500;  // any encrypted body
constexpr uint32_t kMaxAudioBody = 1048576; // plain audio message
// Largest body the relay sends during a talk (what the client accepts).
using kvx::kMaxTalkBody;

class RelayServer {
public:
    RelayServer();
    ~RelayServer();
    RelayServer(const RelayServer &) = delete;
    RelayServer &operator=(const RelayServer &) = delete;

    // Checks the configuration, binds and listens. Empty text on success
    // (Port() then tells the port), else what went wrong.
    std::string Open(const RelayConfig &config);
    int Port() const;
    // The metrics page's port (0 without one), after Open.
    int MetricsPort() const;
    // Serves until RequestStop. Open must have succeeded.
    void Run();
    // Makes Run return soon; safe from any thread and from a signal handler.
    // signo: the signal that asked for the stop (SIGINT or SIGTERM, for the
    // log line), or 0.
    void RequestStop(int signo = 0);
    // Logs a summary line soon; safe from any thread and from a signal handler.
    void RequestStatsDump();
    // The metrics page's text as it stands now.
    std::string MetricsText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kvx_relay

#endif
