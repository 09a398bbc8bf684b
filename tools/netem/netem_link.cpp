// The emulated link: namespaces and TUN devices made with plain system
// calls (unshare, setns, the TUN and interface ioctls), and one forwarder
// thread that moves packets between the two devices on a monotonic clock.
#include "netem_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace kvx_netem {

namespace {

// Both ends can use this one name, since each device lives in its own network namespace.
constexpr char kDevice[] = "kvxnet0";
constexpr size_t kMaxPacket = 65536;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// A different /30 of 198.18.0.0/15 for each link of this process, and most
// likely of every process (the id is mixed in); addresses exist only inside
// the link's own namespaces, so even a repeat would not meet another link.
uint32_t NextSubnet() {
    static std::atomic<uint32_t> counter{0};
    const uint32_t index = (static_cast<uint32_t>(getpid()) * 131u + counter.fetch_add(1)) % 32768u;
    return (198u << 24) | (18u << 16) | (index * 4u);
}

std::string Dotted(uint32_t a) {
    in_addr in;
    in.s_addr = htonl(a);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

bool SetFlagsUp(int s, const char *name, std::string *why) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return *why = Errno("SIOCGIFFLAGS"), false;
    // The flags are read first and written back with two bits added, so those already set stay.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return *why = Errno("SIOCSIFFLAGS"), false;
    return true;
}

// In the calling thread's (new) namespace: loopback up, the TUN device with
// its point-to-point address pair, up. Returns the device's descriptor.
int MakeEnd(uint32_t local, uint32_t peer, std::string *why) {
    // Non-blocking matters to the forwarder: it reads until the device is empty and writes while
    // holding the link's lock, so neither call may wait.
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tun < 0) return *why = Errno("/dev/net/tun"), -1;
    ifreq ifr{};
    // IFF_NO_PI leaves out the extra header, so each read starts at the IP header. Take and
    // CarriesTcpData index the bytes on that basis.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
    if (ioctl(tun, TUNSETIFF, &ifr) != 0) {
        *why = Errno("TUNSETIFF");
        close(tun);
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = s >= 0 && SetFlagsUp(s, "lo", why);
    // Once one step has failed the later ones do nothing, so the first error stays in why.
    auto setAddr = [&](unsigned long request, uint32_t a, const char *what) {
        if (!ok) return;
        ifreq r{};
        std::strncpy(r.ifr_name, kDevice, IFNAMSIZ - 1);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(a);
        std::memcpy(&r.ifr_addr, &sin, sizeof(sin));
        if (ioctl(s, request, &r) != 0) {
            *why = Errno(what);
            ok = false;
        }
    };
    // The address must come first: Linux accepts a peer address or a netmask only for an address
    // that exists.
    setAddr(SIOCSIFADDR, local, "SIOCSIFADDR");
    setAddr(SIOCSIFDSTADDR, peer, "SIOCSIFDSTADDR");
    setAddr(SIOCSIFNETMASK, 0xFFFFFFFFu, "SIOCSIFNETMASK");
    ok = ok && SetFlagsUp(s, kDevice, why);
    if (s >= 0) close(s);
    if (!ok) {
        close(tun);
        return -1;
    }
    // The device is not persistent: it lasts as long as this descriptor, so closing it also
    // removes the interface.
    return tun;
}

// An IPv4 packet of TCP with payload (not a bare acknowledgement).
bool CarriesTcpData(const std::vector<char> &p) {
    // Plain char may be signed, so go through uint8_t before shifting and adding.
    const auto byte = [&p](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(p[i])); };
    if (p.size() < 20 || byte(9) != 6) return false;
    // Header lengths are counted in 4-byte words. With a total of 1500, an IP header of 5 words
    // (20 bytes) and a TCP header of 8 words (32 bytes), 1448 bytes of payload remain, so the
    // packet counts. With a total of 52 nothing remains and it doesn't.
    const size_t ihl = (byte(0) & 0x0Fu) * 4u;
    const size_t total = (byte(2) << 8) | byte(3);
    if (p.size() < ihl + 20 || total > p.size()) return false;
    const size_t tcpHeader = (byte(ihl + 12) >> 4) * 4u;
    return total > ihl + tcpHeader;
}

struct Packet {
    int64_t dueNs; // when it leaves the link
    std::vector<char> bytes;
};

// One direction's state, owned by the forwarder thread except for the
// settings (under the link's lock).
struct Lane {
    Direction cfg;
    std::deque<Packet> inFlight; // due times never decrease
    int64_t lastDepartNs = 0;    // when the rate cap has sent what it holds
    int64_t lastDueNs = 0;
    std::mt19937_64 random;
    DirectionCounts counts;
};

} // namespace

// Open fills in the descriptors, subnet and endNs before it starts the forwarder, so the thread
// reads those without the lock. They must not change until Stop has joined it.
struct Link::Impl {
    int nsA = -1, nsB = -1;
    int tunA = -1, tunB = -1;
    int stopPipe[2] = {-1, -1};
    uint32_t subnet = 0;
    std::thread forwarder;
    mutable std::mutex lock; // settings, the cut, the counts
    Lane aToB, bToA;
    bool cut = false;
    int64_t endNs = 0;

    ~Impl() { Stop(); }

    // Can be called again, or after an Open that failed halfway: the thread is joined only if it
    // runs, and each closed descriptor becomes -1. The join comes before the closing, because the
    // forwarder still polls and uses these descriptors until it returns.
    void Stop() {
        if (forwarder.joinable()) {
            char c = 's';
            ssize_t r = write(stopPipe[1], &c, 1);
            (void)r;
            forwarder.join();
        }
        for (int *fd : {&tunA, &tunB, &nsA, &nsB, &stopPipe[0], &stopPipe[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    // Takes a packet that arrived on one device into its lane.
    void Take(Lane &lane, std::vector<char> &&bytes, int64_t now) {
        std::lock_guard<std::mutex> g(lock);
        if ((bytes[0] >> 4) != 4) return; // only IPv4 crosses (no neighbour discovery noise)
        if (cut) {
            ++lane.counts.cut;
            return;
        }
        const Direction &d = lane.cfg;
        // Loss is decided before the rate cap, so a lost packet uses up neither link time nor
        // queue space.
        if (d.lossPercent > 0 &&
            std::uniform_real_distribution<double>(0, 100)(lane.random) < d.lossPercent) {
            ++lane.counts.lost;
            return;
        }
        int64_t depart = now;
        if (d.rateBytesPerSec > 0) {
            // If earlier packets are still being sent, this one starts after the last of them; on
            // an idle link it starts now.
            const int64_t start = lane.lastDepartNs > now ? lane.lastDepartNs : now;
            // The backlog is worked out from time, not stored. At 1,000,000 bytes per second a
            // link busy for 2 ms more holds 2000 bytes. A 1000-byte packet then makes 3000: a
            // queueBytes of 2500 drops it, while 4000 lets it depart at 3 ms.
            const double queued =
                static_cast<double>(start - now) * 1e-9 * static_cast<double>(d.rateBytesPerSec);
            if (queued + static_cast<double>(bytes.size()) > static_cast<double>(d.queueBytes)) {
                ++lane.counts.queueDropped;
                return;
            }
            depart = start + static_cast<int64_t>(static_cast<double>(bytes.size()) * 1e9 /
                                                  static_cast<double>(d.rateBytesPerSec));
            lane.lastDepartNs = depart;
        }
        // Delay and jitter are added after the rate cap and do not move lastDepartNs, so they hold
        // a packet back without lowering the throughput.
        int64_t due = depart + static_cast<int64_t>(d.delayMs) * 1000000;
        if (d.jitterMs > 0)
            due += std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(d.jitterMs) *
                                                                 1000000)(lane.random);
        // Jitter must not reorder packets: one due at 25 ms behind one due at 30 ms also waits
        // until 30. Deliver and NextDue look only at the front of the queue and rely on this.
        if (due < lane.lastDueNs) due = lane.lastDueNs;
        lane.lastDueNs = due;
        // Counted on entering the lane. If the link is cut before the packet is due, Deliver adds
        // it to cut as well.
        ++lane.counts.passed;
        if (CarriesTcpData(bytes)) ++lane.counts.dataPackets;
        lane.inFlight.push_back(Packet{due, std::move(bytes)});
    }

    // Hands every due packet of a lane to its destination device.
    void Deliver(Lane &lane, int tun, int64_t now) {
        std::lock_guard<std::mutex> g(lock);
        while (!lane.inFlight.empty() && lane.inFlight.front().dueNs <= now) {
            Packet &p = lane.inFlight.front();
            if (cut) {
                ++lane.counts.cut;
            } else {
                ssize_t w = write(tun, p.bytes.data(), p.bytes.size());
                (void)w; // a full device queue drops the packet, as a link would
            }
            lane.inFlight.pop_front();
        }
    }

    int64_t NextDue() {
        std::lock_guard<std::mutex> g(lock);
        // Starting from endNs makes the poll in Run wake at the end of the lifetime even when
        // nothing is in flight.
        int64_t next = endNs;
        for (Lane *lane : {&aToB, &bToA})
            if (!lane->inFlight.empty() && lane->inFlight.front().dueNs < next)
                next = lane->inFlight.front().dueNs;
        return next;
    }

    void Run() {
        std::vector<char> buf(kMaxPacket);
        for (;;) {
            const int64_t now = NowNs();
            if (now >= endNs) return; // the link's lifetime is over
            Deliver(aToB, tunB, now);
            Deliver(bToA, tunA, now);
            // The clock is read again because delivering took time. If a packet is already due,
            // the timeout stays zero and the poll returns at once.
            const int64_t wait = NextDue() - NowNs();
            timespec ts{};
            if (wait > 0) {
                ts.tv_sec = wait / 1000000000;
                ts.tv_nsec = wait % 1000000000;
            }
            pollfd p[3] = {{tunA, POLLIN, 0}, {tunB, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            const int rc = ppoll(p, 3, &ts, nullptr);
            if (rc < 0 && errno != EINTR) return;
            // On a timeout or a signal, go round again: the top of the loop delivers what is now
            // due.
            if (rc <= 0) continue;
            if (p[2].revents != 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & POLLIN) == 0) continue;
                // A bounded number of packets per turn keeps both ways moving.
                for (int k = 0; k < 64; ++k) {
                    ssize_t n = read(p[i].fd, buf.data(), buf.size());
                    if (n <= 0) break;
                    Take(i == 0 ? aToB : bToA, std::vector<char>(buf.begin(), buf.begin() + n),
                         NowNs());
                }
            }
        }
    }
};

Link::Link() : impl_(new Impl) {}
Link::~Link() { Close(); }

void Link::Close() { impl_->Stop(); }

// Expects a link that is not open, as assigning over a running forwarder thread would end the
// process. Unavailable means that the machine or its permissions don't allow such a link; Failed
// means that a later step went wrong.
Link::Opened Link::Open(const Direction &aToB, const Direction &bToA, std::string *why,
                        int lifetimeSec) {
    std::string dummy;
    if (why == nullptr) why = &dummy;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        *why = "no usable /dev/net/tun (" + std::string(std::strerror(errno)) + ")";
        return Opened::Unavailable;
    }
    Impl &m = *impl_;
    m.subnet = NextSubnet();
    m.aToB.cfg = aToB;
    m.bToA.cfg = bToA;
    m.aToB.random.seed(m.subnet ^ 0xA);
    m.bToA.random.seed(m.subnet ^ 0xB);
    // The namespaces are made on a thread of their own, which leaves them
    // again: the caller's thread never changes its network.
    Opened result = Opened::Yes;
    std::thread maker([&] {
        // thread-self, not self: a namespace belongs to a thread here, and self would name the
        // main thread's.
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0) {
            *why = Errno("/proc/thread-self/ns/net");
            result = Opened::Unavailable;
            return;
        }
        for (int end = 0; end < 2 && result == Opened::Yes; ++end) {
            if (unshare(CLONE_NEWNET) != 0) {
                *why = Errno("unshare(CLONE_NEWNET)");
                result = errno == EPERM ? Opened::Unavailable : Opened::Failed;
                break;
            }
            int &ns = end == 0 ? m.nsA : m.nsB;
            // This descriptor keeps the namespace alive after the thread leaves it, and lets
            // Inside and Spawn enter it later.
            ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            // End A gets subnet + 1 with peer + 2, and end B the reverse.
            const uint32_t self = m.subnet + 1 + static_cast<uint32_t>(end);
            const uint32_t peer = m.subnet + 2 - static_cast<uint32_t>(end);
            int &tun = end == 0 ? m.tunA : m.tunB;
            tun = ns < 0 ? -1 : MakeEnd(self, peer, why);
            if (tun < 0) result = Opened::Failed;
            // Go home even when MakeEnd failed.
            if (setns(home, CLONE_NEWNET) != 0) {
                *why = Errno("setns back");
                result = Opened::Failed;
            }
        }
        close(home);
    });
    // The lambda writes result and why by reference, so both may be read only after this join.
    maker.join();
    if (result != Opened::Yes) {
        m.Stop();
        return result;
    }
    if (pipe2(m.stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = Errno("pipe2");
        m.Stop();
        return Opened::Failed;
    }
    m.endNs = NowNs() + static_cast<int64_t>(lifetimeSec) * 1000000000;
    m.forwarder = std::thread([&m] { m.Run(); });
    return Opened::Yes;
}

std::string Link::AddressA() const { return Dotted(impl_->subnet + 1); }
std::string Link::AddressB() const { return Dotted(impl_->subnet + 2); }

// Applies to packets taken from now on. Those in flight keep their due times, and a shorter delay
// cannot let new ones overtake them.
void Link::Set(const Direction &aToB, const Direction &bToA) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->aToB.cfg = aToB;
    impl_->bToA.cfg = bToA;
}

// Packets in flight are dropped only if the cut still holds when they fall due.
void Link::Cut(bool cut) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->cut = cut;
}

DirectionCounts Link::CountsAToB() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->aToB.counts;
}

DirectionCounts Link::CountsBToA() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->bToA.counts;
}

// Moves only the calling thread, so the object must be destroyed on that same thread. Sockets
// opened meanwhile stay in the link's namespace afterwards.
Link::Inside::Inside(const Link &link, bool endA) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = endA ? link.impl_->nsA : link.impl_->nsB;
    ok_ = home_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
}

Link::Inside::~Inside() {
    if (home_ >= 0) {
        if (ok_ && setns(home_, CLONE_NEWNET) != 0) std::abort(); // never stay in the link
        close(home_);
    }
}

// Returns the child's pid, or -1 if argv is empty or the fork fails. A child that cannot enter the
// namespace or run the program exits with 127. A negative outFd or errFd sends that output to
// /dev/null.
pid_t Link::Spawn(bool endA, const std::vector<std::string> &argv, int outFd, int errFd) const {
    if (argv.empty()) return -1;
    const int ns = endA ? impl_->nsA : impl_->nsB;
    std::vector<char *> args;
    // The argument array is built before the fork, since allocating memory in the child is not
    // async-signal-safe.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so the child checks
    // for itself.
    if (getppid() != parent) _exit(127);
    if (setns(ns, CLONE_NEWNET) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(outFd >= 0 ? outFd : null, 1);
    dup2(errFd >= 0 ? errFd : null, 2);
    dup2(null, 0);
    // execv does not search PATH, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
}

} // namespace kvx_netem
