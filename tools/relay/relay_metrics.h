// The relay's counters, its one-line summary and its metrics page in the
// Prometheus text format. Counters a worker bumps per message are the
// worker's own (no sharing between cores); the rest are server-wide.
#ifndef KVX_TOOLS_RELAY_RELAY_METRICS_H
#define KVX_TOOLS_RELAY_RELAY_METRICS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvx_relay {

// Per worker loop; written by that loop only, read by anyone.
struct alignas(64) WorkerCounters {
    std::atomic<uint64_t> bytesIn{0}, bytesOut{0};       // audio payload bytes
    std::atomic<uint64_t> messagesIn{0}, messagesOut{0}; // audio messages
    std::atomic<uint64_t> droppedBytes{0}, droppedMessages{0};
    std::atomic<uint64_t> budgetDroppedBytes{0}; // of droppedBytes: past --backlog-total
    // Pair mode: audio held for a side without a partner, dropped beyond --hold.
    std::atomic<uint64_t> heldDroppedBytes{0}, heldDroppedMessages{0};
    std::atomic<int64_t> connections{0}, talks{0}; // on this loop now
    std::atomic<uint64_t> connectionsTaken{0};     // handed to this loop, ever

    static void Add(std::atomic<uint64_t> &c, uint64_t n) {
        c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

struct ServerCounters {
    std::atomic<uint64_t> connectionsTotal{0};
    std::atomic<uint64_t> talksTotal{0};
    std::atomic<uint64_t> closedBadInput{0};
    std::atomic<uint64_t> closedIdle{0};
    std::atomic<uint64_t> notOpened{0};
    std::atomic<uint64_t> replaysRefused{0};
    std::atomic<uint64_t> replayCacheFull{0};
    std::atomic<uint64_t> stopsIgnored{0};
    std::atomic<uint64_t> refusedMaxClients{0};
    std::atomic<uint64_t> refusedPerAddress{0};

    void CountRefusal(int32_t code);
    std::map<int32_t, uint64_t> Refusals() const;

private:
    mutable std::mutex lock_;
    std::map<int32_t, uint64_t> refusals_;
};

struct MetricsSnapshot {
    int64_t connections = 0, talks = 0;
    uint64_t bytesIn = 0, bytesOut = 0, messagesIn = 0, messagesOut = 0;
    uint64_t droppedBytes = 0, droppedMessages = 0, budgetDroppedBytes = 0;
    int64_t backlogHeld = 0;
    uint64_t heldDroppedBytes = 0, heldDroppedMessages = 0;
    uint64_t connectionsTotal = 0, talksTotal = 0, closedBadInput = 0, closedIdle = 0;
    uint64_t replayCacheFull = 0, stopsIgnored = 0;
    uint64_t notOpened = 0, replaysRefused = 0, refusedMaxClients = 0, refusedPerAddress = 0;
    uint64_t logDropped = 0, logSuppressed = 0;
    std::map<int32_t, uint64_t> refusals;
    std::vector<int64_t> talksPerWorker;
    std::vector<uint64_t> connectionsPerWorker; // taken, ever
};

MetricsSnapshot TakeSnapshot(const ServerCounters &server,
                             const std::vector<WorkerCounters *> &workers);
std::string RenderPrometheus(const MetricsSnapshot &s);
// A metric's "# HELP" and "# TYPE" lines, and one sample line of it
// (labels without braces; empty: none), appended to out.
void Metric(std::string &out, const char *name, const char *type, const char *help);
void Sample(std::string &out, const char *name, const std::string &labels, uint64_t v);
// "talks=3 (total 10) connections=4 in=... out=... dropped=... refused=..."
std::string SummaryLine(const MetricsSnapshot &s);

} // namespace kvx_relay

#endif
