// Whole talks: kvx-talk against kvx-relay, as separate processes on
// loopback, with the received audio compared byte for byte to what was sent.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <random>

#include "tool_test_util.h"

namespace {

using namespace tooltest;

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

struct Wav {
    int format = 0;
    int rate = 0;
    int channels = 0;
    std::string raw; // the sample bytes as stored
};

bool ReadWav(const std::string &path, Wav &w) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return false;
    w.format = info.format;
    w.rate = info.samplerate;
    w.channels = info.channels;
    int bytes = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2 : 1;
    w.raw.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels * bytes), '\0');
    sf_count_t got = w.raw.empty() ? 0 : sf_read_raw(sf, &w.raw[0], static_cast<sf_count_t>(w.raw.size()));
    w.raw.resize(static_cast<size_t>(got));
    sf_close(sf);
    return true;
}

bool WriteWav(const std::string &path, int format, int rate, int channels,
              const std::vector<float> &samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels)));
    sf_close(sf);
    return true;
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
    void StartTalk(Child &talk, const std::string &name, std::vector<std::string> args) {
        args.insert(args.begin(), KVX_TALK_BIN);
        args.push_back("--quiet");
        ASSERT_TRUE(talk.Start(args, dir.File(name + ".out"), dir.File(name + ".err")));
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

    TempDir dir;
};

TEST_F(ToolsEndToEnd, EchoReturnsEveryBytePlainAndEncrypted) {
    const std::string key = dir.File("key");
    WriteFile(key, "demo key material\n");
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        Child relay;
        std::vector<std::string> relayArgs;
        if (encrypted) relayArgs = {"--key", "file:" + key};
        int port = StartRelay(relay, relayArgs);
        ASSERT_GT(port, 0);
        const std::string sent = RandomBytes(9600, encrypted ? 2 : 1);
        WriteFile(dir.File("in.raw"), sent);
        std::vector<std::string> args = {"--url", Url(port), "--send", dir.File("in.raw"),
                                         "--record", dir.File("out.wav"), "--expect", "9600",
                                         "--byte-rate", "32000"};
        if (encrypted) {
            args.push_back("--key");
            args.push_back(key);
        }
        TalkResult r = Talk("talk", args);
        ASSERT_EQ(r.exit, 0) << r.err << ReadFile(dir.File("relay.err"));
        EXPECT_NE(r.out.find("result=ok codec=G711_MU(1) sent=9600 received=9600 refused=0"),
                  std::string::npos)
            << r.out;
        Wav w;
        ASSERT_TRUE(ReadWav(dir.File("out.wav"), w));
        EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_ULAW);
        EXPECT_EQ(w.rate, 8000);
        EXPECT_TRUE(w.raw == sent) << "recorded audio differs from the sent audio";
        // The key material is never printed.
        EXPECT_EQ(r.err.find("demo key material"), std::string::npos);
        EXPECT_EQ(ReadFile(dir.File("relay.err")).find("demo key material"), std::string::npos);
    }
}

// A relay listening on ::1 only, reached by a talk URL with a bracketed IPv6
// host: the connect falls back to IPv6 where the machine has an IPv4 route.
TEST_F(ToolsEndToEnd, EchoOverIPv6Loopback) {
    Child relay;
    int port = StartRelay(relay, {"--host", "::1"});
    ASSERT_GT(port, 0) << ReadFile(dir.File("relay.err"));
    const std::string sent = RandomBytes(3200, 3);
    WriteFile(dir.File("in.raw"), sent);
    const std::string url = "kvx://[::1]:" + std::to_string(port) +
                            "/talk?dev=cam1&chann=1&encodetype=1&authssn=tok&cln=1&biz=0";
    TalkResult r = Talk("talk", {"--url", url, "--send", dir.File("in.raw"), "--record",
                                 dir.File("out.wav"), "--expect", "3200", "--byte-rate", "32000"});
    ASSERT_EQ(r.exit, 0) << r.err << ReadFile(dir.File("relay.err"));
    EXPECT_NE(r.out.find("sent=3200 received=3200"), std::string::npos) << r.out;
    Wav w;
    ASSERT_TRUE(ReadWav(dir.File("out.wav"), w));
    EXPECT_TRUE(w.raw == sent) << "recorded audio differs from the sent audio";
}

TEST_F(ToolsEndToEnd, PairRelaysEachSideToTheOther) {
    Child relay;
    int port = StartRelay(relay, {"--mode", "pair"});
    ASSERT_GT(port, 0);
    const std::string a = RandomBytes(6400, 3), b = RandomBytes(9600, 4);
    WriteFile(dir.File("a.raw"), a);
    WriteFile(dir.File("b.raw"), b);
    Child ta, tb;
    StartTalk(ta, "a", {"--url", Url(port, "door", "7"), "--send", dir.File("a.raw"), "--record",
                        dir.File("a_heard.raw.wav"), "--expect", std::to_string(b.size()),
                        "--byte-rate", "16000", "--linger", "30"});
    StartTalk(tb, "b", {"--url", Url(port, "door", "7"), "--send", dir.File("b.raw"), "--record",
                        dir.File("b_heard.raw.wav"), "--expect", std::to_string(a.size()),
                        "--byte-rate", "16000", "--linger", "30"});
    TalkResult ra = Finish(ta, "a"), rb = Finish(tb, "b");
    ASSERT_EQ(ra.exit, 0) << ra.err << ReadFile(dir.File("relay.err"));
    ASSERT_EQ(rb.exit, 0) << rb.err << ReadFile(dir.File("relay.err"));
    Wav wa, wb;
    ASSERT_TRUE(ReadWav(dir.File("a_heard.raw.wav"), wa));
    ASSERT_TRUE(ReadWav(dir.File("b_heard.raw.wav"), wb));
    EXPECT_TRUE(wa.raw == b) << "a did not hear exactly what b sent";
    EXPECT_TRUE(wb.raw == a) << "b did not hear exactly what a sent";
}

TEST_F(ToolsEndToEnd, RecordingKeepsAudioHeardWhileTheSendFileIsConverted) {
    // b's send file is resampled once the start has told the codec, which
    // takes a while for ten seconds of 48 kHz stereo; a's audio reaches b
    // meanwhile (live, or held by the relay until b joins) and must be in
    // b's recording from its first byte.
    Child relay;
    int port = StartRelay(relay, {"--mode", "pair"});
    ASSERT_GT(port, 0);
    const std::string a = RandomBytes(6400, 8);
    WriteFile(dir.File("a.raw"), a);
    std::vector<float> stereo(2 * 48000 * 10);
    for (size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 48000));
    ASSERT_TRUE(WriteWav(dir.File("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, stereo));
    Child ta, tb;
    StartTalk(ta, "a", {"--url", Url(port, "door", "8"), "--send", dir.File("a.raw"), "--byte-rate",
                        "16000", "--linger", "30"});
    StartTalk(tb, "b", {"--url", Url(port, "door", "8"), "--send", dir.File("b.wav"), "--record",
                        dir.File("b_heard.wav"), "--expect", std::to_string(a.size()),
                        "--byte-rate", "320000", "--linger", "30"});
    TalkResult rb = Finish(tb, "b");
    ASSERT_EQ(rb.exit, 0) << rb.err << ReadFile(dir.File("relay.err"));
    // a's linger outlasts b's talk; once b has heard it, a has nothing to wait for.
    ta.Signal(SIGINT);
    TalkResult ra = Finish(ta, "a");
    EXPECT_EQ(ra.exit, 0) << ra.err;
    Wav wb;
    ASSERT_TRUE(ReadWav(dir.File("b_heard.wav"), wb));
    EXPECT_TRUE(wb.raw == a) << "b's recording holds " << wb.raw.size() << " of the " << a.size()
                             << " bytes it heard";
}

TEST_F(ToolsEndToEnd, WavInputIsConvertedToTheTalksCodec) {
    // PCM talk: 16-bit mono WAV at the talk's rate goes out and comes back
    // sample for sample.
    {
        Child relay;
        int port = StartRelay(relay, {"--codec", "PCM"});
        ASSERT_GT(port, 0);
        std::vector<float> tone(8000);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.6f * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / 8000));
        ASSERT_TRUE(WriteWav(dir.File("pcm.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, tone));
        Wav in;
        ASSERT_TRUE(ReadWav(dir.File("pcm.wav"), in));
        TalkResult r = Talk("pcm", {"--url", Url(port), "--send", dir.File("pcm.wav"), "--record",
                                    dir.File("pcm_back.wav"), "--expect", "16000", "--byte-rate", "64000"});
        ASSERT_EQ(r.exit, 0) << r.err;
        Wav back;
        ASSERT_TRUE(ReadWav(dir.File("pcm_back.wav"), back));
        EXPECT_EQ(back.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_TRUE(back.raw == in.raw);
    }
    // G.711 mu-law talk from a 16 kHz stereo float WAV: mixed down,
    // resampled to 8 kHz and encoded. One second of a 440 Hz tone must come
    // back as about 8000 samples with the tone's level and pitch.
    {
        Child relay;
        int port = StartRelay(relay, {});
        ASSERT_GT(port, 0);
        std::vector<float> stereo(2 * 16000);
        for (size_t i = 0; i < 16000; ++i) {
            float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
            stereo[2 * i] = v;
            stereo[2 * i + 1] = v;
        }
        ASSERT_TRUE(WriteWav(dir.File("st.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, stereo));
        TalkResult r = Talk("ulaw", {"--url", Url(port), "--send", dir.File("st.wav"), "--record",
                                     dir.File("ulaw_back.wav"), "--byte-rate", "32000", "--linger", "1"});
        ASSERT_EQ(r.exit, 0) << r.err;
        SF_INFO info{};
        SNDFILE *sf = sf_open(dir.File("ulaw_back.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        std::vector<float> got(static_cast<size_t>(info.frames));
        sf_readf_float(sf, got.data(), info.frames);
        sf_close(sf);
        // Delivered in 320-byte chunks: the last partial chunk stays behind.
        EXPECT_GE(got.size(), 8000u - 320u);
        EXPECT_LE(got.size(), 8000u);
        double sum = 0;
        int crossings = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            sum += got[i] * got[i];
            if (i && (got[i - 1] < 0) != (got[i] < 0)) ++crossings;
        }
        double rms = std::sqrt(sum / static_cast<double>(got.size()));
        EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);
        double expected = 2 * 440.0 * static_cast<double>(got.size()) / 8000;
        EXPECT_NEAR(crossings, expected, expected * 0.03);
    }
}

TEST_F(ToolsEndToEnd, PacketCodecKeepsEveryPacketWhole) {
    Child relay;
    int port = StartRelay(relay, {"--codec", "OPUS_16"});
    ASSERT_GT(port, 0);
    const std::string sent = RandomBytes(160 * 25 + 70, 5); // the last packet is short
    WriteFile(dir.File("opus.raw"), sent);
    TalkResult r = Talk("opus", {"--url", Url(port), "--send", dir.File("opus.raw"), "--record",
                                 dir.File("opus_back.raw"), "--block", "160", "--expect",
                                 std::to_string(sent.size()), "--byte-rate", "16000"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("codec=OPUS_16(20)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("packet=1"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dir.File("opus_back.raw")) == sent);
}

TEST_F(ToolsEndToEnd, RedirectedTalkRunsOnTheSecondRelay) {
    Child second, first;
    int port2 = StartRelay(second, {}, "second");
    ASSERT_GT(port2, 0);
    int port1 = StartRelay(first, {"--redirect", "127.0.0.1:" + std::to_string(port2)}, "first");
    ASSERT_GT(port1, 0);
    const std::string sent = RandomBytes(3200, 6);
    WriteFile(dir.File("in.raw"), sent);
    TalkResult r = Talk("talk", {"--url", Url(port1), "--send", dir.File("in.raw"), "--record",
                                 dir.File("back.wav"), "--expect", "3200", "--byte-rate", "32000"});
    ASSERT_EQ(r.exit, 0) << r.err;
    Wav w;
    ASSERT_TRUE(ReadWav(dir.File("back.wav"), w));
    EXPECT_TRUE(w.raw == sent);
    EXPECT_NE(ReadFile(dir.File("first.err")).find("redirect #1 to 127.0.0.1:" + std::to_string(port2)),
              std::string::npos);
}

TEST_F(ToolsEndToEnd, OutcomesAreNamedInWordsAndExitCodes) {
    // A refusal, and the fields a retrying start hands back.
    {
        Child relay;
        int port = StartRelay(relay, {"--refuse", "9"});
        ASSERT_GT(port, 0);
        TalkResult r = Talk("refused", {"--url", Url(port)});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("start failed: the relay refused the talk with code 9"), std::string::npos)
            << r.err;
    }
    {
        Child relay;
        int port = StartRelay(relay, {"--reply-code", "7"});
        ASSERT_GT(port, 0);
        TalkResult r = Talk("retry", {"--url", Url(port), "--retry", "2", "--uuid", "abcdefabcdefabcdefabcdefabcdefab"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("the relay refused the talk with code 7"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the relay handed back timestamp"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", cln 1"), std::string::npos) << r.err;
    }
    // Nothing listens on a port that was just released.
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        int port = ntohs(a.sin_port);
        close(fd);
        TalkResult r = Talk("nobody", {"--url", Url(port)});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("connection refused (108)"), std::string::npos) << r.err;
    }
    // The relay ends a talk: its partner left a pair whose relay ends the
    // other side with a code. a leaves once it has heard b, so both are
    // joined by then.
    {
        Child relay;
        int port = StartRelay(relay, {"--mode", "pair", "--peer-left-code", "9"});
        ASSERT_GT(port, 0);
        WriteFile(dir.File("s.raw"), RandomBytes(1600, 7));
        Child ta, tb;
        StartTalk(tb, "b", {"--url", Url(port), "--send", dir.File("s.raw"), "--linger", "60", "--byte-rate", "16000"});
        StartTalk(ta, "a", {"--url", Url(port), "--send", dir.File("s.raw"), "--expect", "1600",
                            "--linger", "60", "--byte-rate", "16000"});
        TalkResult ra = Finish(ta, "a"), rb = Finish(tb, "b");
        EXPECT_EQ(ra.exit, 0) << ra.err;
        EXPECT_EQ(rb.exit, 3) << rb.err;
        EXPECT_NE(rb.err.find("server ended the talk with code 9"), std::string::npos) << rb.err;
        EXPECT_NE(rb.out.find("result=ended"), std::string::npos) << rb.out;
    }
}

} // namespace
