// The connection loop: connections joining and leaving the loop, reading
// and framing, time-outs, output. Start requests are answered in
// relay_start.cpp, the talk's messages in relay_talk.cpp.
#include "relay_worker.h"

#include <event2/event.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "bek.h"
#include "framing.h"

namespace kvx_relay {

namespace {

constexpr size_t kReadChunk = 65536;
// Bytes read from one connection per loop turn, so a fast sender cannot keep
// the loop from the others.
constexpr size_t kReadBudget = 65536;
// How often a client that is not read because it took nothing is looked
// at again.
constexpr int64_t kPausedLookMs = 100;
// A client whose audio would wait this many backlog times takes next to
// nothing: it is treated as one that does not read.
constexpr int64_t kNotReadingTimes = 10;
// Output room a drained connection keeps for its next blocks.
constexpr size_t kKeptOutput = 65536;
// What a client may send: only a start request before its talk starts,
// then audio and control requests.
kvx::MessageLimits StartLimits() {
    kvx::MessageLimits l;
    l.Allow(kvx::kKindRequest, kMaxControlBody).Allow(kvx::kKindRequestSealed, kMaxPackageBody);
    l.onlyCommand = kvx::kCmdStart;
    return l;
}

kvx::MessageLimits TalkLimits() {
    kvx::MessageLimits l;
    l.Allow(kvx::kKindRequest, kMaxControlBody)
        .Allow(kvx::kKindRequestSealed, kMaxPackageBody)
        .Allow(kvx::kKindAudio, kMaxAudioBody)
        .Allow(kvx::kKindAudioSealed, kMaxPackageBody);
    return l;
}

const kvx::MessageLimits kStartLimits = StartLimits();
const kvx::MessageLimits kTalkLimits = TalkLimits();

} // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
// The default total for output waiting for clients: an eighth of the memory.
uint64_t DefaultBacklogTotal() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return uint64_t{1} << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 8;
}
} // namespace

RelayShared::RelayShared(const RelayConfig &config) :
    cfg(config),
    backlogBudget(config.backlogTotalBytes > 0 ? config.backlogTotalBytes : DefaultBacklogTotal()),
    log(config.log, config.logLimits),
    guard(config.maxPerAddress, config.openFailuresPerMinute),
    replays(std::make_unique<LocalReplayCache>(int64_t{config.replayWindowS} * 1000,
                                               config.replayCacheSize)) {}

Worker::Worker(RelayShared &shared, int index) :
    sh_(shared), cfg_(shared.cfg), index_(index), readBuf_(kReadChunk) {}

Worker::~Worker() {
    for (auto &e : conns_) {
        Conn &c = *e.second;
        if (c.readEv) event_free(c.readEv);
        if (c.writeEv) event_free(c.writeEv);
        if (c.timerEv) event_free(c.timerEv);
        close(c.fd);
    }
    for (auto &c : inbox_) close(c->fd);
    if (inboxEv_) event_free(inboxEv_);
    if (base_) event_base_free(base_);
}

std::string Worker::Init() {
    base_ = event_base_new();
    if (!base_) return "cannot make an event loop";
    inboxEv_ = event_new(base_, -1, EV_PERSIST, OnInbox, this);
    // Keeps the loop running while it has no connection.
    timeval day{86400, 0};
    if (!inboxEv_ || event_add(inboxEv_, &day) != 0) return "cannot make an event loop";
    return "";
}

namespace {
int64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}
} // namespace

void Worker::Run() {
    if (pthread_getcpuclockid(pthread_self(), &cpuClock_) == 0) clockReady_.store(true);
    // A loop woken for every message of a busy stream pays the scheduler
    // each time. Once it is woken more than kBusyWakes times in a window,
    // its turns start at least kTurnGapNs apart: a turn that came sooner
    // sleeps out the rest of the gap, so the messages arriving meanwhile are
    // served in the next turn, and the loop is woken at most 4,000 times a
    // second. A message waits at most the gap longer; a loop whose wait and
    // work already take the gap does not sleep at all. Only a loop serving
    // many connections batches: talks at voice rates wake it that often
    // only when there are dozens of them, while a few fast streams (a round
    // trip answered at once, over and over) would gain nothing from the
    // sleep but its delay on every message.
    constexpr int kBusyWakes = 100;
    constexpr size_t kBusyConnections = 16;
    constexpr int64_t kWindowNs = 100'000'000;
    constexpr int64_t kTurnGapNs = 250'000;
    int wakes = 0;
    bool busy = false;
    int64_t windowStart = MonotonicNs();
    int64_t turnStart = windowStart;
    while (!stopping_.load(std::memory_order_relaxed)) {
        if (event_base_loop(base_, EVLOOP_ONCE) != 0) break;
        int64_t now = MonotonicNs();
        if (busy && now - turnStart < kTurnGapNs) {
            const timespec rest{0, static_cast<long>(kTurnGapNs - (now - turnStart))};
            nanosleep(&rest, nullptr);
            now = MonotonicNs();
        }
        turnStart = now;
        if (++wakes >= kBusyWakes / 4) {
            const int64_t ns = now - windowStart;
            if (ns >= kWindowNs || wakes >= kBusyWakes) {
                busy = wakes * kWindowNs / std::max<int64_t>(ns, 1) >= kBusyWakes &&
                       conns_.size() >= kBusyConnections;
                wakes = 0;
                windowStart = now;
            }
        }
    }
    TakeInbox();
    for (auto &e : conns_) {
        Conn &c = *e.second;
        sh_.log.Line("close #%llu (relay stopping)", Id(c));
        pairs_.Leave(c.side);
    }
    // The destructor frees the rest.
    counters.connections.store(0);
    counters.talks.store(0);
}

int64_t Worker::CpuNs() const {
    timespec t{};
    if (!clockReady_.load() || clock_gettime(cpuClock_, &t) != 0) return 0;
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

void Worker::Stop() {
    // Through the inbox event: a break asked for before the loop runs would
    // be forgotten when it starts, an active event is not.
    stopping_.store(true);
    event_active(inboxEv_, EV_READ, 0);
}

void Worker::Adopt(std::unique_ptr<Conn> c) {
    {
        std::lock_guard<std::mutex> g(inboxLock_);
        inbox_.push_back(std::move(c));
    }
    event_active(inboxEv_, EV_READ, 0);
}

void Worker::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> g(inboxLock_);
        tasks_.push_back(std::move(task));
    }
    event_active(inboxEv_, EV_READ, 0);
}

void Worker::OnInbox(int, short, void *arg) {
    Worker &w = *static_cast<Worker *>(arg);
    if (w.stopping_.load()) {
        event_base_loopbreak(w.base_);
        return;
    }
    w.TakeInbox();
}

void Worker::TakeInbox() {
    std::vector<std::unique_ptr<Conn>> taken;
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> g(inboxLock_);
        taken.swap(inbox_);
        tasks.swap(tasks_);
    }
    for (auto &c : taken) Attach(std::move(c));
    for (auto &t : tasks) t();
}

void Worker::Attach(std::unique_ptr<Conn> owned) {
    Conn &c = *owned;
    c.readEv = event_new(base_, c.fd, EV_READ | EV_PERSIST, OnRead, &c);
    c.writeEv = event_new(base_, c.fd, EV_WRITE | EV_PERSIST, OnWrite, &c);
    c.timerEv = evtimer_new(base_, OnTimer, &c);
    c.writeArmed = false;
    c.loop = this;
    c.side.owner = &c;
    conns_.emplace(c.id, std::move(owned));
    counters.connections.fetch_add(1, std::memory_order_relaxed);
    WorkerCounters::Add(counters.connectionsTaken, 1);
    if (!c.readEv || !c.writeEv || !c.timerEv) return Drop(c, "out of memory");
    event_add(c.readEv, nullptr);
    if (c.state == Conn::State::AwaitStart && c.talk.request.url.empty()) {
        ArmTimer(c);
        return;
    }
    // A connection whose start was read on another loop: this loop owns its
    // pair. Bytes that came after the start request are read now.
    if (FinishStart(c) == Step::Gone) return;
    std::string carried;
    carried.swap(c.carried);
    if (!carried.empty() && Consume(c, carried.data(), carried.size()) == Step::Gone) return;
    Settle(c);
}

// Takes c off this loop without closing it (it moves to another).
void Worker::Detach(Conn &c) {
    event_free(c.readEv);
    event_free(c.writeEv);
    event_free(c.timerEv);
    c.readEv = c.writeEv = c.timerEv = nullptr;
    counters.connections.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::Drop(Conn &c, const char *why) {
    LeaveTalk(c);
    c.out.clear();
    c.outOff = 0;
    Account(c);
    if (c.readEv) event_free(c.readEv);
    if (c.writeEv) event_free(c.writeEv);
    if (c.timerEv) event_free(c.timerEv);
    close(c.fd);
    // The slot is free before the line says so.
    sh_.guard.Release(c.addr);
    sh_.clients.fetch_sub(1);
    counters.connections.fetch_sub(1, std::memory_order_relaxed);
    sh_.log.Line("close #%llu (%s)", Id(c), why);
    conns_.erase(c.id); // c is gone
}

// ---- Time-outs

void Worker::ArmTimer(Conn &c) {
    int64_t due = 0;
    switch (c.state) {
    case Conn::State::AwaitStart:
        due = c.connectedMs + cfg_.startTimeoutMs;
        if (!c.receivedAny) due = std::min<int64_t>(due, c.connectedMs + cfg_.silentTimeoutMs);
        break;
    case Conn::State::Talking: {
        const int64_t never = INT64_MAX;
        due = cfg_.idleTimeoutMs > 0 ? c.lastInputMs + cfg_.idleTimeoutMs : never;
        // A client not read because it took nothing is looked at now and
        // then: nothing else tells when it takes bytes again while the relay
        // holds none of its output.
        if (c.readPaused && c.Pending() == 0) due = std::min(due, NowMs() + kPausedLookMs);
        if (due == never) {
            event_del(c.timerEv);
            return;
        }
        break;
    }
    case Conn::State::Closing:
        due = c.closeDeadlineMs;
        break;
    }
    int64_t left = std::max<int64_t>(0, due - NowMs());
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    evtimer_add(c.timerEv, &tv);
}

void Worker::OnTimer(int, short, void *arg) {
    Conn &c = *static_cast<Conn *>(arg);
    Worker &w = *static_cast<Worker *>(c.loop);
    if (c.sendFailed) return w.Drop(c, "send failed");
    const int64_t now = NowMs();
    switch (c.state) {
    case Conn::State::AwaitStart: {
        const int64_t silentDue = c.connectedMs + w.cfg_.silentTimeoutMs;
        const int64_t startDue = c.connectedMs + w.cfg_.startTimeoutMs;
        if (!c.receivedAny && now >= silentDue && silentDue < startDue) {
            w.sh_.counters.closedIdle.fetch_add(1, std::memory_order_relaxed);
            return w.Drop(c, "nothing received in time");
        }
        if (now >= startDue) {
            w.sh_.counters.closedIdle.fetch_add(1, std::memory_order_relaxed);
            return w.Drop(c, "no start request in time");
        }
        break;
    }
    case Conn::State::Talking:
        if (w.cfg_.idleTimeoutMs > 0 && now >= c.lastInputMs + w.cfg_.idleTimeoutMs) {
            w.sh_.counters.closedIdle.fetch_add(1, std::memory_order_relaxed);
            return w.Drop(c, "talk idle for too long");
        }
        if (c.readPaused) w.TryFlush(c); // resumes its reads once it takes bytes again
        break;
    case Conn::State::Closing:
        if (c.Pending() == 0) return w.Drop(c, "talk over");
        if (now >= c.closeDeadlineMs) return w.Drop(c, "peer did not take the last bytes in time");
        break;
    }
    w.ArmWrite(c);
    w.ArmTimer(c);
}

// After c's own turn: a closing connection with nothing left to send ends;
// otherwise write interest follows the pending output.
void Worker::Settle(Conn &c) {
    if (c.sendFailed) return Drop(c, "send failed");
    if (c.state == Conn::State::Closing && c.Pending() == 0) return Drop(c, "talk over");
    ArmWrite(c);
}

void Worker::ArmWrite(Conn &c) {
    const bool want = c.Pending() > 0;
    if (want != c.writeArmed) {
        if (want)
            event_add(c.writeEv, nullptr);
        else
            event_del(c.writeEv);
        c.writeArmed = want;
    }
}

// For a connection changed during another's turn: settles it in a turn of
// its own, so the caller's connection stays the only one that may end now.
void Worker::Wake(Conn &c) { event_active(c.timerEv, EV_TIMEOUT, 0); }

// ---- Reading

void Worker::OnRead(int, short, void *arg) {
    Conn &c = *static_cast<Conn *>(arg);
    static_cast<Worker *>(c.loop)->ReadFrom(c);
}

void Worker::ReadFrom(Conn &c) {
    size_t total = 0;
    while (total < kReadBudget && c.state != Conn::State::Closing) {
        ssize_t n = recv(c.fd, readBuf_.data(), readBuf_.size(), 0);
        if (n > 0) {
            total += static_cast<size_t>(n);
            if (!c.receivedAny) {
                c.receivedAny = true;
                if (c.state == Conn::State::AwaitStart) ArmTimer(c);
            }
            if (Consume(c, readBuf_.data(), static_cast<size_t>(n)) == Step::Gone) return;
            // A client that does not read what it is sent (audio to it is
            // being dropped) is not read either until its backlog has
            // halved: its input waits in the kernel, where it costs the loop
            // nothing.
            if (c.droppingAudio && c.state == Conn::State::Talking) {
                event_del(c.readEv);
                c.readPaused = true;
                ArmTimer(c);
                break;
            }
            // A short read emptied the socket; the loop reports the next bytes.
            if (static_cast<size_t>(n) < readBuf_.size()) break;
            continue;
        }
        if (n == 0) {
            if (c.state == Conn::State::AwaitStart)
                return Drop(c, "peer closed before a start request");
            if (c.state == Conn::State::Talking) return Drop(c, "peer closed the talk");
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Drop(c, "receive failed");
    }
    Settle(c);
}

Worker::Step Worker::Consume(Conn &c, const char *p, size_t n) {
    while (n > 0 && c.state != Conn::State::Closing) {
        c.reader.SetLimits(c.state == Conn::State::AwaitStart ? kStartLimits : kTalkLimits);
        size_t used = c.reader.Feed(p, n);
        p += used;
        n -= used;
        if (c.reader.status() == kvx::MessageReader::Status::Error) {
            sh_.counters.closedBadInput.fetch_add(1, std::memory_order_relaxed);
            LogFramingError(c);
            Drop(c, "protocol error");
            return Step::Gone;
        }
        if (c.reader.status() != kvx::MessageReader::Status::Message) break;
        if (c.state == Conn::State::AwaitStart) {
            // Should the connection move to another loop, the bytes after
            // the start request go with it.
            c.carried.assign(p, n);
            if (HandleStart(c) == Step::Gone) return Step::Gone; // moved or closed
            c.carried.clear();
            continue;
        }
        if (HandleMessage(c) == Step::Gone) return Step::Gone;
    }
    return Step::Go;
}

void Worker::LogFramingError(Conn &c) {
    const kvx::TalkPacketHeader &h = c.reader.header();
    const bool known = h.kind >= kvx::kKindRequest && h.kind <= kvx::kKindEnd;
    if (c.state == Conn::State::AwaitStart && c.reader.error() != kvx::FramingError::Oversized &&
        known)
        sh_.log.Line(
            "input #%llu error: message kind %u command %u before a start request; closing", Id(c),
            h.kind, h.command);
    else if (c.state == Conn::State::Talking &&
             c.reader.error() == kvx::FramingError::RefusedKind && known)
        sh_.log.Line("input #%llu error: unknown message kind %u from a client; closing", Id(c),
                     h.kind);
    else
        sh_.log.Line("input #%llu error: %s; closing", Id(c),
                     kvx::DescribeFramingError(c.reader.error(), h, c.reader.limits()).c_str());
}

// A whole message of a talk is in the reader.
Worker::Step Worker::HandleMessage(Conn &c) {
    const kvx::TalkPacketHeader &h = c.reader.header();
    const bool request = h.kind == kvx::kKindRequest || h.kind == kvx::kKindRequestSealed;
    if (request && h.command == kvx::kCmdStop) {
        HandleStop(c);
        return Step::Go;
    }
    if (h.kind == kvx::kKindAudio || h.kind == kvx::kKindAudioSealed) {
        HandleAudio(c);
        return Step::Go;
    }
    sh_.counters.closedBadInput.fetch_add(1, std::memory_order_relaxed);
    sh_.log.Line(
        "input #%llu error: unexpected message kind %u command %u during the talk; closing", Id(c),
        h.kind, h.command);
    Drop(c, "protocol error");
    return Step::Gone;
}

// ---- Output

void Worker::OnWrite(int, short, void *arg) {
    Conn &c = *static_cast<Conn *>(arg);
    Worker &w = *static_cast<Worker *>(c.loop);
    w.TryFlush(c);
    if (c.Pending() > 0 && !c.sendFailed) return; // still blocked
    w.Settle(c);
}

void Worker::TryFlush(Conn &c) {
    while (c.Pending() > 0) {
        ssize_t n = send(c.fd, c.out.data() + c.outOff, c.Pending(), MSG_NOSIGNAL);
        if (n > 0) {
            c.outOff += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Ended by the connection's own turn, or its timer when another
            // connection's turn sent to it.
            c.sendFailed = true;
            if (c.timerEv) Wake(c);
        }
        break;
    }
    if (c.outOff == c.out.size()) {
        // Drained: a backlog's room is given back, the usual few blocks' kept.
        if (c.out.capacity() > kKeptOutput)
            std::string().swap(c.out);
        else
            c.out.clear();
        c.outOff = 0;
    } else if (c.outOff > 65536 && c.outOff * 2 > c.out.size()) {
        c.out.erase(0, c.outOff);
        c.outOff = 0;
    }
    Account(c);
    if (c.droppingAudio && c.Pending() * 2 <= cfg_.backlogBytes && !NotReading(c)) {
        if (c.readPaused && c.state == Conn::State::Talking && c.readEv)
            event_add(c.readEv, nullptr);
        c.readPaused = false;
        c.droppingAudio = false;
        sh_.log.Line("backlog #%llu cleared, %llu audio bytes dropped so far", Id(c),
                     static_cast<unsigned long long>(c.audioDropped));
    }
}

// Keeps the relay-wide count of output waiting for clients in step with c's.
void Worker::Account(Conn &c) {
    const size_t now = c.Pending();
    if (now == c.accounted) return;
    sh_.backlogHeld.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(c.accounted),
                              std::memory_order_relaxed);
    if ((now > 0) != (c.accounted > 0))
        sh_.backlogged.fetch_add(now > 0 ? 1 : -1, std::memory_order_relaxed);
    c.accounted = now;
}

void Worker::Queue(Conn &c, uint32_t kind, uint32_t command, uint32_t code,
                   const std::string &body) {
    const size_t before = c.out.size();
    kvx::AppendMessage(c.out, kind, command, code, body.data(), body.size());
    c.ages.Record(c.out.size() - before, NowMs());
    TryFlush(c);
}

// How long audio queued for c now would wait before c's client takes it:
// the output it has not taken (here, and in the system's buffers, sent and
// not acknowledged included) at the rate it has been taking it. -1 without
// a time bound, or with nothing waiting. *stalled: it took nothing since the
// oldest output still waiting was queued.
int64_t Worker::BacklogWaitMs(Conn &c, bool *stalled) {
    *stalled = false;
    if (cfg_.backlogMs <= 0 || c.ages.Empty()) return -1;
    const int kernel = BEK_SendQueued(c.fd);
    const uint64_t held = c.Pending() + static_cast<uint64_t>(kernel > 0 ? kernel : 0);
    return c.ages.WaitMs(held, NowMs(), stalled);
}

// Late beyond all reason, or late with nothing taken at all: the client does
// not read (or its link is dead), as opposed to one whose link is only slow.
bool Worker::NotReading(int64_t waitMs, bool stalled) const {
    return waitMs > cfg_.backlogMs &&
           (stalled || waitMs > kNotReadingTimes * int64_t{cfg_.backlogMs});
}

bool Worker::NotReading(Conn &c) {
    bool stalled = false;
    const int64_t wait = BacklogWaitMs(c, &stalled);
    return NotReading(wait, stalled);
}

// Audio to c dropped: its count and the loop's.
void Worker::CountDropped(Conn &c, size_t len) {
    c.audioDropped += len;
    WorkerCounters::Add(counters.droppedBytes, len);
    WorkerCounters::Add(counters.droppedMessages, 1);
}

// Sends audio to c: split to the largest body the client takes, sealed when
// the talk is encrypted, dropped when it would take c's backlog past its
// bound in bytes (an empty backlog always takes one block, however large),
// or when it would wait past the backlog time (a slow link: the audio would
// only arrive later and later).
void Worker::SendAudio(Conn &c, uint32_t command, const char *data, size_t len) {
    if (c.state != Conn::State::Talking) return;
    // A block larger than the bound is never queued, even to an empty
    // backlog: the bound holds for any block size.
    if (len > cfg_.backlogBytes) {
        CountDropped(c, len);
        if (!c.largeLogged) {
            c.largeLogged = true;
            sh_.log.Line("backlog #%llu audio block of %zu bytes is larger than the backlog bound; "
                         "dropped",
                         Id(c), len);
        }
        return;
    }
    // Past the total for every client, the clients holding more than their
    // share (the slowest) have audio dropped; the others are served.
    const uint64_t budget = sh_.backlogBudget;
    if (c.Pending() > 0 && sh_.backlogHeld.load(std::memory_order_relaxed) + len > budget &&
        c.Pending() + len >
            budget / std::max<int64_t>(1, sh_.backlogged.load(std::memory_order_relaxed))) {
        CountDropped(c, len);
        WorkerCounters::Add(counters.budgetDroppedBytes, len);
        if (!c.budgetDropping) {
            c.budgetDropping = true;
            sh_.log.Line("backlog #%llu dropping audio to it: the relay holds its --backlog-total "
                         "for all clients and this one holds more than its share (%zu bytes)",
                         Id(c), c.Pending());
        }
        return;
    }
    c.budgetDropping = false;
    const bool full = c.Pending() > 0 && c.Pending() + len > cfg_.backlogBytes;
    bool stalled = false;
    const int64_t wait = full ? -1 : BacklogWaitMs(c, &stalled);
    const bool late = wait > cfg_.backlogMs;
    const bool notReading = full || NotReading(wait, stalled);
    if (full || late) {
        CountDropped(c, len);
        // A client that takes nothing is not read either (ReadFrom) until
        // it takes bytes again; one that only takes them slowly still is.
        if (notReading && !c.droppingAudio) {
            c.droppingAudio = true;
            sh_.log.Line("backlog #%llu not reading: dropping audio to it (backlog %zu bytes)",
                         Id(c), c.Pending());
        } else if (!notReading && !c.lateAudio) {
            c.lateAudio = true;
            sh_.log.Line("backlog #%llu behind by more than %d ms: dropping audio to it", Id(c),
                         cfg_.backlogMs);
        }
        return;
    }
    if (c.lateAudio) {
        c.lateAudio = false;
        sh_.log.Line("backlog #%llu caught up, %llu audio bytes dropped so far", Id(c),
                     static_cast<unsigned long long>(c.audioDropped));
    }
    // An empty audio message would only make the client report a failure.
    for (size_t off = 0; off < len;) {
        size_t n = std::min<size_t>(kMaxTalkBody, len - off);
        if (c.encrypted) {
            std::string pkg;
            if (!c.crypto->SealData(std::string(data + off, n), pkg)) {
                sh_.log.Line("crypto #%llu error: cannot seal audio", Id(c));
                return;
            }
            kvx::AppendMessage(c.out, kvx::kKindAudioSealed, command, 0, pkg.data(), pkg.size());
            c.ages.Record(kvx::kHeaderSize + pkg.size(), NowMs());
        } else {
            kvx::AppendMessage(c.out, kvx::kKindAudio, command, 0, data + off, n);
            c.ages.Record(kvx::kHeaderSize + n, NowMs());
        }
        c.audioOut += n;
        WorkerCounters::Add(counters.bytesOut, n);
        WorkerCounters::Add(counters.messagesOut, 1);
        off += n;
    }
    TryFlush(c);
}

} // namespace kvx_relay
