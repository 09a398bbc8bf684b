#include "talk_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kvx_client_lib.h"
#include "opus_codec.h"
#include "talk_console.h"
#include "talk_words.h"

namespace kvx_talk {

namespace {

using Clock = std::chrono::steady_clock;

// After the last block is handed to the library, the talk stays up at least
// this long, so its send thread has written every queued block before the
// stop discards what is left.
constexpr auto kSendDrain = std::chrono::milliseconds(500);
// After the relay ends the talk, audio already received is still being
// delivered; the stop waits for this much quiet.
constexpr auto kEndQuiet = std::chrono::milliseconds(300);

// What the library's threads and the input's reader report, read by the
// loop.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool poked = false; // something for the loop to look at
    // Received, not yet written to the recording: one entry per delivery,
    // so that each packet of a packet codec stays whole.
    std::vector<std::string> pending;
    uint64_t received = 0;
    Clock::time_point lastData;
    int32_t lastMessage = INT_MIN; // none yet
    bool ended = false;            // the relay ended the talk, or the connection is gone
    int32_t endCode = 0;
    // Set before the start: what arrives before the recorder is begun waits
    // in pending, so the recording holds every received byte.
    bool recording = false;
    bool inStart = false;
    std::thread::id startThread;
};
Shared g_shared;

// user is the talk's handle.
int KVXCLN_CALL OnMessage(int32_t code, void *user) {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        if (g_shared.inStart && std::this_thread::get_id() == g_shared.startThread) return 0;
        g_shared.lastMessage = code;
        // A failed block (counted in the library's figures) and a failed
        // receive leave the talk running; any other code ends it.
        if (code != KVXCLN_MSG_SEND_FAILED && code != KVXCLN_MSG_RECV_FAILED) {
            g_shared.ended = true;
            g_shared.endCode = code;
        }
        g_shared.poked = true;
    }
    g_shared.cv.notify_all();
    if (code != KVXCLN_MSG_SEND_FAILED) {
        const kvx_tools::CodeReason reason = kvx_tools::ReasonFor(user, code);
        PrintLine("kvx-talk: " + kvx_tools::MessageCodeText(code, reason.fromRelay));
        if (!reason.text.empty()) PrintLine("kvx-talk: " + reason.text);
    }
    return 0;
}

int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *) {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        if (len > 0) {
            if (g_shared.recording)
                g_shared.pending.emplace_back(reinterpret_cast<const char *>(data),
                                              static_cast<size_t>(len));
            g_shared.received += static_cast<uint64_t>(len);
        }
        g_shared.lastData = Clock::now();
        g_shared.poked = true;
    }
    g_shared.cv.notify_all();
    return 0;
}

std::string Clock2(double seconds) {
    char buf[32];
    int whole = static_cast<int>(seconds);
    std::snprintf(buf, sizeof(buf), "%02d:%02d.%d", whole / 60, whole % 60,
                  static_cast<int>((seconds - whole) * 10));
    return buf;
}

// Writes each delivery to the recording; the first failure is kept.
void Record(Recorder &recorder, std::vector<std::string> &deliveries, std::string &ioError) {
    for (const std::string &d : deliveries) {
        if (!ioError.empty()) break;
        ioError = recorder.Write(reinterpret_cast<const unsigned char *>(d.data()), d.size());
    }
    deliveries.clear();
}

} // namespace

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f s", s);
    return buf;
}

void InstallCallbacks(void *talk) {
    KVXCLN_SetMsgCallBack(talk, OnMessage, talk);
    KVXCLN_SetDataCallBack(talk, OnData, nullptr);
}

void StartBegins(bool recording) {
    std::lock_guard<std::mutex> lock(g_shared.m);
    g_shared.inStart = true;
    g_shared.startThread = std::this_thread::get_id();
    g_shared.recording = recording;
}

void StartEnded() {
    std::lock_guard<std::mutex> lock(g_shared.m);
    g_shared.inStart = false;
}

void Poke() {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        g_shared.poked = true;
    }
    g_shared.cv.notify_all();
}

SendFigures ReadSendFigures(void *talk) {
    KVXCLN_TalkStats st{};
    st.size = sizeof(st);
    SendFigures f;
    if (KVXCLN_GetTalkStats(talk, &st) == 0) {
        f.sent = st.messages_sent;
        f.dropped = st.live_dropped;
        f.failed = st.send_failed;
    }
    return f;
}

TalkOutcome RunTalk(void *talk, const Options &o, int32_t codec, SendInput &input,
                    Recorder &recorder, const std::function<bool()> &interrupted) {
    TalkOutcome r;
    const bool sending = !o.sendPath.empty();

    // Pacing: a file at the codec's rate (encoded Opus a packet per frame),
    // a stream as it arrives, either at --byte-rate when given.
    int byteRate = o.byteRate;
    const bool paced = byteRate > 0 || (sending && !input.IsStream());
    const bool framePaced = input.Packets() && byteRate == 0;
    if (!byteRate) {
        if (codec == KVXCLN_CODEC_G711_MU || codec == KVXCLN_CODEC_G711_A)
            byteRate = o.rate;
        else if (codec == KVXCLN_CODEC_PCM)
            byteRate = 2 * o.rate;
        else
            byteRate = kvx_tools::CodecByteRate(codec);
    }
    if (!byteRate) {
        byteRate = 8000;
        if (sending && paced && !framePaced)
            PrintLine("kvx-talk: no known rate for " + kvx_tools::CodecLabel(codec) +
                      "; pacing at 8000 bytes per second (set --byte-rate)");
    }
    // --linger ends a talk once sending is done and the line is quiet; by
    // default only when there is something to send and no --duration.
    const bool lingerApplies = o.lingerGiven || (sending && o.duration <= 0);

    const Clock::time_point t0 = Clock::now();
    const Clock::time_point endAt =
        o.duration > 0 ? t0 + std::chrono::microseconds(static_cast<long long>(o.duration * 1e6))
                       : Clock::time_point::max();
    const auto lingerSpan = std::chrono::microseconds(static_cast<long long>(o.linger * 1e6));
    // Playing time of what has been taken from the input, in microseconds.
    double takenUs = 0;
    bool sendDone = !sending;
    Clock::time_point sendDoneAt = t0;
    Clock::time_point nextStatus = t0;
    const auto statusEvery =
        ConsoleIsTerminal() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        g_shared.lastData = t0;
    }
    std::string block;
    std::vector<std::string> deliveries;

    auto dueAt = [&](double us) {
        return t0 + std::chrono::microseconds(static_cast<long long>(us));
    };

    for (;;) {
        Clock::time_point now = Clock::now();
        // Send every block that is ready (and due, when paced). When the
        // input has no block ready, its reader wakes the loop.
        bool inputWaits = false;
        while (!sendDone && r.ioError.empty() && (!paced || dueAt(takenUs) <= now)) {
            bool inputEnded = false;
            std::string readError;
            bool got = input.Take(static_cast<size_t>(o.block), block, inputEnded, readError);
            if (!readError.empty()) {
                r.ioError = readError;
                break;
            }
            if (got) {
                if (KVXCLN_InputAudioDataEx(talk, block.data(), static_cast<int32_t>(block.size()),
                                            o.stream) == 0) {
                    r.queuedBytes += block.size();
                    ++r.queuedBlocks;
                } else {
                    ++r.refused;
                }
                takenUs += framePaced ? kOpusFrameMs * 1000.0
                                      : static_cast<double>(block.size()) * 1e6 / byteRate;
            }
            if (inputEnded) {
                sendDone = true;
                sendDoneAt = Clock::now();
            }
            if (!got) {
                inputWaits = !inputEnded;
                break;
            }
        }
        // Write what arrived, and look at the end conditions.
        uint64_t received;
        Clock::time_point lastData;
        int32_t lastMessage;
        {
            std::lock_guard<std::mutex> lock(g_shared.m);
            deliveries.swap(g_shared.pending);
            received = g_shared.received;
            lastData = g_shared.lastData;
            lastMessage = g_shared.lastMessage;
            r.endedByRelay = g_shared.ended;
            r.endCode = g_shared.endCode;
        }
        Record(recorder, deliveries, r.ioError);

        now = Clock::now();
        Clock::time_point wake = std::min(nextStatus, now + std::chrono::milliseconds(100));
        bool expectMet = o.expect >= 0 && received >= static_cast<uint64_t>(o.expect);
        if (interrupted())
            r.why = "interrupted";
        else if (now >= endAt)
            r.why = "--duration " + Seconds(o.duration) + " reached";
        else if (!r.ioError.empty())
            r.why = r.ioError;
        else if (r.endedByRelay) {
            // Let the audio received before the end reach the recording.
            if (now - lastData >= kEndQuiet)
                r.why = "ended by the relay";
            else
                wake = std::min(wake, lastData + kEndQuiet);
        } else if (sendDone) {
            Clock::time_point settled = sendDoneAt + kSendDrain;
            Clock::time_point quietEnd = std::max(lastData, settled) + lingerSpan;
            if (now < settled)
                wake = std::min(wake, settled);
            else if (expectMet)
                r.why = "--expect " + std::to_string(o.expect) + " bytes received";
            else if (lingerApplies && now >= quietEnd)
                r.why = "nothing arrived for " + Seconds(o.linger) +
                        (sending ? " after sending finished" : "") + " (--linger)";
            else if (lingerApplies)
                wake = std::min(wake, quietEnd);
        }
        if (!sendDone && paced && !inputWaits) wake = std::min(wake, dueAt(takenUs));
        wake = std::min(wake, endAt);

        if (!o.quiet && (now >= nextStatus || !r.why.empty())) {
            double el = std::chrono::duration<double>(now - t0).count();
            SendFigures f = ReadSendFigures(talk);
            ShowStatus("[" + Clock2(el) + "] queued " + std::to_string(r.queuedBytes) + " B in " +
                       std::to_string(r.queuedBlocks) + " blocks | sent " + std::to_string(f.sent) +
                       " | dropped " + std::to_string(f.dropped) + " | received " +
                       std::to_string(received) + " B | refused " + std::to_string(r.refused) +
                       " | last message " +
                       (lastMessage == INT_MIN ? std::string("-") : std::to_string(lastMessage)));
            nextStatus = now + statusEvery;
            wake = std::min(wake, nextStatus);
        }
        if (!r.why.empty()) break;

        std::unique_lock<std::mutex> lock(g_shared.m);
        g_shared.cv.wait_until(lock, wake, [&] { return g_shared.poked || interrupted(); });
        g_shared.poked = false;
    }

    KVXCLN_StopTalk(talk);
    input.Stop();
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        deliveries.swap(g_shared.pending);
        r.received = g_shared.received;
    }
    Record(recorder, deliveries, r.ioError);
    std::string closeErr = recorder.Close();
    if (r.ioError.empty()) r.ioError = closeErr;
    EndStatus();
    r.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (recorder.Undecodable())
        PrintLine("kvx-talk: " + std::to_string(recorder.Undecodable()) +
                  " received packets did not decode as Opus; the recording holds the decoder's "
                  "concealment of a lost packet in their place");
    return r;
}

} // namespace kvx_talk
