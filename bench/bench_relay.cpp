// kvx-relay under load, against a raw epoll echo server doing the same I/O
// in the same run. Each talk is one loopback connection sending a 320-byte
// audio block every 40 ms (talks evenly phased over the period); the server
// sends each block back and the generator times the round trip. Reported:
// the server's CPU (its own utime + stime over the window), round-trip
// p50/p99, blocks lost and misrouted, the server's wake-ups (voluntary
// context switches of its threads); then a good client's round trip while
// 200 clients flood the relay with 1 MiB blocks and never read.
//
//   bench_relay [--relay PATH] [--baseline PATH] [--seconds S] [--talks N,N,..]
//               [--workers N] [--plain-relay]   (a relay without the newer options)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "framing.h"

namespace {

constexpr size_t kBlock = 320;
// Size of one block on the wire, header included. Generate cuts the returned stream into pieces of
// this fixed length without decoding their headers, so the echoed frames must have the same size
// as the sent ones.
constexpr size_t kUnit = kvx::kHeaderSize + kBlock;
constexpr int64_t kPeriodNs = 40'000'000;

// Monotonic, so a change of the system clock can't distort a round trip. The raw value travels
// inside each block and is read back by this same process, so byte order doesn't matter.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Frame(uint32_t kind, uint32_t command, const std::string &body) {
    return kvx::FrameMessage(kind, command, 0, body);
}

// ---- The servers, as child processes

using kvx_bench::CpuSeconds;
using kvx_bench::Launch;
using kvx_bench::Stop;
using Server = kvx_bench::Child;

// Context switches of a process and its threads (each a thread that went to
// sleep and was woken again, or was made to wait).
double ContextSwitches(pid_t pid) {
    double n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(dir + "/" + e->d_name + "/status");
            std::string line;
            // The match starts at column 0, which keeps out the nonvoluntary_ctxt_switches line
            // that contains the same text further in.
            while (std::getline(f, line))
                if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                    n += std::atof(line.c_str() + 24);
        }
        closedir(d);
    }
    return n;
}

// Resident memory of a process, in MiB.
double RssMiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The kernel gives VmRSS in kB, so 20480 becomes 20 MiB. If the process is gone or the line is
    // absent, the result is 0.
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// ---- Talks

struct Talk {
    int fd = -1;
    uint32_t id = 0;
    int64_t phase = 0;
    uint32_t seq = 0;
    // Bytes received that do not yet make up a whole kUnit; they wait here for the next recv.
    std::string in;
};

int Connect(int port, int rcvbuf = 0) { return kvx_bench::ConnectLoopback(port, true, rcvbuf); }

bool ReadExact(int fd, void *buf, size_t n) { return kvx_bench::ReadExact(fd, buf, n, 10000); }

// Sends a plain start request and reads the accepting reply.
bool StartTalk(int fd, uint32_t id) {
    // The id goes into both the device name and the uuid, so that talks running at the same time
    // differ in both.
    std::string text = "{\"url\":\"kvx://127.0.0.1:1/talk?dev=bench" + std::to_string(id) +
                       "&chann=1\",\"timestamp\":\"1\",\"uuid\":\"u" + std::to_string(id) + "\"}";
    std::string req = Frame(1, 4, text);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return false;
    unsigned char raw[kvx::kHeaderSize];
    if (!ReadExact(fd, raw, sizeof(raw))) return false;
    const kvx::TalkPacketHeader h = kvx::DecodeHeader(raw);
    // The body's content is not used, but it has to be taken off the socket: left there, it would
    // come before the first echoed block and shift every later cut in Generate.
    std::string body(h.length, '\0');
    if (!body.empty() && !ReadExact(fd, &body[0], body.size())) return false;
    return h.kind == kvx::kKindReply && h.code == kvx::kCodeAccepted;
}

// Each generator thread fills its own tally, so no locking is needed; Measure adds them up after
// joining the threads.
struct Tally {
    std::vector<uint32_t> rttUs;
    uint64_t sent = 0, received = 0, misrouted = 0;
};

// One generator thread: its talks, sending on schedule and timing replies.
// Blocks sent in [from, to) are counted; the thread reads on until drainEnd.
void Generate(std::vector<Talk> &talks, int64_t start, int64_t from, int64_t to, int64_t drainEnd,
              Tally &t) {
    int ep = epoll_create1(0);
    for (size_t i = 0; i < talks.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, talks[i].fd, &e);
    }
    // Sorting by phase lets a single cursor walk the talks in the order they fall due, with no
    // timer queue.
    std::sort(talks.begin(), talks.end(),
              [](const Talk &a, const Talk &b) { return a.phase < b.phase; });
    // The sort has moved the talks, so the indexes registered above may now name other entries.
    // Without this second pass, data from one connection would be credited to another talk and
    // counted as misrouted.
    for (size_t i = 0; i < talks.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, talks[i].fd, &e);
    }
    std::string msg = Frame(3, 0x4100, std::string(kBlock, 'a'));
    std::vector<epoll_event> events(256);
    char buf[65536];
    size_t next = 0;
    int64_t round = 0;
    for (;;) {
        int64_t now = Now();
        if (now >= drainEnd) break;
        bool sending = now < to;
        // Due time of the talk at the cursor. A talk with phase 400 us in round 2 is due at start
        // + 80.4 ms. It is computed from start and not from the previous send, so delays don't add
        // up.
        int64_t due = start + talks[next].phase + round * kPeriodNs;
        if (sending && now >= due) {
            Talk &k = talks[next];
            char *b = &msg[kvx::kHeaderSize];
            // The body carries its own measurement data: bytes 0-7 the send time, 8-11 the talk's
            // id, 12-15 its sequence number. The time is the actual one, not the due time, so a
            // late generator does not lengthen the round trip. One message buffer is enough for
            // all talks since these bytes are rewritten before each send.
            std::memcpy(b, &now, 8);
            std::memcpy(b + 8, &k.id, 4);
            std::memcpy(b + 12, &k.seq, 4);
            ++k.seq;
            // A full socket must not hold up the other talks' schedule, hence no waiting. The
            // result is not looked at: a block the socket refuses still counts as sent and so
            // turns up as lost.
            send(k.fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (now >= from) ++t.sent;
            if (++next == talks.size()) {
                next = 0;
                ++round;
            }
            // Goes straight to the next talk without polling, so after a delay all overdue blocks
            // leave first and replies are read afterwards.
            continue;
        }
        // Sleeps until the next block is due, or until the drain ends once sending is over.
        // Incoming data ends the sleep early.
        int64_t waitNs = sending ? due - now : drainEnd - now;
        timespec ts{static_cast<time_t>(waitNs / 1000000000),
                    static_cast<long>(waitNs % 1000000000)};
        // The nanosecond timeout matters: 5000 talks over 16 threads leave about 128 us between
        // two sends of a thread, which the millisecond timeout of epoll_wait can't express. On an
        // error n is -1, the loop below is skipped and the wait is tried again.
        int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &ts, nullptr);
        for (int i = 0; i < n; ++i) {
            Talk &k = talks[events[i].data.u64];
            ssize_t r = recv(k.fd, buf, sizeof(buf), 0);
            if (r <= 0) continue;
            k.in.append(buf, static_cast<size_t>(r));
            // Taken once per recv, so blocks that arrived together share one arrival time and the
            // parsing below isn't charged to them.
            int64_t got = Now();
            size_t off = 0;
            // One recv may bring several blocks or part of one. With one and a half units in the
            // buffer, the first is evaluated and the half stays in k.in.
            while (k.in.size() - off >= kUnit) {
                const char *u = k.in.data() + off + kvx::kHeaderSize;
                int64_t sentAt;
                uint32_t id;
                std::memcpy(&sentAt, u, 8);
                std::memcpy(&id, u + 8, 4);
                // The id in the body names the sender, k is the talk whose connection delivered
                // it. This check covers the whole run, including the settling second, unlike the
                // counts below.
                if (id != k.id) ++t.misrouted;
                // Judged by send time, not arrival, to match the way sent is counted: a block sent
                // just before `to` still counts when its echo comes during the drain.
                if (sentAt >= from && sentAt < to) {
                    ++t.received;
                    t.rttUs.push_back(static_cast<uint32_t>((got - sentAt) / 1000));
                }
                off += kUnit;
            }
            k.in.erase(0, off);
        }
    }
    close(ep);
}

struct Result {
    double rssMiB = 0;
    double cpuPercent = 0;
    double generatorPercent = 0; // per generator thread
    int generatorThreads = 0;
    double wakeupsPerSecond = 0; // the server's threads going to sleep and woken
    double p50Ms = 0, p99Ms = 0;
    uint64_t sent = 0, lost = 0, misrouted = 0;
    bool ok = false;
};

double Percentile(std::vector<uint32_t> &v, double q) {
    if (v.empty()) return 0;
    // With 200 samples and q = 0.50 this is index 100, the 101st smallest. The min keeps the index
    // inside the vector for q = 1.
    size_t i = std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())));
    // Puts just the wanted element in its sorted place, which is cheaper than a full sort. It
    // reorders the caller's vector, which does no harm to a later call with another q. Samples are
    // in microseconds, the result in milliseconds.
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i] / 1000.0;
}

// Runs `talks` talks against the server; with `relay` each talk starts first.
Result Measure(const Server &server, int talkCount, bool relay, double seconds, int flooders = 0) {
    Result res;
    std::vector<Talk> talks(static_cast<size_t>(talkCount));
    for (int i = 0; i < talkCount; ++i) {
        Talk &k = talks[static_cast<size_t>(i)];
        k.fd = Connect(server.port);
        k.id = static_cast<uint32_t>(i);
        // With 100 talks the phases are 400 us apart, from 0 to 39.6 ms, so the server sees a
        // steady stream and not a burst every 40 ms.
        k.phase = kPeriodNs * i / talkCount;
        if (k.fd < 0 || (relay && !StartTalk(k.fd, k.id))) {
            std::fprintf(stderr, "talk %d could not start\n", i);
            for (Talk &t : talks)
                if (t.fd >= 0) close(t.fd);
            return res;
        }
        // Set after the start exchange, which sends and reads in step. From here on Generate calls
        // recv without a flag and must not block on one talk.
        fcntl(k.fd, F_SETFL, O_NONBLOCK);
    }
    // The flooders: started talks that send 1 MiB blocks and never read.
    std::vector<int> flood;
    for (int i = 0; i < flooders; ++i) {
        // The small receive buffer fills soon, so what the server sends back piles up on its side
        // early in the run. The flooders' ids start at 100000, apart from the ids of the measured
        // talks.
        int fd = Connect(server.port, 4096);
        if (fd < 0 || !StartTalk(fd, 100000 + static_cast<uint32_t>(i))) break;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        flood.push_back(fd);
    }
    // Enough generator threads that each is idle most of the time (a thread
    // serves about 300 talks with a few per cent of a core each), so the
    // round trips measure the server, not the generator.
    const int threads = std::min(16, std::max(1, talkCount / 300));
    std::vector<std::vector<Talk>> slices(static_cast<size_t>(threads));
    for (size_t i = 0; i < talks.size(); ++i)
        slices[i % static_cast<size_t>(threads)].push_back(talks[i]);
    std::vector<Tally> tallies(static_cast<size_t>(threads));
    // The 50 ms let the threads come up before the first block is due. For 4 seconds the window
    // runs from start + 1 s to start + 5 s, and reading ends at start + 6 s.
    const int64_t start = Now() + 50'000'000;
    const int64_t from = start + 1'000'000'000; // a second to settle
    const int64_t to = from + static_cast<int64_t>(seconds * 1e9);
    const int64_t drainEnd = to + 1'000'000'000;
    std::atomic<bool> flooding{!flood.empty()};
    std::thread floodThread;
    if (!flood.empty()) {
        floodThread = std::thread([&] {
            std::string block = Frame(3, 0x4100, std::string(1 << 20, 'f'));
            std::vector<size_t> off(flood.size(), 0);
            while (flooding.load() && Now() < to) {
                bool any = false;
                for (size_t i = 0; i < flood.size(); ++i) {
                    ssize_t w = send(flood[i], block.data() + off[i], block.size() - off[i],
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) {
                        any = true;
                        // A partial write goes on from where it stopped, since the stream must
                        // stay a row of whole frames. w can't exceed the rest of the block, so the
                        // sum reaches block.size() at most and then wraps to 0.
                        off[i] = (off[i] + static_cast<size_t>(w)) % block.size();
                    }
                }
                // When all the sockets are full, a short sleep keeps this thread from spinning and
                // taking CPU from the server being measured.
                if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    double cpu0 = 0, cpu1 = 0, gen0 = 0, gen1 = 0, sw0 = 0, sw1 = 0;
    // Samples at both ends of the window on its own thread, while the main thread waits for the
    // generators. The values are read after the join below, so they need no lock.
    std::thread cpuProbe([&] {
        std::this_thread::sleep_for(std::chrono::nanoseconds(from - Now()));
        cpu0 = CpuSeconds(server.pid);
        gen0 = CpuSeconds(getpid());
        sw0 = ContextSwitches(server.pid);
        std::this_thread::sleep_for(std::chrono::nanoseconds(to - Now()));
        cpu1 = CpuSeconds(server.pid);
        gen1 = CpuSeconds(getpid());
        sw1 = ContextSwitches(server.pid);
    });
    std::vector<std::thread> gens;
    for (int i = 0; i < threads; ++i)
        gens.emplace_back(Generate, std::ref(slices[static_cast<size_t>(i)]), start, from, to,
                          drainEnd, std::ref(tallies[static_cast<size_t>(i)]));
    for (auto &g : gens) g.join();
    cpuProbe.join();
    // Read while the connections are still open, so it shows the memory the server holds under
    // load.
    res.rssMiB = RssMiB(server.pid);
    flooding.store(false);
    if (floodThread.joinable()) floodThread.join();
    std::vector<uint32_t> rtt;
    for (Tally &t : tallies) {
        rtt.insert(rtt.end(), t.rttUs.begin(), t.rttUs.end());
        res.sent += t.sent;
        // The min guards the unsigned subtraction: a server that echoed a block twice could push
        // received above sent, and the difference would wrap to a huge number.
        res.lost += t.sent - std::min(t.sent, t.received);
        res.misrouted += t.misrouted;
    }
    res.cpuPercent = 100.0 * (cpu1 - cpu0) / seconds;
    // The CPU of this whole process shared among the generators, so in a flooded run the flooding
    // thread's time is in it too. 2 s of CPU in a 4 s window with 2 threads gives 25 %.
    res.generatorPercent = 100.0 * (gen1 - gen0) / seconds / threads;
    res.generatorThreads = threads;
    res.wakeupsPerSecond = (sw1 - sw0) / seconds;
    res.p50Ms = Percentile(rtt, 0.50);
    res.p99Ms = Percentile(rtt, 0.99);
    res.ok = true;
    for (auto &s : slices)
        for (Talk &t : s) close(t.fd);
    for (int fd : flood) close(fd);
    return res;
}

void Row(const char *what, int talks, const Result &r) {
    std::printf(
        "%-10s %6d talks  CPU %6.1f %%  RSS %6.1f MiB  round trip p50 %7.3f ms  p99 %7.3f ms  "
        "sent %8llu  lost %llu  misrouted %llu  wake-ups %.0f/s  generator %d x %.0f %%\n",
        what, talks, r.cpuPercent, r.rssMiB, r.p50Ms, r.p99Ms,
        static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.lost),
        static_cast<unsigned long long>(r.misrouted), r.wakeupsPerSecond, r.generatorThreads,
        r.generatorPercent);
    std::fflush(stdout);
}

std::vector<int> ParseList(const std::string &text) {
    std::vector<int> v;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
    return v;
}

} // namespace

int main(int argc, char **argv) {
    std::string relayPath = KVX_RELAY_PATH, baselinePath = KVX_BASELINE_PATH;
    double seconds = 4;
    bool plainRelay = false;
    std::string workers;
    std::vector<int> loads = {100, 1000, 5000};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the option's value, so the loop doesn't take it for an option. At the end
        // of the line it gives an empty string.
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--relay")
            relayPath = value();
        else if (a == "--baseline")
            baselinePath = value();
        else if (a == "--seconds")
            seconds = std::atof(value().c_str());
        else if (a == "--talks")
            loads = ParseList(value());
        else if (a == "--plain-relay")
            plainRelay = true;
        else if (a == "--workers")
            workers = value();
        else {
            std::fprintf(stderr,
                         "usage: bench_relay [--relay PATH] [--baseline PATH] [--seconds S] "
                         "[--talks N,N,..] [--workers N] [--plain-relay]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    kvx_bench::RaiseDescriptorLimit();

    // The port is left to the system and taken from the launched Server. The client limit leaves
    // room above the largest default load of 5000.
    std::vector<std::string> relayArgs = {relayPath, "--port", "0", "--max-clients", "20000"};
    if (!plainRelay)
        for (const char *a : {"--max-per-address", "0", "--silent-timeout", "60"})
            relayArgs.push_back(a);
    if (!workers.empty()) {
        relayArgs.push_back("--workers");
        relayArgs.push_back(workers);
    }

    std::printf(
        "kvx-relay against an epoll echo baseline, %g s per load, 320-byte blocks every 40 ms "
        "per talk\n",
        seconds);
    bool ok = true;
    for (int n : loads) {
        // The two servers run one after the other, each stopped before the next starts, so they
        // don't compete for the CPU.
        Server base = Launch({baselinePath});
        Result b = Measure(base, n, false, seconds);
        Stop(base);
        Server relay = Launch(relayArgs);
        Result r = Measure(relay, n, true, seconds);
        Stop(relay);
        // Checked after both children are stopped, so the early return leaves none of them
        // running.
        if (!b.ok || !r.ok) return 1;
        Row("baseline", n, b);
        Row("kvx-relay", n, r);
        std::printf("%-10s %6d talks  CPU x%.2f of the baseline  p99 x%.2f\n", "ratio", n,
                    b.cpuPercent > 0 ? r.cpuPercent / b.cpuPercent : 0,
                    b.p99Ms > 0 ? r.p99Ms / b.p99Ms : 0);
        // Exit status depends on the relay's blocks in these load runs. The baseline's losses and
        // the flood figures further down are printed but don't change it.
        ok = ok && r.lost == 0 && r.misrouted == 0;
    }

    // A good client's round trip while 200 clients flood and never read.
    const int good = 20;
    // Both runs use the same relay process and the same 20 talks, so the flooders are what differs
    // between them.
    Server relay = Launch(relayArgs);
    Result quiet = Measure(relay, good, true, seconds);
    Result flooded = Measure(relay, good, true, seconds, 200);
    Stop(relay);

    // 400 connections that send audio before any start request: the relay
    // must not buffer it (each would cost up to a 1 MiB body).
    relay = Launch(relayArgs);
    const double rssBefore = RssMiB(relay.pid);
    std::vector<int> early;
    // Holds a complete frame, body included. The sockets below are non-blocking, so each send
    // passes on as much of it as the buffers take.
    std::string header = Frame(3, 0x4100, std::string(1 << 20, 'e'));
    for (int i = 0; i < 400; ++i) {
        int fd = Connect(relay.port);
        if (fd < 0) break;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t w = send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        (void)w;
        early.push_back(fd);
    }
    // Gives the relay time to read what it is going to read. The connections stay open until after
    // the second reading, since closing them could let the relay release the memory in question.
    // Full buffering would show as growth of up to 400 MiB.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double rssAfter = RssMiB(relay.pid);
    for (int fd : early) close(fd);
    Stop(relay);
    Row("quiet", good, quiet);
    Row("flooded", good, flooded);
    std::printf(
        "%-10s %6d talks  good clients' p50 x%.2f p99 x%.2f with 200 clients that never read\n",
        "ratio", good, quiet.p50Ms > 0 ? flooded.p50Ms / quiet.p50Ms : 0,
        quiet.p99Ms > 0 ? flooded.p99Ms / quiet.p99Ms : 0);
    std::printf(
        "%-10s %6zu conns  RSS %.1f MiB before, %.1f MiB with 400 connections that sent 1 MiB "
        "of audio before a start\n",
        "early", early.size(), rssBefore, rssAfter);
    return ok ? 0 : 1;
}
