// kvx-talk: runs one talk through the library's public interface. It sends
// a file paced at the codec's real-time rate, or a stream as it arrives,
// records what comes back, shows a live status line, and names every result
// in words.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_input.h"
#include "audio_output.h"
#include "key_source.h"
#include "kvx_client_lib.h"
#include "talk_words.h"
#include "tool_rules.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvx_tools::kExitFailure;
using kvx_tools::kExitOk;
using kvx_tools::kExitUsage;

// Outcomes of a talk that ran, beside 0, 1, 2 and 128 + signal.
constexpr int kExitEnded = 3; // the relay ended the talk or the connection was lost
constexpr int kExitShort = 4; // fewer bytes received than --expect asked for

// After the last block is handed to the library, the talk stays up at least
// this long, so its send thread has written every queued block before the
// stop discards what is left.
constexpr auto kSendDrain = std::chrono::milliseconds(500);
// After the relay ends the talk, audio already received is still being
// delivered; the stop waits for this much quiet (at most kEndDrainMax).
constexpr auto kEndQuiet = std::chrono::milliseconds(300);
constexpr auto kEndDrainMax = std::chrono::seconds(2);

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

// What the library's threads and the input's reader report, read by the
// main loop.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool poked = false;  // something for the main loop to look at
    std::string pending; // received, not yet written to the recording
    uint64_t received = 0;
    Clock::time_point lastData;
    int32_t lastMessage = INT_MIN; // none yet
    bool ended = false;            // the relay ended the talk, or the connection is gone
    int32_t endCode = 0;
    // Set before the start: the library delivers audio as soon as the talk
    // is up (a pair partner's held audio comes right after the reply), before
    // the recorder can be set up, which needs the talk's codec. What arrives
    // meanwhile waits in pending, so the recording holds every received byte.
    bool recording = false;
    // During the start call a refusal also reaches the message callback, on
    // the calling thread; the start's result reports it instead.
    bool inStart = false;
    std::thread::id startThread;
};
Shared g_shared;

void Poke() {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        g_shared.poked = true;
    }
    g_shared.cv.notify_all();
}

std::mutex g_errLock; // standard error is shared with the log sink
bool g_statusShown = false;
bool g_tty = false;

void PrintLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_errLock);
    if (g_tty && g_statusShown) std::fputs("\r\033[K", stderr);
    g_statusShown = false;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

int KVXCLN_CALL OnMessage(int32_t code, void *) {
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
    if (code != KVXCLN_MSG_SEND_FAILED) PrintLine("kvx-talk: " + kvx_tools::MessageCodeText(code));
    return 0;
}

int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *) {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        if (len > 0) {
            if (g_shared.recording)
                g_shared.pending.append(reinterpret_cast<const char *>(data),
                                        static_cast<size_t>(len));
            g_shared.received += static_cast<uint64_t>(len);
        }
        g_shared.lastData = Clock::now();
        g_shared.poked = true;
    }
    g_shared.cv.notify_all();
    return 0;
}

int KVXLOG_CALL OnLog(const char *line) {
    PrintLine(line);
    return 0;
}

const char kUsage[] =
    "Usage: kvx-talk -u URL [OPTIONS]\n"
    "Runs one talk through a talk relay: sends audio, records what comes back.\n"
    "\n"
    "  -u, --url URL           talk url, kvx://HOST:PORT/talk?dev=..&chann=..&encodetype=..&\n"
    "                          authssn=..&cln=..&biz=.. (kvx://[v6addr]:PORT/... for IPv6)\n"
    "  -k, --key SOURCE        encrypt the talk with key material from file:PATH, env:NAME or a\n"
    "                          bare PATH (one trailing line end is ignored; never printed)\n"
    "      --cipher NAME       chacha20 (default) or aes256gcm, for an encrypted talk\n"
    "  -s, --send FILE         audio to send; '-' reads standard input. A file is paced at the\n"
    "                          codec's real-time rate, a stream (pipe, FIFO) goes out as it\n"
    "                          arrives. WAV (or other audio libsndfile reads) is converted for\n"
    "                          G711_MU, G711_A and PCM talks: mixed to mono, resampled to --rate\n"
    "  -r, --record FILE       write the received audio; '-' writes standard output. WAV for\n"
    "                          G711_MU, G711_A and PCM talks (a file keeps the received samples;\n"
    "                          a stream carries 16-bit PCM for players), raw bytes otherwise\n"
    "  -f, --format FORM       auto (default), wav or raw: how --send and --record bytes are read\n"
    "                          and written. auto: a file is audio when it reads as audio (a .wav\n"
    "                          file must), a stream is WAV. raw: the codec's payload unchanged\n"
    "      --raw               the same as --format raw\n"
    "  -d, --duration S        end the talk after S seconds (then --linger applies only if given)\n"
    "  -e, --expect BYTES      end once BYTES have been received and sending is done; exit 4 if\n"
    "                          the talk ends with fewer\n"
    "  -l, --linger S          once sending is done, end when nothing has arrived for S seconds\n"
    "                          (default 2 when there is something to send and no --duration)\n"
    "      --retry N           use the retrying start with N connect attempts\n"
    "      --connect-timeout S seconds per connect attempt of the retrying start (default 5)\n"
    "      --reply-timeout S   seconds to wait for the relay's reply, retrying start (default 15)\n"
    "      --uuid TEXT         uuid of the start request (default: random)\n"
    "      --timestamp N       timestamp of the start request (default: now, in milliseconds)\n"
    "      --rate HZ           sample rate of G711_MU, G711_A and PCM audio (default 8000)\n"
    "      --byte-rate N       pace sending at N bytes per second (default: the codec's rate for\n"
    "                          a file; a stream is paced by its source unless this is given)\n"
    "      --block BYTES       bytes per input block (default 320; at most 1475 when encrypted)\n"
    "      --stream TYPE       live (default), assured or assured2\n"
    "      --log               print the library's log lines to standard error\n"
    "  -q, --quiet             no status line\n"
    "  -h, --help              this text\n"
    "  -V, --version           versions of kvx-talk and of the library\n"
    "\n"
    "The talk ends at the first of: --duration; --expect bytes received; --linger quiet once\n"
    "sending is done; the relay ending it; Ctrl-C. With none of them set and nothing to send,\n"
    "it runs until Ctrl-C or the relay ends it. Status (elapsed; bytes and blocks queued for\n"
    "sending; blocks the library sent and dropped; bytes received; blocks refused; last message\n"
    "code) is shown on standard error; a summary line goes to standard output at the end (to\n"
    "standard error when recording to standard output).\n"
    "Exit: 0 done, 1 failed (unreadable input, unwritable output, set-up or start failed),\n"
    "2 bad usage, 3 the relay ended the talk or the connection was lost, 4 fewer bytes\n"
    "received than --expect, 130 ended by Ctrl-C (128 + the signal).\n";

[[noreturn]] void Usage(const std::string &what) {
    std::fprintf(stderr, "kvx-talk: %s\nTry 'kvx-talk --help'.\n", what.c_str());
    std::exit(kExitUsage);
}

double NumberArg(const char *opt, const char *text, double lo, double hi) {
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (errno || end == text || *end != '\0' || !(v >= lo && v <= hi))
        Usage(std::string("--") + opt + " wants a number from " +
              std::to_string(static_cast<long long>(lo)) + " to " +
              std::to_string(static_cast<long long>(hi)) + ", not '" + text + "'");
    return v;
}

long long IntArg(const char *opt, const char *text, long long lo, long long hi) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end != '\0' || v < lo || v > hi)
        Usage(std::string("--") + opt + " wants a whole number from " + std::to_string(lo) +
              " to " + std::to_string(hi) + ", not '" + text + "'");
    return v;
}

std::string RandomUuid() {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) s.push_back(digits[rng() & 15]);
    return s;
}

std::string Clock2(double seconds) {
    char buf[32];
    int whole = static_cast<int>(seconds);
    std::snprintf(buf, sizeof(buf), "%02d:%02d.%d", whole / 60, whole % 60,
                  static_cast<int>((seconds - whole) * 10));
    return buf;
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f s", s);
    return buf;
}

// The library's own figures of the send side, read from its statistics:
// blocks written to the connection, live blocks it dropped because the
// connection could not take them in time, blocks that failed to send.
struct SendFigures {
    uint64_t sent = 0, dropped = 0, failed = 0;
};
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

struct Options {
    std::string url, keySource, sendPath, recordPath, uuid;
    uint8_t cipher = KVXCLN_ECDH_CHACHA20;
    kvx_talk::AudioForm form = kvx_talk::AudioForm::kAuto;
    double duration = 0;
    long long expect = -1;
    double linger = 2.0;
    bool lingerGiven = false;
    int retry = 0;
    bool useRetry = false;
    int connectTimeout = 0, replyTimeout = 0;
    int64_t timestamp = 0;
    int rate = 8000;
    int byteRate = 0;
    int block = 320;
    int32_t stream = KVXCLN_STREAM_LIVE;
    bool log = false, quiet = false;
};

Options ParseOptions(int argc, char **argv) {
    enum {
        kCipher = 1000,
        kRaw,
        kRetry,
        kConnectTimeout,
        kReplyTimeout,
        kUuid,
        kTimestamp,
        kRate,
        kByteRate,
        kBlock,
        kStream,
        kLog
    };
    static const option opts[] = {
        {"url", required_argument, nullptr, 'u'},
        {"key", required_argument, nullptr, 'k'},
        {"cipher", required_argument, nullptr, kCipher},
        {"send", required_argument, nullptr, 's'},
        {"record", required_argument, nullptr, 'r'},
        {"format", required_argument, nullptr, 'f'},
        {"raw", no_argument, nullptr, kRaw},
        {"duration", required_argument, nullptr, 'd'},
        {"expect", required_argument, nullptr, 'e'},
        {"linger", required_argument, nullptr, 'l'},
        {"retry", required_argument, nullptr, kRetry},
        {"connect-timeout", required_argument, nullptr, kConnectTimeout},
        {"reply-timeout", required_argument, nullptr, kReplyTimeout},
        {"uuid", required_argument, nullptr, kUuid},
        {"timestamp", required_argument, nullptr, kTimestamp},
        {"rate", required_argument, nullptr, kRate},
        {"byte-rate", required_argument, nullptr, kByteRate},
        {"block", required_argument, nullptr, kBlock},
        {"stream", required_argument, nullptr, kStream},
        {"log", no_argument, nullptr, kLog},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    int opt;
    bool help = false, version = false;
    while ((opt = getopt_long(argc, argv, ":u:k:s:r:f:d:e:l:qhV", opts, nullptr)) != -1) {
        switch (opt) {
        case 'u':
            o.url = optarg;
            break;
        case 'k':
            o.keySource = optarg;
            break;
        case kCipher:
            if (std::strcmp(optarg, "chacha20") == 0)
                o.cipher = KVXCLN_ECDH_CHACHA20;
            else if (std::strcmp(optarg, "aes256gcm") == 0)
                o.cipher = KVXCLN_ECDH_AES256GCM;
            else
                Usage(std::string("--cipher is chacha20 or aes256gcm, not '") + optarg + "'");
            break;
        case 's':
            o.sendPath = optarg;
            break;
        case 'r':
            o.recordPath = optarg;
            break;
        case 'f':
            if (std::strcmp(optarg, "auto") == 0)
                o.form = kvx_talk::AudioForm::kAuto;
            else if (std::strcmp(optarg, "wav") == 0)
                o.form = kvx_talk::AudioForm::kWav;
            else if (std::strcmp(optarg, "raw") == 0)
                o.form = kvx_talk::AudioForm::kRaw;
            else
                Usage(std::string("--format is auto, wav or raw, not '") + optarg + "'");
            break;
        case kRaw:
            o.form = kvx_talk::AudioForm::kRaw;
            break;
        case 'd':
            o.duration = NumberArg("duration", optarg, 0.001, 1e7);
            break;
        case 'e':
            o.expect = IntArg("expect", optarg, 0, LLONG_MAX);
            break;
        case 'l':
            o.linger = NumberArg("linger", optarg, 0, 1e7);
            o.lingerGiven = true;
            break;
        case kRetry:
            o.retry = static_cast<int>(IntArg("retry", optarg, 1, 1000));
            o.useRetry = true;
            break;
        case kConnectTimeout:
            o.connectTimeout = static_cast<int>(IntArg("connect-timeout", optarg, 1, 3600));
            break;
        case kReplyTimeout:
            o.replyTimeout = static_cast<int>(IntArg("reply-timeout", optarg, 1, 3600));
            break;
        case kUuid:
            o.uuid = optarg;
            break;
        case kTimestamp:
            o.timestamp = IntArg("timestamp", optarg, LLONG_MIN, LLONG_MAX);
            if (o.timestamp == 0) Usage("--timestamp must not be 0");
            break;
        case kRate:
            o.rate = static_cast<int>(IntArg("rate", optarg, 1000, 192000));
            break;
        case kByteRate:
            o.byteRate = static_cast<int>(IntArg("byte-rate", optarg, 1, 100000000));
            break;
        case kBlock:
            o.block = static_cast<int>(IntArg("block", optarg, 1, 1048576));
            break;
        case kStream:
            if (std::strcmp(optarg, "live") == 0)
                o.stream = KVXCLN_STREAM_LIVE;
            else if (std::strcmp(optarg, "assured") == 0)
                o.stream = KVXCLN_STREAM_ASSURED;
            else if (std::strcmp(optarg, "assured2") == 0)
                o.stream = KVXCLN_STREAM_ASSURED2;
            else
                Usage(std::string("--stream is live, assured or assured2, not '") + optarg + "'");
            break;
        case kLog:
            o.log = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            help = true;
            break;
        case 'V':
            version = true;
            break;
        case ':':
            Usage(std::string("option ") + (optind > 0 && optind <= argc ? argv[optind - 1] : "?") +
                  " needs a value");
        default:
            Usage(std::string("unknown option ") +
                  (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    // Nothing is done for a call with stray words, --help and --version included.
    if (optind < argc) Usage(std::string("unexpected argument '") + argv[optind] + "'");
    if (help) {
        std::fputs(kUsage, stdout);
        std::exit(kExitOk);
    }
    if (version) {
        const int lib = KVXCLN_GetVersion();
        std::printf("%s\nkvx_client_lib %d.%d.%d\n", kvx_tools::VersionLine("kvx-talk").c_str(),
                    lib >> 16, (lib >> 8) & 0xFF, lib & 0xFF);
        std::exit(kExitOk);
    }
    if (o.url.empty()) Usage("--url is required");
    if (!o.useRetry && (o.connectTimeout || o.replyTimeout))
        Usage("--connect-timeout and --reply-timeout go with --retry");
    if (!o.keySource.empty() && o.block > KVXCLN_MAX_ENCRYPTED_BLOCK)
        Usage("--block can be at most " + std::to_string(KVXCLN_MAX_ENCRYPTED_BLOCK) +
              " in an encrypted talk");
    if (!o.sendPath.empty() && o.sendPath == o.recordPath && o.sendPath != "-")
        Usage("--send and --record name the same file");
    return o;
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

} // namespace

int main(int argc, char **argv) {
    Options o = ParseOptions(argc, argv);
    g_tty = isatty(STDERR_FILENO) == 1;
    InstallSignals();
    auto interrupted = [] { return g_signal.load() != 0; };
    auto interruptExit = [] { return kvx_tools::ExitForSignal(g_signal.load()); };

    // Every input and output is checked before connecting.
    std::string key;
    if (!o.keySource.empty()) {
        std::vector<std::string> warnings;
        std::string err = kvx_tools::LoadKeyMaterial(o.keySource, key, warnings);
        for (const std::string &w : warnings)
            std::fprintf(stderr, "kvx-talk: warning: %s\n", w.c_str());
        if (!err.empty()) {
            std::fprintf(stderr, "kvx-talk: %s\n", err.c_str());
            return kExitFailure;
        }
    }
    kvx_talk::SendInput input;
    if (!o.sendPath.empty()) {
        std::string err = input.Open(o.sendPath, o.form, g_interruptPipe[0]);
        if (interrupted()) return interruptExit();
        if (!err.empty()) {
            std::fprintf(stderr, "kvx-talk: %s\n", err.c_str());
            return kExitFailure;
        }
    }
    kvx_talk::Recorder recorder;
    if (!o.recordPath.empty()) {
        std::string err = recorder.Open(o.recordPath, o.form);
        if (interrupted()) return interruptExit();
        if (!err.empty()) {
            std::fprintf(stderr, "kvx-talk: %s\n", err.c_str());
            return kExitFailure;
        }
    }
    // Standard output carries the recording when it is '-'.
    FILE *summaryOut = recorder.ToStandardOutput() ? stderr : stdout;

    if (o.log) {
        InitKVXLogCallback(OnLog);
        SetKVXLogSwitch(1);
    }
    int rc = KVXCLN_InitLib();
    if (rc != 0) {
        std::fprintf(stderr, "kvx-talk: the library did not start (%d)\n", rc);
        return kExitFailure;
    }
    Library lib;
    lib.talk = KVXCLN_CreateTalk();
    if (!lib.talk) {
        std::fprintf(stderr, "kvx-talk: no talk handle (out of memory)\n");
        return kExitFailure;
    }
    KVXCLN_SetMsgCallBack(lib.talk, OnMessage, nullptr);
    KVXCLN_SetDataCallBack(lib.talk, OnData, nullptr);
    if (!key.empty()) {
        rc = KVXCLN_SetTalkEcdhEncry(lib.talk, key.data(), static_cast<uint32_t>(key.size()),
                                     o.cipher);
        std::fill(key.begin(), key.end(), '\0');
        if (rc != 0) {
            std::fprintf(stderr, "kvx-talk: encryption set-up failed: %s\n",
                         kvx_tools::EcdhResultText(rc).c_str());
            return kExitFailure;
        }
    }

    int64_t timestamp = o.timestamp;
    if (timestamp == 0)
        timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string uuid = o.uuid.empty() ? RandomUuid() : o.uuid;
    int32_t codec = -1;
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        g_shared.inStart = true;
        g_shared.startThread = std::this_thread::get_id();
        g_shared.recording = !o.recordPath.empty();
    }
    if (o.useRetry) {
        std::vector<char> uuidBuf(uuid.begin(), uuid.end());
        uuidBuf.push_back('\0');
        int32_t cln = 0;
        rc = KVXCLN_StartTalkExRetry(lib.talk, o.url.c_str(), &codec, &timestamp, uuidBuf.data(),
                                     o.retry, o.connectTimeout, o.replyTimeout, &cln);
        // A refusal with the relay's own code hands back the relay's values
        // for a new attempt.
        if (kvx_tools::IsRelayCode(rc))
            std::fprintf(stderr,
                         "kvx-talk: the relay handed back timestamp %lld, uuid %s, cln %d\n",
                         static_cast<long long>(timestamp), uuidBuf.data(), cln);
    } else {
        rc = KVXCLN_StartTalkEx(lib.talk, o.url.c_str(), &codec, timestamp, uuid.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        g_shared.inStart = false;
    }
    if (rc != 0) {
        recorder.Close(false);
        std::fprintf(stderr, "kvx-talk: start failed: %s\n",
                     kvx_tools::StartResultText(rc).c_str());
        std::fprintf(summaryOut, "result=start-failed code=%d\n", rc);
        return interrupted() ? interruptExit() : kExitFailure;
    }
    lib.started = true;
    const bool packet = kvx_tools::IsPacketCodec(codec);
    PrintLine("kvx-talk: talk started, codec " + kvx_tools::CodecLabel(codec) + " (" +
              std::to_string(codec) + ")" + (o.keySource.empty() ? "" : ", encrypted"));

    // Input and recording in the talk's codec; a recording file that this
    // run created goes again when they cannot be set up.
    const bool sending = !o.sendPath.empty();
    std::string setupErr = sending ? input.Begin(codec, o.rate, Poke) : "";
    if (setupErr.empty() && !o.recordPath.empty()) setupErr = recorder.Begin(codec, o.rate);
    if (!setupErr.empty()) {
        recorder.Close(false);
        PrintLine("kvx-talk: " + setupErr);
        return kExitFailure;
    }

    // Pacing: a file at the codec's rate, a stream as it arrives, either at
    // --byte-rate when given.
    int byteRate = o.byteRate;
    const bool paced = byteRate > 0 || (sending && !input.IsStream());
    if (!byteRate) {
        if (codec == 1 || codec == 2)
            byteRate = o.rate;
        else if (codec == 24)
            byteRate = 2 * o.rate;
        else
            byteRate = kvx_tools::CodecByteRate(codec);
    }
    if (!byteRate) {
        byteRate = 8000;
        if (sending && paced)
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
    uint64_t queuedBytes = 0, queuedBlocks = 0, takenBytes = 0, refused = 0;
    bool sendDone = !sending;
    Clock::time_point sendDoneAt = t0;
    Clock::time_point nextStatus = t0;
    const auto statusEvery =
        g_tty ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    std::string ioError;
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        g_shared.lastData = t0;
    }
    bool endedByRelay = false;
    int32_t endCode = 0;
    std::string why;
    std::string block;

    auto dueAt = [&](uint64_t offset) {
        return t0 + std::chrono::microseconds(
                        static_cast<long long>(static_cast<double>(offset) * 1e6 / byteRate));
    };

    for (;;) {
        Clock::time_point now = Clock::now();
        // Send every block that is ready (and due, when paced). When the
        // input has no block ready, its reader wakes the loop.
        bool inputWaits = false;
        while (!sendDone && ioError.empty() && (!paced || dueAt(takenBytes) <= now)) {
            bool inputEnded = false;
            std::string readError;
            bool got = input.Take(static_cast<size_t>(o.block), block, inputEnded, readError);
            if (!readError.empty()) {
                ioError = readError;
                break;
            }
            if (got) {
                if (KVXCLN_InputAudioDataEx(lib.talk, block.data(),
                                            static_cast<int32_t>(block.size()), o.stream) == 0) {
                    queuedBytes += block.size();
                    ++queuedBlocks;
                } else {
                    ++refused;
                }
                takenBytes += block.size();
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
        std::string chunk;
        uint64_t received;
        Clock::time_point lastData;
        int32_t lastMessage;
        {
            std::lock_guard<std::mutex> lock(g_shared.m);
            chunk.swap(g_shared.pending);
            received = g_shared.received;
            lastData = g_shared.lastData;
            lastMessage = g_shared.lastMessage;
            endedByRelay = g_shared.ended;
            endCode = g_shared.endCode;
        }
        if (!chunk.empty() && ioError.empty())
            ioError =
                recorder.Write(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size());

        now = Clock::now();
        Clock::time_point wake = std::min(nextStatus, now + std::chrono::milliseconds(100));
        bool expectMet = o.expect >= 0 && received >= static_cast<uint64_t>(o.expect);
        if (interrupted())
            why = "interrupted";
        else if (now >= endAt)
            why = "--duration " + Seconds(o.duration) + " reached";
        else if (!ioError.empty())
            why = ioError;
        else if (endedByRelay) {
            // Let the audio received before the end reach the recording.
            if (now - lastData >= kEndQuiet || now - lastData >= kEndDrainMax)
                why = "ended by the relay";
            else
                wake = std::min(wake, lastData + kEndQuiet);
        } else if (sendDone) {
            Clock::time_point settled = sendDoneAt + kSendDrain;
            Clock::time_point quietEnd = std::max(lastData, settled) + lingerSpan;
            if (now < settled)
                wake = std::min(wake, settled);
            else if (expectMet)
                why = "--expect " + std::to_string(o.expect) + " bytes received";
            else if (lingerApplies && now >= quietEnd)
                why = "nothing arrived for " + Seconds(o.linger) +
                      (sending ? " after sending finished" : "") + " (--linger)";
            else if (lingerApplies)
                wake = std::min(wake, quietEnd);
        }
        if (!sendDone && paced && !inputWaits) wake = std::min(wake, dueAt(takenBytes));
        wake = std::min(wake, endAt);

        if (!o.quiet && (now >= nextStatus || !why.empty())) {
            double el = std::chrono::duration<double>(now - t0).count();
            SendFigures f = ReadSendFigures(lib.talk);
            std::string line =
                "[" + Clock2(el) + "] queued " + std::to_string(queuedBytes) + " B in " +
                std::to_string(queuedBlocks) + " blocks | sent " + std::to_string(f.sent) +
                " | dropped " + std::to_string(f.dropped) + " | received " +
                std::to_string(received) + " B | refused " + std::to_string(refused) +
                " | last message " +
                (lastMessage == INT_MIN ? std::string("-") : std::to_string(lastMessage));
            std::lock_guard<std::mutex> lock(g_errLock);
            if (g_tty) {
                std::fprintf(stderr, "\r\033[K%s", line.c_str());
                g_statusShown = true;
            } else {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
            std::fflush(stderr);
            nextStatus = now + statusEvery;
            wake = std::min(wake, nextStatus);
        }
        if (!why.empty()) break;

        std::unique_lock<std::mutex> lock(g_shared.m);
        g_shared.cv.wait_until(lock, wake, [&] { return g_shared.poked || interrupted(); });
        g_shared.poked = false;
    }

    KVXCLN_StopTalk(lib.talk);
    lib.started = false;
    input.Stop();
    std::string rest;
    uint64_t received;
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        rest.swap(g_shared.pending);
        received = g_shared.received;
    }
    if (!rest.empty() && ioError.empty())
        ioError = recorder.Write(reinterpret_cast<const unsigned char *>(rest.data()), rest.size());
    std::string closeErr = recorder.Close();
    if (ioError.empty()) ioError = closeErr;
    {
        std::lock_guard<std::mutex> lock(g_errLock);
        if (g_tty && g_statusShown) std::fputs("\n", stderr);
        g_statusShown = false;
    }

    int exitCode = kExitOk;
    bool expectMet = o.expect < 0 || received >= static_cast<uint64_t>(o.expect);
    std::string result = "ok";
    if (interrupted()) {
        exitCode = interruptExit();
        result = "interrupted";
    } else if (!ioError.empty()) {
        if (ioError != why) PrintLine("kvx-talk: " + ioError);
        exitCode = kExitFailure;
        result = "io-error";
    } else if (endedByRelay && !(o.expect >= 0 && expectMet)) {
        exitCode = kExitEnded;
        result = "ended";
    } else if (!expectMet) {
        PrintLine("kvx-talk: received " + std::to_string(received) + " of the " +
                  std::to_string(o.expect) + " expected bytes");
        exitCode = kExitShort;
        result = "short";
    }
    double el = std::chrono::duration<double>(Clock::now() - t0).count();
    PrintLine("kvx-talk: talk over after " + Seconds(el) + ": " + why);
    // After the stop the library's figures are final: every queued block
    // was sent, dropped, failed, or still queued when the stop discarded it.
    SendFigures f = ReadSendFigures(lib.talk);
    uint64_t settled = f.sent + f.dropped + f.failed;
    uint64_t unsent = queuedBlocks > settled ? queuedBlocks - settled : 0;
    std::fprintf(
        summaryOut,
        "result=%s codec=%s(%d) queued=%llu queued_blocks=%llu sent_blocks=%llu dropped=%llu "
        "unsent=%llu received=%llu refused=%llu send_failures=%llu end_code=%d elapsed=%.1f "
        "packet=%d\n",
        result.c_str(), kvx_tools::CodecLabel(codec).c_str(), codec,
        static_cast<unsigned long long>(queuedBytes), static_cast<unsigned long long>(queuedBlocks),
        static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.dropped),
        static_cast<unsigned long long>(unsent), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(f.failed),
        endedByRelay ? endCode : 0, el, packet ? 1 : 0);
    std::fflush(summaryOut);
    return exitCode;
}
