// kvx-demo: one echo talk through the library's public interface. It sends
// a few seconds of generated speech-like audio in real time, checks that
// every byte comes back in order, and reports the start result, the codec,
// the bytes each way, the chunks delivered and the round-trip latency of
// each chunk (median and 99th percentile).
#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_io.h"
#include "key_source.h"
#include "kvx_client_lib.h"
#include "talk_words.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 8000;
constexpr size_t kChunk = 320; // one input block, and one delivery of a stream codec

// Voiced syllables through vowel formants, with intonation, short fricative
// onsets and pauses between words: enough structure to look like speech to
// the codec and to a listener, made without any input file.
std::vector<float> SpeechLike(double seconds) {
    struct Vowel {
        double f1, f2, f3;
    };
    static const Vowel vowels[] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240},
        {530, 1840, 2480}, {640, 1190, 2390},
    };
    // A fractional sample is cut off; 3 seconds give 24000 samples.
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n);
    // The fixed seed makes repeated runs of one build generate the same samples.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    // A two-pole filter that rings at one formant. y1 and y2 hold its last two outputs and survive
    // Tune, so a vowel change does not restart the sound from silence.
    struct Resonator {
        double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
        void Tune(double freq, double bw) {
            // The pole radius stays below 1 for a positive bandwidth, which keeps the filter
            // stable. A wider band decays faster: 80 Hz gives about 0.969, 140 Hz about 0.946.
            double r = std::exp(-M_PI * bw / kRate);
            a1 = 2 * r * std::cos(2 * M_PI * freq / kRate);
            a2 = -r * r;
            gain = 1 - r;
        }
        double Run(double x) {
            double y = gain * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    } formants[3];
    const double syllable = 0.22;
    double phase = 0;
    int tuned = -1;
    // Starts above zero so that the final scaling never divides by zero.
    double peak = 1e-9;
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / kRate;
        // s numbers the syllable and p runs from 0 to 1 within it: t = 0.55 gives s = 2 and p =
        // 0.5.
        int s = static_cast<int>(t / syllable);
        double p = std::fmod(t, syllable) / syllable;
        if (s != tuned) {
            // The step of 3 visits all five vowels before repeating: 1, 4, 2, 0, 3.
            const Vowel &v = vowels[(s * 3 + 1) % 5];
            formants[0].Tune(v.f1, 80);
            formants[1].Tune(v.f2, 100);
            formants[2].Tune(v.f3, 140);
            tuned = s;
        }
        // Every sixth syllable is a pause. In the others the squared sine is zero at both ends, so
        // voiced sound fades in and out without clicks.
        bool pause = s % 6 == 5;
        double env = pause ? 0 : std::pow(std::sin(M_PI * p), 2);
        // The pitch sways slowly around 125 Hz and drops by 15 Hz across each syllable, staying
        // between 85 and 150 Hz.
        double f0 = 125 + 25 * std::sin(2 * M_PI * 0.6 * t) - 15 * p;
        // The phase is accumulated rather than computed from t, so a changing pitch does not make
        // the waveform jump.
        phase += f0 / kRate;
        if (phase >= 1) phase -= 1;
        double glottal = phase < 0.4 ? std::sin(M_PI * phase / 0.4) : 0; // one pulse per period
        double voiced = formants[0].Run(glottal) + 0.6 * formants[1].Run(glottal) +
                        0.3 * formants[2].Run(glottal);
        // Noise in the first 18% of every third syllable, fading to nothing by p = 0.18.
        double fric = (s % 3 == 0 && p < 0.18 && !pause) ? 0.25 * noise(rng) * (1 - p / 0.18) : 0;
        double v = env * voiced + fric + 0.002 * noise(rng);
        out[i] = static_cast<float>(v);
        peak = std::max(peak, std::fabs(v));
    }
    // Scales the loudest sample to 0.7, which leaves headroom when the samples become 16-bit
    // values.
    for (float &v : out) v = static_cast<float>(v * 0.7 / peak);
    return out;
}

// What the callbacks record and main waits for. m guards the data fields, and both callbacks
// notify cv after a change.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    std::vector<Clock::time_point> chunkArrivals; // one per kChunk bytes
    int32_t lastMessage = 0;
    bool ended = false;
};
// Global because the callbacks are registered with a null user pointer.
Received g_rx;

int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *) {
    // Taken before the lock, so waiting for it does not count as latency.
    Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(g_rx.m);
        // A delivery need not match a chunk. With 300 bytes held and 400 arriving, the count goes
        // from 0 to 2, and both chunks get this arrival time.
        size_t before = g_rx.bytes.size() / kChunk;
        if (len > 0)
            g_rx.bytes.append(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
        size_t after = g_rx.bytes.size() / kChunk;
        for (size_t k = before; k < after; ++k) g_rx.chunkArrivals.push_back(now);
    }
    g_rx.cv.notify_all();
    return 0;
}

int KVXCLN_CALL OnMessage(int32_t code, void *) {
    {
        std::lock_guard<std::mutex> lock(g_rx.m);
        g_rx.lastMessage = code;
        // A failed send does not end the wait for the echo; any other message does, so main need
        // not sit out its timeout.
        if (code != KVXCLN_MSG_SEND_FAILED) g_rx.ended = true;
    }
    g_rx.cv.notify_all();
    return 0;
}

// Nearest-rank percentile: for four values, q = 0.5 gives index ceil(2) - 1 = 1, the second
// smallest. The vector is taken by value, so sorting leaves the caller's order alone.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(idx, v.size() - 1)];
}

[[noreturn]] void Usage(const char *what) {
    std::fprintf(stderr,
                 "kvx-demo: %s\n"
                 "Usage: kvx-demo --url URL [--key SOURCE] [--seconds S] [--label TEXT]\n"
                 "One echo talk: sends S seconds (default 3) of generated speech-like audio,\n"
                 "checks every byte comes back in order and reports the talk.\n",
                 what);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    static const option opts[] = {
        {"url", required_argument, nullptr, 'u'},
        {"key", required_argument, nullptr, 'k'},
        {"seconds", required_argument, nullptr, 's'},
        {"label", required_argument, nullptr, 'l'},
        {nullptr, 0, nullptr, 0},
    };
    std::string url, keySource, label = "talk";
    double seconds = 3;
    int opt;
    // Silences getopt's own message, as Usage prints one.
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (opt) {
        case 'u':
            url = optarg;
            break;
        case 'k':
            keySource = optarg;
            break;
        case 's':
            seconds = std::atof(optarg);
            // Written as a negation so that NaN, for which every comparison is false, is refused
            // too. Text without a number becomes 0 in atof and also ends here.
            if (!(seconds > 0 && seconds <= 600)) Usage("--seconds wants 0 to 600");
            break;
        case 'l':
            label = optarg;
            break;
        default:
            Usage("unknown option or missing value");
        }
    }
    if (url.empty()) Usage("--url is required");

    std::string key;
    // Loaded before the library starts, so a bad key source can exit without any teardown.
    if (!keySource.empty()) {
        std::string err = kvx_tools::LoadKeyMaterial(keySource, key);
        if (!err.empty()) {
            std::fprintf(stderr, "kvx-demo: %s\n", err.c_str());
            return 1;
        }
    }

    if (KVXCLN_InitLib() != 0) {
        std::fprintf(stderr, "kvx-demo: the library did not start\n");
        return 1;
    }
    void *talk = KVXCLN_CreateTalk();
    if (!talk) {
        KVXCLN_FiniLib();
        return 1;
    }
    // Both callbacks are in place before the talk starts, so data or messages that come early are
    // recorded.
    KVXCLN_SetMsgCallBack(talk, OnMessage, nullptr);
    KVXCLN_SetDataCallBack(talk, OnData, nullptr);
    // Every exit from here on goes through this, which destroys the talk before it shuts the
    // library down.
    auto finish = [&](int rc) {
        KVXCLN_DestroyTalk(talk);
        KVXCLN_FiniLib();
        return rc;
    };
    if (!key.empty()) {
        int rc = KVXCLN_SetTalkEcdhEncry(talk, key.data(), static_cast<uint32_t>(key.size()),
                                         KVXCLN_ECDH_CHACHA20);
        std::fill(key.begin(), key.end(), '\0');
        if (rc != 0) {
            std::printf("%s: encryption set-up failed: %s\n", label.c_str(),
                        KVXCLN_GetResultText(rc));
            return finish(1);
        }
    }

    int32_t codec = -1;
    // The start call gets wall-clock milliseconds since the epoch; the durations measured here use
    // the steady clock, which clock adjustments do not move.
    int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    Clock::time_point startAt = Clock::now();
    int rc = KVXCLN_StartTalkEx(talk, url.c_str(), &codec, ts, "kvx-demo-0001");
    double startMs = std::chrono::duration<double, std::milli>(Clock::now() - startAt).count();
    std::printf("%s: start: %s in %.1f ms\n", label.c_str(), KVXCLN_GetResultText(rc), startMs);
    if (rc != 0) return finish(1);
    const char *codecName = KVXCLN_GetCodecName(codec);
    std::printf("%s: codec %s (%d)%s\n", label.c_str(), codecName ? codecName : "unknown", codec,
                keySource.empty() ? "" : ", audio encrypted both ways");

    // The audio: speech-like samples in the talk's codec when kvx-talk can
    // make it, else the raw bytes of 16-bit samples.
    kvx_talk::SendSource src;
    src.isWav = true;
    src.rate = kRate;
    src.channels = 1;
    src.samples = SpeechLike(seconds);
    std::string payload;
    // A non-empty result means no payload could be made, so any partial output is dropped. The
    // fallback writes each sample low byte first: 0.5 becomes 16383, bytes FF 3F.
    if (!kvx_talk::PayloadForCodec(src, codec, kRate, payload).empty()) {
        payload.clear();
        for (float v : src.samples) {
            int16_t s = static_cast<int16_t>(v * 32767);
            payload.push_back(static_cast<char>(s & 0xFF));
            payload.push_back(static_cast<char>((s >> 8) & 0xFF));
        }
    }
    // The comparison and the latencies work on whole chunks, so a remainder is cut: 1000 bytes
    // become 960.
    payload.resize(payload.size() - payload.size() % kChunk); // whole chunks only
    const size_t chunks = payload.size() / kChunk;
    // Sets the sending pace: a chunk lasts 20 ms at PCM's 16000 bytes per second and 40 ms at
    // G711's 8000.
    int byteRate = codec == KVXCLN_CODEC_PCM ? 2 * kRate
                   : codec == KVXCLN_CODEC_G711_MU || codec == KVXCLN_CODEC_G711_A
                       ? kRate
                       : kvx_tools::CodecByteRate(codec);
    // An unknown codec yields 0, which the schedule below would divide by.
    if (byteRate <= 0) byteRate = kRate;

    // Send in real time, one chunk per input call.
    std::vector<Clock::time_point> sentAt(chunks);
    size_t refused = 0;
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < chunks; ++i) {
        // Each deadline counts from t0 and not from the previous send, so small delays do not add
        // up. At 8000 bytes per second chunk 10 is due at 400 ms.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long long>(
                                               static_cast<double>(i * kChunk) * 1e6 / byteRate)));
        // Taken before the call, so time spent inside it counts towards the latency.
        sentAt[i] = Clock::now();
        // A refused chunk does not stop the sending, but it makes the final verdict a failure.
        if (KVXCLN_InputAudioData(talk, payload.data() + i * kChunk,
                                  static_cast<int32_t>(kChunk)) != 0)
            ++refused;
    }
    // Wait for the echo of the last chunk (bounded).
    {
        std::unique_lock<std::mutex> lock(g_rx.m);
        // The condition is checked before sleeping, so an echo that is already complete returns at
        // once.
        g_rx.cv.wait_for(lock, std::chrono::seconds(10),
                         [&] { return g_rx.bytes.size() >= payload.size() || g_rx.ended; });
    }
    KVXCLN_StopTalk(talk);

    std::string back;
    std::vector<Clock::time_point> arrivals;
    int32_t lastMessage;
    {
        // Copied under the lock, so the checks below work on one consistent state.
        std::lock_guard<std::mutex> lock(g_rx.m);
        back = g_rx.bytes;
        arrivals = g_rx.chunkArrivals;
        lastMessage = g_rx.lastMessage;
    }
    size_t inOrder = 0;
    // Counts intact chunks from the start and stops at the first mismatch. Bytes lost early shift
    // what follows, so later chunks are not counted even if they arrived.
    while (inOrder < chunks && (inOrder + 1) * kChunk <= back.size() &&
           std::memcmp(back.data() + inOrder * kChunk, payload.data() + inOrder * kChunk, kChunk) ==
               0)
        ++inOrder;
    std::vector<double> latencies;
    // Arrival k is paired with send k by position alone. The bound matters when more comes back
    // than was sent, as sentAt has no entry for the surplus.
    for (size_t k = 0; k < std::min(arrivals.size(), chunks); ++k)
        latencies.push_back(
            std::chrono::duration<double, std::milli>(arrivals[k] - sentAt[k]).count());

    std::printf("%s: sent %zu bytes in %zu chunks of %zu (%zu refused); received %zu bytes\n",
                label.c_str(), payload.size() - refused * kChunk, chunks, kChunk, refused,
                back.size());
    std::printf("%s: chunks delivered in order and intact: %zu of %zu\n", label.c_str(), inOrder,
                chunks);
    std::printf(
        "%s: round-trip latency per chunk: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
        label.c_str(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
        Percentile(latencies, 1.0));
    // The size test also catches surplus bytes after a perfect echo, which inOrder cannot see.
    bool ok = refused == 0 && inOrder == chunks && back.size() == payload.size();
    if (!ok) {
        if (lastMessage) std::printf("%s: %s\n", label.c_str(), KVXCLN_GetResultText(lastMessage));
        if (inOrder < chunks)
            std::printf("%s: FAILED: first bad or missing chunk is #%zu (byte %zu)\n",
                        label.c_str(), inOrder, inOrder * kChunk);
        else
            std::printf("%s: FAILED\n", label.c_str());
    }
    // Writes the report out before the teardown calls run.
    std::fflush(stdout);
    return finish(ok ? 0 : 1);
}
