// kvx-talk: runs one talk through the library's public interface. It sends
// a file paced at the codec's real-time rate, or a stream as it arrives,
// records what comes back, shows a live status line, and names every result
// in words. Start-up and the summary are here; the options are in
// talk_options.cpp, the start call in talk_start.cpp, the running talk in
// talk_session.cpp, audio in audio_*.cpp and opus_codec.cpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio_input.h"
#include "audio_output.h"
#include "key_source.h"
#include "kvx_client_lib.h"
#include "talk_console.h"
#include "talk_options.h"
#include "talk_session.h"
#include "talk_start.h"
#include "talk_words.h"
#include "tool_rules.h"

namespace {

using kvx_talk::PrintLine;
using kvx_talk::Seconds;
using kvx_tools::kExitFailure;
using kvx_tools::kExitOk;

// Outcomes of a talk that ran, beside 0, 1, 2 and 128 + signal.
constexpr int kExitEnded = 3; // the relay ended the talk or the connection was lost
constexpr int kExitShort = 4; // fewer bytes received than --expect asked for

// The first SIGINT or SIGTERM ends the talk cleanly; a second one ends the
// program at once. The handler also makes the interrupt pipe readable, which
// ends a wait for a stream's first bytes.
std::atomic<int> g_signal{0};
int g_interruptPipe[2] = {-1, -1};
void OnSignal(int signo) {
    if (g_signal.exchange(signo) != 0) {
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    char c = 1;
    if (write(g_interruptPipe[1], &c, 1) < 0) {
    }
}

bool Interrupted() { return g_signal.load() != 0; }
int InterruptExit() { return kvx_tools::ExitForSignal(g_signal.load()); }

void InstallSignals() {
    if (pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_interruptPipe[0] = g_interruptPipe[1] = -1;
    // No SA_RESTART: a blocking open or read of the program's own (a FIFO
    // waiting for its other side) returns on an interrupt.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A recording's reader that goes away is a write error, not a kill.
    signal(SIGPIPE, SIG_IGN);
}

int KVXLOG_CALL OnLog(const char *line) {
    PrintLine(line);
    return 0;
}

std::string RandomUuid() {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) s.push_back(digits[rng() & 15]);
    return s;
}

// The library's handle, released on every path out.
struct Library {
    void *talk = nullptr;
    bool started = false;
    ~Library() {
        if (talk) {
            if (started) KVXCLN_StopTalk(talk);
            KVXCLN_DestroyTalk(talk);
        }
        KVXCLN_FiniLib();
    }
};

// Every way out after the options prints one summary line starting with
// result=, on standard output (standard error while standard output is the
// recording).
FILE *g_summaryOut = stdout;

void PrintSummary(const std::string &fields) {
    std::fprintf(g_summaryOut, "result=%s\n", fields.c_str());
    std::fflush(g_summaryOut);
}

// A failure before the talk connected: the reason, the summary, exit 1 (or
// the signal's code when an interrupt ended the wait).
int NotStarted(const std::string &why) {
    if (!why.empty()) std::fprintf(stderr, "kvx-talk: %s\n", why.c_str());
    PrintSummary(Interrupted() ? "interrupted" : "not-started");
    return Interrupted() ? InterruptExit() : kExitFailure;
}

// A start that did not give a talk: its result in words and the library's
// reason, the summary, exit 1; or, when an interrupt cancelled it, the
// signal's code.
int StartFailed(void *talk, int32_t rc) {
    const kvx_tools::CodeReason reason = kvx_tools::ReasonFor(talk, rc);
    if (Interrupted() && rc == KVXCLN_E_CANCELLED) {
        PrintLine(std::string("kvx-talk: the start was cancelled (") +
                  (g_signal.load() == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    } else {
        PrintLine("kvx-talk: start failed: " + kvx_tools::StartResultText(rc, reason.fromRelay));
        if (!reason.text.empty()) PrintLine("kvx-talk: " + reason.text);
    }
    PrintSummary(std::string(Interrupted() ? "cancelled" : "start-failed") +
                 " code=" + std::to_string(rc));
    return Interrupted() ? InterruptExit() : kExitFailure;
}

// The full summary of a talk that started.
void PrintTalkSummary(const std::string &result, void *talk, int32_t codec,
                      const kvx_talk::TalkOutcome &t) {
    // After the stop the library's figures are final: every queued block
    // was sent, dropped, failed, or still queued when the stop discarded it.
    kvx_talk::SendFigures f = kvx_talk::ReadSendFigures(talk);
    uint64_t settled = f.sent + f.dropped + f.failed;
    uint64_t unsent = t.queuedBlocks > settled ? t.queuedBlocks - settled : 0;
    char buf[512];
    std::snprintf(
        buf, sizeof(buf),
        "%s codec=%s(%d) queued=%llu queued_blocks=%llu sent_blocks=%llu dropped=%llu "
        "unsent=%llu received=%llu refused=%llu send_failures=%llu end_code=%d elapsed=%.1f "
        "packet=%d",
        result.c_str(), kvx_tools::CodecLabel(codec).c_str(), codec,
        static_cast<unsigned long long>(t.queuedBytes),
        static_cast<unsigned long long>(t.queuedBlocks), static_cast<unsigned long long>(f.sent),
        static_cast<unsigned long long>(f.dropped), static_cast<unsigned long long>(unsent),
        static_cast<unsigned long long>(t.received), static_cast<unsigned long long>(t.refused),
        static_cast<unsigned long long>(f.failed), t.endedByRelay ? t.endCode : 0, t.elapsed,
        kvx_tools::IsPacketCodec(codec) ? 1 : 0);
    PrintSummary(buf);
}

} // namespace

int main(int argc, char **argv) {
    const kvx_talk::Options o = kvx_talk::ParseOptions(argc, argv);
    kvx_talk::SetConsoleTerminal(isatty(STDERR_FILENO) == 1);
    // Standard output carries the recording when it is '-'.
    if (o.recordPath == "-") g_summaryOut = stderr;
    InstallSignals();

    // Every input and output is checked before connecting.
    std::string key;
    if (!o.keySource.empty()) {
        std::vector<std::string> warnings;
        std::string err = kvx_tools::LoadKeyMaterial(o.keySource, key, warnings);
        for (const std::string &w : warnings)
            std::fprintf(stderr, "kvx-talk: warning: %s\n", w.c_str());
        if (!err.empty()) return NotStarted(err);
    }
    kvx_talk::SendInput input;
    if (!o.sendPath.empty()) {
        std::string err = input.Open(o.sendPath, o.form, g_interruptPipe[0]);
        if (Interrupted()) return NotStarted("");
        if (!err.empty()) return NotStarted(err);
    }
    kvx_talk::Recorder recorder;
    if (!o.recordPath.empty()) {
        std::string err = recorder.Open(o.recordPath, o.form, o.codecWav);
        if (Interrupted()) return NotStarted("");
        if (!err.empty()) return NotStarted(err);
    }

    if (o.log) {
        InitKVXLogCallback(OnLog);
        SetKVXLogSwitch(1);
    }
    int rc = KVXCLN_InitLib();
    if (rc != 0) return NotStarted("the library did not start (" + std::to_string(rc) + ")");
    Library lib;
    lib.talk = KVXCLN_CreateTalk();
    if (!lib.talk) return NotStarted("no talk handle (out of memory)");
    kvx_talk::InstallCallbacks(lib.talk);
    if (!key.empty()) {
        rc = KVXCLN_SetTalkEcdhEncry(lib.talk, key.data(), static_cast<uint32_t>(key.size()),
                                     o.cipher);
        std::fill(key.begin(), key.end(), '\0');
        if (rc != 0) {
            const std::string why = kvx_tools::ReasonFor(lib.talk, rc).text;
            return NotStarted("encryption set-up failed: " + kvx_tools::EcdhResultText(rc) +
                              (why.empty() ? "" : ": " + why));
        }
    }

    int64_t timestamp = o.timestamp;
    if (timestamp == 0)
        timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string uuid = o.uuid.empty() ? RandomUuid() : o.uuid;
    int32_t codec = -1;
    kvx_talk::ApplyTimeouts(lib.talk, o);
    if (Interrupted()) return NotStarted("");
    kvx_talk::StartBegins(!o.recordPath.empty());
    rc = kvx_talk::RunStart(lib.talk, o, uuid, timestamp, codec, g_interruptPipe[0], Interrupted);
    kvx_talk::StartEnded();
    if (rc != 0) {
        recorder.Close(false);
        return StartFailed(lib.talk, rc);
    }
    lib.started = true;
    PrintLine("kvx-talk: talk started, codec " + kvx_tools::CodecLabel(codec) + " (" +
              std::to_string(codec) + ")" + (o.keySource.empty() ? "" : ", encrypted"));

    // Input and recording in the talk's codec; a recording file that this
    // run created goes again when they cannot be set up.
    std::string setupErr = o.sendPath.empty() ? "" : input.Begin(codec, o.rate, kvx_talk::Poke);
    if (setupErr.empty() && !o.recordPath.empty()) setupErr = recorder.Begin(codec, o.rate);
    if (!setupErr.empty()) {
        KVXCLN_StopTalk(lib.talk);
        lib.started = false;
        input.Stop();
        recorder.Close(false);
        PrintLine("kvx-talk: " + setupErr);
        PrintTalkSummary("setup-failed", lib.talk, codec, kvx_talk::TalkOutcome{});
        return kExitFailure;
    }

    const kvx_talk::TalkOutcome t =
        kvx_talk::RunTalk(lib.talk, o, codec, input, recorder, Interrupted);
    lib.started = false;

    int exitCode = kExitOk;
    const bool expectMet = o.expect < 0 || t.received >= static_cast<uint64_t>(o.expect);
    std::string result = "ok";
    if (Interrupted()) {
        exitCode = InterruptExit();
        result = "interrupted";
    } else if (!t.ioError.empty()) {
        if (t.ioError != t.why) PrintLine("kvx-talk: " + t.ioError);
        exitCode = kExitFailure;
        result = "io-error";
    } else if (t.endedByRelay && !(o.expect >= 0 && expectMet)) {
        exitCode = kExitEnded;
        result = "ended";
    } else if (!expectMet) {
        PrintLine("kvx-talk: received " + std::to_string(t.received) + " of the " +
                  std::to_string(o.expect) + " expected bytes");
        exitCode = kExitShort;
        result = "short";
    }
    PrintLine("kvx-talk: talk over after " + Seconds(t.elapsed) + ": " + t.why);
    PrintTalkSummary(result, lib.talk, codec, t);
    return exitCode;
}
