// The fixture of the tests that run kvx-talk and kvx-relay as processes: a
// relay on a free loopback port, talks with their output kept, WAV files
// written and read back sample for sample.
#ifndef KVX_TESTS_TOOLS_TALK_FIXTURE_H
#define KVX_TESTS_TOOLS_TALK_FIXTURE_H

#include <gtest/gtest.h>

#include <sndfile.h>

#include <random>

#include "tool_test_util.h"

namespace tooltest {

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// G.711 to 16-bit linear, as the standard's decoders compute it.
inline int16_t MuLawToLinear(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int exponent = (u >> 4) & 7, mantissa = u & 0x0F;
    int sample = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return static_cast<int16_t>(u & 0x80 ? -sample : sample);
}
inline int16_t ALawToLinear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4, segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>(a & 0x80 ? t : -t);
}

inline void Put16(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string &s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The 16-bit little-endian samples of G.711 bytes.
inline std::string G711ToPcm(const std::string &g711, bool alaw = false) {
    std::string pcm;
    for (char c : g711) {
        uint8_t b = static_cast<uint8_t>(c);
        Put16(pcm, static_cast<uint16_t>(alaw ? ALawToLinear(b) : MuLawToLinear(b)));
    }
    return pcm;
}

struct Wav {
    int format = 0;
    int rate = 0;
    int channels = 0;
    std::string raw; // the sample bytes as stored
};

inline bool ReadWav(const std::string &path, Wav &w) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return false;
    w.format = info.format;
    w.rate = info.samplerate;
    w.channels = info.channels;
    int bytes = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2 : 1;
    w.raw.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels * bytes),
                 '\0');
    sf_count_t got =
        w.raw.empty() ? 0 : sf_read_raw(sf, &w.raw[0], static_cast<sf_count_t>(w.raw.size()));
    w.raw.resize(static_cast<size_t>(got));
    sf_close(sf);
    return true;
}

inline bool WriteWav(const std::string &path, int format, int rate, int channels,
                     const std::vector<float> &samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    sf_writef_float(sf, samples.data(),
                    static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels)));
    sf_close(sf);
    return true;
}

// A field of kvx-talk's summary line ("key=value ..."), -1 when absent.
inline long long SummaryField(const std::string &summary, const std::string &key) {
    size_t at = summary.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::atoll(summary.c_str() + at + key.size() + 2);
}

// The summary's send figures add up: every queued block was sent, dropped,
// failed, or discarded unsent at the stop.
inline ::testing::AssertionResult BlocksAddUp(const std::string &summary) {
    long long queued = SummaryField(summary, "queued_blocks"),
              sent = SummaryField(summary, "sent_blocks"),
              dropped = SummaryField(summary, "dropped"), unsent = SummaryField(summary, "unsent"),
              failed = SummaryField(summary, "send_failures");
    if (queued < 0 || sent < 0 || dropped < 0 || unsent < 0 || failed < 0)
        return ::testing::AssertionFailure() << "no send figures in: " << summary;
    if (queued != sent + dropped + unsent + failed)
        return ::testing::AssertionFailure() << "queued blocks are not accounted for: " << summary;
    return ::testing::AssertionSuccess();
}

struct TalkResult {
    int exit = -1;
    std::string out, err;
};

class ToolsEndToEnd : public ::testing::Test {
protected:
    // Starts a relay on a free port; returns its port (0 on failure).
    int StartRelay(Child &relay, std::vector<std::string> args, const std::string &name = "relay") {
        args.insert(args.begin(), KVX_RELAY_BIN);
        args.push_back("--port");
        args.push_back("0");
        if (!relay.Start(args, "", dir.File(name + ".err"), true)) return 0;
        std::string line;
        if (!relay.ReadLine(line)) return 0;
        return std::atoi(line.c_str());
    }
    std::string Url(int port, const std::string &dev = "cam1", const std::string &chann = "1") {
        return "kvx://127.0.0.1:" + std::to_string(port) + "/talk?dev=" + dev + "&chann=" + chann +
               "&encodetype=1&authssn=tok&cln=1&biz=0";
    }
    // Starts kvx-talk; with pipes, its stdout is read and its stdin written
    // through the Child.
    void StartTalk(Child &talk, const std::string &name, std::vector<std::string> args,
                   bool pipeStdout = false, bool pipeStdin = false) {
        args.insert(args.begin(), KVX_TALK_BIN);
        args.push_back("--quiet");
        ASSERT_TRUE(talk.Start(args, dir.File(name + ".out"), dir.File(name + ".err"), pipeStdout,
                               pipeStdin));
    }
    TalkResult Finish(Child &talk, const std::string &name) {
        TalkResult r;
        r.exit = talk.Wait(60s);
        r.out = ReadFile(dir.File(name + ".out"));
        r.err = ReadFile(dir.File(name + ".err"));
        return r;
    }
    TalkResult Talk(const std::string &name, std::vector<std::string> args) {
        Child talk;
        StartTalk(talk, name, args);
        return Finish(talk, name);
    }

    // A loopback port nothing listens on (just released).
    static int ClosedPort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return 0;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }

    TempDir dir;
};

} // namespace tooltest

#endif
