// The fleet's loop: one asynchronous Redis connection (hiredis on libevent),
// the heartbeat that keeps this member's key and reads the membership, the
// decisions of starts, and the refresh of the placements this relay holds.
// Everything here runs on the fleet's own thread; other threads only put
// questions into the inbox and note joined and left pairs.
#include "relay_fleet.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "bek.h"
#include "fleet_scripts.h"
#include "relay_metrics.h"

namespace kvx_relay {

namespace {

// Placement keys per refresh call, so one call never holds Redis long.
constexpr size_t kRefreshBatch = 500;
// The sweep for answers and links that waited too long.
constexpr int kSweepMs = 50;
// How long a stopping relay waits for its leave to reach Redis.
constexpr int kLeaveWaitMs = 500;

// Splits milliseconds into whole seconds and a rest in microseconds: 1500 becomes 1 s and 500000
// us. The microseconds have to stay below 1000000, hence the remainder.
timeval Tv(int ms) {
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Turns a reply array into texts of the same count and order. An element that is no text, such as
// nil or an integer, becomes an empty string instead of being skipped, since callers read pairs by
// position. Null or a reply of another type gives an empty list.
std::vector<std::string> Strings(const redisReply *r) {
    std::vector<std::string> out;
    if (!r || r->type != REDIS_REPLY_ARRAY) return out;
    for (size_t i = 0; i < r->elements; ++i) {
        const redisReply *e = r->element[i];
        if (e && (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS))
            out.emplace_back(e->str, e->len);
        else
            out.emplace_back();
    }
    return out;
}

// Reads the number after "talks=" (6 characters), wherever that stands in the value: "talks=12"
// gives 12. Without the mark the count is 0.
int64_t TalksOf(const std::string &value) {
    size_t at = value.find("talks=");
    return at == std::string::npos ? 0 : std::strtoll(value.c_str() + at + 6, nullptr, 10);
}

} // namespace

// Connect, OnResolved and ConnectTo bring the link up, Up sends the first heartbeat, and Failed
// arranges the next attempt. A start travels from Decide through the inbox to Ask, and is then
// answered by the reply, by Sweep or by BeginStop, whichever reaches its entry in waiting first.
struct Fleet::Impl {
    Impl(const Settings &settings, const RelayLog &l, LoadFn ld, LostFn ls) :
        s(settings),
        keys(settings.name),
        log(l),
        load(std::move(ld)),
        lost(std::move(ls)),
        rng(std::random_device{}()) {}

    const Settings s;
    const FleetKeys keys;
    const RelayLog &log; // the server's, which outlives the fleet
    // Both callbacks run on the fleet's thread and either may be empty: load supplies the talk
    // count for the heartbeat, lost receives the pair keys that another member took.
    const LoadFn load;
    const LostFn lost;

    event_base *base = nullptr;
    evdns_base *dns = nullptr;
    event *wakeEv = nullptr, *beatEv = nullptr, *sweepEv = nullptr, *retryEv = nullptr;
    event *abortEv = nullptr, *leaveEv = nullptr;
    std::thread thread;
    bool started = false;

    // ---- The link (fleet thread only)
    enum class Link { Down, Resolving, Connecting, Up };
    // Connect begins only from Down. Up also requires the scripts to be loaded, so Connecting goes
    // on for a while after the socket has connected.
    Link link = Link::Down;
    // Null when there is no connection. hiredis frees the context itself after a failed connect or
    // a disconnect, so those callbacks just clear the pointer.
    redisAsyncContext *ac = nullptr;
    evdns_getaddrinfo_request *resolving = nullptr;
    // Set once per attempt, so linkTimeoutMs bounds the lookup, the connect and the script loading
    // together.
    int64_t attemptStartedMs = 0;
    // The last wait before jitter was applied; 0 when nothing has failed since the link was last
    // up.
    int backoffMs = 0;
    bool everUp = false;
    bool downLogged = false; // the loss of the link was logged and not yet its return
    int64_t downSinceMs = 0;
    bool stopping = false;
    bool tearingDown = false; // inside our own redisAsyncFree
    std::string abortWhy;
    std::string shaDecide, shaBeat, shaRefresh, shaLeave;
    int scriptsLoading = 0;
    // Send times of the commands in flight, oldest first (replies come in
    // order on one connection).
    std::deque<int64_t> inflight;
    std::mt19937 rng;

    // ---- Starts waiting for Redis (fleet thread only)
    struct Waiting {
        Question q;
        Answer answer;
    };
    // Starts sent to Redis and not yet answered, by id. Whoever removes an entry answers it, so a
    // late reply finds nothing and is dropped.
    std::unordered_map<uint64_t, Waiting> waiting;
    // Deadline and id, in the order asked. The timeout is the same for each start and the clock is
    // monotonic, so the front is always the earliest.
    std::deque<std::pair<int64_t, uint64_t>> deadlines;
    uint64_t nextId = 1;

    // ---- Membership as last read (fleet thread only)
    std::map<std::string, std::string> view;
    bool viewRead = false;
    bool refreshDue = true;
    int64_t lastRefreshMs = 0;

    // ---- Shared with other threads
    mutable std::mutex lock;
    std::vector<std::pair<Question, Answer>> inbox;
    // Pair key to the number of Hold calls not yet released; a key is refreshed while it is in
    // here.
    std::unordered_map<std::string, int> held;
    // stopAsked tells the fleet's thread to wind up. stopped is set after that thread has ended,
    // and from then on Decide answers by itself.
    bool stopAsked = false;
    bool stopped = false;
    std::map<std::string, int64_t> memberTalks; // for the metrics page

    // Atomic, so that the metrics and summary texts can be built on other threads without taking
    // the lock for these numbers.
    std::atomic<int64_t> membersSeen{0};
    std::atomic<bool> redisUp{false};
    std::atomic<uint64_t> redirects{0}, claimed{0}, lostCount{0}, redisErrors{0}, degraded{0};
    std::atomic<uint64_t> replays{0};

    // ---- Commands

    struct Call {
        Impl *impl;
        std::function<void(redisReply *)> fn;
    };

    static void OnReply(redisAsyncContext *, void *reply, void *priv) {
        // Takes over the Call that Command allocated, so it is freed once fn has run.
        std::unique_ptr<Call> call(static_cast<Call *>(priv));
        Impl &self = *call->impl;
        // May be empty already: after a failed connect, Failed clears the list before hiredis
        // reports the queued commands with nullptr.
        if (!self.inflight.empty()) self.inflight.pop_front();
        redisReply *r = static_cast<redisReply *>(reply);
        if (r && r->type == REDIS_REPLY_ERROR) {
            self.redisErrors.fetch_add(1, std::memory_order_relaxed);
            // A script cache emptied under us: a new connection loads them again.
            if (std::strncmp(r->str, "NOSCRIPT", 8) == 0)
                self.AbortSoon("its scripts were flushed");
        }
        // Error replies are passed on as well, so each fn has to check the reply's type itself.
        call->fn(r);
    }

    // Sends one command; fn runs with the reply, or with nullptr when the
    // link went before it came. False (fn not run) when it cannot be sent.
    bool Command(const std::vector<std::string> &args, std::function<void(redisReply *)> fn) {
        if (!ac) return false;
        // Explicit lengths let an argument hold spaces or zero bytes. hiredis formats the command
        // into its own buffer before it returns, so pointers into args are enough.
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        Call *call = new Call{this, std::move(fn)};
        if (redisAsyncCommandArgv(ac, OnReply, call, static_cast<int>(argv.size()), argv.data(),
                                  lens.data()) != REDIS_OK) {
            delete call;
            return false;
        }
        // Noted only for a command that was accepted, so that each entry has a reply to remove it.
        inflight.push_back(BEK_MonotonicMs());
        return true;
    }

    // ---- Connecting

    std::string RedisText() const {
        // An IPv6 address gets brackets to keep its colons apart from the port: host ::1, port
        // 6379 and database 2 give "[::1]:6379/2". Database 0 is left out.
        std::string h =
            s.redis.host.find(':') != std::string::npos ? "[" + s.redis.host + "]" : s.redis.host;
        return h + ":" + std::to_string(s.redis.port) +
               (s.redis.db ? "/" + std::to_string(s.redis.db) : "");
    }

    void Connect() {
        if (stopping || link != Link::Down) return;
        // Set before the lookup, because OnResolved may run inside it and move the link on.
        link = Link::Resolving;
        attemptStartedMs = BEK_MonotonicMs();
        evutil_addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // Names are looked up without blocking; numeric addresses and
        // /etc/hosts entries answer at once (the callback may run in here).
        std::string port = std::to_string(s.redis.port);
        evdns_getaddrinfo_request *req =
            evdns_getaddrinfo(dns, s.redis.host.c_str(), port.c_str(), &hints, OnResolved, this);
        // If the callback has run already, link is Connecting or Down and the request is finished;
        // keeping its pointer would let Sweep cancel a request that is gone.
        if (link == Link::Resolving) resolving = req;
    }

    static void OnResolved(int result, evutil_addrinfo *res, void *arg) {
        Impl &self = *static_cast<Impl *>(arg);
        self.resolving = nullptr;
        if (result != 0 || !res) {
            if (res) evutil_freeaddrinfo(res);
            // A cancelled lookup leaves the state to whoever cancelled it: Sweep sets Down and
            // calls Failed itself, and at the end of Run no retry is wanted.
            if (result == EVUTIL_EAI_CANCEL) return;
            self.link = Link::Down;
            self.Failed(std::string("cannot resolve ") + self.s.redis.host + ": " +
                        evutil_gai_strerror(result));
            return;
        }
        // Only the first address of the result is tried. It is written out as text, so the result
        // list can be freed before the connect.
        char ip[INET6_ADDRSTRLEN] = {0};
        if (res->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, ip,
                      sizeof(ip));
        else
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, ip,
                      sizeof(ip));
        evutil_freeaddrinfo(res);
        self.ConnectTo(ip);
    }

    void ConnectTo(const std::string &ip) {
        ac = redisAsyncConnect(ip.c_str(), s.redis.port);
        // A context can come back with an error already set. It still has to be freed, and its
        // error text copied before that.
        if (!ac || ac->err) {
            std::string err = ac ? ac->errstr : "out of memory";
            if (ac) redisAsyncFree(ac);
            ac = nullptr;
            link = Link::Down;
            return Failed(err);
        }
        // The connection callbacks find this object through data, so it is set before they are
        // registered.
        ac->data = this;
        if (redisLibeventAttach(ac, base) != REDIS_OK) {
            redisAsyncFree(ac);
            ac = nullptr;
            link = Link::Down;
            return Failed("cannot watch the connection");
        }
        redisAsyncSetConnectCallback(ac, OnConnect);
        redisAsyncSetDisconnectCallback(ac, OnDisconnect);
        link = Link::Connecting;
        // Queued now, sent once connected: the database, then the scripts.
        // The link is up when the last script is loaded.
        if (s.redis.db != 0)
            Command({"SELECT", std::to_string(s.redis.db)}, [this](redisReply *r) {
                if (r && r->type == REDIS_REPLY_ERROR) AbortSoon(std::string("SELECT: ") + r->str);
            });
        // Has to equal the number of Load calls below: with a higher count the link would never
        // come up, with a lower one it would be used before the last digest is known.
        scriptsLoading = 4;
        Load(kDecideScript, shaDecide);
        Load(kHeartbeatScript, shaBeat);
        Load(kRefreshScript, shaRefresh);
        Load(kLeaveScript, shaLeave);
    }

    // The reply writes sha after Load has returned, so it must be a string that lives as long as
    // this object, as the members passed here do.
    void Load(const char *script, std::string &sha) {
        Command({"SCRIPT", "LOAD", script}, [this, &sha](redisReply *r) {
            if (!r) return;
            if (r->type != REDIS_REPLY_STRING) {
                AbortSoon("cannot load the fleet's scripts");
                return;
            }
            sha.assign(r->str, r->len);
            // Counts 4, 3, 2, 1, 0, and the reply that reaches 0 brings the link up. A script that
            // fails to load leaves the count above 0 and ends the connection through AbortSoon.
            if (--scriptsLoading == 0 && link == Link::Connecting) Up();
        });
    }

    static void OnConnect(const redisAsyncContext *c, int status) {
        Impl &self = *static_cast<Impl *>(c->data);
        // A connected socket is not Up yet; the reply for the last script does that.
        if (status == REDIS_OK) return;
        // hiredis frees the context after this callback.
        std::string err = c->errstr;
        self.ac = nullptr;
        self.link = Link::Down;
        self.Failed(err);
    }

    static void OnDisconnect(const redisAsyncContext *c, int) {
        Impl &self = *static_cast<Impl *>(c->data);
        std::string err = c->err ? c->errstr : "the connection closed";
        self.ac = nullptr;
        // Teardown's callers look after the state themselves. Going on here would make OnAbort's
        // loss count twice and schedule the retry twice.
        if (self.tearingDown) return;
        self.link = Link::Down;
        self.Failed(err);
    }

    void Up() {
        link = Link::Up;
        refreshDue = true;
        redisUp.store(true);
        backoffMs = 0;
        if (!everUp)
            log.Notice("fleet redis %s up: joining fleet '%s' as %s", RedisText().c_str(),
                       s.name.c_str(), s.self.c_str());
        else if (downLogged)
            log.Notice("fleet redis %s up again after %.1f s: starts are placed through it again",
                       RedisText().c_str(), double(BEK_MonotonicMs() - downSinceMs) / 1000.0);
        everUp = true;
        downLogged = false;
        // Sent at once, so membership is read now and not one heartbeat interval later.
        Heartbeat();
    }

    // A connect that failed, or a link that went. Logged once per loss; the
    // next attempt follows a back-off (doubling, with jitter).
    void Failed(const std::string &why) {
        redisUp.store(false);
        redisErrors.fetch_add(1, std::memory_order_relaxed);
        // These commands went with the connection. Old send times left here would make Sweep take
        // the next link for a stalled one.
        inflight.clear();
        if (!downLogged) {
            downLogged = true;
            downSinceMs = BEK_MonotonicMs();
            if (everUp)
                log.Notice(
                    "fleet redis %s lost (%s): talks go on, new starts are decided on the %zu "
                    "last known members; reconnecting",
                    RedisText().c_str(), why.c_str(), view.size());
            else
                log.Notice("fleet redis %s unreachable (%s): new starts are decided by this relay "
                           "alone until it answers; retrying",
                           RedisText().c_str(), why.c_str());
        }
        if (stopping) return;
        // Doubles from backoffMinMs up to backoffMaxMs: with 100 and 1000 the waits are 100, 200,
        // 400, 800, 1000, 1000. Up sets it back to 0.
        backoffMs = backoffMs == 0 ? s.backoffMinMs : std::min(backoffMs * 2, s.backoffMaxMs);
        // Spreads the wait by a quarter either way, so 400 becomes 300 to 500 ms and relays that
        // lost Redis together do not all return at one moment. The longest wait can therefore pass
        // backoffMaxMs by a quarter.
        std::uniform_int_distribution<int> jitter(backoffMs * 3 / 4, backoffMs * 5 / 4);
        timeval tv = Tv(jitter(rng));
        evtimer_add(retryEv, &tv);
    }

    // Drops the link from outside hiredis' callbacks.
    void AbortSoon(const std::string &why) {
        // The first reason is kept, as later ones are mostly its consequences within the same pass
        // of the loop.
        if (abortWhy.empty()) abortWhy = why;
        event_active(abortEv, EV_TIMEOUT, 0);
    }

    static void OnAbort(int, short, void *arg) {
        Impl &self = *static_cast<Impl *>(arg);
        std::string why;
        // Emptied even when the link is already gone, so an old reason does not stick to a later
        // abort.
        why.swap(self.abortWhy);
        // The connection ended by itself in the meantime, and its callback has called Failed
        // already.
        if (!self.ac) return;
        self.Teardown();
        self.link = Link::Down;
        self.Failed(why);
    }

    // Frees the connection: every command in flight hears nullptr.
    void Teardown() {
        if (!ac) return;
        tearingDown = true;
        redisAsyncContext *c = ac;
        // Callbacks run inside this call: starts still waiting for a reply get nullptr here and
        // are decided by Local.
        redisAsyncFree(c);
        ac = nullptr;
        tearingDown = false;
        inflight.clear();
    }

    static void OnRetry(int, short, void *arg) { static_cast<Impl *>(arg)->Connect(); }

    // ---- Membership

    static void OnBeat(int, short, void *arg) {
        Impl &self = *static_cast<Impl *>(arg);
        // The timer keeps running through an outage; beats are skipped until Up sends one on the
        // new link.
        if (self.link == Link::Up) self.Heartbeat();
    }

    void Heartbeat() {
        const std::string value = "talks=" + std::to_string(load ? load() : 0);
        // The "0" is EVALSHA's count of declared keys, so everything after it reaches the script
        // as plain arguments.
        Command({"EVALSHA", shaBeat, "0", keys.members, keys.memberPrefix, s.self, value,
                 std::to_string(s.memberTtlMs)},
                [this](redisReply *r) {
                    // After an error reply or a lost link the previous view stays in use.
                    if (!r || r->type != REDIS_REPLY_ARRAY) return;
                    std::vector<std::string> v = Strings(r);
                    std::map<std::string, std::string> now;
                    // The reply is a flat list of names and values: a, talks=3, b, talks=0 becomes
                    // two entries. A name at the end without a value is ignored.
                    for (size_t i = 0; i + 1 < v.size(); i += 2) now[v[i]] = v[i + 1];
                    TakeView(now);
                    // Placements are refreshed a few times per time to live,
                    // and at once on a new link (Redis may have restarted empty).
                    const int64_t t = BEK_MonotonicMs();
                    // Tested only when a heartbeat is answered, so the real interval is rounded up
                    // to the next answer: with a time to live of 30000 ms, the first answer at
                    // least 10000 ms after the last refresh starts another.
                    if (refreshDue || t - lastRefreshMs >= s.placementTtlMs / 3) {
                        refreshDue = false;
                        lastRefreshMs = t;
                        Refresh();
                    }
                });
    }

    // Replaces the view and logs what changed. The first read logs the whole list; later ones log
    // differences only, so going from {a, b} to {b, c} logs that c joined and a left. This relay's
    // own name is left out of the differences.
    void TakeView(const std::map<std::string, std::string> &now) {
        std::string list;
        for (const auto &m : now) {
            if (viewRead && !view.count(m.first) && m.first != s.self)
                log.Notice("fleet member %s joined", m.first.c_str());
            list += (list.empty() ? "" : ", ") + m.first;
        }
        if (viewRead)
            for (const auto &m : view)
                if (!now.count(m.first) && m.first != s.self)
                    log.Notice("fleet member %s left", m.first.c_str());
        if (!viewRead) log.Notice("fleet members (%zu): %s", now.size(), list.c_str());
        viewRead = true;
        view = now;
        membersSeen.store(static_cast<int64_t>(view.size()));
        // The lock does not guard view, so MetricsText gets its own copy of the talk counts.
        std::lock_guard<std::mutex> g(lock);
        memberTalks.clear();
        for (const auto &m : view) memberTalks[m.first] = TalksOf(m.second);
    }

    // Sorted by name, as the map keeps them. view has no lock, so other threads may come here,
    // through Local, only after the fleet's thread has ended.
    std::vector<std::string> Members() const {
        std::vector<std::string> m;
        for (const auto &v : view) m.push_back(v.first);
        return m;
    }

    // ---- Placements held here

    void Refresh() {
        // The held keys are copied under the lock and sent without it, in batches: 1200 keys make
        // calls of 500, 500 and 200. When nothing is held, nothing is sent.
        std::vector<std::string> pairs;
        {
            std::lock_guard<std::mutex> g(lock);
            for (const auto &h : held) pairs.push_back(h.first);
        }
        // The reply names full Redis keys; cutting off this prefix gives back the key used in
        // held.
        const std::string pairPrefix = keys.Pair("");
        for (size_t at = 0; at < pairs.size(); at += kRefreshBatch) {
            std::vector<std::string> args = {
                "EVALSHA",        shaRefresh, "0", s.self, std::to_string(s.placementTtlMs),
                keys.memberPrefix};
            for (size_t i = at; i < std::min(pairs.size(), at + kRefreshBatch); ++i)
                args.push_back(keys.Pair(pairs[i]));
            Command(args, [this, pairPrefix](redisReply *r) {
                if (!r || r->type != REDIS_REPLY_ARRAY) return;
                std::vector<std::string> v = Strings(r);
                std::vector<std::string> gone;
                std::string first;
                {
                    std::lock_guard<std::mutex> g(lock);
                    for (size_t i = 0; i + 1 < v.size(); i += 2) {
                        std::string key = v[i].substr(pairPrefix.size());
                        // The pair may have been released while the command was under way; then
                        // there are no talks to close. Keys that are lost stay in held until
                        // Release is called for them.
                        if (!held.count(key)) continue;
                        if (first.empty()) first = v[i + 1];
                        gone.push_back(key);
                    }
                }
                if (gone.empty()) return;
                lostCount.fetch_add(gone.size(), std::memory_order_relaxed);
                log.Notice("fleet %zu placement(s) held here are now %s's (and maybe others'): "
                           "their talks here are closed, to meet again on the owner",
                           gone.size(), first.c_str());
                // Called after the lock is let go: a callback that reached Hold or Release would
                // otherwise block on the same mutex.
                if (lost) lost(gone);
            });
        }
    }

    // ---- Decisions

    static void OnWake(int, short, void *arg) { static_cast<Impl *>(arg)->TakeInbox(); }

    // Empties the inbox in one swap, so Ask and the answers run without the lock and an answer may
    // call Decide again. Questions that came with a stop are asked first, and BeginStop then
    // answers those still waiting.
    void TakeInbox() {
        std::vector<std::pair<Question, Answer>> taken;
        bool stop;
        {
            std::lock_guard<std::mutex> g(lock);
            taken.swap(inbox);
            stop = stopAsked;
        }
        for (auto &t : taken) Ask(std::move(t.first), std::move(t.second));
        if (stop && !stopping) BeginStop();
    }

    // Decides on the last known membership without Redis, and counts the decision as degraded.
    FleetDecision Local(const Question &q) {
        degraded.fetch_add(1, std::memory_order_relaxed);
        return DecideLocally(q.pairKey, Members(), s.self, q.marked);
    }

    // Runs the answer on the fleet's thread, so a slow answer holds up the heartbeat, the sweep
    // and the other starts.
    void Deliver(const Answer &answer, const FleetDecision &d) {
        if (d.claimed) claimed.fetch_add(1, std::memory_order_relaxed);
        if (d.verdict == FleetDecision::Verdict::Replayed)
            replays.fetch_add(1, std::memory_order_relaxed);
        answer(d);
    }

    void Ask(Question q, Answer answer) {
        if (link != Link::Up || stopping) return Deliver(answer, Local(q));
        // An empty clientKey or pairKey is sent as an empty argument rather than left out, so that
        // the arguments after it keep their positions.
        std::vector<std::string> args = {"EVALSHA",
                                         shaDecide,
                                         "0",
                                         q.clientKey.empty() ? std::string()
                                                             : keys.Replay(q.clientKey),
                                         std::to_string(s.replayWindowMs),
                                         q.pairKey.empty() ? std::string() : keys.Pair(q.pairKey),
                                         std::to_string(s.placementTtlMs),
                                         keys.memberPrefix};
        if (!q.pairKey.empty()) {
            std::vector<std::string> members = Members();
            // The view can lack this relay, for example before the first heartbeat is answered. It
            // is added so that it takes part in the ranking.
            if (std::find(members.begin(), members.end(), s.self) == members.end())
                members.push_back(s.self);
            for (std::string &m : RankMembers(q.pairKey, members)) args.push_back(std::move(m));
        }
        const uint64_t id = nextId++;
        const bool marked = q.marked;
        // Registered before the command is sent, so the reply, the sweep and a stop can all find
        // the start by its id.
        waiting.emplace(id, Waiting{std::move(q), std::move(answer)});
        deadlines.emplace_back(BEK_MonotonicMs() + s.answerTimeoutMs, id);
        const bool sent = Command(args, [this, id, marked](redisReply *r) {
            auto it = waiting.find(id);
            if (it == waiting.end()) return; // answered without Redis meanwhile
            Waiting w = std::move(it->second);
            waiting.erase(it);
            FleetDecision d;
            // A lost link, an error reply or an answer that InterpretDecideReply does not accept
            // all fall back to a local decision, so the start still gets an answer.
            if (!r || r->type != REDIS_REPLY_ARRAY ||
                !InterpretDecideReply(Strings(r), s.self, marked, d))
                d = Local(w.q);
            Deliver(w.answer, d);
        });
        if (!sent) {
            // The callback was not run and will not be, so the start is answered here. Its entry
            // is sure to be present, since nothing else ran on this thread since it was added.
            Waiting w = std::move(waiting.at(id));
            waiting.erase(id);
            Deliver(w.answer, Local(w.q));
        }
    }

    static void OnSweep(int, short, void *arg) { static_cast<Impl *>(arg)->Sweep(); }

    // Answers starts whose time is up: one asked at 1000 with a timeout of 200 ms is due at 1200
    // and is answered by the first sweep from then on. It also ends link attempts and silent links
    // that exceed linkTimeoutMs.
    void Sweep() {
        const int64_t now = BEK_MonotonicMs();
        while (!deadlines.empty() && deadlines.front().first <= now) {
            auto it = waiting.find(deadlines.front().second);
            deadlines.pop_front();
            // Answered in time. Deadlines are not removed with their start, and ids are not
            // reused, so an old entry cannot hit another start.
            if (it == waiting.end()) continue;
            Waiting w = std::move(it->second);
            waiting.erase(it);
            Deliver(w.answer, Local(w.q));
        }
        if ((link == Link::Connecting || link == Link::Resolving) &&
            now - attemptStartedMs > s.linkTimeoutMs) {
            if (link == Link::Resolving) {
                // Cancelling runs the callback with EVUTIL_EAI_CANCEL.
                if (resolving) evdns_getaddrinfo_cancel(resolving);
                resolving = nullptr;
                link = Link::Down;
                Failed("the name lookup took too long");
            } else {
                AbortSoon("no connection within " + std::to_string(s.linkTimeoutMs) + " ms");
            }
        } else if (link == Link::Up && !inflight.empty() &&
                   now - inflight.front() > s.linkTimeoutMs) {
            AbortSoon("no answer within " + std::to_string(s.linkTimeoutMs) + " ms");
        }
    }

    // ---- Stopping

    void BeginStop() {
        // From here on Ask decides locally, Connect does nothing and Failed schedules no retry.
        stopping = true;
        // Questions still waiting are answered now; the workers still run.
        for (auto &w : waiting) Deliver(w.second.answer, Local(w.second.q));
        waiting.clear();
        deadlines.clear();
        // The loop ends when the leave is answered, when the link drops (the callback then gets
        // nullptr) or when leaveEv fires, whichever comes first. Without a link it ends at once.
        const bool sent =
            link == Link::Up &&
            Command({"EVALSHA", shaLeave, "0", keys.members, keys.memberPrefix, s.self},
                    [this](redisReply *) { event_base_loopbreak(base); });
        if (!sent) {
            event_base_loopbreak(base);
            return;
        }
        timeval tv = Tv(kLeaveWaitMs);
        evtimer_add(leaveEv, &tv);
    }

    static void OnLeaveWait(int, short, void *arg) {
        event_base_loopbreak(static_cast<Impl *>(arg)->base);
    }

    // The body of the fleet's thread: begins the first connect and serves events until BeginStop
    // or its callbacks break the loop.
    void Run() {
        Connect();
        event_base_dispatch(base);
        // Freed while base still exists, because the connection's events are registered there.
        Teardown();
        if (resolving) evdns_getaddrinfo_cancel(resolving);
        resolving = nullptr;
        log.Notice("fleet left '%s'", s.name.c_str());
    }

    ~Impl() {
        // Events and the resolver belong to base, so they are freed before it. After a failed
        // Start some pointers are null.
        for (event *e : {wakeEv, beatEv, sweepEv, retryEv, abortEv, leaveEv})
            if (e) event_free(e);
        if (dns) evdns_base_free(dns, 1);
        if (base) event_base_free(base);
    }
};

Fleet::Fleet(const Settings &settings, const RelayLog &log, LoadFn load, LostFn lost) :
    impl_(new Impl(settings, log, std::move(load), std::move(lost))) {}

// The thread uses impl_, so it has to be joined before impl_ is destroyed.
Fleet::~Fleet() { Stop(); }

// Builds everything the thread needs and starts it last. Returns an empty string on success; on
// failure no thread runs and the destructor frees what was made.
std::string Fleet::Start() {
    Impl &m = *impl_;
    // Decide and Stop activate wakeEv from other threads, which libevent supports only if its
    // threading support was switched on before this base is made.
    m.base = event_base_new();
    if (!m.base) return "cannot make the fleet's event loop";
    m.dns = evdns_base_new(m.base,
                           EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    // If the system's resolver settings cannot be loaded, a resolver without name servers still
    // handles a numeric Redis address.
    if (!m.dns) m.dns = evdns_base_new(m.base, 0);
    m.wakeEv = event_new(m.base, -1, EV_PERSIST, Impl::OnWake, &m);
    m.beatEv = event_new(m.base, -1, EV_PERSIST, Impl::OnBeat, &m);
    m.sweepEv = event_new(m.base, -1, EV_PERSIST, Impl::OnSweep, &m);
    m.retryEv = evtimer_new(m.base, Impl::OnRetry, &m);
    m.abortEv = evtimer_new(m.base, Impl::OnAbort, &m);
    m.leaveEv = evtimer_new(m.base, Impl::OnLeaveWait, &m);
    // wakeEv is meant to be run by event_active; the day is just a timeout to add it with, and
    // when it expires TakeInbox usually finds nothing to do.
    timeval beat = Tv(m.s.heartbeatMs), sweep = Tv(kSweepMs), day{86400, 0};
    if (!m.dns || !m.wakeEv || !m.beatEv || !m.sweepEv || !m.retryEv || !m.abortEv || !m.leaveEv ||
        event_add(m.wakeEv, &day) || event_add(m.beatEv, &beat) || event_add(m.sweepEv, &sweep))
        return "cannot make the fleet's event loop";
    m.thread = std::thread([&m] { m.Run(); });
    m.started = true;
    return "";
}

// Ends the thread and answers whatever is left; later calls return at once. Answers and the lost
// callback run on the fleet's thread, so they must not call this: the join would wait for itself.
void Fleet::Stop() {
    Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (m.stopAsked) return;
        m.stopAsked = true;
    }
    if (m.started) {
        event_active(m.wakeEv, EV_READ, 0);
        m.thread.join();
    }
    std::vector<std::pair<Question, Answer>> left;
    {
        std::lock_guard<std::mutex> g(m.lock);
        // Set in the same locked step that empties the inbox. A concurrent Decide has either
        // queued its question, which is answered below, or sees stopped and answers itself, so no
        // question is left behind.
        m.stopped = true;
        left.swap(m.inbox);
    }
    for (auto &q : left) q.second(m.Local(q.first));
}

// Returns at once while the fleet runs, and the answer comes later on the fleet's thread. After a
// stop the answer runs inside this call. Start must have succeeded first, since wakeEv is used
// here.
void Fleet::Decide(Question q, Answer answer) {
    Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (!m.stopped) {
            m.inbox.emplace_back(std::move(q), std::move(answer));
            event_active(m.wakeEv, EV_READ, 0);
            return;
        }
    }
    // After the stop: decided here, on the last known membership.
    answer(m.Local(q));
}

// Counted, so a key held twice is still refreshed after one Release and dropped after the second.
void Fleet::Hold(const std::string &pairKey) {
    std::lock_guard<std::mutex> g(impl_->lock);
    ++impl_->held[pairKey];
}

void Fleet::Release(const std::string &pairKey) {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->held.find(pairKey);
    // A Release without a matching Hold changes nothing.
    if (it != impl_->held.end() && --it->second <= 0) impl_->held.erase(it);
}

void Fleet::NoteRedirect() { impl_->redirects.fetch_add(1, std::memory_order_relaxed); }

std::string Fleet::MetricsText() const {
    const Impl &m = *impl_;
    // Each number is read on its own, so the values on one page may stem from slightly different
    // moments.
    const auto r = std::memory_order_relaxed;
    std::string o;
    Metric(o, "kvx_relay_fleet_members", "gauge",
           "Live fleet members in the last membership read (this relay included).");
    Sample(o, "kvx_relay_fleet_members", "", static_cast<uint64_t>(m.membersSeen.load(r)));
    Metric(o, "kvx_relay_fleet_member_talks", "gauge",
           "Talks under way on each member, as it said.");
    {
        std::lock_guard<std::mutex> g(m.lock);
        // The count is text reported by a member and could be negative; converted to unsigned, -1
        // would show as 18446744073709551615, so it is raised to 0.
        for (const auto &t : m.memberTalks)
            Sample(o, "kvx_relay_fleet_member_talks", "member=\"" + t.first + "\"",
                   static_cast<uint64_t>(std::max<int64_t>(0, t.second)));
    }
    Metric(o, "kvx_relay_fleet_redis_up", "gauge", "1 while the fleet's Redis answers.");
    Sample(o, "kvx_relay_fleet_redis_up", "", m.redisUp.load() ? 1 : 0);
    Metric(o, "kvx_relay_fleet_redirects_total", "counter",
           "Starts sent on to the pair's owner with a redirect.");
    Sample(o, "kvx_relay_fleet_redirects_total", "", m.redirects.load(r));
    Metric(o, "kvx_relay_fleet_placements_total", "counter",
           "Pair placements claimed by this relay's decisions, and placements held here that "
           "another member took.");
    Sample(o, "kvx_relay_fleet_placements_total", "event=\"claimed\"", m.claimed.load(r));
    Sample(o, "kvx_relay_fleet_placements_total", "event=\"lost\"", m.lostCount.load(r));
    Metric(o, "kvx_relay_fleet_redis_errors_total", "counter",
           "Failed connects, lost links and error replies of the fleet's Redis.");
    Sample(o, "kvx_relay_fleet_redis_errors_total", "", m.redisErrors.load(r));
    Metric(o, "kvx_relay_fleet_degraded_decisions_total", "counter",
           "Starts decided without Redis, on the last known membership.");
    Sample(o, "kvx_relay_fleet_degraded_decisions_total", "", m.degraded.load(r));
    Metric(o, "kvx_relay_fleet_replays_refused_total", "counter",
           "Sealed starts refused because a member had opened them before.");
    Sample(o, "kvx_relay_fleet_replays_refused_total", "", m.replays.load(r));
    return o;
}

std::string Fleet::SummaryText() const {
    const Impl &m = *impl_;
    const auto r = std::memory_order_relaxed;
    char buf[256];
    // With the longest numbers, 20 characters each, the text comes to 195 characters, which fits
    // the buffer. Check this again when adding a field, since snprintf cuts off what does not fit.
    std::snprintf(buf, sizeof(buf),
                  "fleet-members=%" PRId64 " redis=%s redirects=%" PRIu64 " claimed=%" PRIu64
                  " lost=%" PRIu64 " redis-errors=%" PRIu64 " degraded=%" PRIu64,
                  m.membersSeen.load(r), m.redisUp.load() ? "up" : "down", m.redirects.load(r),
                  m.claimed.load(r), m.lostCount.load(r), m.redisErrors.load(r),
                  m.degraded.load(r));
    return buf;
}

} // namespace kvx_relay
