// Talks over an emulated network link (tools/netem: two network namespaces,
// TUN devices, a forwarder with delay, loss, a rate cap and a cut), through
// the library's public interface and kvx-relay, each row beside the link's
// own round trip measured in the same run by a plain TCP echo (no delay of
// small writes) over the same link:
//
//   rtt     talk round trip (talk -> relay echo -> talk) at 50 and 100 ms
//           link round trip, 20 and 40 ms blocks of 320 bytes, 0 and 1 % loss;
//           the raw echo runs beside the talk, on the same link, at the
//           same pace
//   dead    time from a cut link to the talk's 111, for a talk that feeds
//           audio, one that only listens (a pair partner beside the relay
//           speaks) and an idle one
//   slow    delay of audio over a link at half the talk's rate: toward the
//           relay (the talk's own audio, echoed: round trip) and toward the
//           talk (a partner beside the relay speaks: one way)
//
// Usage: bench_network [--relay PATH] [--seconds S] [--only rtt,dead,slow]
// Linux only; needs root (network namespaces, /dev/net/tun): elsewhere it
// says why and exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "framing.h"
#include "kvx_client_lib.h"
#include "netem_link.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvx_netem::Direction;
using kvx_netem::Link;
constexpr int kBlock = 320;

std::string g_relay = KVX_RELAY_PATH;
int g_seconds = 30;

using kvx_bench::ConnectTo;
using kvx_bench::NoDelay;
using kvx_bench::Percentile;
using kvx_bench::ReadExact;
using kvx_bench::SendAll;

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

// Samples (milliseconds) taken from a second into the run on.
struct Samples {
    std::mutex lock;
    std::vector<double> ms;
    int64_t fromNs = 0;
    void Add(int64_t sentNs) {
        const int64_t now = NowNs();
        if (sentNs < fromNs) return;
        std::lock_guard<std::mutex> g(lock);
        ms.push_back(static_cast<double>(now - sentNs) / 1e6);
    }
    std::vector<double> Take() {
        std::lock_guard<std::mutex> g(lock);
        return ms;
    }
};

void Stamp(unsigned char *block, uint32_t seq) {
    std::memset(block, 0, kBlock);
    const int64_t now = NowNs();
    std::memcpy(block, &now, sizeof(now));
    std::memcpy(block + sizeof(now), &seq, sizeof(seq));
}

int64_t StampOf(const unsigned char *block) {
    int64_t t;
    std::memcpy(&t, block, sizeof(t));
    return t;
}

// ---- kvx-relay in end B, as a process of its own

struct Relay {
    pid_t pid = -1;
    int port = 0;
    bool Start(const Link &link, const std::vector<std::string> &extra) {
        int out[2];
        if (pipe(out) != 0) return false;
        std::vector<std::string> argv = {g_relay, "--host",    "0.0.0.0", "--port",
                                         "0",     "--workers", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = link.Spawn(false, argv, out[1], -1);
        close(out[1]);
        port = kvx_bench::ReadPortLine(out[0]);
        close(out[0]);
        return pid > 0 && port > 0;
    }
    ~Relay() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ---- The plain TCP echo that measures the link: a server in B, a client
// in A sending stamped blocks at the talk's pace.

struct RawEcho {
    int listenFd = -1, port = 0;
    std::thread server;
    std::atomic<bool> stop{false};

    bool Start(const Link &link) {
        {
            Link::Inside in(link, false);
            listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            listen(listenFd, 4) != 0)
            return false;
        socklen_t len = sizeof(a);
        getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        server = std::thread([this] {
            pollfd p{listenFd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return;
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            NoDelay(fd);
            char buf[65536];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0 || !SendAll(fd, buf, static_cast<size_t>(n))) break;
            }
            close(fd);
        });
        return true;
    }
    // Echoes blocks every periodMs for the given time; the round trips.
    std::vector<double> Measure(const Link &link, int periodMs, double seconds) {
        int fd;
        {
            Link::Inside in(link, true);
            fd = ConnectTo(link.AddressB(), port);
        }
        Samples s;
        if (fd < 0) return {};
        s.fromNs = NowNs() + 1000000000LL;
        std::thread reader([&] {
            unsigned char b[kBlock];
            while (ReadExact(fd, b, kBlock)) s.Add(StampOf(b));
        });
        Pace(periodMs, seconds, [&](uint32_t i) {
            unsigned char b[kBlock];
            Stamp(b, i);
            SendAll(fd, b, kBlock);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shutdown(fd, SHUT_RDWR);
        reader.join();
        close(fd);
        return s.Take();
    }
    ~RawEcho() {
        if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
        if (server.joinable()) server.join();
        if (listenFd >= 0) close(listenFd);
    }

    static void Pace(int periodMs, double seconds, const std::function<void(uint32_t)> &each) {
        const auto start = Clock::now();
        const int n = static_cast<int>(seconds * 1000 / periodMs);
        for (int i = 0; i < n; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(periodMs) * i);
            each(static_cast<uint32_t>(i));
        }
    }
};

// ---- A talk in end A through the public interface

struct Talk {
    void *h = nullptr;
    Samples samples;
    std::atomic<int32_t> code{0};
    std::atomic<int64_t> codeNs{0};

    static int KVXCLN_CALL OnMessage(int32_t code, void *user) {
        Talk &t = *static_cast<Talk *>(user);
        int32_t none = 0;
        if (t.code.compare_exchange_strong(none, code)) t.codeNs.store(NowNs());
        return 0;
    }
    static int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *user) {
        if (len == kBlock) static_cast<Talk *>(user)->samples.Add(StampOf(data));
        return 0;
    }
    bool Start(const Link &link, int port, const std::string &dev = "door1") {
        h = KVXCLN_CreateTalk();
        KVXCLN_SetMsgCallBack(h, &Talk::OnMessage, this);
        KVXCLN_SetDataCallBack(h, &Talk::OnData, this);
        const std::string url = "kvx://" + link.AddressB() + ":" + std::to_string(port) +
                                "/talk?dev=" + dev + "&chann=1&encodetype=1&authssn=x&cln=1&biz=0";
        int32_t codec = 0;
        Link::Inside in(link, true);
        return KVXCLN_StartTalkEx(h, url.c_str(), &codec, 1700000000123LL, "bench") == 0;
    }
    void Feed(uint32_t seq) {
        unsigned char b[kBlock];
        Stamp(b, seq);
        KVXCLN_InputAudioData(h, b, kBlock);
    }
    KVXCLN_TalkStats Stats() {
        KVXCLN_TalkStats st{};
        st.size = sizeof(st);
        KVXCLN_GetTalkStats(h, &st);
        return st;
    }
    ~Talk() {
        if (h) {
            KVXCLN_StopTalk(h);
            KVXCLN_DestroyTalk(h);
        }
    }
};

// A raw client in end B, beside the relay: the pair partner that speaks.
struct Partner {
    int fd = -1;
    bool Start(const Link &link, int port, const std::string &dev) {
        {
            Link::Inside in(link, false);
            fd = ConnectTo("127.0.0.1", port);
        }
        if (fd < 0) return false;
        const std::string body = "{\"url\":\"kvx://h:1/talk?dev=" + dev +
                                 "&chann=1\",\"timestamp\":\"5\",\"uuid\":\"p\"}";
        const std::string m = kvx::FrameMessage(kvx::kKindRequest, kvx::kCmdStart, 0, body);
        unsigned char hdr[kvx::kHeaderSize];
        if (!SendAll(fd, m.data(), m.size()) || !ReadExact(fd, hdr, sizeof(hdr))) return false;
        const kvx::TalkPacketHeader h = kvx::DecodeHeader(hdr);
        std::string reply(h.length, '\0');
        if (h.length > 0 && !ReadExact(fd, &reply[0], h.length)) return false;
        // What the talk sends it (nothing, or the relay's end) is read away.
        std::thread([fd = fd] {
            char b[4096];
            while (recv(fd, b, sizeof(b), 0) > 0) {
            }
        }).detach();
        return h.code == 0;
    }
    void Feed(uint32_t seq) {
        unsigned char b[kBlock];
        Stamp(b, seq);
        const std::string m =
            kvx::FrameMessage(kvx::kKindAudio, kvx::kStreamLive, 0,
                              std::string(reinterpret_cast<const char *>(b), kBlock));
        SendAll(fd, m.data(), m.size());
    }
    ~Partner() {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
};

// ---- Rows

struct Line {
    std::string name, link, talk, delta, note;
    bool met = true;
    int order = 0; // the row's place in the table
};
std::mutex g_linesLock;
std::vector<Line> g_lines;

void AddLine(Line l, int order) {
    l.order = order;
    std::lock_guard<std::mutex> g(g_linesLock);
    g_lines.push_back(std::move(l));
}

std::string Ms(double a, double b) {
    char t[64];
    std::snprintf(t, sizeof(t), "%.1f / %.1f ms", a, b);
    return t;
}

bool OpenLink(Link &link, const Direction &ab, const Direction &ba, const std::string &name) {
    std::string why;
    if (link.Open(ab, ba, &why) == Link::Opened::Yes) return true;
    std::fprintf(stderr, "%s: no emulated link: %s\n", name.c_str(), why.c_str());
    return false;
}

void RttRow(int order, int rttMs, int blockMs, double loss) {
    char name[96];
    std::snprintf(name, sizeof(name), "rtt %d ms, %d ms blocks, %.0f %% loss", rttMs, blockMs,
                  loss);
    Link link;
    if (!OpenLink(link, kvx_netem::Both(rttMs / 2, 0, loss), kvx_netem::Both(rttMs / 2, 0, loss),
                  name))
        return;
    Relay relay;
    RawEcho raw;
    Talk talk;
    if (!relay.Start(link, {"--mode", "echo"}) || !raw.Start(link) ||
        !talk.Start(link, relay.port)) {
        std::fprintf(stderr, "%s: could not start\n", name);
        return;
    }
    talk.samples.fromNs = NowNs() + 1000000000LL;
    std::vector<double> rawMs;
    std::thread rawRun([&] { rawMs = raw.Measure(link, blockMs, g_seconds); });
    RawEcho::Pace(blockMs, g_seconds, [&](uint32_t i) { talk.Feed(i); });
    std::this_thread::sleep_for(std::chrono::milliseconds(rttMs * 5 + 500));
    rawRun.join();
    const std::vector<double> t = talk.samples.Take();
    const double l50 = Percentile(rawMs, 0.5), l99 = Percentile(rawMs, 0.99);
    const double t50 = Percentile(t, 0.5), t99 = Percentile(t, 0.99);
    Line line{name, Ms(l50, l99), Ms(t50, t99), Ms(t50 - l50, t99 - l99), "", true};
    const int sent = static_cast<int>(g_seconds * 1000 / blockMs);
    line.note = std::to_string(t.size()) + " of ~" + std::to_string(sent - 1000 / blockMs) +
                " samples, live_dropped " + std::to_string(talk.Stats().live_dropped);
    if (loss == 0) {
        line.met = t50 - l50 <= 2.0 && t99 - l99 <= 5.0;
        line.note += line.met ? "; goal met" : "; GOAL MISSED (p50 +2, p99 +5 ms)";
    }
    AddLine(line, order);
}

// The link's round trip before anything else happens on it.
std::string LinkRtt(const Link &link, double *p50 = nullptr) {
    RawEcho raw;
    if (!raw.Start(link)) return "-";
    const std::vector<double> ms = raw.Measure(link, 20, 3.0);
    if (p50) *p50 = Percentile(ms, 0.5);
    return Ms(Percentile(ms, 0.5), Percentile(ms, 0.99));
}

void DeadRow(int order, const std::string &kind) {
    const std::string name = "dead link, " + kind + " talk";
    Link link;
    if (!OpenLink(link, kvx_netem::Both(20), kvx_netem::Both(20), name)) return;
    const std::string rtt = LinkRtt(link);
    Relay relay;
    Talk talk;
    Partner partner;
    const bool listening = kind == "listening";
    if (!relay.Start(link, {"--mode", listening ? "pair" : "echo"}) ||
        !talk.Start(link, relay.port) || (listening && !partner.Start(link, relay.port, "door1"))) {
        std::fprintf(stderr, "%s: could not start\n", name.c_str());
        return;
    }
    // Two seconds of talk, then the cut, with the talk going on as before.
    int64_t cutNs = 0;
    RawEcho::Pace(20, 40.0, [&](uint32_t i) {
        if (i == 100) {
            cutNs = NowNs();
            link.Cut(true);
        }
        if (talk.code.load() != 0) return;
        if (kind == "feeding") talk.Feed(i);
        if (listening) partner.Feed(i);
    });
    const int32_t code = talk.code.load();
    Line line{name, rtt, "-", "", "", false};
    if (code != 0) {
        const double s = static_cast<double>(talk.codeNs.load() - cutNs) / 1e9;
        char t[64];
        std::snprintf(t, sizeof(t), "noticed after %.1f s", s);
        line.talk = t;
        line.met = s <= 15.0;
        line.note =
            "code " + std::to_string(code) + (line.met ? "; goal met" : "; GOAL MISSED (15 s)");
    } else {
        line.talk = "not noticed in 38 s";
        line.note = "GOAL MISSED (15 s)";
    }
    AddLine(line, order);
}

void SlowRow(int order, bool towardRelay) {
    const std::string name =
        std::string("slow link (8,000 B/s, half the talk's audio), toward the ") +
        (towardRelay ? "relay: round trip" : "talk: one way");
    Link link;
    Direction slow = kvx_netem::Both(20);
    if (!OpenLink(link, kvx_netem::Both(20), kvx_netem::Both(20), name)) return;
    double rttP50 = 0;
    const std::string rtt = LinkRtt(link, &rttP50);
    slow.rateBytesPerSec = 8000;
    slow.queueBytes = 4000;
    link.Set(towardRelay ? slow : kvx_netem::Both(20), towardRelay ? kvx_netem::Both(20) : slow);
    Relay relay;
    Talk talk;
    Partner partner;
    if (!relay.Start(link, {"--mode", towardRelay ? "echo" : "pair"}) ||
        !talk.Start(link, relay.port) ||
        (!towardRelay && !partner.Start(link, relay.port, "door1"))) {
        std::fprintf(stderr, "%s: could not start\n", name.c_str());
        return;
    }
    // The first seconds fill the queues; the delay is taken after them.
    talk.samples.fromNs = NowNs() + 5000000000LL;
    const int blocks = g_seconds * 50;
    RawEcho::Pace(20, g_seconds, [&](uint32_t i) {
        if (towardRelay)
            talk.Feed(i);
        else
            partner.Feed(i);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> t = talk.samples.Take();
    for (double &v : t) v /= 1000;
    const double p50 = Percentile(t, 0.5), p99 = Percentile(t, 0.99);
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f / %.2f s", p50, p99);
    Line line{name, rtt, text, "", "", p50 <= 1.5};
    line.note = "sent " + std::to_string(blocks) + ", came " + std::to_string(t.size()) +
                " after 5 s, live_dropped " + std::to_string(talk.Stats().live_dropped) +
                (line.met ? "; goal met (p50 1.5 s)" : "; GOAL MISSED (p50 1.5 s)");
    AddLine(line, order);
}

void Print() {
    std::sort(g_lines.begin(), g_lines.end(),
              [](const Line &a, const Line &b) { return a.order < b.order; });
    std::printf("%-70s %-20s %-20s %-16s %s\n", "case", "link p50 / p99", "talk p50 / p99",
                "talk - link", "note");
    for (const Line &l : g_lines)
        std::printf("%-70s %-20s %-20s %-16s %s\n", l.name.c_str(), l.link.c_str(), l.talk.c_str(),
                    l.delta.c_str(), l.note.c_str());
}

} // namespace

int main(int argc, char **argv) {
    std::string only = "rtt,dead,slow";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--relay")
            g_relay = argv[i + 1];
        else if (a == "--seconds")
            g_seconds = std::max(5, std::atoi(argv[i + 1]));
        else if (a == "--only")
            only = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    {
        Link probe;
        std::string why;
        if (probe.Open(kvx_netem::Both(0), kvx_netem::Both(0), &why) != Link::Opened::Yes) {
            std::printf("bench_network: skipped, no emulated network here: %s\n", why.c_str());
            return 0;
        }
    }
    KVXCLN_InitLib();
    auto wants = [&](const char *w) { return only.find(w) != std::string::npos; };
    std::fprintf(stderr, "bench_network: %d s per run; the rows of a stage run at once\n",
                 g_seconds);
    std::vector<std::thread> rows;
    int order = 0;
    if (wants("rtt"))
        for (int rtt : {50, 100})
            for (int block : {20, 40})
                for (double loss : {0.0, 1.0}) rows.emplace_back(RttRow, order++, rtt, block, loss);
    for (auto &t : rows) t.join();
    rows.clear();
    if (wants("dead"))
        for (const char *kind : {"feeding", "listening", "idle"})
            rows.emplace_back(DeadRow, order++, kind);
    if (wants("slow"))
        for (bool toward : {true, false}) rows.emplace_back(SlowRow, order++, toward);
    for (auto &t : rows) t.join();
    Print();
    KVXCLN_FiniLib();
    return 0;
}
