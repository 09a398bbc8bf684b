// kvx-relay as a member of a fleet: relays that share one user base through
// Redis. Each member keeps a key with a short time to live that holds its
// advertised address and its load; a start for a pair goes to the pair's
// owner (the member Redis records for it, else the best ranked live member,
// claimed atomically), and a sealed start's client key is recorded
// fleet-wide so a replay to any member is refused.
//
// The fleet runs on a thread and event loop of its own, with one
// asynchronous Redis connection (hiredis on libevent): no worker loop ever
// waits on Redis. Workers ask with Decide and hear the answer through their
// callback (run on the fleet's thread; it hands the answer to the worker).
// Without Redis, talks go on and starts are decided on the last known
// membership (counted as degraded) while the fleet reconnects with back-off.
#ifndef KVX_TOOLS_RELAY_RELAY_FLEET_H
#define KVX_TOOLS_RELAY_RELAY_FLEET_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet_placement.h"
#include "relay_log.h"

namespace kvx_relay {

class Fleet {
public:
    struct Settings {
        RedisAddress redis;
        std::string name = "kvx";
        std::string self; // "HOST:PORT" clients reach this relay at
        // Client keys of sealed starts are remembered this long, fleet-wide
        // (the relay's replay window).
        int64_t replayWindowMs = 600000;
        // Membership: the member key lives memberTtlMs and is refreshed every
        // heartbeatMs; a placement lives placementTtlMs and is refreshed
        // three times as often (and on every new link) while a side of its
        // pair is joined here.
        int heartbeatMs = 1000;
        int memberTtlMs = 3000;
        int placementTtlMs = 10000;
        // A start waits this long for Redis before it is decided without.
        int answerTimeoutMs = 500;
        // A command unanswered this long (or a connect not made): the link
        // is taken for dead and made again.
        int linkTimeoutMs = 2000;
        int backoffMinMs = 100;
        int backoffMaxMs = 2000;
    };

    // One start to decide. pairKey empty: an echo talk (only the replay
    // record applies); clientKey empty: a plain start.
    struct Question {
        std::string pairKey;
        std::string clientKey;
        bool marked = false; // it came through a fleet redirect
    };
    using Answer = std::function<void(const FleetDecision &)>;
    // This relay's load (talks under way), read on the fleet's thread.
    using LoadFn = std::function<int64_t()>;
    // Pairs joined here whose placement another member holds now: their
    // sides here are to be closed, so they meet again on the owner.
    using LostFn = std::function<void(const std::vector<std::string> &pairKeys)>;

    // log: the server's, which must outlive the fleet.
    Fleet(const Settings &settings, const RelayLog &log, LoadFn load, LostFn lost);
    ~Fleet();
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    // Makes the loop and starts its thread (the first connect is made
    // there). Empty text on success.
    std::string Start();
    // Leaves the fleet (the member key is deleted, within a short bound)
    // and ends the thread. Later questions are answered at once, degraded.
    void Stop();

    // Any thread. answer runs exactly once: on the fleet's thread, or on the
    // caller's once the fleet has stopped.
    void Decide(Question q, Answer answer);
    // A side of the pair joined here / left. Any thread.
    void Hold(const std::string &pairKey);
    void Release(const std::string &pairKey);
    // A redirect to the owner was sent.
    void NoteRedirect();

    // The fleet's part of the metrics page, and of the summary line.
    std::string MetricsText() const;
    std::string SummaryText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kvx_relay

#endif
