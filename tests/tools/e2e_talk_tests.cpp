// Whole talks: kvx-talk against kvx-relay, as separate processes on
// loopback, with the received audio compared byte for byte to what was sent.
#include <sys/stat.h>

#include <cmath>

#include "talk_fixture.h"

namespace {

using namespace tooltest;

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
        std::vector<std::string> args = {"--url",       Url(port),
                                         "--send",      dir.File("in.raw"),
                                         "--record",    dir.File("out.wav"),
                                         "--expect",    "9600",
                                         "--byte-rate", "32000"};
        if (encrypted) {
            args.push_back("--key");
            args.push_back(key);
        }
        TalkResult r = Talk("talk", args);
        ASSERT_EQ(r.exit, 0) << r.err << ReadFile(dir.File("relay.err"));
        EXPECT_EQ(r.out.rfind("result=ok codec=G711_MU(1) queued=9600 queued_blocks=30 ", 0), 0u)
            << r.out;
        EXPECT_EQ(SummaryField(r.out, "received"), 9600) << r.out;
        EXPECT_EQ(SummaryField(r.out, "refused"), 0) << r.out;
        EXPECT_TRUE(BlocksAddUp(r.out));
        Wav w;
        ASSERT_TRUE(ReadWav(dir.File("out.wav"), w));
        EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(w.rate, 8000);
        EXPECT_TRUE(w.raw == G711ToPcm(sent)) << "recorded audio differs from the sent audio";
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
    EXPECT_EQ(SummaryField(r.out, "queued"), 3200) << r.out;
    EXPECT_EQ(SummaryField(r.out, "received"), 3200) << r.out;
    Wav w;
    ASSERT_TRUE(ReadWav(dir.File("out.wav"), w));
    EXPECT_TRUE(w.raw == G711ToPcm(sent)) << "recorded audio differs from the sent audio";
}

TEST_F(ToolsEndToEnd, PairRelaysEachSideToTheOther) {
    Child relay;
    int port = StartRelay(relay, {"--mode", "pair"});
    ASSERT_GT(port, 0);
    const std::string a = RandomBytes(6400, 3), b = RandomBytes(9600, 4);
    WriteFile(dir.File("a.raw"), a);
    WriteFile(dir.File("b.raw"), b);
    Child ta, tb;
    StartTalk(ta, "a",
              {"--url", Url(port, "door", "7"), "--send", dir.File("a.raw"), "--record",
               dir.File("a_heard.raw.wav"), "--expect", std::to_string(b.size()), "--byte-rate",
               "16000", "--linger", "30"});
    StartTalk(tb, "b",
              {"--url", Url(port, "door", "7"), "--send", dir.File("b.raw"), "--record",
               dir.File("b_heard.raw.wav"), "--expect", std::to_string(a.size()), "--byte-rate",
               "16000", "--linger", "30"});
    TalkResult ra = Finish(ta, "a"), rb = Finish(tb, "b");
    ASSERT_EQ(ra.exit, 0) << ra.err << ReadFile(dir.File("relay.err"));
    ASSERT_EQ(rb.exit, 0) << rb.err << ReadFile(dir.File("relay.err"));
    Wav wa, wb;
    ASSERT_TRUE(ReadWav(dir.File("a_heard.raw.wav"), wa));
    ASSERT_TRUE(ReadWav(dir.File("b_heard.raw.wav"), wb));
    EXPECT_TRUE(wa.raw == G711ToPcm(b)) << "a did not hear exactly what b sent";
    EXPECT_TRUE(wb.raw == G711ToPcm(a)) << "b did not hear exactly what a sent";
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
        stereo[i] = 0.4f * static_cast<float>(
                               std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 48000));
    ASSERT_TRUE(WriteWav(dir.File("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, stereo));
    Child ta, tb;
    StartTalk(ta, "a",
              {"--url", Url(port, "door", "8"), "--send", dir.File("a.raw"), "--byte-rate", "16000",
               "--linger", "30"});
    StartTalk(tb, "b",
              {"--url", Url(port, "door", "8"), "--send", dir.File("b.wav"), "--record",
               dir.File("b_heard.wav"), "--expect", std::to_string(a.size()), "--byte-rate",
               "320000", "--linger", "30"});
    TalkResult rb = Finish(tb, "b");
    ASSERT_EQ(rb.exit, 0) << rb.err << ReadFile(dir.File("relay.err"));
    // a's linger outlasts b's talk; once b has heard it, a has nothing to wait for.
    ta.Signal(SIGINT);
    TalkResult ra = Finish(ta, "a");
    EXPECT_EQ(ra.exit, 130) << ra.err;
    Wav wb;
    ASSERT_TRUE(ReadWav(dir.File("b_heard.wav"), wb));
    EXPECT_TRUE(wb.raw == G711ToPcm(a)) << "b's recording holds " << wb.raw.size() / 2 << " of the "
                                        << a.size() << " samples it heard";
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
            tone[i] = 0.6f * static_cast<float>(
                                 std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / 8000));
        ASSERT_TRUE(WriteWav(dir.File("pcm.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, tone));
        Wav in;
        ASSERT_TRUE(ReadWav(dir.File("pcm.wav"), in));
        TalkResult r =
            Talk("pcm", {"--url", Url(port), "--send", dir.File("pcm.wav"), "--record",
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
            float v = 0.5f * static_cast<float>(
                                 std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
            stereo[2 * i] = v;
            stereo[2 * i + 1] = v;
        }
        ASSERT_TRUE(
            WriteWav(dir.File("st.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, stereo));
        TalkResult r =
            Talk("ulaw", {"--url", Url(port), "--send", dir.File("st.wav"), "--record",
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
                                 dir.File("opus_back.raw"), "--raw", "--block", "160", "--expect",
                                 std::to_string(sent.size()), "--byte-rate", "16000"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("codec=OPUS_16(20)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("packet=1"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dir.File("opus_back.raw")) == sent);
}

// A WAV file sent in an Opus talk goes out as one Opus packet of 20 ms per
// message, at the codec's rate, and the echo is recorded as 16-bit PCM WAV
// at that rate: decoded again, it holds the tone that was sent.
TEST_F(ToolsEndToEnd, OpusTalkSendsAndRecordsWav) {
    struct Case {
        const char *codec;
        int code, rate;
        int wavRate; // of the file sent: resampled when it is not the codec's
    };
    const Case cases[] = {
        {"OPUS_8", 19, 8000, 8000},
        {"OPUS_16", 20, 16000, 44100},
        {"OPUS_48", 21, 48000, 16000},
    };
    constexpr double kHz = 440, kLevel = 0.5, kSeconds = 1.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        Child relay;
        int port = StartRelay(relay, {"--codec", c.codec});
        ASSERT_GT(port, 0);
        std::vector<float> tone(static_cast<size_t>(c.wavRate * kSeconds));
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<float>(
                kLevel * std::sin(2 * M_PI * kHz * static_cast<double>(i) / c.wavRate));
        ASSERT_TRUE(
            WriteWav(dir.File("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.wavRate, 1, tone));
        TalkResult r = Talk("opus", {"--url", Url(port), "--send", dir.File("tone.wav"), "--record",
                                     dir.File("back.wav"), "--linger", "0.5"});
        ASSERT_EQ(r.exit, 0) << r.err << ReadFile(dir.File("relay.err"));
        EXPECT_NE(r.out.find("result=ok codec=" + std::string(c.codec) + "(" +
                             std::to_string(c.code) + ")"),
                  std::string::npos)
            << r.out;
        // One packet per 20 ms frame, the last one filled up with silence.
        EXPECT_EQ(SummaryField(r.out, "queued_blocks"), 50) << r.out;
        EXPECT_EQ(SummaryField(r.out, "sent_blocks"), 50) << r.out;
        EXPECT_EQ(SummaryField(r.out, "received"), SummaryField(r.out, "queued")) << r.out;
        EXPECT_EQ(r.err.find("did not decode"), std::string::npos) << r.err;

        SF_INFO info{};
        SNDFILE *sf = sf_open(dir.File("back.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        std::vector<float> got(static_cast<size_t>(info.frames));
        sf_readf_float(sf, got.data(), info.frames);
        sf_close(sf);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(got.size(), static_cast<size_t>(c.rate * kSeconds)); // 50 frames of 20 ms
        // Past the codec's start-up, the tone's level and pitch.
        const size_t from = static_cast<size_t>(c.rate / 10), to = got.size() - from;
        double sum = 0;
        int crossings = 0;
        for (size_t i = from; i < to; ++i) {
            sum += got[i] * got[i];
            if (i > from && (got[i - 1] < 0) != (got[i] < 0)) ++crossings;
        }
        const double span = static_cast<double>(to - from) / c.rate;
        EXPECT_NEAR(std::sqrt(sum / static_cast<double>(to - from)), kLevel / std::sqrt(2.0),
                    0.1 * kLevel);
        EXPECT_NEAR(crossings, 2 * kHz * span, 2 * kHz * span * 0.03);
    }
}

// WAV audio for a codec kvx-talk has no encoder for is refused once the
// codec is known, with a summary line, and the recording this run created
// is not left behind.
TEST_F(ToolsEndToEnd, WavForACodecWithoutEncoderIsRefusedAfterTheStart) {
    Child relay;
    int port = StartRelay(relay, {"--codec", "G722"});
    ASSERT_GT(port, 0);
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                         std::vector<float>(800, 0.25f)));
    TalkResult w = Talk("g722_wav", {"--url", Url(port), "--send", dir.File("tone.wav"), "--record",
                                     dir.File("g722.raw")});
    EXPECT_EQ(w.exit, 1) << w.err;
    EXPECT_NE(w.err.find("the talk's codec takes no WAV audio"), std::string::npos) << w.err;
    EXPECT_EQ(w.out.rfind("result=setup-failed codec=G722(0) queued=0 ", 0), 0u) << w.out;
    EXPECT_NE(access(dir.File("g722.raw").c_str(), F_OK), 0);
}

// A G.711 talk is recorded as 16-bit PCM, which every tool reads; with
// --codec-wav the file keeps the received mu-law or A-law samples.
TEST_F(ToolsEndToEnd, G711RecordingIsPcmUnlessCodecWavKeepsTheSamples) {
    struct Case {
        const char *codec;
        bool codecWav;
        int format;
    };
    const Case cases[] = {
        {"G711_MU", false, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"G711_A", false, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"G711_MU", true, SF_FORMAT_WAV | SF_FORMAT_ULAW},
        {"G711_A", true, SF_FORMAT_WAV | SF_FORMAT_ALAW},
    };
    const std::string sent = RandomBytes(3200, 9);
    WriteFile(dir.File("in.raw"), sent);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.codecWav ? " --codec-wav" : ""));
        Child relay;
        int port = StartRelay(relay, {"--codec", c.codec});
        ASSERT_GT(port, 0);
        const std::string out =
            dir.File(std::string(c.codec) + (c.codecWav ? "_codec" : "") + ".wav");
        std::vector<std::string> args = {"--url",       Url(port), "--send",   dir.File("in.raw"),
                                         "--record",    out,       "--expect", "3200",
                                         "--byte-rate", "32000"};
        if (c.codecWav) args.push_back("--codec-wav");
        TalkResult r = Talk("g711", args);
        ASSERT_EQ(r.exit, 0) << r.err;
        Wav w;
        ASSERT_TRUE(ReadWav(out, w));
        EXPECT_EQ(w.format, c.format);
        EXPECT_EQ(w.rate, 8000);
        const bool alaw = std::string(c.codec) == "G711_A";
        EXPECT_TRUE(w.raw == (c.codecWav ? sent : G711ToPcm(sent, alaw)))
            << "the recording differs from what was sent";
    }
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
    EXPECT_TRUE(w.raw == G711ToPcm(sent));
    EXPECT_NE(
        ReadFile(dir.File("first.err")).find("redirect #1 to 127.0.0.1:" + std::to_string(port2)),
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
        EXPECT_NE(r.err.find("start failed: the relay refused the talk: relay code 9"),
                  std::string::npos)
            << r.err;
    }
    {
        Child relay;
        int port = StartRelay(relay, {"--reply-code", "7"});
        ASSERT_GT(port, 0);
        TalkResult r = Talk("retry", {"--url", Url(port), "--retry", "2", "--uuid",
                                      "abcdefabcdefabcdefabcdefabcdefab"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("the relay refused the talk: relay code 7"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the relay handed back timestamp"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", cln 1"), std::string::npos) << r.err;
    }
    // Key material that differs from the relay's is named as such, not as a
    // malformed request.
    {
        WriteFile(dir.File("relay.key"), "the relay's key material\n");
        WriteFile(dir.File("other.key"), "other key material\n");
        chmod(dir.File("other.key").c_str(), 0600);
        Child relay;
        int port = StartRelay(relay, {"--key", "file:" + dir.File("relay.key")});
        ASSERT_GT(port, 0);
        TalkResult r = Talk("wrongkey", {"--url", Url(port), "--key", dir.File("other.key")});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(
            r.err.find("start failed: the relay refused the talk: the relay could not open the "
                       "encrypted request: the key material differs"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("result=start-failed code=403"), std::string::npos) << r.out;
        // The library's reason says the code is the relay's.
        EXPECT_NE(r.err.find("kvx-talk: the relay at 127.0.0.1:" + std::to_string(port) +
                             " refused the talk with code 403"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("(the relay's code 403)"), std::string::npos) << r.err;
    }
    // Nothing listens on a port that was just released.
    {
        TalkResult r = Talk("nobody", {"--url", Url(ClosedPort())});
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find("start failed: could not connect: refused or timed out (108)"),
                  std::string::npos)
            << r.err;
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
        StartTalk(tb, "b",
                  {"--url", Url(port), "--send", dir.File("s.raw"), "--linger", "60", "--byte-rate",
                   "16000"});
        StartTalk(ta, "a",
                  {"--url", Url(port), "--send", dir.File("s.raw"), "--expect", "1600", "--linger",
                   "60", "--byte-rate", "16000"});
        TalkResult ra = Finish(ta, "a"), rb = Finish(tb, "b");
        EXPECT_EQ(ra.exit, 0) << ra.err;
        EXPECT_EQ(rb.exit, 3) << rb.err;
        EXPECT_NE(rb.err.find("the relay ended the talk: relay code 9"), std::string::npos)
            << rb.err;
        EXPECT_NE(rb.err.find("kvx-talk: the relay at 127.0.0.1:" + std::to_string(port) +
                              " ended the talk with code 9 (the relay's code 9)"),
                  std::string::npos)
            << rb.err;
        EXPECT_NE(rb.out.find("result=ended"), std::string::npos) << rb.out;
    }
}

} // namespace
