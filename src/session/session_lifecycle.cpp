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
// How often a stop that cancels a start shuts the start's socket down again
// while it waits for the start to end.
constexpr int kCancelRepeatMs = 20;
// How long the stop request of an application thread's stop may wait for
// room in the send buffer: a relay that has stopped reading must not hang
// the stop.
constexpr int kStopRequestMs = 1000;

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
    // A new connection: no write of it waits yet.
    sendAges = SendAges();
    lastWriteMs = BEK_MonotonicMs() - kBurstGapMs;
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
// raise the flag, send the stop request, shut the socket down. False when
// another stop has it already (or no talk runs).
//
// The stop request is the last message on the connection, and its bytes
// never mix with those of an audio message: once the flag is up no block
// goes out on an application thread and the send thread takes no new batch.
// From an application thread the message under way is finished first (the
// send thread's, or a direct send, which never waits), the send thread
// leaves its loop, and the rest of a message the connection took in part is
// sent here; a send still busy after kSendDrainMs is blocked on a peer that
// does not read, and no stop request can go out. From a worker thread (a
// callback) nothing is waited for: the request goes out only when no
// message is being written or half-sent and the socket takes it at once.
bool CTalkClnSession::BeginStop() {
    {
        Hold hold(stateLock);
        if (state.load() != TalkState::Running) return false;
        state.store(TalkState::Stopping);
        BEK_MutexLock(&stopLock);
    }
    stopFlag.store(1);
    WakeWorkers();
    bool writing;
    {
        Hold hold(sendLock);
        directOpen = false;
        writing = sender != Sender::None;
    }
    const BEK_THREAD worker = sendThread.load();
    const bool onWorker = OnWorkerThread();
    const bool waitWorker = worker != 0 && !BEK_Thread_IsCurrent(worker);
    bool quiet;
    int64_t deadline;
    if (onWorker) {
        // The send thread's own callback comes between its sends.
        quiet = !waitWorker || !writing;
        deadline = DeadlineIn(0);
    } else {
        auto sending = [this, waitWorker] {
            if (waitWorker && sendBusy.load() != 0) return true;
            Hold hold(sendLock);
            return sender == Sender::Direct;
        };
        const int64_t drained = DeadlineIn(kSendDrainMs);
        for (int64_t left = kSendDrainMs; sending() && left > 0; left = drained - BEK_MonotonicMs())
            BEK_EventWait(sendDone, static_cast<int>(left));
        quiet = !sending();
        deadline = drained;
    }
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
    if (quiet) SendStopRequest(onWorker ? deadline : DeadlineIn(kStopRequestMs));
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
    {
        // Received audio not yet delivered is dropped with the talk.
        Hold hold(pcmLock);
        pcmLen.store(0);
        pcmStart = 0;
    }
    SetState(TalkState::Idle);
}

// Runs a start flow under lifeLock with the state starting; afterwards the
// state is running (accepted, result 0) or idle with no connection open,
// whatever the flow returned or threw (memory running out anywhere in it
// gives -1). A start is refused (-1) while a talk runs, and from a thread of
// this talk (a callback). A start that a stop cancelled gives 116. The
// reason behind a failure ends with the origin of its code.
int CTalkClnSession::RunStart(const std::function<int()> &flow) {
    if (OnWorkerThread() || OnLifecycleThread()) {
        SetReasonWithCode(-1, false, "a start was called from a callback of the talk");
        return -1;
    }
    LifeHold hold(*this);
    // A stop requested from a callback is finished first.
    if (state.load() == TalkState::Stopping) FinishStop();
    if (state.load() != TalkState::Idle) {
        SetReasonWithCode(-1, false, "a talk runs on the handle");
        return -1;
    }
    stats.Reset();
    ClearReason();
    cancelStart.store(0);
    startFromRelay = false;
    SetState(TalkState::Starting);
    int r = -1;
    bool threw = false;
    try {
        r = flow();
    } catch (...) {
        threw = true;
        r = -1;
        SetReason("memory ran out during the start");
    }
    if (threw && state.load() == TalkState::Running) FinishStop();
    const bool cancelled = r != 0 && Cancelled();
    if (cancelled) {
        r = KVXCLN_E_CANCELLED;
        SetReason("the start was cancelled by a stop from another thread");
    }
    if (state.load() == TalkState::Starting) {
        // A refused or failed start sends nothing more: its connection is
        // closed now, not at the next call on the handle.
        sock.Close();
        SetState(TalkState::Idle);
    }
    if (r != 0) AppendReasonCode(r, startFromRelay && !cancelled && !threw);
    BEK_EventSignal(startDone);
    return r;
}

// A stop on another application thread while a start runs: the start is
// cancelled and this waits for its end. The start's socket is shut down
// again after each short wait, since the start may have made a new one
// after the first shutdown (it finds the flag after each socket it makes).
void CTalkClnSession::CancelStart() {
    if (state.load() != TalkState::Starting) return;
    Hold one(cancelLock);
    cancelStart.store(1);
    while (state.load() == TalkState::Starting) {
        sock.Shutdown();
        BEK_EventWait(startDone, kCancelRepeatMs);
    }
}

int CTalkClnSession::StopTalk() {
    // From a callback: the workers cannot be waited for on their own thread.
    if (OnWorkerThread()) {
        BeginStop();
        return 0;
    }
    // From the refusal callback of our own start: there is no talk yet.
    if (OnLifecycleThread()) return 0;
    CancelStart();
    LifeHold hold(*this);
    FinishStop();
    return 0;
}

// The workers read the crypto session without a lock: it is set up only
// while no talk starts or runs.
// A set-up that reaches an idle handle marks it as meant to be encrypted,
// whatever its result: a start then runs only once a set-up has worked.
int CTalkClnSession::SetupEcdh(const std::string &keyMaterial, uint8_t option) {
    if (OnWorkerThread() || OnLifecycleThread()) {
        SetReasonWithCode(-1, false, "a set-up was called from a callback of the talk");
        return -1;
    }
    LifeHold hold(*this);
    if (state.load() == TalkState::Stopping) FinishStop();
    if (state.load() != TalkState::Idle) {
        SetReasonWithCode(-1, false, "a talk starts or runs on the handle");
        return -1;
    }
    ClearReason();
    ecdhWanted = 1;
    ecdhEnabled = 0;
    // Blocks queued plain before the set-up would go out in the clear at
    // the head of the encrypted talk: they are dropped.
    ClearQueues();
    int r = -1;
    try {
        r = SetupEcdhIdle(keyMaterial, option);
    } catch (...) {
        r = -1;
        SetReason("memory ran out during the set-up");
    }
    if (r == 0)
        ecdhEnabled = 1;
    else
        AppendReasonCode(r, false);
    return r;
}

// The destroy's stop is the application's stop (destroy is never called
// from the talk's own callbacks).
void CTalkClnSession::Shutdown() { StopTalk(); }

} // namespace kvx
