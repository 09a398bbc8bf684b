// A worker loop of kvx-relay: one thread, one libevent base, the
// connections handed to it and the pairs among them. The listener hands new
// connections to the loops in turn; in pair mode a connection whose start is
// accepted moves to the loop that owns its pair, so both sides of a pair
// are served by one thread without locks.
//
// The worker's code is in three files: relay_worker.cpp (the loop: joining,
// reading, time-outs, output), relay_start.cpp (start requests) and
// relay_talk.cpp (audio, stop, leaving a talk).
#ifndef KVX_TOOLS_RELAY_RELAY_WORKER_H
#define KVX_TOOLS_RELAY_RELAY_WORKER_H

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pair_registry.h"
#include "relay_connection.h"
#include "relay_fleet.h"
#include "relay_guard.h"
#include "relay_log.h"
#include "relay_metrics.h"
#include "relay_server.h"
#include "replay_cache.h"

struct event_base;
struct event;

namespace kvx_relay {

class Worker;

// What every loop shares: the settings, the log, the guards and counters.
struct RelayShared {
    explicit RelayShared(const RelayConfig &config);

    const RelayConfig cfg;
    // Output waiting for clients: the most in all, how much now, and how
    // many clients it waits for.
    const uint64_t backlogBudget;
    std::atomic<int64_t> backlogHeld{0};
    std::atomic<int64_t> backlogged{0};
    RelayLog log;
    // The fleet this relay is a member of; null without --fleet. Outlives
    // the workers (it is stopped before they are).
    std::unique_ptr<Fleet> fleet;
    AddressGuard guard;
    std::unique_ptr<ReplayCache> replays;
    ServerCounters counters;
    std::atomic<uint64_t> nextId{1};
    std::atomic<int> clients{0};
    std::vector<std::unique_ptr<Worker>> workers;
};

int64_t NowMs();

class Worker {
public:
    Worker(RelayShared &shared, int index);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Makes the loop; empty text on success.
    std::string Init();
    // Serves until Stop, then closes what is left.
    void Run();
    // Makes Run return soon; any thread.
    void Stop();
    // Hands a connection to this loop; any thread.
    void Adopt(std::unique_ptr<Conn> c);
    // Runs task on this loop's thread soon; any thread.
    void Post(std::function<void()> task);
    // The fleet placed these pairs on another member: their sides here
    // close, so they start again and meet on the owner. This loop's thread.
    void ClosePairs(const std::vector<std::string> &pairKeys);

    WorkerCounters counters;
    // CPU time this loop's thread has used, in nanoseconds (0 before Run);
    // any thread.
    int64_t CpuNs() const;

private:
    // Gone: the connection moved to another loop, closed, or waits for the
    // fleet's answer; the caller leaves it alone.
    enum class Step { Go, Gone };

    static void OnInbox(int, short, void *arg);
    static void OnRead(int, short, void *arg);
    static void OnWrite(int, short, void *arg);
    static void OnTimer(int, short, void *arg);

    void TakeInbox();
    void Attach(std::unique_ptr<Conn> c);
    void Detach(Conn &c);
    void Drop(Conn &c, const char *why);
    void ArmTimer(Conn &c);
    void Settle(Conn &c);
    void ArmWrite(Conn &c);
    void Wake(Conn &c);

    void ReadFrom(Conn &c);
    Step Consume(Conn &c, const char *p, size_t n);
    Step HandleMessage(Conn &c);
    void LogFramingError(Conn &c);

    Step HandleStart(Conn &c);
    Step PlaceStart(Conn &c);
    Step FinishStart(Conn &c);
    size_t PairLoop(const std::string &key) const;
    Step AskFleet(Conn &c, const std::string &clientKey);
    void OnFleetAnswer(uint64_t id, const FleetDecision &d);
    void EndMisplaced(uint64_t id, const FleetDecision &d);
    void Refuse(Conn &c, int32_t code, const std::string &why);
    void HandleAudio(Conn &c);
    void HandleStop(Conn &c);
    void IgnoreStop(Conn &c, const char *why);
    void LeaveTalk(Conn &c);
    void BeginClose(Conn &c);

    void TryFlush(Conn &c);
    void Account(Conn &c);
    void Queue(Conn &c, uint32_t kind, uint32_t command, uint32_t code, const std::string &body);
    void SendAudio(Conn &c, uint32_t command, const char *data, size_t len);
    int64_t BacklogWaitMs(Conn &c, bool *stalled);
    bool NotReading(Conn &c);
    bool NotReading(int64_t waitMs, bool stalled) const;
    void CountDropped(Conn &c, size_t len);

    RelayShared &sh_;
    const RelayConfig &cfg_;
    const int index_;
    event_base *base_ = nullptr;
    event *inboxEv_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> clockReady_{false};
    clockid_t cpuClock_{};
    std::mutex inboxLock_;
    std::vector<std::unique_ptr<Conn>> inbox_;
    std::vector<std::function<void()>> tasks_;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
    PairRegistry pairs_;
    std::vector<char> readBuf_;
    std::string scratch_;
};

} // namespace kvx_relay

#endif
