// Talk benchmarks through the library's public interface, each beside a
// raw-socket baseline measured in the same run, printed as one table:
//
//   rtt    round trip of a 320-byte block, talk -> kvx-relay (echo) -> talk,
//          against a raw client through the same relay, and a raw client and
//          echo thread without it
//   idle   wake-ups per second and CPU of idle talks, resident memory per talk
//   recv   receive throughput of 320-byte audio messages, against a raw reader
//          of the same stream
//   send   send throughput of 320-byte blocks, against raw sends of the same
//          messages, one send per message
//   many   concurrent talks at G.711 rate against kvx-relay: loss, CPU per
//          talk, round trip and context switches per block, against raw
//          connections doing the same; each talk is fed at its own phase of
//          the 40 ms period, spread evenly over it, as independent talks arrive
//   stop   stop of an idle talk, against the close of an idle raw connection
//
// Usage: bench_talk [--relay PATH] [--only NAME[,NAME]] [--talks N[,N]] [--seconds S]
//                   [--runs R]
// With --runs R the whole selection runs R times and the table shows, for
// every row, the run whose talk/raw ratio is the median (each run's table
// goes to stderr). Linux only: it reads the threads' counters from /proc.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "framing.h"
#include "kvx_client_lib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 320;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

using kvx_bench::NoDelay;
using kvx_bench::Percentile;
using kvx_bench::ReadExact;
using kvx_bench::SendAll;

// ---- Output table

struct Row {
    std::string name;
    double talk;
    double raw;
    std::string unit;
    bool ratio; // talk / raw is meaningful
};
std::vector<Row> g_rows;

void Report(const std::string &name, double talk, double raw, const std::string &unit,
            bool ratio = true) {
    g_rows.push_back(Row{name, talk, raw, unit, ratio});
    if (ratio && raw > 0)
        std::fprintf(stderr, "  %-40s %12.4g %12.4g %-8s x%.2f\n", name.c_str(), talk, raw,
                     unit.c_str(), talk / raw);
    else
        std::fprintf(stderr, "  %-40s %12.4g %12s %-8s\n", name.c_str(), talk, "-", unit.c_str());
}

// The row of each name whose ratio (or, without a ratio, whose talk figure)
// is the median of the runs; rows keep the order of the first run.
std::vector<Row> MedianRows(const std::vector<std::vector<Row>> &runs) {
    std::vector<Row> out;
    if (runs.empty()) return out;
    for (const Row &first : runs[0]) {
        std::vector<Row> same;
        for (const std::vector<Row> &run : runs)
            for (const Row &r : run)
                if (r.name == first.name) same.push_back(r);
        auto key = [](const Row &r) { return r.ratio && r.raw > 0 ? r.talk / r.raw : r.talk; };
        std::sort(same.begin(), same.end(),
                  [&](const Row &a, const Row &b) { return key(a) < key(b); });
        out.push_back(same[(same.size() - 1) / 2]);
    }
    return out;
}

void PrintTable(const std::vector<Row> &rows) {
    std::printf("%-40s %12s %12s %-8s %s\n", "measure", "talk", "raw", "unit", "talk/raw");
    for (const Row &r : rows) {
        if (r.ratio && r.raw > 0)
            std::printf("%-40s %12.4g %12.4g %-8s %.2f\n", r.name.c_str(), r.talk, r.raw,
                        r.unit.c_str(), r.talk / r.raw);
        else
            std::printf("%-40s %12.4g %12s %-8s %s\n", r.name.c_str(), r.talk, "-", r.unit.c_str(),
                        "-");
    }
}

// ---- Sockets

int Listen(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4096) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A loopback connection, small writes delayed as by default; the program
// ends when it fails.
int Connect(int port) {
    int fd = kvx_bench::ConnectLoopback(port, false);
    if (fd < 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

std::string AudioMessage(const unsigned char *body, size_t n) {
    return kvx::FrameMessage(kvx::kKindAudio, kvx::kStreamLive, body, n);
}

// Reads one message (header and body) from fd; false at the end.
bool ReadMessage(int fd, kvx::TalkPacketHeader &h, std::string &body) {
    unsigned char hb[kvx::kHeaderSize];
    if (!ReadExact(fd, hb, sizeof(hb))) return false;
    h = kvx::DecodeHeader(hb);
    body.resize(h.length);
    return h.length == 0 || ReadExact(fd, &body[0], h.length);
}

// ---- kvx-relay in a child process

class RelayProcess {
public:
    // The relay's connection log would drown the table: its stderr goes to
    // /dev/null.
    RelayProcess(const std::string &path, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = kvx_bench::Launch(argv);
        if (child_.port <= 0) {
            std::fprintf(stderr, "kvx-relay did not start (%s)\n", path.c_str());
            kvx_bench::Stop(child_);
            std::exit(1);
        }
    }
    ~RelayProcess() { kvx_bench::Stop(child_); }
    int port() const { return child_.port; }
    // CPU seconds of the relay process so far.
    double CpuSeconds() const { return kvx_bench::CpuSeconds(child_.pid); }

private:
    kvx_bench::Child child_;
};

std::string TalkUrl(int port) {
    char url[160];
    std::snprintf(url, sizeof(url),
                  "kvx://127.0.0.1:%d/talk?dev=bench&chann=1&encodetype=1&authssn=x&cln=1&biz=0",
                  port);
    return url;
}

// The bytes of the library's start request, for raw clients that speak the
// protocol by hand: one talk is started against a listener that records its
// first message and accepts it.
std::string StartRequestBytes() {
    int capturePort = 0;
    int l = Listen(&capturePort);
    std::string request;
    std::thread capture([&] {
        int c = accept(l, nullptr, nullptr);
        kvx::TalkPacketHeader h;
        std::string body;
        if (c < 0 || !ReadMessage(c, h, body)) return;
        unsigned char hb[kvx::kHeaderSize];
        kvx::EncodeHeader(h, hb);
        request.assign(reinterpret_cast<const char *>(hb), sizeof(hb));
        request += body;
        const char text[] = "audio_code_type=G711_MU;";
        std::string reply =
            kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStartReply, text, sizeof(text) - 1);
        SendAll(c, reply.data(), reply.size());
        char b[512];
        while (recv(c, b, sizeof(b), 0) > 0) {
        }
        close(c);
    });
    void *talk = KVXCLN_CreateTalk();
    KVXCLN_StartTalk(talk, TalkUrl(capturePort).c_str(), 42, "bench-uuid");
    KVXCLN_StopTalk(talk);
    KVXCLN_DestroyTalk(talk);
    capture.join();
    close(l);
    return request;
}

// Raw client start: sends the start request and reads the reply.
bool RawStart(int fd, const std::string &request) {
    if (!SendAll(fd, request.data(), request.size())) return false;
    kvx::TalkPacketHeader h;
    std::string body;
    return ReadMessage(fd, h, body) && h.kind == kvx::kKindReply && h.code == 0;
}

// ---- Per-thread counters from /proc

struct ThreadCounters {
    uint64_t switches = 0; // voluntary + involuntary context switches
    uint64_t runNs = 0;    // time on a CPU
};

std::set<int> Tasks() {
    std::set<int> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    closedir(d);
    return out;
}

ThreadCounters Counters(int tid) {
    ThreadCounters c;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/status", tid);
    if (FILE *f = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            unsigned long long v = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) c.switches += v;
            if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1) c.switches += v;
        }
        std::fclose(f);
    }
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
    if (FILE *f = std::fopen(path, "r")) {
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) c.runNs = ns;
        std::fclose(f);
    }
    return c;
}

ThreadCounters Sum(const std::set<int> &tids) {
    ThreadCounters s;
    for (int t : tids) {
        ThreadCounters c = Counters(t);
        s.switches += c.switches;
        s.runNs += c.runNs;
    }
    return s;
}

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of this process so far, voluntary and
// involuntary (threads that have ended included).
uint64_t ProcessSwitches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_nvcsw) + static_cast<uint64_t>(ru.ru_nivcsw);
}

long RssKiB() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    long size = 0, rss = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &size, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- A talk driven through the public interface

// Blocks carry their sequence number and send time, so the echoed chunk
// tells its own round trip.
struct Stamp {
    uint64_t seq;
    int64_t sentNs;
};

struct Talk {
    void *handle = nullptr;
    std::atomic<uint64_t> chunks{0};
    std::atomic<uint64_t> lastSeq{0};
    std::atomic<int> messages{0};
    std::mutex m;
    std::condition_variable cv;
    bool wantNotify = false;   // every chunk
    uint64_t notifyAt = 0;     // or once, at this count
    std::vector<double> rttUs; // written by the dispatch thread only
    bool keepRtt = false;
};

int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *user) {
    Talk *t = static_cast<Talk *>(user);
    if (len == kBlock && t->keepRtt) {
        Stamp s;
        std::memcpy(&s, data, sizeof(s));
        t->rttUs.push_back(static_cast<double>(NowNs() - s.sentNs) / 1000.0);
        t->lastSeq.store(s.seq, std::memory_order_release);
    }
    const uint64_t n = t->chunks.fetch_add(1, std::memory_order_relaxed) + 1;
    if (t->wantNotify || n == t->notifyAt) {
        std::lock_guard<std::mutex> g(t->m);
        t->cv.notify_one();
    }
    return 0;
}

int KVXCLN_CALL OnMessage(int32_t, void *user) {
    static_cast<Talk *>(user)->messages.fetch_add(1);
    return 0;
}

bool StartTalk(Talk &t, int port) {
    t.handle = KVXCLN_CreateTalk();
    KVXCLN_SetDataCallBack(t.handle, &OnData, &t);
    KVXCLN_SetMsgCallBack(t.handle, &OnMessage, &t);
    const std::string url = TalkUrl(port);
    return KVXCLN_StartTalk(t.handle, url.c_str(), 42, "bench-uuid") == 0;
}

void EndTalk(Talk &t) {
    if (t.handle == nullptr) return;
    KVXCLN_StopTalk(t.handle);
    KVXCLN_DestroyTalk(t.handle);
    t.handle = nullptr;
}

// ---- rtt

void RawEchoServe(int listener) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    NoDelay(c);
    unsigned char b[4096];
    for (;;) {
        ssize_t r = recv(c, b, sizeof(b), 0);
        if (r <= 0 || !SendAll(c, b, static_cast<size_t>(r))) break;
    }
    close(c);
}

// Blocking round trips of one framed block over a connected raw socket.
std::vector<double> RawRoundTrips(int fd, int samples) {
    std::vector<double> out;
    unsigned char block[kBlock];
    std::memset(block, 'a', sizeof(block));
    const std::string msg = AudioMessage(block, kBlock);
    std::string back(msg.size(), 0);
    for (int i = 0; i < samples; ++i) {
        const int64_t t0 = NowNs();
        if (!SendAll(fd, msg.data(), msg.size()) || !ReadExact(fd, &back[0], back.size())) break;
        out.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
    }
    return out;
}

void BenchRtt(const std::string &relayPath, int samples) {
    std::fprintf(stderr, "rtt: %d blocks of %d bytes, one at a time\n", samples, kBlock);
    // Raw TCP echo: a plain echo thread, no relay.
    std::vector<double> echo;
    {
        int port = 0;
        int l = Listen(&port);
        std::thread server(RawEchoServe, l);
        int fd = Connect(port);
        NoDelay(fd);
        echo = RawRoundTrips(fd, samples);
        close(fd);
        server.join();
        close(l);
    }
    RelayProcess relay(relayPath, {"--port", "0", "--mode", "echo", "--max-per-address", "0"});
    // Raw through kvx-relay's echo: the start by hand, then blocking calls.
    std::vector<double> raw;
    uint64_t rawSwitches = 0;
    {
        int fd = Connect(relay.port());
        NoDelay(fd);
        if (RawStart(fd, StartRequestBytes())) {
            const uint64_t sw0 = ProcessSwitches();
            raw = RawRoundTrips(fd, samples);
            rawSwitches = ProcessSwitches() - sw0;
        }
        close(fd);
    }
    Talk t;
    t.keepRtt = true;
    t.wantNotify = true;
    t.rttUs.reserve(static_cast<size_t>(samples));
    if (!StartTalk(t, relay.port())) {
        std::fprintf(stderr, "rtt: start failed\n");
        return;
    }
    unsigned char block[kBlock] = {};
    const uint64_t sw0 = ProcessSwitches();
    int done = 0;
    for (int i = 1; i <= samples; ++i) {
        Stamp s{static_cast<uint64_t>(i), NowNs()};
        std::memcpy(block, &s, sizeof(s));
        std::unique_lock<std::mutex> g(t.m);
        if (KVXCLN_InputAudioData(t.handle, block, kBlock) != 0) break;
        if (!t.cv.wait_for(g, std::chrono::seconds(5), [&] {
                return t.lastSeq.load(std::memory_order_acquire) >= static_cast<uint64_t>(i);
            })) {
            std::fprintf(stderr, "rtt: block %d not echoed\n", i);
            break;
        }
        done = i;
    }
    const uint64_t talkSwitches = ProcessSwitches() - sw0;
    EndTalk(t);
    Report("rtt p50 (raw: via kvx-relay)", Percentile(t.rttUs, 0.5), Percentile(raw, 0.5), "us");
    Report("rtt p99 (raw: via kvx-relay)", Percentile(t.rttUs, 0.99), Percentile(raw, 0.99), "us");
    Report("rtt p50 (raw: plain echo thread)", Percentile(t.rttUs, 0.5), Percentile(echo, 0.5),
           "us");
    Report("rtt p99 (raw: plain echo thread)", Percentile(t.rttUs, 0.99), Percentile(echo, 0.99),
           "us");
    // This process only (the relay is another): the raw client's blocking
    // calls against the talk's workers and the waiting caller.
    Report("rtt: context switches per round trip",
           done == 0 ? 0.0 : static_cast<double>(talkSwitches) / done,
           raw.empty() ? 0.0 : static_cast<double>(rawSwitches) / static_cast<double>(raw.size()),
           "1/block");
}

// ---- idle

void BenchIdle(const std::string &relayPath, int talks, double seconds) {
    std::fprintf(stderr, "idle: %d idle talks for %.1f s\n", talks, seconds);
    RelayProcess relay(relayPath, {"--port", "0", "--mode", "echo", "--max-per-address", "0",
                                   "--max-clients", "4096"});
    const std::set<int> before = Tasks();
    const long rss0 = RssKiB();
    std::vector<Talk> all(static_cast<size_t>(talks));
    for (Talk &t : all)
        if (!StartTalk(t, relay.port())) std::fprintf(stderr, "idle: start failed\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss1 = RssKiB();
    std::set<int> workers;
    for (int tid : Tasks())
        if (before.count(tid) == 0) workers.insert(tid);
    const ThreadCounters c0 = Sum(workers);
    const int64_t t0 = NowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const ThreadCounters c1 = Sum(workers);
    const double wall = static_cast<double>(NowNs() - t0) / 1e9;
    for (Talk &t : all) EndTalk(t);

    // A raw idle connection costs no wake-ups at all: the talk's figures are
    // absolute.
    Report("idle wake-ups per talk", static_cast<double>(c1.switches - c0.switches) / wall / talks,
           0, "1/s", false);
    Report("idle CPU per talk", static_cast<double>(c1.runNs - c0.runNs) / 1e9 / wall / talks * 100,
           0, "% core", false);
    Report("RSS per idle talk", static_cast<double>(rss1 - rss0) / talks, 0, "KiB", false);
}

// ---- recv / send: an in-process server that accepts one start and then
// either streams audio messages at the client or reads what it sends.

class StreamServer {
public:
    enum Mode { Blast, Sink };
    StreamServer(Mode mode, uint64_t messages) : mode_(mode), messages_(messages) {
        listener_ = Listen(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StreamServer() {
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Sink: time from the first message to the last one.
    double SinkSeconds() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, std::chrono::seconds(60), [this] { return done_; });
        return static_cast<double>(lastNs_ - firstNs_) / 1e9;
    }
    uint64_t received() const { return received_.load(); }

private:
    void Serve() {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        kvx::TalkPacketHeader h;
        std::string body;
        if (!ReadMessage(c, h, body)) {
            close(c);
            return;
        }
        const char text[] = "audio_code_type=G711_MU;";
        std::string reply =
            kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStartReply, text, sizeof(text) - 1);
        SendAll(c, reply.data(), reply.size());
        if (mode_ == Blast) {
            std::string chunk;
            unsigned char block[kBlock];
            std::memset(block, 'b', sizeof(block));
            std::string msg = AudioMessage(block, kBlock);
            const uint64_t per = 64 * 1024 / msg.size();
            for (uint64_t i = 0; i < per; ++i) chunk += msg;
            uint64_t sent = 0;
            while (sent < messages_) {
                uint64_t n = std::min(per, messages_ - sent);
                if (!SendAll(c, chunk.data(), static_cast<size_t>(n) * msg.size())) break;
                sent += n;
            }
            // Then everything the client sends (its stop request) is read
            // until it closes.
            char b[4096];
            while (recv(c, b, sizeof(b), 0) > 0) {
            }
        } else {
            std::vector<unsigned char> b(256 * 1024);
            size_t have = 0;
            uint64_t count = 0;
            bool ended = false;
            while (!ended) {
                ssize_t r = recv(c, b.data() + have, b.size() - have, 0);
                if (r <= 0) break;
                if (count == 0 && firstNs_ == 0) firstNs_ = NowNs();
                have += static_cast<size_t>(r);
                size_t off = 0;
                while (have - off >= kvx::kHeaderSize) {
                    kvx::TalkPacketHeader mh = kvx::DecodeHeader(b.data() + off);
                    if (have - off < kvx::kHeaderSize + mh.length) break;
                    off += kvx::kHeaderSize + mh.length;
                    if (mh.kind == kvx::kKindAudio && ++count == messages_) {
                        lastNs_ = NowNs();
                        std::lock_guard<std::mutex> g(m_);
                        done_ = true;
                        cv_.notify_all();
                    }
                    if (mh.command == kvx::kCmdStop) ended = true;
                }
                std::memmove(b.data(), b.data() + off, have - off);
                have -= off;
                received_.store(count);
            }
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
            cv_.notify_all();
        }
        close(c);
    }

    Mode mode_;
    uint64_t messages_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    int64_t firstNs_ = 0;
    int64_t lastNs_ = 0;
    std::atomic<uint64_t> received_{0};
};

void BenchRecv(uint64_t messages) {
    std::fprintf(stderr, "recv: %llu audio messages of %d bytes\n",
                 static_cast<unsigned long long>(messages), kBlock);
    const double mb = static_cast<double>(messages) * kBlock / 1e6;
    double rawSec = 0;
    {
        StreamServer server(StreamServer::Blast, messages);
        int fd = Connect(server.port());
        std::string req = StartRequestBytes();
        RawStart(fd, req);
        // The raw reader makes the reads a talk makes: the header, then the
        // body, of each message.
        kvx::TalkPacketHeader h;
        std::string body;
        body.reserve(kvx::kMaxTalkBody);
        uint64_t got = 0;
        const int64_t t0 = NowNs();
        while (got < messages && ReadMessage(fd, h, body)) ++got;
        rawSec = static_cast<double>(NowNs() - t0) / 1e9;
        close(fd);
    }
    double talkSec = 0;
    {
        StreamServer server(StreamServer::Blast, messages);
        Talk t;
        t.notifyAt = messages;
        const int64_t t0 = NowNs();
        if (!StartTalk(t, server.port())) return;
        std::unique_lock<std::mutex> g(t.m);
        t.cv.wait_for(g, std::chrono::seconds(120), [&] { return t.chunks.load() >= messages; });
        talkSec = static_cast<double>(NowNs() - t0) / 1e9;
        g.unlock();
        EndTalk(t);
    }
    Report("recv throughput", mb / talkSec, mb / rawSec, "MB/s");
}

void BenchSend(uint64_t messages) {
    std::fprintf(stderr, "send: %llu blocks of %d bytes\n",
                 static_cast<unsigned long long>(messages), kBlock);
    const double mb = static_cast<double>(messages) * kBlock / 1e6;
    unsigned char block[kBlock];
    std::memset(block, 'c', sizeof(block));
    double rawSec = 0;
    {
        StreamServer server(StreamServer::Sink, messages);
        int fd = Connect(server.port());
        std::string req = StartRequestBytes();
        RawStart(fd, req);
        // One send per message, as the library makes them.
        for (uint64_t i = 0; i < messages; ++i) {
            std::string msg = AudioMessage(block, kBlock);
            SendAll(fd, msg.data(), msg.size());
        }
        rawSec = server.SinkSeconds();
        close(fd);
    }
    double talkSec = 0;
    uint64_t refused = 0;
    {
        StreamServer server(StreamServer::Sink, messages);
        Talk t;
        if (!StartTalk(t, server.port())) return;
        // Assured blocks are never refused nor dropped; the producer keeps
        // at most a few thousand in flight so the queue does not grow without
        // bound, and naps rather than spins while it waits.
        for (uint64_t i = 0; i < messages; ++i) {
            while (i - server.received() > 4000)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (KVXCLN_InputAudioDataEx(t.handle, block, kBlock, KVXCLN_STREAM_ASSURED) != 0)
                ++refused;
        }
        talkSec = server.SinkSeconds();
        EndTalk(t);
    }
    if (refused != 0) std::fprintf(stderr, "send: %llu refused\n", (unsigned long long)refused);
    Report("send throughput", mb / talkSec, mb / rawSec, "MB/s");
}

// ---- many: talks at G.711 rate (8,000 bytes a second: a 320-byte block
// every 40 ms each), paced by one thread. Independent talks do not arrive in
// one burst: each talk has its own phase, and the phases are spread evenly
// over the period in slots of 1 ms (a finer grid would make the pacing
// thread's own wake-ups a visible part of the cost of both sides).

constexpr int kG711PeriodMs = 40;
constexpr int kPhaseSlotUs = 1000;
constexpr int kPhaseSlots = kG711PeriodMs * 1000 / kPhaseSlotUs;

struct ManyResult {
    uint64_t sent = 0;
    uint64_t received = 0;
    double cpuPerTalk = 0; // % of a core, this process
    double switchesPerBlock = 0;
    double p99Us = 0;
    double p50Us = 0;
};

// Feeds every talk once a period for `seconds`, talk i in phase slot
// i * kPhaseSlots / talks, and measures this process's CPU and context
// switches over the feeding: feed(i, seq) sends talk i's block and tells
// whether it was taken.
template <typename Feed> void PaceTalks(int talks, double seconds, ManyResult &res, Feed feed) {
    std::vector<std::vector<int>> slots(kPhaseSlots);
    for (int i = 0; i < talks; ++i)
        slots[static_cast<size_t>(static_cast<int64_t>(i) * kPhaseSlots / talks)].push_back(i);
    const int64_t periods = static_cast<int64_t>(seconds * 1000 / kG711PeriodMs);
    const double cpu0 = ProcessCpuSeconds();
    const uint64_t sw0 = ProcessSwitches();
    const int64_t t0 = NowNs();
    const Clock::time_point start{std::chrono::nanoseconds(t0)};
    for (int64_t p = 0; p < periods; ++p) {
        for (int k = 0; k < kPhaseSlots; ++k) {
            if (slots[static_cast<size_t>(k)].empty()) continue;
            std::this_thread::sleep_until(
                start + std::chrono::microseconds((p * kPhaseSlots + k) * kPhaseSlotUs));
            for (int i : slots[static_cast<size_t>(k)])
                if (feed(i, static_cast<uint64_t>(p + 1))) ++res.sent;
        }
    }
    // The last period runs to its end, so every talk was fed for whole
    // periods of the measured time.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kG711PeriodMs * periods));
    const double wall = static_cast<double>(NowNs() - t0) / 1e9;
    res.cpuPerTalk = (ProcessCpuSeconds() - cpu0) / wall / talks * 100;
    const uint64_t switches = ProcessSwitches() - sw0;
    res.switchesPerBlock =
        res.sent == 0 ? 0.0 : static_cast<double>(switches) / static_cast<double>(res.sent);
}

ManyResult RunManyTalks(int port, int talks, double seconds) {
    ManyResult res;
    std::vector<Talk> all(static_cast<size_t>(talks));
    for (Talk &t : all) {
        t.keepRtt = true;
        t.rttUs.reserve(static_cast<size_t>(seconds * 1000 / kG711PeriodMs) + 8);
        if (!StartTalk(t, port)) std::fprintf(stderr, "many: start failed\n");
    }
    unsigned char block[kBlock] = {};
    PaceTalks(talks, seconds, res, [&](int i, uint64_t seq) {
        Stamp s{seq, NowNs()};
        std::memcpy(block, &s, sizeof(s));
        return KVXCLN_InputAudioData(all[static_cast<size_t>(i)].handle, block, kBlock) == 0;
    });
    // Give the last blocks time to come back.
    const int64_t deadline = NowNs() + 3000000000LL;
    auto received = [&] {
        uint64_t n = 0;
        for (Talk &t : all) n += t.chunks.load();
        return n;
    };
    while (received() < res.sent && NowNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.received = received();
    for (Talk &t : all) EndTalk(t);
    std::vector<double> rtt;
    for (Talk &t : all) rtt.insert(rtt.end(), t.rttUs.begin(), t.rttUs.end());
    res.p99Us = Percentile(rtt, 0.99);
    res.p50Us = Percentile(rtt, 0.5);
    return res;
}

// The same load over raw connections: the start exchange by hand, then the
// same blocks from one pacing thread and one epoll reader.
ManyResult RunManyRaw(int port, int talks, double seconds) {
    ManyResult res;
    const std::string req = StartRequestBytes();
    std::vector<int> fds;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < talks; ++i) {
        int fd = Connect(port);
        NoDelay(fd);
        if (!RawStart(fd, req)) std::fprintf(stderr, "many raw: start failed\n");
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        fds.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::vector<double> rtt;
    std::thread reader([&] {
        std::vector<std::string> pending(fds.size());
        epoll_event ev[256];
        unsigned char b[16384];
        while (!done.load()) {
            int n = epoll_wait(ep, ev, 256, 100);
            for (int k = 0; k < n; ++k) {
                const uint32_t i = ev[k].data.u32;
                ssize_t r = recv(fds[i], b, sizeof(b), MSG_DONTWAIT);
                if (r <= 0) continue;
                std::string &p = pending[i];
                p.append(reinterpret_cast<char *>(b), static_cast<size_t>(r));
                size_t off = 0;
                while (p.size() - off >= kvx::kHeaderSize + kBlock) {
                    Stamp s;
                    std::memcpy(&s, p.data() + off + kvx::kHeaderSize, sizeof(s));
                    rtt.push_back(static_cast<double>(NowNs() - s.sentNs) / 1000.0);
                    off += kvx::kHeaderSize + kBlock;
                    received.fetch_add(1);
                }
                p.erase(0, off);
            }
        }
    });
    unsigned char block[kBlock] = {};
    PaceTalks(talks, seconds, res, [&](int i, uint64_t seq) {
        Stamp s{seq, NowNs()};
        std::memcpy(block, &s, sizeof(s));
        std::string msg = AudioMessage(block, kBlock);
        return SendAll(fds[static_cast<size_t>(i)], msg.data(), msg.size());
    });
    const int64_t deadline = NowNs() + 3000000000LL;
    while (received.load() < res.sent && NowNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    reader.join();
    res.received = received.load();
    for (int fd : fds) close(fd);
    close(ep);
    res.p99Us = Percentile(rtt, 0.99);
    res.p50Us = Percentile(rtt, 0.5);
    return res;
}

void BenchMany(const std::string &relayPath, int talks, double seconds) {
    std::fprintf(stderr, "many: %d talks at G.711 rate for %.1f s\n", talks, seconds);
    const std::string max = std::to_string(talks * 2 + 16);
    ManyResult raw, lib;
    {
        RelayProcess relay(relayPath, {"--port", "0", "--mode", "echo", "--max-per-address", "0",
                                       "--max-clients", max});
        raw = RunManyRaw(relay.port(), talks, seconds);
    }
    {
        RelayProcess relay(relayPath, {"--port", "0", "--mode", "echo", "--max-per-address", "0",
                                       "--max-clients", max});
        lib = RunManyTalks(relay.port(), talks, seconds);
    }
    auto loss = [](const ManyResult &r) {
        return r.sent == 0 ? 0.0
                           : 100.0 * static_cast<double>(r.sent - std::min(r.sent, r.received)) /
                                 static_cast<double>(r.sent);
    };
    const std::string n = std::to_string(talks);
    Report(n + " talks: loss", loss(lib), loss(raw), "%", false);
    Report(n + " talks: CPU per talk", lib.cpuPerTalk, raw.cpuPerTalk, "% core");
    Report(n + " talks: context switches per block", lib.switchesPerBlock, raw.switchesPerBlock,
           "1/block");
    Report(n + " talks: rtt p50", lib.p50Us, raw.p50Us, "us");
    Report(n + " talks: rtt p99", lib.p99Us, raw.p99Us, "us");
}

// ---- stop

void BenchStop(const std::string &relayPath, int samples) {
    std::fprintf(stderr, "stop: %d idle talks\n", samples);
    RelayProcess relay(relayPath, {"--port", "0", "--mode", "echo", "--max-per-address", "0"});
    std::vector<double> lib, raw;
    for (int i = 0; i < samples; ++i) {
        Talk t;
        if (!StartTalk(t, relay.port())) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int64_t t0 = NowNs();
        KVXCLN_StopTalk(t.handle);
        lib.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
        KVXCLN_DestroyTalk(t.handle);
        t.handle = nullptr;

        int fd = Connect(relay.port());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int64_t r0 = NowNs();
        shutdown(fd, SHUT_RDWR);
        close(fd);
        raw.push_back(static_cast<double>(NowNs() - r0) / 1000.0);
    }
    Report("stop of an idle talk p50", Percentile(lib, 0.5), Percentile(raw, 0.5), "us");
}

} // namespace

int main(int argc, char **argv) {
    std::string relay = KVX_RELAY_PATH;
    std::string only;
    std::vector<int> talks = {500, 1000};
    double seconds = 10;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--relay" && i + 1 < argc) {
            relay = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--talks" && i + 1 < argc) {
            talks.clear();
            std::string list = argv[++i];
            for (size_t p = 0; p < list.size();) {
                const size_t comma = std::min(list.find(',', p), list.size());
                const int n = std::atoi(list.substr(p, comma - p).c_str());
                if (n > 0) talks.push_back(n);
                p = comma + 1;
            }
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: bench_talk [--relay PATH] [--only rtt,idle,recv,send,many,stop] "
                         "[--talks N[,N]] [--seconds S] [--runs R]\n");
            return 2;
        }
    }
    auto want = [&](const char *name) {
        return only.empty() ||
               ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    signal(SIGPIPE, SIG_IGN);
    kvx_bench::RaiseDescriptorLimit();
    KVXCLN_InitLib();
    std::vector<std::vector<Row>> all;
    for (int run = 1; run <= runs; ++run) {
        if (runs > 1) std::fprintf(stderr, "==== run %d of %d\n", run, runs);
        g_rows.clear();
        if (want("rtt")) BenchRtt(relay, 2000);
        if (want("idle")) BenchIdle(relay, 100, seconds < 5 ? seconds : 5);
        if (want("recv")) BenchRecv(1000000);
        if (want("send")) BenchSend(500000);
        if (want("stop")) BenchStop(relay, 100);
        if (want("many"))
            for (int n : talks) BenchMany(relay, n, seconds);
        all.push_back(g_rows);
    }
    KVXCLN_FiniLib();
    if (runs > 1)
        std::printf("median of %d runs (each row: the run with the median ratio)\n", runs);
    PrintTable(MedianRows(all));
    return 0;
}
