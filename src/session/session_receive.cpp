// Reading the talk's connection: the stage that the reader fills, the
// messages it takes from it, and which thread reads.
//
// One thread at a time reads. The dispatch thread reads whenever it has
// nothing to deliver: the connection wakes the thread that runs the data
// callback, and a block of audio costs no hand-off between threads on its
// way in. While it is behind (more than one delivery waits) it takes in what
// the connection already holds before each delivery, without waiting, so
// received audio fills the receive buffer as it arrives. The receive thread
// stands by. It takes the reading over when the dispatch thread has been
// inside one data callback for a while, so that reception goes on while the
// application's callback is held up; it is handed the reading when an audio
// body does not fit the receive buffer (it waits for room and drops as its
// rules say), and with everything that is reported through the message
// callback (the relay's end, a close, a failure), which runs on the receive
// thread only. It hands the reading back when the stage holds no whole
// message and the dispatch thread has caught up and is not inside a callback.
//
// The role changes hands under pcmLock, and the stage goes with it. A message
// is taken only once it is whole in the stage, so a complete message is kept
// (and delivered) before the reader waits for the bytes of the next one.
#include <cstring>
#include <string>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

// The pause after a readiness wait that failed, so a failing wait cannot spin.
constexpr int kRecvFailPauseMs = 5;
// A data callback that has run this long when the receive thread looks is
// taken as held up: the receive thread reads meanwhile.
constexpr int64_t kCallbackStallMs = 50;
// Messages or reads that one go of the dispatch thread's reading takes at most.
constexpr int kReadTurns = 256;

} // namespace

bool CTalkClnSession::RoomFor(int32_t n) const {
    return pcmLen.load() + recvQueueCharge.load() + n <= kPcmCapacity;
}

bool CTalkClnSession::Deliverable(int32_t deliveries) const {
    return IsPacketCodec(codecType)
               ? recvDepth.load(std::memory_order_relaxed) >= static_cast<uint32_t>(deliveries)
               : pcmLen.load() >= kChunk * deliveries;
}

bool CTalkClnSession::CallbackStalled() const {
    const int64_t since = callbackSince.load(std::memory_order_relaxed);
    return since >= 0 && BEK_MonotonicMs() - since >= kCallbackStallMs;
}

// Takes the message at the front of the stage, when it is whole (or when its
// header alone decides). The receive thread waits for room for an audio
// body; the dispatch thread, which makes the room, leaves such a body in the
// stage.
CTalkClnSession::Staged CTalkClnSession::TakeStaged(bool receiveThread, RecvReport &report) {
    const int32_t avail = stageEnd - stageStart;
    if (avail < static_cast<int32_t>(kHeaderSize)) return Staged::NeedBytes;
    const unsigned char *at = recvStage + stageStart;
    const TalkPacketHeader h = DecodeHeader(at);
    const int32_t whole = static_cast<int32_t>(kHeaderSize + h.length); // when the body is read
    switch (ClassifyTalkMessage(h)) {
    case TalkMessageClass::EndOfTalk:
        // Nothing behind it is read: its body (if any) neither.
        report = RecvReport{RecvReport::Kind::Code, static_cast<int32_t>(h.code), true};
        return Staged::Report;
    case TalkMessageClass::StopAck:
        report = RecvReport{RecvReport::Kind::Quiet, 0, true};
        return Staged::Report;
    case TalkMessageClass::Oversized:
        report = RecvReport{RecvReport::Kind::Failure, 111, true};
        report.why = RecvReport::Why::Oversized;
        report.length = h.length;
        return Staged::Report;
    case TalkMessageClass::Other:
        if (avail < whole) return Staged::NeedBytes;
        stageStart += whole; // not used during a talk: dropped
        return Staged::Handled;
    case TalkMessageClass::Audio:
        break;
    }
    if (h.length == 0) {
        stageStart += static_cast<int32_t>(kHeaderSize);
        report = RecvReport{RecvReport::Kind::Failure, 111, false};
        report.why = RecvReport::Why::EmptyAudio;
        return Staged::Report;
    }
    if (avail < whole) return Staged::NeedBytes;
    const int32_t n = static_cast<int32_t>(h.length);
    // A packet is charged its whole cost; an opened package is never longer
    // than the body it came in.
    const int32_t cost = IsPacketCodec(codecType) ? QueuedPacketCost(n) : n;
    if (!receiveThread && !RoomFor(cost)) return Staged::NoRoom;
    const unsigned char *body = at + kHeaderSize;
    stageStart += whole;
    Bump(stats.messagesReceived);
    Bump(stats.bytesReceived, static_cast<uint64_t>(whole));
    if (receiveThread && !WaitForRoom(cost)) return Staged::Handled;
    KeepAudio(body, n, receiveThread);
    return Staged::Handled;
}

// Decrypts an audio body when the talk is encrypted (a body that fails
// counts as empty) and keeps it: a packet in recvQueue, or stream audio in
// pcmBuffer.
void CTalkClnSession::KeepAudio(const unsigned char *body, int32_t n, bool receiveThread) {
    std::string plain;
    if (dataEncrypted != 0) {
        if (DecryptPackage(
                std::string(reinterpret_cast<const char *>(body), static_cast<size_t>(n)), plain) !=
            0) {
            plain.clear();
            Bump(stats.decryptFailed);
        }
        body = reinterpret_cast<const unsigned char *>(plain.data());
        n = static_cast<int32_t>(plain.size());
    }
    // A package that did not open is still a packet, of length 0: the loss
    // signal a decoder can conceal.
    if (IsPacketCodec(codecType)) {
        QueuePacket(body, n, receiveThread);
        return;
    }
    if (n > 0) AppendAudio(body, n, receiveThread);
}

// Reads more of the connection behind what the stage holds, waiting at most
// the idle bound for bytes to come (or, without wait, only what is there).
CTalkClnSession::Fill CTalkClnSession::FillStage(BEK_SOCKET s, bool wait) {
    if (stageStart == stageEnd) {
        stageStart = stageEnd = 0;
    } else if (stageStart > 0 &&
               kRecvStageSize - stageStart < static_cast<int32_t>(kHeaderSize + kMaxTalkBody)) {
        // The message begun at the back might not fit behind: move it to the
        // front (the largest message fits the stage).
        std::memmove(recvStage, recvStage + stageStart, static_cast<size_t>(stageEnd - stageStart));
        stageEnd -= stageStart;
        stageStart = 0;
    }
    const int room = kRecvStageSize - stageEnd;
    // A read that did not fill the stage took all the connection held: the
    // next one would only find nothing, so the wait comes first.
    int got =
        stageDrained && wait ? BEK_TIMEDOUT : BEK_RecvWithin(s, recvStage + stageEnd, room, 0);
    if (got == BEK_TIMEDOUT) {
        if (!wait) return Fill::Idle;
        const int ready = WaitSocket(s, false, idleWaitMs);
        if (ready < 0) return Fill::WaitFailed;
        if (ready == 0) return Fill::Idle;
        // Woken by the stop's shutdown: the talk is over, nothing to report.
        if (stopFlag.load() != 0) return Fill::Stopped;
        got = BEK_RecvWithin(s, recvStage + stageEnd, room, 0);
        if (got == BEK_TIMEDOUT) return Fill::Idle;
    }
    if (got <= 0) return got == 0 ? Fill::Closed : Fill::Failed;
    stageEnd += got;
    stageDrained = got < room;
    return Fill::Got;
}

// The report for a connection that closed (or failed) with the stage as it
// is: a close inside an audio body is a failed audio read (111), any other
// close 104; a failed receive 111, with the system's error (read right after
// the failure, on the thread that met it).
CTalkClnSession::RecvReport CTalkClnSession::LostConnection(Fill f) const {
    RecvReport report{RecvReport::Kind::Failure, 111, true};
    if (f == Fill::Closed) {
        report.code = 104;
        report.why = RecvReport::Why::Closed;
        if (stageEnd - stageStart >= static_cast<int32_t>(kHeaderSize) &&
            ClassifyTalkMessage(DecodeHeader(recvStage + stageStart)) == TalkMessageClass::Audio) {
            report.code = 111;
            report.why = RecvReport::Why::ClosedInAudio;
        }
    } else {
        report.why = RecvReport::Why::Failed;
        report.error = BEK_LastSocketError();
    }
    return report;
}

// Reports a failure of the reading with its reason (receive thread).
void CTalkClnSession::ReportReadFailure(const RecvReport &report) {
    char error[128];
    switch (report.why) {
    case RecvReport::Why::NoSocket:
        ReportFailure(report.code, "the connection to %s is gone", peer);
        return;
    case RecvReport::Why::Closed:
        ReportFailure(report.code, "the relay at %s closed the connection", peer);
        return;
    case RecvReport::Why::ClosedInAudio:
        ReportFailure(report.code, "the relay at %s closed the connection inside an audio message",
                      peer);
        return;
    case RecvReport::Why::Failed:
        ReportFailure(report.code, "receiving from %s failed: %s", peer,
                      BEK_ErrorText(report.error, error, sizeof(error)));
        return;
    case RecvReport::Why::Oversized:
        ReportFailure(report.code,
                      "the relay at %s sent a message of %u bytes, more than the 11,264 a talk "
                      "takes",
                      peer, static_cast<unsigned>(report.length));
        return;
    case RecvReport::Why::EmptyAudio:
        ReportFailure(report.code, "the relay at %s sent an empty audio message", peer);
        return;
    case RecvReport::Why::Unknown:
        break;
    }
    ReportFailure(report.code, "receiving from %s failed", peer);
}

// Makes a report on the receive thread; false when reading ends with it.
bool CTalkClnSession::MakeReport(const RecvReport &report) {
    switch (report.kind) {
    case RecvReport::Kind::Code:
        // The audio read before the end is delivered while the application
        // handles the end.
        WakeDispatch();
        SetReasonWithCode(report.code, true, "the relay at %s ended the talk with code %d", peer,
                          static_cast<int>(report.code));
        ReportMessage(report.code);
        break;
    case RecvReport::Kind::Failure:
        ReportReadFailure(report);
        break;
    case RecvReport::Kind::Quiet:
    case RecvReport::Kind::None:
        break;
    }
    return !report.ends;
}

// The dispatch thread gives the reading (and a report, if any) to the
// receive thread.
void CTalkClnSession::HandReadingToReceive(const RecvReport &report) {
    {
        Hold hold(pcmLock);
        if (reader == Reader::Dispatch) reader = Reader::Receive;
        handed = report;
    }
    BEK_EventSignal(recvWake);
}

// The receive thread gives the reading back once the dispatch thread has
// delivered what there is and is not inside a callback; true when it did.
bool CTalkClnSession::HandReadingBack() {
    if (callbackSince.load(std::memory_order_relaxed) >= 0 || Deliverable(1)) return false;
    {
        Hold hold(pcmLock);
        if (reader != Reader::Receive) return false;
        reader = Reader::Dispatch;
    }
    dispatchOwed = false;
    BEK_EventSignal(dispatchWake);
    return true;
}

// One turn of the receive thread; false ends it. It stands by while the
// dispatch thread reads, and takes the reading over when that thread is held
// up in a callback.
bool CTalkClnSession::RecvTurn() {
    RecvReport report;
    bool reading;
    {
        Hold hold(pcmLock);
        if (reader == Reader::Dispatch && CallbackStalled()) reader = Reader::Receive;
        reading = reader == Reader::Receive;
        report = handed;
        handed = RecvReport();
    }
    if (report.kind != RecvReport::Kind::None || report.ends) {
        if (!MakeReport(report)) return false;
    }
    if (!reading) {
        BEK_EventWait(recvWake, idleWaitMs);
        return true;
    }
    const BEK_SOCKET s = sock.Get();
    if (s == BEK_INVALID_SOCKET) {
        RecvReport gone{RecvReport::Kind::Failure, 111, true};
        gone.why = RecvReport::Why::NoSocket;
        ReportReadFailure(gone);
        return false;
    }
    switch (TakeStaged(true, report)) {
    case Staged::Handled:
    case Staged::NoRoom:
        return true;
    case Staged::Report:
        return MakeReport(report);
    case Staged::NeedBytes:
        break;
    }
    // The dispatch thread gets the audio read so far before this thread
    // waits for more, and the reading back when it can take it.
    WakeDispatch();
    if (HandReadingBack()) return true;
    const Fill f = FillStage(s, true);
    switch (f) {
    case Fill::Got:
    case Fill::Idle:
        return true;
    case Fill::WaitFailed:
        BEK_Sleep(kRecvFailPauseMs);
        return true;
    case Fill::Stopped:
        return false;
    case Fill::Closed:
    case Fill::Failed:
        break;
    }
    return MakeReport(LostConnection(f));
}

// The dispatch thread's reading, while it has nothing to deliver: it takes
// whole messages off the stage until there is audio to deliver, and waits
// for the connection (at most the idle bound) when the stage holds no whole
// message. Whatever is to be reported goes to the receive thread with the
// reading. False when the receive thread reads (the caller then waits to be
// woken).
bool CTalkClnSession::ReadForDispatch() {
    {
        Hold hold(pcmLock);
        if (reader != Reader::Dispatch) return false;
    }
    const BEK_SOCKET s = sock.Get();
    if (s == BEK_INVALID_SOCKET) {
        RecvReport gone{RecvReport::Kind::Failure, 111, true};
        gone.why = RecvReport::Why::NoSocket;
        HandReadingToReceive(gone);
        return true;
    }
    ReadOn(s, true);
    return true;
}

// The dispatch thread, behind with its deliveries, takes in what the
// connection already holds before the next delivery.
void CTalkClnSession::TakeInWaiting() {
    {
        Hold hold(pcmLock);
        if (reader != Reader::Dispatch) return;
    }
    const BEK_SOCKET s = sock.Get();
    if (s != BEK_INVALID_SOCKET) ReadOn(s, false);
}

// The dispatch thread's reading: whole messages off the stage, and more
// bytes when it holds none; until there is audio to deliver (wait), or until
// nothing more is there (no wait). A body that does not fit, and whatever is
// to be reported, go to the receive thread with the reading.
void CTalkClnSession::ReadOn(BEK_SOCKET s, bool wait) {
    RecvReport report;
    // A bound, so that a flood of messages still lets deliveries through.
    for (int turn = 0; turn < kReadTurns && stopFlag.load() == 0; ++turn) {
        switch (TakeStaged(false, report)) {
        case Staged::Handled:
            if (wait && Deliverable(1)) return;
            continue;
        case Staged::NoRoom:
            HandReadingToReceive(RecvReport());
            return;
        case Staged::Report:
            HandReadingToReceive(report);
            return;
        case Staged::NeedBytes:
            break;
        }
        const Fill f = FillStage(s, wait);
        switch (f) {
        case Fill::Got:
            continue;
        case Fill::Idle:
        case Fill::Stopped:
            return;
        case Fill::WaitFailed:
            BEK_Sleep(kRecvFailPauseMs);
            return;
        case Fill::Closed:
        case Fill::Failed:
            HandReadingToReceive(LostConnection(f));
            return;
        }
    }
}

} // namespace kvx
