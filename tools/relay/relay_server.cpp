// kvx-relay's server: the listening socket, the worker loops, statistics and
// the metrics page. The talk protocol itself is served by the worker loops
// (relay_worker.h).
#include "relay_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bek.h"
#include "codec_table.h"
#include "framing.h"
#include "metrics_http.h"
#include "relay_worker.h"

namespace kvx_relay {

namespace {

// Descriptors kept beside the relay's own and its clients' for passing needs.
constexpr int kSpareDescriptors = 16;
// Connections a loop takes before the next loop is brought in.
constexpr size_t kConnectionsPerLoop = 256;
// The share of a core a loop in use may average before another is brought in.
constexpr double kLoopShare = 0.5;
// Send and receive buffer of a client's socket (the system doubles it).
constexpr int kSocketBuffer = 65536;
// Connections taken off the listen queue per loop turn.
constexpr int kAcceptBudget = 256;

std::string AddressText(const sockaddr *sa, socklen_t len, std::string *hostOnly = nullptr) {
    char host[NI_MAXHOST] = {0};
    char serv[NI_MAXSERV] = {0};
    if (getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (hostOnly) *hostOnly = host;
    if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
    return std::string(host) + ":" + serv;
}

// host:port or [v6]:port, numeric.
bool SplitHostPort(const std::string &text, std::string &host, int &port) {
    // The last colon is the separator, so "[::1]:9100" splits into "[::1]" and 9100; the brackets
    // then come off because getaddrinfo takes the bare address.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char *end = nullptr;
    long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    // Text after the digits, as in "80x", and a number past 65535 are refused; one too big for a
    // long is clamped by strtol and fails the same range test. Port 0 passes, since it asks for a
    // free port. host may already be overwritten when the result is false.
    if (*end != '\0' || p < 0 || p > 65535 || host.empty()) return false;
    port = static_cast<int>(p);
    return true;
}

// libevent gives locks only to event bases made after this call, so Open runs it before the first
// worker is created. The flag keeps it to one call per process, however many servers are opened.
void UseThreads() {
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

} // namespace

// The server's state, owned by the thread that calls Open and then Run. The listener, load
// sampling, statistics and metrics page are callbacks on base and run on that one thread, so the
// plain fields here need no lock; other threads and signal handlers come in through the wake pipe.
struct RelayServer::Impl {
    std::unique_ptr<RelayShared> sh;
    // Descriptors start at -1 and pointers at null so that the destructor can tell what Open got
    // as far as making.
    int listenFd = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    int metricsPort = 0;
    long long descriptorLimit = 0;
    int maxClients = 1; // within the descriptor limit
    event_base *base = nullptr;
    event *acceptEv = nullptr, *wakeEv = nullptr, *statsEv = nullptr;
    std::unique_ptr<MetricsHttp> metrics;
    event *loadEv = nullptr;
    // Three arrays with one entry per worker: its share of a core in the last sample (0 to 1), its
    // thread's CPU time at that sample, and the connections handed to it since. SampleLoad writes
    // them and PickLoop reads them, both on the listener's thread.
    std::vector<double> busy;
    std::vector<int64_t> cpuNs, recent;
    size_t active = 1;
    int64_t sampledMs = 0;
    // Far enough in the past that the first refusal is logged even if the clock starts near zero.
    int64_t lastFullLogMs = -1000000;
    uint64_t refusedSinceLog = 0;

    // Also cleans up after an Open that failed halfway. The metrics page and the events go before
    // base, on which they were made; event_base_free does not free events itself. The workers go
    // while sh still stands, because each was built with a reference to it.
    ~Impl() {
        metrics.reset();
        if (acceptEv) event_free(acceptEv);
        if (wakeEv) event_free(wakeEv);
        if (statsEv) event_free(statsEv);
        if (loadEv) event_free(loadEv);
        // The fleet's thread reaches into the workers: it ends first.
        if (sh && sh->fleet) sh->fleet->Stop();
        if (sh) sh->workers.clear();
        if (base) event_base_free(base);
        if (listenFd >= 0) close(listenFd);
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
    }

    // Usable only once Open has made sh; the configuration checks run before that and so take the
    // configuration as an argument.
    const RelayConfig &cfg() const { return sh->cfg; }

    // Returns the first problem found, or empty text when there is none. It touches no state, so a
    // refused configuration leaves no descriptor open and no thread started.
    static std::string CheckConfig(const RelayConfig &cfg) {
        if (cfg.port < 0 || cfg.port > 65535) return "port must be 0 to 65535";
        if (cfg.codecByName && !kvx::CodecName(cfg.codec))
            return "codec " + std::to_string(cfg.codec) + " has no name; answer it by number";
        if (cfg.policy == StartPolicy::Redirect) {
            // The host is placed in front of ":PORT" in the redirect address, so a colon within
            // it, as in an IPv6 address, would make that text ambiguous.
            if (cfg.redirectHost.empty() || cfg.redirectHost.find(':') != std::string::npos ||
                cfg.redirectHost.size() > 63)
                return "the redirect host must be a name or an IPv4 address of at most 63 "
                       "characters";
            if (cfg.redirectPort < 1 || cfg.redirectPort > 65535)
                return "the redirect port must be 1 to 65535";
        }
        if (cfg.keyMaterial.find('\0') != std::string::npos)
            return "the key material must not hold a zero byte";
        if (cfg.replayWindowS < 1) return "the replay window must be at least a second";
        if (cfg.maxClients < 1) return "max clients must be at least 1";
        if (cfg.maxPerAddress < 0) return "max clients per address must be 0 or more";
        if (cfg.workers < 0 || cfg.workers > 256) return "workers must be 0 to 256";
        if (cfg.startTimeoutMs < 1 || cfg.silentTimeoutMs < 1) return "time-outs must be positive";
        if (cfg.idleTimeoutMs < 0 || cfg.statsIntervalMs < 0 || cfg.backlogMs < 0 ||
            cfg.deadLinkTimeoutMs < 0)
            return "intervals must not be negative";
        std::string h;
        int p = 0;
        // An empty address means no metrics page and is not parsed. This check is what lets
        // OpenMetrics ignore the result of its own SplitHostPort call.
        if (!cfg.metricsAddress.empty() && !SplitHostPort(cfg.metricsAddress, h, p))
            return "the metrics address must be HOST:PORT";
        return CheckFleet(cfg);
    }

    // Without a fleet address the other fleet settings are not looked at. With one, the policy
    // must be Accept, and the relay needs an address clients can be redirected to: the advertised
    // one if given, else the listen address.
    static std::string CheckFleet(const RelayConfig &cfg) {
        if (cfg.fleetRedis.empty()) return "";
        RedisAddress redis;
        std::string err = ParseRedisUrl(cfg.fleetRedis, redis);
        if (!err.empty()) return err;
        if (!ValidFleetName(cfg.fleetName))
            return "the fleet name is 1 to 64 letters, digits, '.', '_' or '-'";
        if (cfg.policy != StartPolicy::Accept)
            return "a fleet member places the starts itself: --fleet excludes --refuse, "
                   "--reply-code and --redirect";
        std::string host;
        int port = 0;
        if (!cfg.fleetAdvertise.empty()) return ParseAdvertise(cfg.fleetAdvertise, host, port);
        if (!ListenHostAdvertisable(cfg.host))
            return "a fleet member listening on " + cfg.host +
                   " needs --advertise HOST[:PORT], a name or IPv4 address clients reach it at "
                   "(a redirect cannot carry an IPv6 address)";
        return "";
    }

    // Joins the fleet, once the port in use is known.
    std::string OpenFleet() {
        // Must follow Listen, which fills in port. The parse results are not checked again here
        // because CheckFleet has already refused text that does not parse.
        const RelayConfig &c = cfg();
        if (c.fleetRedis.empty()) return "";
        Fleet::Settings fs;
        ParseRedisUrl(c.fleetRedis, fs.redis);
        fs.name = c.fleetName;
        fs.replayWindowMs = int64_t{c.replayWindowS} * 1000;
        std::string host = c.host;
        int advertisedPort = 0;
        if (!c.fleetAdvertise.empty()) ParseAdvertise(c.fleetAdvertise, host, advertisedPort);
        // An advertised port of 0 stands for none given. With "relay1" advertised and a listener
        // that was given free port 41000, self is "relay1:41000"; with "relay1:9000" it is
        // "relay1:9000".
        fs.self = host + ":" + std::to_string(advertisedPort ? advertisedPort : port);
        // The callbacks hold a plain pointer to the shared state, which holds the fleet in turn.
        // It stays valid because the fleet is stopped before sh is torn down.
        RelayShared *shared = sh.get();
        auto load = [shared] {
            int64_t talks = 0;
            for (auto &w : shared->workers) talks += w->counters.talks.load();
            return talks;
        };
        // A pair may only be touched from its own loop, so the closing is posted instead of done
        // here. Which loop serves which key is not known at this point, so every worker gets its
        // own copy of the list.
        auto lost = [shared](const std::vector<std::string> &keys) {
            for (auto &w : shared->workers) {
                Worker *worker = w.get();
                worker->Post([worker, keys] { worker->ClosePairs(keys); });
            }
        };
        sh->fleet = std::make_unique<Fleet>(fs, sh->log, load, lost);
        return sh->fleet->Start();
    }

    // Raises the descriptor limit as far as the system allows; returns it.
    static long long RaiseDescriptorLimit(long long &before) {
        // If the limit cannot be read, 1024 is assumed both for the limit before and the limit
        // now.
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return before = 1024;
        before = static_cast<long long>(rl.rlim_cur);
        if (rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            // rl already holds the wished-for value, so after a failed raise it is read again to
            // return the limit really in force.
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
        }
        return static_cast<long long>(rl.rlim_cur);
    }

    // Descriptors the process has open now: the relay's own (loops, pipes,
    // listeners, the fleet's connections) and whatever it was started with.
    static long long OpenDescriptors() {
        long long n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            // Names starting with a dot are "." and "..", not descriptors. opendir holds one
            // descriptor while the directory is read, which is why one is taken off the count
            // below.
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
            return n - 1; // the directory's own
        }
        // Without /proc each number up to 65535 is probed; F_GETFD fails on one that is not open.
        for (int fd = 0; fd < 65536; ++fd)
            if (fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    }

    std::string Listen() {
        const RelayConfig &c = cfg();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // Only a numeric address is accepted, so opening the listener does not wait for a name
        // lookup. AF_UNSPEC above lets it be IPv4 or IPv6, and the first result is the one used.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *res = nullptr;
        std::string portText = std::to_string(c.port);
        int rc = getaddrinfo(c.host.c_str(), portText.c_str(), &hints, &res);
        if (rc != 0) return "bad listen address " + c.host + ": " + gai_strerror(rc);
        int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            freeaddrinfo(res);
            return std::string("socket: ") + std::strerror(errno);
        }
        int one = 1;
        // Lets a restarted relay bind its port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
            // The message is put together before the cleanup below, since it reads the address
            // inside res and the errno of the failed call.
            std::string err = "cannot listen on " + AddressText(res->ai_addr, res->ai_addrlen) +
                              ": " + std::strerror(errno);
            freeaddrinfo(res);
            close(fd);
            return err;
        }
        freeaddrinfo(res);
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        // With a configured port of 0 the system picked one, so the port is read back from the
        // socket. OpenFleet and Port() rely on this value.
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        listenFd = fd;
        sh->log.Notice("listening on %s mode=%s%s workers=%zu",
                       AddressText(reinterpret_cast<sockaddr *>(&ss), len).c_str(),
                       c.mode == TalkMode::Echo ? "echo" : "pair",
                       c.keyMaterial.empty() ? "" : " encrypted", sh->workers.size());
        return "";
    }

    std::string OpenMetrics() {
        const RelayConfig &c = cfg();
        if (c.metricsAddress.empty()) return "";
        std::string host, bound;
        int p = 0;
        SplitHostPort(c.metricsAddress, host, p);
        MetricsHttp::Limits limits;
        limits.maxConnections = c.metricsMaxConnections;
        limits.deadlineMs = c.metricsDeadlineMs;
        // The page is served from base, on the same thread as the listener, so its two callbacks
        // run there and may use this object without locking.
        metrics = std::make_unique<MetricsHttp>(
            base, limits, [this] { return MetricsPage(); },
            [this](const std::string &line) { sh->log.Notice("%s", line.c_str()); });
        std::string err = metrics->Listen(host, p, bound);
        if (!err.empty()) return "cannot serve metrics on " + c.metricsAddress + ": " + err;
        metricsPort = metrics->Port();
        sh->log.Notice("metrics on http://%s/metrics", bound.c_str());
        return "";
    }

    // The order matters: the descriptor limit is raised before the loops are made because it
    // bounds their number, the fleet is joined after Listen because it announces the port, and the
    // room for clients is measured last, when the relay holds all its own descriptors. An error
    // returns at once and leaves what was made to the destructor.
    std::string Open(const RelayConfig &config) {
        std::string err = CheckConfig(config);
        if (!err.empty()) return err;
        UseThreads();
        long long before = 0;
        descriptorLimit = RaiseDescriptorLimit(before);
        sh = std::make_unique<RelayShared>(config);
        for (const std::string &w : config.startWarnings) sh->log.Notice("warning: %s", w.c_str());
        // hardware_concurrency may return 0 when it cannot tell; the next line turns that into one
        // loop.
        int workers = config.workers > 0 ? config.workers
                                         : static_cast<int>(std::thread::hardware_concurrency());
        if (workers < 1) workers = 1;
        // Loops take at most half the descriptors, so clients keep the rest.
        long long perLoop = 0;
        int made = 0;
        for (; made < workers; ++made) {
            const long long open = OpenDescriptors();
            // perLoop is the largest number of descriptors a loop has taken so far, and the first
            // loop is made regardless. With a limit of 1024, 8 descriptors open and 6 per loop,
            // the 84th loop brings the total to exactly 512 and is still made; the next would
            // reach 518 and is not.
            if (made > 0 && open + perLoop > descriptorLimit / 2) break;
            sh->workers.push_back(std::make_unique<Worker>(*sh, made));
            err = sh->workers.back()->Init();
            if (!err.empty()) return err;
            perLoop = std::max(perLoop, OpenDescriptors() - open);
        }
        base = event_base_new();
        if (!base) return "cannot make an event loop";
        err = Listen();
        if (!err.empty()) return err;
        // Non-blocking on both ends: a signal handler writing to it cannot get stuck, and OnWake's
        // read loop ends once the pipe is empty.
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::string("pipe: ") + strerror(errno);
        acceptEv = event_new(base, listenFd, EV_READ | EV_PERSIST, OnAccept, this);
        wakeEv = event_new(base, wake[0], EV_READ | EV_PERSIST, OnWake, this);
        if (!acceptEv || !wakeEv || event_add(acceptEv, nullptr) || event_add(wakeEv, nullptr))
            return "cannot make an event loop";
        // Sized after the last worker is made and not resized later; the index of a worker is its
        // index in these arrays.
        busy.assign(sh->workers.size(), 0);
        cpuNs.assign(sh->workers.size(), 0);
        recent.assign(sh->workers.size(), 0);
        sampledMs = NowMs();
        // No descriptor and EV_PERSIST make this a repeating timer, here every 100 ms.
        loadEv = event_new(base, -1, EV_PERSIST, OnLoadSample, this);
        timeval tenth{0, 100000};
        if (!loadEv || event_add(loadEv, &tenth)) return "cannot make an event loop";
        if (config.statsIntervalMs > 0) {
            statsEv = event_new(base, -1, EV_PERSIST, OnStats, this);
            // Milliseconds split into the two fields of a timeval: 1500 becomes 1 second and
            // 500000 microseconds.
            timeval tv{config.statsIntervalMs / 1000, (config.statsIntervalMs % 1000) * 1000};
            if (!statsEv || event_add(statsEv, &tv)) return "cannot make an event loop";
        }
        err = OpenMetrics();
        if (!err.empty()) return err;
        err = OpenFleet();
        if (!err.empty()) return err;
        // Every descriptor the relay holds now is its own; each client takes
        // one more, the metrics page its most, and a few are kept for
        // passing needs (a name lookup, the fleet reconnecting).
        const long long room =
            descriptorLimit - OpenDescriptors() -
            cfg().metricsMaxConnections * (cfg().metricsAddress.empty() ? 0 : 1) -
            kSpareDescriptors;
        // With a limit of 1024, 100 descriptors of its own, 16 metrics connections and the 16
        // spare ones, 892 are left, so a configured 4096 clients is lowered to 892. Below one the
        // relay does not start, as it could serve nobody.
        if (room < 1)
            return "the descriptor limit (" + std::to_string(descriptorLimit) +
                   ") leaves no room for clients beside the relay's own descriptors; raise it or "
                   "lower --workers";
        maxClients = static_cast<int>(std::min<long long>(cfg().maxClients, room));
        sh->log.Notice("limits descriptors=%lld (was %lld) own=%lld max-clients=%d%s workers=%d%s",
                       descriptorLimit, before, OpenDescriptors(), maxClients,
                       maxClients < cfg().maxClients ? " (lowered to fit the descriptor limit)"
                                                     : "",
                       made, made < workers ? " (lowered to fit the descriptor limit)" : "");
        return "";
    }

    // ---- The listener

    static void OnAccept(int, short, void *arg) { static_cast<Impl *>(arg)->Accept(); }
    static void OnAcceptPauseOver(int, short, void *arg) {
        event_add(static_cast<Impl *>(arg)->acceptEv, nullptr);
    }

    void Accept() {
        // The limit per turn gives stop requests, statistics and the metrics page their turn
        // during a flood of connections. Those left in the queue keep the listener readable, so
        // the next turn goes on with them.
        for (int i = 0; i < kAcceptBudget; ++i) {
            sockaddr_storage ss{};
            socklen_t len = sizeof(ss);
            int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&ss), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // The call was interrupted, or the client gave up while still queued; neither says
                // anything about the next connection, so the loop goes on.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                LogRefusal(std::string("accept: ") + std::strerror(errno));
                // Out of descriptors or memory: the listen queue stays
                // readable, so listening pauses instead of spinning.
                event_del(acceptEv);
                timeval pause{0, 100000};
                // A one-time timer that belongs to the base, so there is no event to free here.
                // After 100 ms it adds acceptEv again, and the clients that queued meanwhile are
                // taken.
                event_base_once(base, -1, EV_TIMEOUT, OnAcceptPauseOver, this, &pause);
                return;
            }
            std::string addr;
            std::string peer = AddressText(reinterpret_cast<sockaddr *>(&ss), len, &addr);
            // The total is tested before the address guard, so a client turned away here is not
            // presented to Admit at all.
            if (sh->clients.load() >= maxClients) {
                sh->counters.refusedMaxClients.fetch_add(1, std::memory_order_relaxed);
                LogRefusal(peer + " refused: " + std::to_string(maxClients) +
                           " clients already connected");
                RefuseFull(fd);
                continue;
            }
            if (!sh->guard.Admit(addr)) {
                sh->counters.refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
                LogRefusal(peer + " refused: " + std::to_string(cfg().maxPerAddress) +
                           " connections from its address already");
                RefuseFull(fd);
                continue;
            }
            // Counted before the hand-over, so the next turn of this loop and PickLoop below
            // already see this client even though its worker has not run yet.
            sh->clients.fetch_add(1);
            // Audio goes out at once, and a client whose link died is
            // found within the dead-link bound.
            BEK_SetNoDelay(fd, 1);
            // The system's buffers of a client stay small (left to itself it
            // grows them to megabytes for a client that does not read): the
            // relay's own backlog, which it bounds, does the queuing.
            BEK_SetSendBuffer(fd, kSocketBuffer);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
            BEK_SetDeadLinkTimeout(fd, cfg().deadLinkTimeoutMs);
            auto c = std::make_unique<Conn>();
            c->id = sh->nextId.fetch_add(1);
            c->fd = fd;
            c->peer = peer;
            c->addr = addr;
            c->side.id = c->id;
            c->connectedMs = NowMs();
            // Nothing has arrived yet, so the time of the connect stands in as the last input.
            c->lastInputMs = c->connectedMs;
            sh->counters.connectionsTotal.fetch_add(1, std::memory_order_relaxed);
            sh->log.Line("connect #%llu from %s", static_cast<unsigned long long>(c->id),
                         peer.c_str());
            // Adopt takes ownership: from here the connection and its descriptor are the worker's,
            // and c must not be used again. That is why the log line comes first.
            sh->workers[PickLoop()]->Adopt(std::move(c));
        }
    }

    // ---- Spreading the load

    // Every tenth of a second: how busy each loop's thread was, and how many
    // loops new connections go to. Enough loops are in use that none need
    // be busier than kLoopShare of a core on average, and one more for every
    // kConnectionsPerLoop connections: at light load a few loops serve all
    // (fewer threads woken, warmer caches), under heavy load every loop
    // takes a share.
    static void OnLoadSample(int, short, void *arg) { static_cast<Impl *>(arg)->SampleLoad(); }

    void SampleLoad() {
        const int64_t now = NowMs();
        // The time since the last sample in nanoseconds, the unit of CpuNs. At least one
        // millisecond is assumed, so two samples on the same clock tick do not divide by zero.
        const double span = static_cast<double>(std::max<int64_t>(1, now - sampledMs)) * 1e6;
        double total = 0;
        for (size_t i = 0; i < sh->workers.size(); ++i) {
            const int64_t cpu = sh->workers[i]->CpuNs();
            // A thread that used 30 ms of CPU in a 100 ms span scores 0.3. The cap at 1 absorbs
            // timer inaccuracy, as one thread cannot use more than one core.
            busy[i] = std::min(1.0, static_cast<double>(cpu - cpuNs[i]) / span);
            cpuNs[i] = cpu;
            recent[i] = 0;
            total += busy[i];
        }
        sampledMs = now;
        // If the loops together used 1.3 cores, 1.3 / 0.5 rounds up to 3 loops. By count, 600
        // clients give 600 / 256 + 1 = 3 as well. The larger of the two wins, but no more than
        // there are workers.
        const size_t byCpu = static_cast<size_t>(std::ceil(total / kLoopShare));
        const size_t byCount = static_cast<size_t>(sh->clients.load()) / kConnectionsPerLoop + 1;
        active = std::min(sh->workers.size(), std::max({byCpu, byCount, size_t{1}}));
    }

    // The loop for a new connection: of the loops in use, the least busy,
    // then the one with the fewest connections (those handed over since the
    // last sample included).
    size_t PickLoop() {
        // The count is taken afresh because active may be a tenth of a second old: in a burst that
        // brings the clients to 1024, five loops are in use at once, if there are that many,
        // without waiting for the next sample.
        const size_t inUse = std::max(
            active, std::min(sh->workers.size(),
                             static_cast<size_t>(sh->clients.load()) / kConnectionsPerLoop + 1));
        size_t best = 0;
        double bestScore = 0;
        for (size_t i = 0; i < inUse; ++i) {
            // A loop a tenth busier than another counts as a hundred
            // connections more.
            const double score =
                busy[i] * 1000 + static_cast<double>(sh->workers[i]->counters.connections.load(
                                                         std::memory_order_relaxed) +
                                                     recent[i]);
            // The lowest score wins, and the lower index on a tie. A loop 0.2 busy with 50
            // connections scores 250, one 0.1 busy with 120 scores 220, so the second is chosen
            // despite its longer list.
            if (i == 0 || score < bestScore) {
                best = i;
                bestScore = score;
            }
        }
        // The worker's own connection count may lag behind the hand-over, so without this a burst
        // accepted in one turn would all go to the same loop.
        ++recent[best];
        return best;
    }

    // Tells a connection the relay has no room for it (the refusal is read
    // as the answer to its start request) and closes it at once.
    static void RefuseFull(int fd) {
        // The message is the same for every refused client, so it is built once, on first use.
        static const std::string refusal = kvx::FrameMessage(
            kvx::kKindRefusal, kvx::kCmdEnd, static_cast<uint32_t>(kRefuseFull), "");
        // One attempt without waiting: a slow client must not hold up the listener, and
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The result is ignored because the
        // connection is closed either way.
        ssize_t n = send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        close(fd);
    }

    // Refused connections are logged at most once a second, with the count
    // of those left out, so a flood cannot flood the log too.
    void LogRefusal(const std::string &what) {
        // Refusals at 0, 200, 700 and 1300 ms: the first is logged, the next two are only counted,
        // and the fourth writes "2 more refused" before its own line. The count comes out with a
        // later refusal, not on a timer.
        int64_t now = NowMs();
        if (now - lastFullLogMs < 1000) {
            ++refusedSinceLog;
            return;
        }
        if (refusedSinceLog > 0)
            sh->log.Notice("limit %llu more refused in the last second",
                           static_cast<unsigned long long>(refusedSinceLog));
        sh->log.Notice("limit %s", what.c_str());
        lastFullLogMs = now;
        refusedSinceLog = 0;
    }

    // ---- Control

    static void OnWake(int fd, short, void *arg) {
        Impl &s = *static_cast<Impl *>(arg);
        char buf[64];
        ssize_t n;
        // Several requests may have piled up before the loop got here, so the pipe is emptied and
        // each byte handled in order: 's', 'i' and 't' stop the server, 'd' logs a summary.
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == 's' || buf[i] == 'i' || buf[i] == 't') {
                    s.sh->log.Notice("stopping (%s), %d connections open",
                                     buf[i] == 'i'   ? "SIGINT"
                                     : buf[i] == 't' ? "SIGTERM"
                                                     : "asked to",
                                     s.sh->clients.load());
                    // Ends event_base_dispatch in Run once this callback returns; the bytes still
                    // in the pipe are handled first.
                    event_base_loopbreak(s.base);
                }
                if (buf[i] == 'd') s.LogSummary("dump");
            }
    }

    static void OnStats(int, short, void *arg) { static_cast<Impl *>(arg)->LogSummary("stats"); }

    std::vector<WorkerCounters *> Counters() const {
        std::vector<WorkerCounters *> v;
        for (auto &w : sh->workers) v.push_back(&w->counters);
        return v;
    }

    // The figures are read one after another while the loops keep counting, so they need not fit
    // together to the last message. The log's counts and the held backlog are added here because
    // they are not part of the counters given to TakeSnapshot.
    MetricsSnapshot Snapshot() const {
        MetricsSnapshot snap = TakeSnapshot(sh->counters, Counters());
        snap.logDropped = sh->log.Dropped();
        snap.logSuppressed = sh->log.Suppressed();
        snap.backlogHeld = sh->backlogHeld.load(std::memory_order_relaxed);
        return snap;
    }

    void LogSummary(const char *event) {
        MetricsSnapshot snap = Snapshot();
        std::string perWorker;
        for (int64_t t : snap.talksPerWorker)
            perWorker += (perWorker.empty() ? "" : ",") + std::to_string(t);
        // The texts behind the c_str() calls are temporaries that live until this whole statement
        // ends, so they must stay inside the call.
        sh->log.Notice("%s %s talks-per-worker=%s%s%s", event, SummaryLine(snap).c_str(),
                       perWorker.c_str(), sh->fleet ? " " : "",
                       sh->fleet ? sh->fleet->SummaryText().c_str() : "");
    }

    std::string MetricsPage() const {
        return RenderPrometheus(Snapshot()) +
               (sh->fleet ? sh->fleet->MetricsText() : std::string());
    }

    void Run() {
        std::vector<std::thread> threads;
        // Each thread refers to its entry in the workers list, so the list must not change until
        // the threads are joined below.
        for (auto &w : sh->workers) threads.emplace_back([&w] { w->Run(); });
        event_base_dispatch(base);
        // The fleet first: it leaves while the workers still take its answers.
        if (sh->fleet) sh->fleet->Stop();
        // All workers are told to stop before the first join, so they wind down side by side
        // instead of one after another.
        for (auto &w : sh->workers) w->Stop();
        for (auto &t : threads) t.join();
    }

    void Signal(char what) {
        // Does nothing before Open has made the pipe. Otherwise it makes a single write, which is
        // allowed in a signal handler; logging or calling into libevent from there would not be. A
        // request made between Open and Run waits in the pipe and is handled when Run starts.
        if (wake[1] >= 0) {
            ssize_t r = write(wake[1], &what, 1);
            (void)r;
        }
    }
};

RelayServer::RelayServer() : impl_(new Impl) {}
// Defined here and not in the header, because deleting Impl needs its full definition.
RelayServer::~RelayServer() = default;

std::string RelayServer::Open(const RelayConfig &config) { return impl_->Open(config); }
int RelayServer::Port() const { return impl_->port; }
int RelayServer::MetricsPort() const { return impl_->metricsPort; }
void RelayServer::Run() { impl_->Run(); }
void RelayServer::RequestStop(int signo) {
    impl_->Signal(signo == SIGINT ? 'i' : signo == SIGTERM ? 't' : 's');
}
void RelayServer::RequestStatsDump() { impl_->Signal('d'); }

// Before Open there is no shared state to read, so the page is empty.
std::string RelayServer::MetricsText() const {
    if (!impl_->sh) return "";
    return impl_->MetricsPage();
}

} // namespace kvx_relay
