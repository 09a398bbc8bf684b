// The talk's life: its state, the start of the worker threads, and the stop.
//
// One owner of the stop. Whoever moves the state from running to stopping
// (under stateLock) sends the stop request and shuts the socket down; every
// other stop then has nothing of that part to do. Only an application thread
// (holding lifeLock) waits for the workers, closes the socket and returns
// the state to idle, so the thread handles are waited for once and the
// descriptor is closed once.
#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

// How long a stop lets the send thread finish the message under way: its
// longest wait for the socket (1 s) and some room for the send itself.
constexpr int kSendDrainMs = 2000;
// How long the stop request may wait for room in the send buffer.

// The session whose worker this thread is (null on application threads).
thread_local const CTalkClnSession *tlsWorkerOf = nullptr;

void JoinSlot(std::atomic<BEK_THREAD> &slot) {
    const BEK_THREAD t = slot.exchange(0);
    if (t != 0) BEK_Thread_Wait(t);
}

} // namespace

// lifeLock, and a note on this thread that it holds it, so that a callback
// run by our own start (the refusal callback) calling back into the session
// does not wait for itself.
class CTalkClnSession::LifeHold {
public:
    explicit LifeHold(CTalkClnSession &s) : s_(s), prev_(innermost_) {
        BEK_MutexLock(&s_.lifeLock);
        innermost_ = this;
    }
    ~LifeHold() {
        innermost_ = prev_;
        BEK_MutexUnlock(&s_.lifeLock);
    }
    LifeHold(const LifeHold &) = delete;
    LifeHold &operator=(const LifeHold &) = delete;

    static bool HeldByThisThread(const CTalkClnSession &s) {
        for (const LifeHold *h = innermost_; h != nullptr; h = h->prev_)
            if (&h->s_ == &s) return true;
        return false;
    }

private:
    CTalkClnSession &s_;
    const LifeHold *prev_;
    static thread_local const LifeHold *innermost_;
};

thread_local const CTalkClnSession::LifeHold *CTalkClnSession::LifeHold::innermost_ = nullptr;

void CTalkClnSession::MarkWorkerThread(CTalkClnSession *self) { tlsWorkerOf = self; }

bool CTalkClnSession::OnWorkerThread() const { return tlsWorkerOf == this; }

bool CTalkClnSession::OnLifecycleThread() const { return LifeHold::HeldByThisThread(*this); }

void CTalkClnSession::SetState(TalkState s) {
    Hold hold(stateLock);
    state.store(s);
}

bool CTalkClnSession::WorkersRunning() const {
    return recvThread.load() != 0 || sendThread.load() != 0 || dispatchThread.load() != 0;
}

// Creates the three workers. The state is running before the first of them
// exists, so a stop from any of their callbacks finds a talk to stop. When a
// thread cannot be created the talk is rolled back: no worker runs and the
// socket is closed when this returns -1.
int CTalkClnSession::StartWorkThreads() {
    // The reading starts afresh, with the dispatch thread (no worker runs).
    dispatchOwed = false;
    stageStart = stageEnd = 0;
    stageDrained = false;
    callbackSince.store(-1);
    {
        Hold hold(pcmLock);
        reader = Reader::Dispatch;
        handed = RecvReport();
    }
    SetState(TalkState::Running);
    BEK_THREAD t = BEK_Thread_Create(&CTalkClnSession::RecvThreadProc, this, 0, 0, 0, 0);
    recvThread.store(t);
    if (t != 0) {
        sendBusy.store(1);
        t = BEK_Thread_Create(&CTalkClnSession::SendThreadProc, this, 0, 0, 0, 0);
        sendThread.store(t);
        if (t == 0) sendBusy.store(0);
    }
    if (t != 0) {
        t = BEK_Thread_Create(&CTalkClnSession::DispatchThreadProc, this, 0, 0, 0, 0);
        dispatchThread.store(t);
    }
    if (t != 0) {
        // From now on a block handed in while nothing is queued or under way
        // may go out on the caller's thread.
        Hold hold(sendLock);
        sender = Sender::None;
        directOpen = true;
        return 0;
    }
    FinishStop();
    return -1;
}

// The part of the stop that never waits for a worker's end: claim the stop,
// raise the flag, let the send thread finish its message, send the stop
// request, shut the socket down. False when another stop has it already
// (or no talk runs).
bool CTalkClnSession::BeginStop() {
    {
        Hold hold(stateLock);
        if (state.load() != TalkState::Running) return false;
        state.store(TalkState::Stopping);
        BEK_MutexLock(&stopLock);
    }
    stopFlag.store(1);
    WakeWorkers();
    {
        // No block goes out on an application thread from here on.
        Hold hold(sendLock);
        directOpen = false;
    }
    // The message under way is finished first (the send thread's, or a
    // direct send on an application thread, which never waits), and the send
    // thread leaves its loop, so the stop request is the last message on the
    // connection and its bytes never mix with those of an audio message. The
    // rest of a message the connection took in part that the send thread did
    // not get to is sent here. A send still busy after kSendDrainMs is
    // blocked on a peer that does not read: the socket is shut down to free
    // it, and no stop request can go out.
    const BEK_THREAD worker = sendThread.load();
    const bool waitWorker = worker != 0 && !BEK_Thread_IsCurrent(worker);
    auto sending = [this, waitWorker] {
        if (waitWorker && sendBusy.load() != 0) return true;
        Hold hold(sendLock);
        return sender == Sender::Direct;
    };
    const int64_t deadline = DeadlineIn(kSendDrainMs);
    for (int64_t left = kSendDrainMs; sending() && left > 0; left = deadline - BEK_MonotonicMs())
        BEK_EventWait(sendDone, static_cast<int>(left));
    bool quiet = !sending();
    if (quiet) {
        PacketItem *rest;
        {
            Hold hold(sendLock);
            rest = begun;
            begun = nullptr;
        }
        if (rest != nullptr) quiet = FinishBegunItem(sock.Get(), rest, deadline);
        FreePacketItem(rest);
    }
    if (quiet) SendStopRequest();
    // Shutting the socket down wakes a worker blocked on it; the descriptor
    // is closed only once no worker can use its number any more.
    sock.Shutdown();
    BEK_MutexUnlock(&stopLock);
    return true;
}

// The whole stop, on an application thread holding lifeLock: whatever began
// it, afterwards no worker runs, the socket is closed and the queues are
// empty. Nothing here can fail half-way.
void CTalkClnSession::FinishStop() {
    BeginStop();
    {
        // A stop begun on a worker thread finishes its part first.
        Hold wait(stopLock);
    }
    stopFlag.store(1);
    WakeWorkers();
    sock.Shutdown();
    JoinSlot(recvThread);
    JoinSlot(dispatchThread);
    JoinSlot(sendThread);
    sendBusy.store(0);
    sock.Close();
    ClearQueues();
    SetState(TalkState::Idle);
}

// Runs a start flow under lifeLock with the state starting; afterwards the
// state is running (accepted) or idle. A start is refused (-1) while a talk
// runs, and from a thread of this talk (a callback).
int CTalkClnSession::RunStart(const std::function<int()> &flow) {
    if (OnWorkerThread() || OnLifecycleThread()) return -1;
    LifeHold hold(*this);
    // A stop requested from a callback is finished first.
    if (state.load() == TalkState::Stopping) FinishStop();
    if (state.load() != TalkState::Idle) return -1;
    stats.Reset();
    SetState(TalkState::Starting);
    const int r = flow();
    if (state.load() == TalkState::Starting) SetState(TalkState::Idle);
    return r;
}

int CTalkClnSession::StopTalk() {
    // From a callback: the workers cannot be waited for on their own thread.
    if (OnWorkerThread()) {
        BeginStop();
        return 0;
    }
    // From the refusal callback of our own start: there is no talk yet.
    if (OnLifecycleThread()) return 0;
    LifeHold hold(*this);
    FinishStop();
    return 0;
}

// The workers read the crypto session without a lock: it is set up only
// while no talk starts or runs.
int CTalkClnSession::SetupEcdh(const std::string &keyMaterial, uint8_t option) {
    if (OnWorkerThread() || OnLifecycleThread()) return -1;
    LifeHold hold(*this);
    if (state.load() == TalkState::Stopping) FinishStop();
    if (state.load() != TalkState::Idle) return -1;
    return SetupEcdhIdle(keyMaterial, option);
}

// The destroy's stop is the application's stop (destroy is never called
// from the talk's own callbacks).
void CTalkClnSession::Shutdown() { StopTalk(); }

} // namespace kvx
