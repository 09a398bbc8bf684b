// A network link on one machine, for tests and benchmarks: two fresh
// network namespaces, A and B, each with one TUN device, joined by a
// forwarder thread that carries every packet from one device to the other
// with a delay, jitter, loss, a rate cap with a tail-drop queue, and a
// switch that cuts the link. Real kernel TCP runs at both ends.
//
// The namespaces are anonymous: nothing names them, and they vanish with the
// last descriptor or process that holds them, so a test that crashes leaves
// nothing behind. The addresses (a /30 in 198.18.0.0/15, the range set aside
// for network benchmarks, different for every link of a run) exist only
// inside the two namespaces, and neither namespace has a route anywhere
// else: traffic goes from A to B and back, never off the machine.
//
// Linux only; needs the right to make network namespaces (root) and
// /dev/net/tun. The forwarder stops with the link, or by itself after the
// link's lifetime.
#ifndef KVX_TOOLS_NETEM_NETEM_LINK_H
#define KVX_TOOLS_NETEM_NETEM_LINK_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvx_netem {

// What one direction of the link does to its packets.
struct Direction {
    int delayMs = 0;             // one-way delay
    int jitterMs = 0;            // each packet waits 0 to jitterMs more; packets keep their order
    double lossPercent = 0;      // each packet is lost with this chance
    int64_t rateBytesPerSec = 0; // 0: no cap
    // At the rate cap, packets wait in a queue of this many bytes; one that
    // does not fit is dropped (tail drop).
    size_t queueBytes = 16 * 1024;
};

// A link with the same settings both ways.
inline Direction Both(int delayMs, int jitterMs = 0, double lossPercent = 0) {
    Direction d;
    d.delayMs = delayMs;
    d.jitterMs = jitterMs;
    d.lossPercent = lossPercent;
    return d;
}

struct DirectionCounts {
    uint64_t passed = 0, lost = 0, queueDropped = 0, cut = 0;
    uint64_t dataPackets = 0; // passed TCP packets that carried data
};

class Link {
public:
    enum class Opened { Yes, Unavailable, Failed };

    Link();
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Makes the namespaces and devices and starts the forwarder. Unavailable
    // (with why in *why) when the machine does not allow it: not root, no
    // network namespaces, no TUN device; Failed for anything else.
    Opened Open(const Direction &aToB, const Direction &bToA, std::string *why,
                int lifetimeSec = 900);
    // Stops the forwarder and lets the namespaces go; the destructor calls it.
    void Close();

    // The numeric IPv4 address of each end, as seen from the other.
    std::string AddressA() const;
    std::string AddressB() const;

    // New settings, for the packets that arrive from now on.
    void Set(const Direction &aToB, const Direction &bToA);
    // Cut: every packet, both ways, is dropped until the link is mended.
    void Cut(bool cut);

    DirectionCounts CountsAToB() const;
    DirectionCounts CountsBToA() const;

    // While an Inside lives, the calling thread's network is that of end A
    // (or B): sockets it makes there stay there. Threads the library or the
    // relay starts later use sockets made so, wherever they run.
    class Inside {
    public:
        Inside(const Link &link, bool endA);
        ~Inside();
        Inside(const Inside &) = delete;
        Inside &operator=(const Inside &) = delete;
        bool ok() const { return ok_; }

    private:
        int home_ = -1;
        bool ok_ = false;
    };

    // Starts a program in end B (or A): it is killed when this process
    // dies. Its standard output and error go to the given descriptors (-1:
    // /dev/null). Returns the process id, or -1.
    pid_t Spawn(bool endA, const std::vector<std::string> &argv, int outFd = -1,
                int errFd = -1) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kvx_netem

#endif
