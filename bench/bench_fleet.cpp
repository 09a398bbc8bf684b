// kvx-relay as a fleet: three relays in pair mode sharing one Redis, on
// loopback. Pair talks whose sides enter at random members; reported: how
// evenly the pairs spread over the members, the start time of a side that
// was redirected to its pair's owner against one that entered at the owner
// (and against a relay without a fleet, in the same run), Redis calls and
// Redis CPU per start, and, after one relay is killed, how long until every
// pair it served has met again on a live one, its clients starting again as
// soon as the relay closes their talks (as a client does on 104) and every
// 100 ms while a start fails.
//
//   bench_fleet [--relay PATH] [--redis PATH] [--pairs N] [--workers N] [--threads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fleet_scripts.h"
#include "framing.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using kvx_bench::Child;
using kvx_bench::ConnectLoopback;
using kvx_bench::CpuSeconds;
using kvx_bench::Launch;
using kvx_bench::ReadExact;
using kvx_bench::SendAll;
using kvx_bench::Stop;

// ---- Talk messages

bool ReadMessage(int fd, kvx::TalkPacketHeader &h, std::string &body, int timeoutMs = 5000) {
    unsigned char hb[kvx::kHeaderSize];
    if (!ReadExact(fd, hb, sizeof(hb), timeoutMs)) return false;
    h = kvx::DecodeHeader(hb);
    // The length comes from the peer, so it is bounded before the body is allocated. A refused
    // message leaves its body unread, so the connection cannot be used for further messages.
    if (h.length > 65536) return false;
    body.assign(h.length, '\0');
    // A message without a body is complete after its header. Otherwise the body gets the full
    // timeout again, as the header did.
    return h.length == 0 || ReadExact(fd, &body[0], h.length, timeoutMs);
}

// The URL goes into the JSON text unescaped, so it must hold no quote or backslash. Start passes
// either UrlFor's text or the body of a redirect.
std::string StartRequest(const std::string &url) {
    std::string text =
        "{\r\n \"url\":\"" + url + "\",\r\n \"timestamp\":\"42\",\r\n \"uuid\":\"b\"\r\n}";
    return kvx::FrameMessage(kvx::kKindRequest, kvx::kCmdStart, 0, text);
}

// Only the pair number varies, so both sides of a pair send the same URL. Callers number sides
// from 0 and pass i / 2: sides 6 and 7 both ask for dev=bench3.
std::string UrlFor(int pair) {
    return "kvx://fleet.bench:7300/talk?dev=bench" + std::to_string(pair) +
           "&chann=1&encodetype=1&authssn=s&cln=1&biz=0";
}

// ---- Redis, spoken to directly (one request, one reply)

std::string RedisInfo(int port, const char *section) {
    // Returns the text of one INFO section over a connection of its own. An empty string stands
    // for any failure, which is what RedisUp polls for.
    int fd = ConnectLoopback(port);
    if (fd < 0) return "";
    std::string req = "INFO " + std::string(section) + "\r\n";
    SendAll(fd, req);
    std::string head;
    // The reply's first line is read byte by byte, so that no byte of the body is taken with it.
    char c;
    while (ReadExact(fd, &c, 1, 2000) && c != '\n') head.push_back(c);
    std::string body;
    if (!head.empty() && head[0] == '$') {
        // The header "$1234" gives a body of 1234 bytes. The line end that follows the body is
        // left unread, as the connection is closed right after.
        body.assign(static_cast<size_t>(std::atol(head.c_str() + 1)), '\0');
        if (!ReadExact(fd, &body[0], body.size(), 2000)) body.clear();
    }
    close(fd);
    return body;
}

// Calls of each command so far, and the microseconds Redis spent in them
// (commands run inside scripts count as calls too).
struct CommandStat {
    long long calls = 0;
    long long usec = 0;
};
// The counters run from the server's start, so a caller takes two snapshots and subtracts them. If
// INFO fails the map is empty.
std::map<std::string, CommandStat> RedisCalls(int port) {
    std::map<std::string, CommandStat> calls;
    std::istringstream in(RedisInfo(port, "commandstats"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "cmdstat_") != 0) continue;
        size_t colon = line.find(':');
        size_t at = line.find("calls=");
        if (colon == std::string::npos || at == std::string::npos) continue;
        // The line "cmdstat_evalsha:calls=12,usec=340,..." is stored under "evalsha" with 12 calls
        // and 340 microseconds. The name starts after the 8 characters of the prefix and ends
        // before the colon.
        CommandStat &c = calls[line.substr(8, colon - 8)];
        c.calls = std::atoll(line.c_str() + at + 6);
        size_t us = line.find("usec=");
        if (us != std::string::npos) c.usec = std::atoll(line.c_str() + us + 5);
    }
    return calls;
}

// Encodes one command as an array of length-prefixed strings: {"GET", "k"} becomes "*2", "$3",
// "GET", "$1", "k", each ended by CRLF. The lengths let an argument hold line breaks or be empty,
// as the script text needs.
std::string Resp(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// Reads n replies of a pipeline (each a simple line, a bulk or an array of
// bulks, as the decide script and SET answer). False on a short read.
bool ReadReplies(int fd, long n) {
    // Received bytes not yet parsed start at offset at. Both live across replies, because one recv
    // may bring many replies or end in the middle of one.
    std::string buf;
    size_t at = 0;
    // Hands out the next line without its CRLF, receiving more only when the buffer holds no
    // complete one. It gives up after 10 s of silence or when the connection ends.
    auto line = [&](std::string &out) {
        for (;;) {
            size_t nl = buf.find("\r\n", at);
            if (nl != std::string::npos) {
                out = buf.substr(at, nl - at);
                at = nl + 2;
                return true;
            }
            char chunk[65536];
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t r = recv(fd, chunk, sizeof(chunk), 0);
            if (r <= 0) return false;
            // Dropping the parsed prefix before appending keeps the buffer small over a pipeline
            // of thousands of replies.
            buf.erase(0, at);
            at = 0;
            buf.append(chunk, static_cast<size_t>(r));
        }
    };
    // Consumes one whole reply. It is a std::function because an array calls it again for each
    // element: "*2" is followed by two more replies.
    std::function<bool()> one = [&]() {
        std::string l;
        if (!line(l) || l.empty()) return false;
        if (l[0] == '*') {
            for (long k = std::atol(l.c_str() + 1); k > 0; --k)
                if (!one()) return false;
        } else if (l[0] == '$' && std::atol(l.c_str() + 1) >= 0) {
            // A bulk's body is read as a line, not by its length, so this holds for bodies without
            // a CRLF inside. A null bulk, "$-1", has no body line and is complete already.
            std::string body;
            if (!line(body)) return false;
        }
        return true;
    };
    for (long i = 0; i < n; ++i)
        if (!one()) return false;
    return true;
}

// Decisions one Redis makes per second when many members' calls arrive
// together: connections each pipelining the decide script over fresh pairs
// (a claim each) and then the same pairs again (a placement found).
double DecidesPerSecond(int port, int connections, int perConnection) {
    // This connection prepares Redis: it loads the script and stores the three member records that
    // the calls below name as a:1, b:1 and c:1.
    int setup = ConnectLoopback(port);
    if (setup < 0) return 0;
    SendAll(setup, Resp({"SCRIPT", "LOAD", kvx_relay::kDecideScript}) +
                       Resp({"SET", "kvx:sat:member:a:1", "talks=0"}) +
                       Resp({"SET", "kvx:sat:member:b:1", "talks=0"}) +
                       Resp({"SET", "kvx:sat:member:c:1", "talks=0"}));
    std::string head;
    char c;
    while (ReadExact(setup, &c, 1, 2000) && c != '\n') head.push_back(c);
    // SCRIPT LOAD answers with a bulk: the length line was read into head, and this second line is
    // the script's hash, which EVALSHA needs without its trailing carriage return.
    std::string sha;
    while (ReadExact(setup, &c, 1, 2000) && c != '\n') sha.push_back(c);
    if (!sha.empty() && sha.back() == '\r') sha.pop_back();
    // Waiting for the three SET replies makes sure the member records exist before any decision is
    // timed.
    ReadReplies(setup, 3);
    close(setup);
    // The requests are built before the clock starts, so composing them is not measured. The
    // connection number k is part of each pair key, so connections share no pairs; round 0 meets
    // each key for the first time and round 1 repeats them all.
    std::vector<std::string> batches(connections);
    for (int k = 0; k < connections; ++k)
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < perConnection / 2; ++i)
                batches[k] += Resp({"EVALSHA", sha, "0", "", "600000",
                                    "kvx:sat:pair:" + std::to_string(k) + ":" + std::to_string(i),
                                    "10000", "kvx:sat:member:", "b:1", "a:1", "c:1"});
    std::vector<int> fds;
    // Connecting also happens ahead of the clock.
    for (int k = 0; k < connections; ++k) fds.push_back(ConnectLoopback(port));
    std::atomic<bool> ok{true};
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int k = 0; k < connections; ++k)
        ts.emplace_back([&, k] {
            // The batch is written by a thread of its own while this one reads. If one thread sent
            // everything first, unread replies could fill the socket buffers, Redis would stop
            // taking requests, and both ends would wait on each other.
            std::thread writer([&] { SendAll(fds[k], batches[k]); });
            // The halving rounds an odd count down, just as the batches did: 7 per connection
            // means 3 pairs twice, so 6 replies.
            if (!ReadReplies(fds[k], 2 * (perConnection / 2))) ok = false;
            writer.join();
        });
    for (auto &t : ts) t.join();
    const double seconds = Ms(Clock::now() - t0) / 1000;
    for (int fd : fds) close(fd);
    // With 4 connections of 20,000 calls, 80,000 decisions in 0.5 s give 160,000 per second. One
    // failed connection makes the whole result 0, since the count would no longer be true.
    return ok && seconds > 0 ? connections * 2 * (perConnection / 2) / seconds : 0;
}

// Polls until Redis answers a command, not merely accepts a connection. It makes 100 tries with 50
// ms between them, so it waits about 5 s when connections are refused at once.
bool RedisUp(int port) {
    for (int i = 0; i < 100; ++i) {
        if (!RedisInfo(port, "server").empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// ---- Sides

struct Side {
    // The socket stays open after a successful start, which is what holds the talk; main closes it
    // at the end, or Start does when the side starts again.
    int fd = -1;
    // The port of the relay that accepted the start, not its index; main's relayIndex turns it
    // into one. It stays 0 until a start succeeds.
    int landed = 0;
    bool redirected = false;
    // Written only by a successful start, and covers connecting, the request and, for a redirected
    // side, the second connection and request too.
    double startMs = 0;
};

// Starts through entry and follows one redirect, as the library does.
bool Start(Side &s, int entry, const std::string &url) {
    const Clock::time_point t0 = Clock::now();
    // Closing the earlier socket first lets the same Side be started again and again, as the
    // retries after the kill do.
    if (s.fd >= 0) close(s.fd);
    s.fd = ConnectLoopback(entry);
    s.redirected = false;
    kvx::TalkPacketHeader h{};
    std::string body;
    if (s.fd < 0 || !SendAll(s.fd, StartRequest(url)) || !ReadMessage(s.fd, h, body)) return false;
    if (h.kind == kvx::kKindReply && h.command == kvx::kCmdStartReply &&
        h.code == kvx::kCodeRedirect) {
        size_t at = body.find("talk://");
        char host[64] = {0};
        int port = 0;
        if (at == std::string::npos ||
            std::sscanf(body.substr(0, at).c_str(), "kvx://%63[^:]:%d/", host, &port) != 2)
            return false;
        close(s.fd);
        s.fd = ConnectLoopback(port);
        s.redirected = true;
        // The whole redirect body serves as the URL of the second request, so whatever the first
        // relay put in it reaches the owner unchanged.
        if (s.fd < 0 || !SendAll(s.fd, StartRequest(body)) || !ReadMessage(s.fd, h, body))
            return false;
        // From here on entry means the relay that really answered, so that landed names the owner
        // and not the member first tried.
        entry = port;
    }
    // Only code 0 counts as started, and a second redirect is not followed. On failure landed and
    // startMs keep their earlier values, which the check after the kill relies on.
    if (h.kind != kvx::kKindReply || h.command != kvx::kCmdStartReply || h.code != 0) return false;
    s.landed = entry;
    s.startMs = Ms(Clock::now() - t0);
    return true;
}

// One block each way; true when each side heard exactly its partner's.
bool Exchange(Side &a, Side &b, int pair) {
    // Direction 0 sends from a to b, direction 1 from b to a; the second is tried only if the
    // first arrived.
    for (int dir = 0; dir < 2; ++dir) {
        Side &from = dir ? b : a, &to = dir ? a : b;
        // The text names the pair and the sending side, so audio that reached the wrong pair, or
        // came back to its sender, differs from what is expected. It is padded with dots to 320
        // bytes.
        std::string tag = "pair " + std::to_string(pair) + (dir ? " b" : " a");
        tag.resize(320, '.');
        if (!SendAll(from.fd, kvx::FrameMessage(kvx::kKindAudio, kvx::kStreamLive, 0, tag)))
            return false;
        kvx::TalkPacketHeader h{};
        std::string body;
        // The very next message must be the expected block; any other message in between counts as
        // a failure.
        if (!ReadMessage(to.fd, h, body) || h.kind != kvx::kKindAudio || body != tag) return false;
    }
    return true;
}

// Takes its own copy to sort, so the caller's order is kept. The rank is rounded down: of 5
// values, q 0.99 gives 3.96 and so the fourth smallest. No values give 0, which the report's
// ratios check for.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    return v[i];
}

// Runs fn(i) for i in [0, n) on the given number of threads.
template <typename Fn> void Parallel(int n, int threads, Fn fn) {
    // The shared counter hands each index to exactly one thread, so slow items do not hold up the
    // others. fn runs on several threads at once: it may write freely to slots of its own index,
    // while shared counts must be atomic.
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // Each thread stops at the first number that is n or more, so the counter ends above
            // n.
            for (int i; (i = next.fetch_add(1)) < n;) fn(i);
        });
    for (auto &t : pool) t.join();
}

} // namespace

// Runs the stages in a fixed order, since each builds on the one before: baseline relay, fleet
// start, timed starts, audio check, idle upkeep, kill and restart, then Redis alone. The report is
// printed at the end. Bad usage returns 2, a failed setup 1.
int main(int argc, char **argv) {
    std::string relayPath = KVX_RELAY_PATH, redisPath = KVX_REDIS_SERVER;
    int pairs = 5000, workers = 2, threads = 4;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value it returns, so the loop does not take the value for an option.
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--relay")
            relayPath = value();
        else if (a == "--redis")
            redisPath = value();
        else if (a == "--pairs")
            pairs = std::atoi(value().c_str());
        else if (a == "--workers")
            workers = std::atoi(value().c_str());
        else if (a == "--threads")
            threads = std::atoi(value().c_str());
        else {
            std::fprintf(stderr, "usage: bench_fleet [--relay PATH] [--redis PATH] [--pairs N] "
                                 "[--workers N] [--threads N]\n");
            return 2;
        }
    }
    // Writing to a connection whose relay has gone would otherwise raise SIGPIPE, which ends the
    // process by default; the kill stage makes such connections on purpose.
    signal(SIGPIPE, SIG_IGN);
    const rlim_t descriptors = kvx_bench::RaiseDescriptorLimit();
    // Each side holds one socket until the end, and 200 are kept for everything else: 5000 pairs
    // need 10,200.
    if (descriptors < static_cast<rlim_t>(2 * pairs + 200)) {
        std::fprintf(stderr, "bench_fleet: %d pairs need %d descriptors; the limit is %llu\n",
                     pairs, 2 * pairs + 200, static_cast<unsigned long long>(descriptors));
        return 1;
    }
    // Baseline and fleet relays share these arguments, so their start times differ only by the
    // fleet. Port 0 lets the system choose, so several relays can run side by side. The client
    // limit leaves room for all sides on a single relay.
    const std::vector<std::string> common = {relayPath,
                                             "--mode",
                                             "pair",
                                             "--host",
                                             "127.0.0.1",
                                             "--port",
                                             "0",
                                             "--workers",
                                             std::to_string(workers),
                                             "--max-clients",
                                             std::to_string(2 * pairs + 1000),
                                             "--max-per-address",
                                             "0"};

    // The raw baseline: one relay without a fleet, every start direct.
    std::vector<double> plainMs;
    {
        Child plain = Launch(common, true);
        // At most 1000 pairs, so 2000 starts, are enough for the percentiles and keep the baseline
        // short.
        const int n = std::min(pairs, 1000);
        std::vector<Side> sides(2 * n);
        std::atomic<int> failed{0};
        Parallel(2 * n, threads, [&](int i) {
            if (!Start(sides[i], plain.port, UrlFor(i / 2))) ++failed;
        });
        for (Side &s : sides) {
            plainMs.push_back(s.startMs);
            if (s.fd >= 0) close(s.fd);
        }
        Stop(plain);
        if (failed) {
            std::fprintf(stderr, "bench_fleet: %d starts failed on the plain relay\n",
                         failed.load());
            return 1;
        }
    }

    // The fleet.
    int redisPort = 0;
    {
        // Redis must be told its port, so a free one is found by binding to port 0, reading back
        // what the system chose, and closing the socket before Redis starts.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            redisPort = ntohs(a.sin_port);
        close(fd);
    }
    Child redis = Launch({redisPath, "--port", std::to_string(redisPort), "--bind", "127.0.0.1",
                          "--save", "", "--appendonly", "no", "--dir", "/tmp", "--daemonize", "no"},
                         false);
    if (!RedisUp(redisPort)) {
        std::fprintf(stderr, "bench_fleet: redis-server did not start on port %d\n", redisPort);
        Stop(redis);
        return 1;
    }
    std::vector<Child> relays;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> args = common;
        for (const std::string &a :
             {std::string("--fleet"), "redis://127.0.0.1:" + std::to_string(redisPort),
              std::string("--fleet-name"), std::string("bench")})
            args.push_back(a);
        relays.push_back(Launch(args, true));
    }
    // Two heartbeats: every member has read the whole membership.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // Gives the index of the relay listening on a port, or -1 for none, as with the 0 of a side
    // that never started.
    auto relayIndex = [&](int port) {
        for (size_t i = 0; i < relays.size(); ++i)
            if (relays[i].port == port) return static_cast<int>(i);
        return -1;
    };

    // The sides of pair p are elements 2p and 2p + 1 throughout; the vector is never resized, so
    // threads can work on different elements without a lock.
    std::vector<Side> sides(2 * pairs);
    std::vector<int> entries(2 * pairs);
    // A fixed seed gives the same entry members in every run, so runs can be compared.
    std::mt19937 rng(20);
    for (int &e : entries) e = static_cast<int>(rng() % 3);
    const auto callsBefore = RedisCalls(redisPort);
    // The processor time is read after the first INFO and, at the end, before the second, so the
    // benchmark's own queries stay out of the difference.
    const double redisCpuBefore = CpuSeconds(redis.pid);
    const Clock::time_point startsBegin = Clock::now();
    std::atomic<int> failed{0};
    Parallel(2 * pairs, threads, [&](int i) {
        if (!Start(sides[i], relays[entries[i]].port, UrlFor(i / 2))) ++failed;
    });
    const double startsSeconds = Ms(Clock::now() - startsBegin) / 1000;
    const double redisCpu = CpuSeconds(redis.pid) - redisCpuBefore;
    const auto callsAfter = RedisCalls(redisPort);
    // evalsha counts script calls sent by the relays, inner the other commands, with INFO left out
    // because this program sends it. Whatever else the relays send Redis during the starts is
    // included.
    long long inner = 0, evalsha = 0;
    for (const auto &c : callsAfter) {
        auto b = callsBefore.find(c.first);
        // A command that first appeared during the starts has no earlier entry and counts from
        // zero.
        const CommandStat before = b == callsBefore.end() ? CommandStat() : b->second;
        if (c.first == "evalsha") {
            evalsha += c.second.calls - before.calls;
        } else if (c.first != "info") {
            inner += c.second.calls - before.calls;
        }
    }

    std::vector<double> directMs, redirectedMs;
    std::vector<int> perRelay(3, 0);
    int split = 0, cross = 0;
    for (int p = 0; p < pairs; ++p) {
        Side &a = sides[2 * p], &b = sides[2 * p + 1];
        for (Side *s : {&a, &b}) (s->redirected ? redirectedMs : directMs).push_back(s->startMs);
        // Sides on different relays are counted as split and left out of the spread, as such a
        // pair belongs to no single member.
        if (a.landed != b.landed)
            ++split;
        else if (relayIndex(a.landed) >= 0)
            ++perRelay[relayIndex(a.landed)];
    }
    std::atomic<int> misrouted{0};
    Parallel(pairs, threads, [&](int p) {
        if (!Exchange(sides[2 * p], sides[2 * p + 1], p)) ++misrouted;
    });
    cross = misrouted.load();

    // The upkeep while the pairs are held: heartbeats every second, and the
    // refresh of every held placement three times per its 10 s to live
    // (three refreshes per member in the 10 s measured).
    const auto idleBefore = RedisCalls(redisPort);
    const Clock::time_point idleBegin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idleSeconds = Ms(Clock::now() - idleBegin) / 1000;
    const auto idleAfter = RedisCalls(redisPort);
    // Only time spent in EVALSHA is counted. The count checks come first because at() throws for a
    // command that has no entry. A difference of 50,000 us over 10 s is reported as 5,000 us per
    // second.
    const long long upkeepUsec = idleAfter.count("evalsha") && idleBefore.count("evalsha")
                                     ? idleAfter.at("evalsha").usec - idleBefore.at("evalsha").usec
                                     : 0;
    const double upkeepPerSecond = upkeepUsec / idleSeconds;

    // One relay dies; its pairs' clients start again through the live ones.
    const int victim = 1;
    // The affected pairs are listed before the kill, because restarting overwrites landed.
    std::vector<int> hit;
    for (int p = 0; p < pairs; ++p)
        if (relayIndex(sides[2 * p].landed) == victim) hit.push_back(p);
    const Clock::time_point killedAt = Clock::now();
    Stop(relays[victim], SIGKILL);
    // -1 marks a pair that has not met again; a real time is never negative. Each task writes only
    // its own k here and in attempts.
    std::vector<double> remeetMs(hit.size(), -1);
    std::vector<int> attempts(hit.size(), 0);
    // More threads than for the starts, because these tasks spend much of their time waiting for a
    // close or between tries.
    Parallel(static_cast<int>(hit.size()), 4 * threads, [&](int k) {
        const int p = hit[k];
        // The 30 s run from the kill, not from the task's turn, so pairs taken up late have less
        // time left.
        const Clock::time_point deadline = killedAt + std::chrono::seconds(30);
        for (int side = 0; side < 2; ++side) {
            Side &s = sides[2 * p + side];
            // The relay's end shows as the connection closing (104).
            char c;
            // The result is ignored: the read is only a wait, of up to 5 s, for the closing to be
            // seen.
            ReadExact(s.fd, &c, 1, 5000);
            // Seeded by the side's number, so each side tries the two live relays in the same
            // order in every run.
            std::mt19937 r(static_cast<unsigned>(p * 2 + side));
            while (Clock::now() < deadline) {
                ++attempts[k];
                const int entry = (r() % 2) ? 0 : 2;
                if (Start(s, relays[entry].port, UrlFor(p))) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        Side &a = sides[2 * p], &b = sides[2 * p + 1];
        // Met means both sides on the same live relay with audio passing both ways. A side that
        // never restarted still has the victim's port in landed, so its pair fails here.
        if (a.landed == b.landed && relayIndex(a.landed) != victim && Exchange(a, b, p))
            remeetMs[k] = Ms(Clock::now() - killedAt);
    });
    int notMet = 0;
    std::vector<double> met;
    for (double v : remeetMs) {
        if (v < 0)
            ++notMet;
        else
            met.push_back(v);
    }
    long long totalAttempts = 0;
    for (int a : attempts) totalAttempts += a;

    for (Side &s : sides)
        if (s.fd >= 0) close(s.fd);
    for (Child &r : relays) Stop(r);
    // Measured once the relays have been told to stop, so that Redis serves this load alone.
    const double decidesPerSecond = DecidesPerSecond(redisPort, 4, 20000);
    Stop(redis);

    // With 5000 pairs an even share is 1666.7, so a relay holding 1800 deviates by 8 %.
    const double even = pairs / 3.0;
    double worst = 0;
    for (int n : perRelay) worst = std::max(worst, std::fabs(n - even) / even);
    const double plainP50 = Percentile(plainMs, 0.5), directP50 = Percentile(directMs, 0.5),
                 redirP50 = Percentile(redirectedMs, 0.5);
    std::printf("kvx-relay fleet: 3 relays (%d worker loops each) on one Redis, %d pair talks, "
                "each side entering at a random member\n",
                workers, pairs);
    std::printf("%-10s relay 1: %d pairs, relay 2: %d, relay 3: %d; largest deviation from even "
                "%.1f %% (goal <= 15 %%); %d pairs split, %d exchanges failed\n",
                "spread", perRelay[0], perRelay[1], perRelay[2], 100 * worst, split, cross);
    std::printf("%-10s relay without a fleet, direct: p50 %.3f ms p99 %.3f ms (%zu starts; the "
                "baseline)\n",
                "start", plainP50, Percentile(plainMs, 0.99), plainMs.size());
    std::printf("%-10s fleet, entered at the owner: p50 %.3f ms p99 %.3f ms (%zu starts) x%.2f of "
                "the baseline\n",
                "start", directP50, Percentile(directMs, 0.99), directMs.size(),
                plainP50 > 0 ? directP50 / plainP50 : 0);
    std::printf("%-10s fleet, redirected to the owner: p50 %.3f ms p99 %.3f ms (%zu starts) x%.2f "
                "of the baseline, x%.2f of a direct fleet start (goal <= 2)\n",
                "start", redirP50, Percentile(redirectedMs, 0.99), redirectedMs.size(),
                plainP50 > 0 ? redirP50 / plainP50 : 0, directP50 > 0 ? redirP50 / directP50 : 0);
    // A start that is redirected meets two relays and a direct one meets one, so with 6,000 of
    // 10,000 starts redirected one call per relay met makes 1.6.
    const double perStart = double(evalsha) / (2 * pairs);
    std::printf("%-10s %.2f calls (EVALSHA) per start: one per relay the start meets, with %.2f "
                "commands inside; Redis's process CPU at this load %.1f us per start\n",
                "redis", perStart, double(inner) / (2 * pairs), 1e6 * redisCpu / (2 * pairs));
    std::printf(
        "%-10s one Redis pipelined (4 connections, as from many members): %.0f decisions/s, "
        "so %.0f starts/s at %.2f calls per start\n",
        "capacity", decidesPerSecond, perStart > 0 ? decidesPerSecond / perStart : 0, perStart);
    std::printf("%-10s holding %d pairs (heartbeats, placement refreshes): %.0f us of Redis time "
                "per second, %.2f us per held pair per second\n",
                "upkeep", pairs, upkeepPerSecond, upkeepPerSecond / pairs);
    std::printf("%-10s %d starts in %.2f s (%.0f starts/s with %d client threads)\n", "rate",
                2 * pairs, startsSeconds, startsSeconds > 0 ? (2 * pairs) / startsSeconds : 0,
                threads);
    std::printf("%-10s relay 2 killed with %zu pairs: all met again on live relays %.2f s after "
                "(p50 %.2f s; goal <= TTL 3 s + 2 s), %d did not, %.1f start attempts per side\n",
                "kill", hit.size(),
                met.empty() ? 0 : *std::max_element(met.begin(), met.end()) / 1000,
                Percentile(met, 0.5) / 1000, notMet,
                hit.empty() ? 0 : double(totalAttempts) / (2 * hit.size()));
    // The status reflects correctness only: a failed start, a split pair, a failed exchange or a
    // pair that did not meet again gives 1. Missed goals for spread or time are only visible in
    // the report.
    return failed == 0 && split == 0 && cross == 0 && notMet == 0 ? 0 : 1;
}
