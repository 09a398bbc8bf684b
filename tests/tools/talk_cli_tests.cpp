// kvx-talk as a user meets it: inputs and outputs it cannot use, key files,
// exit codes, streams through pipes, Ctrl-C and the end of a talk.
#include <sys/stat.h>

#include "talk_fixture.h"

namespace {

using namespace tooltest;

// The header a recorder writes in front of a WAV stream of unknown length:
// mono 16-bit PCM, the lengths at their largest.
std::string PcmStreamHeader(int rate) {
    std::string h = "RIFF";
    Put32(h, 0x7FFFFFFF);
    h += "WAVEfmt ";
    Put32(h, 16);
    Put16(h, 1);
    Put16(h, 1);
    Put32(h, static_cast<uint32_t>(rate));
    Put32(h, static_cast<uint32_t>(rate) * 2);
    Put16(h, 2);
    Put16(h, 16);
    h += "data";
    Put32(h, 0x7FFFFFFF - 36);
    return h;
}

// A loopback listener that takes connections and never answers: a relay
// gone silent. The kernel completes each connection; AcceptRequest takes
// the next one and reads its start request.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() {
        for (int c : conns_) close(c);
        close(fd_);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // Accepts the next connection and reads one whole message from it;
    // false when either does not come within the bound.
    bool AcceptRequest(int &conn) {
        const auto deadline = Clock::now() + kWait;
        if (!Readable(fd_, deadline)) return false;
        conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        conns_.push_back(conn);
        unsigned char hdr[kvx::kHeaderSize];
        if (!ReadExact(conn, hdr, sizeof(hdr), deadline)) return false;
        std::string body(kvx::DecodeHeader(hdr).length, '\0');
        return body.empty() ||
               ReadExact(conn, reinterpret_cast<unsigned char *>(&body[0]), body.size(), deadline);
    }
    // Waits for the peer to close conn; extra counts what it sent before.
    bool Closed(int conn, size_t &extra) {
        const auto deadline = Clock::now() + kWait;
        extra = 0;
        char buf[4096];
        for (;;) {
            if (!Readable(conn, deadline)) return false;
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) return true;
            extra += static_cast<size_t>(n);
        }
    }

    int port = 0;

private:
    static bool Readable(int fd, Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        return left.count() >= 0 && poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    static bool ReadExact(int fd, unsigned char *buf, size_t n, Clock::time_point deadline) {
        for (size_t have = 0; have < n;) {
            if (!Readable(fd, deadline)) return false;
            ssize_t r = recv(fd, buf + have, n - have, 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    std::vector<int> conns_;
};

class TalkCli : public ToolsEndToEnd {};

TEST_F(TalkCli, BadInputsOutputsAndUsageFailBeforeConnecting) {
    // Nothing listens at the url: a check that came after connecting would
    // report "connection refused" instead.
    const std::string url = Url(ClosedPort());
    const std::string folder = dir.File("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.File("big.key");
    WriteFile(big, "");
    ASSERT_EQ(truncate(big.c_str(), 1LL << 30), 0); // sparse: read whole, it would take a GiB
    WriteFile(dir.File("noise.wav"), RandomBytes(3000, 11));
    const std::string empty = dir.File("empty.key"), lineEnd = dir.File("line_end.key"),
                      zero = dir.File("zero.key");
    WriteFile(empty, "");
    WriteFile(lineEnd, "\r\n");
    WriteFile(zero, std::string("key material with a ") + '\0' + " zero byte inside it\n");
    for (const std::string &k : {empty, lineEnd, zero}) chmod(k.c_str(), 0600);
    setenv("KVX_TEST_EMPTY_KEY", "", 1);

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exit;
        std::string errHas;
        std::string errLacks;
    };
    const Case cases[] = {
        {"key file is a directory",
         {"-k", folder},
         1,
         "key file " + folder + " is a directory",
         ""},
        {"key file is a FIFO", {"-k", "file:" + fifo}, 1, "key file " + fifo + " is a FIFO", ""},
        {"key file is a device", {"-k", "/dev/zero"}, 1, "key file /dev/zero is a device", ""},
        {"key file is too large", {"-k", big}, 1, "holds more than 4096 bytes", ""},
        {"bare key source that names no file",
         {"-k", "hunter2-secret-words"},
         1,
         "its text is not shown",
         "hunter2"},
        {"unset key variable",
         {"-k", "env:KVX_TEST_NO_SUCH_VARIABLE"},
         1,
         "environment variable KVX_TEST_NO_SUCH_VARIABLE is not set",
         ""},
        // Errors about the material itself name where it came from.
        {"empty key file", {"-k", empty}, 1, "key file " + empty + " holds no key material", ""},
        {"key file of a line end only",
         {"-k", "file:" + lineEnd},
         1,
         "key file " + lineEnd + " holds no key material",
         ""},
        {"empty key variable",
         {"-k", "env:KVX_TEST_EMPTY_KEY"},
         1,
         "environment variable KVX_TEST_EMPTY_KEY holds no key material",
         ""},
        {"key file with a zero byte",
         {"-k", zero},
         1,
         "key file " + zero + " holds a zero byte",
         "zero byte inside"},
        {"send file is a directory",
         {"-s", folder},
         1,
         "cannot read " + folder + ": it is a directory",
         ""},
        {"send file is missing",
         {"-s", dir.File("none.raw")},
         1,
         "cannot read " + dir.File("none.raw") + ": No such file or directory",
         ""},
        {"send file named .wav is not WAV",
         {"-s", dir.File("noise.wav")},
         1,
         dir.File("noise.wav") + " is not a WAV or other audio file",
         ""},
        {"send stream ends before a WAV header",
         {"-s", "-"},
         1,
         "standard input is not a WAV stream",
         ""},
        {"record into a missing folder",
         {"-r", dir.File("no/such/folder/out.wav")},
         1,
         "cannot write the recording " + dir.File("no/such/folder/out.wav"),
         ""},
        {"record into a directory", {"-r", folder}, 1, "cannot write the recording " + folder, ""},
        {"unknown option", {"--no-such-option"}, 2, "unknown option --no-such-option", ""},
        {"bad number", {"-d", "soon"}, 2, "--duration wants a number", ""},
        {"bad format", {"-f", "mp3"}, 2, "--format is auto, wav or raw", ""},
        {"codec WAV without a recording", {"--codec-wav"}, 2, "--codec-wav goes with", ""},
        {"codec WAV on standard output",
         {"--codec-wav", "-r", "-"},
         2,
         "--codec-wav writes a file",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-u", url};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TalkResult r = Talk("bad", args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // A failure says so in the summary line; a usage error does nothing at all.
        EXPECT_EQ(r.out, c.exit == 1 ? "result=not-started\n" : "") << r.err;
        EXPECT_EQ(r.err.find("could not connect"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Connection refused"), std::string::npos) << r.err;
        if (!c.errLacks.empty()) {
            EXPECT_EQ(r.err.find(c.errLacks), std::string::npos) << r.err;
        }
    }
    // No recording is left behind by a talk that never started; the failure
    // comes with the library's reason.
    TalkResult r = Talk("nostart", {"-u", url, "-r", dir.File("never.wav")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("start failed: could not connect: refused or timed out (108)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kvx-talk: connect to " + url.substr(6, url.find('/', 6) - 6) +
                         ": Connection refused (the library's code 108)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "result=start-failed code=108\n");
    EXPECT_NE(access(dir.File("never.wav").c_str(), F_OK), 0);
}

// Key material that is loose, linked or short draws a warning from both
// tools, and is still used.
TEST_F(TalkCli, LooseLinkedOrShortKeyWarnsInBothToolsAndIsStillUsed) {
    const std::string key = dir.File("talk.key");
    WriteFile(key, "loose key\n"); // 9 bytes of material
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const std::string link = dir.File("link.key");
    ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
    Child relay;
    int port = StartRelay(relay, {"--key", "file:" + key});
    ASSERT_GT(port, 0);
    WriteFile(dir.File("in.raw"), RandomBytes(1600, 12));
    TalkResult r = Talk("loose", {"-u", Url(port), "-k", link, "-s", dir.File("in.raw"), "-e",
                                  "1600", "--byte-rate", "32000"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("warning: key file " + link + " is a symbolic link"), std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("warning: key file " + link + " may be read or changed by others (mode 0644)"),
        std::string::npos)
        << r.err;
    const std::string shortKey = " holds only 9 bytes of key material; ";
    EXPECT_NE(r.err.find("warning: key file " + link + shortKey), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("use 32 random bytes"), std::string::npos) << r.err;
    const std::string relayErr = ReadFile(dir.File("relay.err"));
    // The relay's warning is a line of its log, with the log's prefix.
    EXPECT_NE(relayErr.find("kvx-relay: warning: key file " + key + shortKey), std::string::npos)
        << relayErr;
    EXPECT_EQ(r.err.find("loose key"), std::string::npos);
    EXPECT_EQ(relayErr.find("loose key"), std::string::npos);
}

TEST_F(TalkCli, RawPayloadNamedWavNeedsRaw) {
    Child relay;
    int port = StartRelay(relay, {});
    ASSERT_GT(port, 0);
    const std::string noise = RandomBytes(3200, 13);
    WriteFile(dir.File("noise.wav"), noise);
    TalkResult r = Talk("raw", {"-u", Url(port), "-s", dir.File("noise.wav"), "--raw", "-r",
                                dir.File("back.raw"), "-e", "3200", "--byte-rate", "32000"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir.File("back.raw")) == noise);
    // A raw stream that closes before any audio came is a failed input.
    TalkResult none = Talk("none", {"-u", Url(port), "-s", "-", "--raw"});
    EXPECT_EQ(none.exit, 1) << none.err;
    EXPECT_NE(none.err.find("standard input ended before any audio came"), std::string::npos)
        << none.err;
}

// A WAV stream written into one side's standard input, block by block, is
// heard on the other side's standard output before the next block is
// written: the talk is live, paced by its input. In WAV form the stream
// goes through the codec (16-bit samples that mu-law represents exactly, so
// they come back unchanged); in raw form the codec's bytes pass unchanged.
TEST_F(TalkCli, LivePipeThroughAPairTalk) {
    constexpr size_t kChunks = 6, kSamples = 1600; // 0.2 s each, whole 320-byte deliveries
    for (bool wav : {true, false}) {
        SCOPED_TRACE(wav ? "wav" : "raw");
        Child relay;
        int port = StartRelay(relay, {"--mode", "pair"});
        ASSERT_GT(port, 0);
        std::mt19937 rng(wav ? 21 : 22);
        std::vector<std::string> input(kChunks), expected(kChunks);
        for (size_t c = 0; c < kChunks; ++c) {
            for (size_t i = 0; i < kSamples; ++i) {
                uint8_t u = static_cast<uint8_t>(rng());
                if (u == 0x7F) u = 0xFF; // mu-law's negative zero reads back as positive zero
                if (wav)
                    Put16(input[c], static_cast<uint16_t>(MuLawToLinear(u)));
                else
                    input[c].push_back(static_cast<char>(u));
            }
            expected[c] = input[c];
        }
        std::vector<std::string> form;
        if (!wav) form = {"--format", "raw"};
        Child hearer, speaker;
        std::vector<std::string> hArgs = {
            "-u", Url(port, "door", "5"), "-r", "-", "-e", std::to_string(kChunks * kSamples), "-l",
            "30"};
        hArgs.insert(hArgs.end(), form.begin(), form.end());
        StartTalk(hearer, "hearer", hArgs, true, false);
        std::vector<std::string> sArgs = {"-u", Url(port, "door", "5"), "-s", "-"};
        sArgs.insert(sArgs.end(), form.begin(), form.end());
        StartTalk(speaker, "speaker", sArgs, false, true);

        std::string heard;
        if (wav) {
            ASSERT_TRUE(speaker.WriteStdin(PcmStreamHeader(8000)));
            ASSERT_TRUE(hearer.ReadBytes(44, heard)) << ReadFile(dir.File("hearer.err"));
            EXPECT_EQ(heard.compare(0, 4, "RIFF"), 0);
            WriteFile(dir.File("heard_header.wav"), heard);
            SF_INFO info{};
            SNDFILE *sf = sf_open(dir.File("heard_header.wav").c_str(), SFM_READ, &info);
            ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
            sf_close(sf);
            EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
            EXPECT_EQ(info.samplerate, 8000);
            EXPECT_EQ(info.channels, 1);
            heard.clear();
        }
        for (size_t c = 0; c < kChunks; ++c) {
            ASSERT_TRUE(speaker.WriteStdin(input[c]));
            std::string got;
            ASSERT_TRUE(hearer.ReadBytes(expected[c].size(), got))
                << "block " << c << " was not heard before the next was written\n"
                << ReadFile(dir.File("speaker.err")) << ReadFile(dir.File("hearer.err"));
            EXPECT_TRUE(got == expected[c]) << "block " << c << " differs";
        }
        speaker.CloseStdin();
        std::string rest;
        EXPECT_TRUE(hearer.ReadToEnd(rest));
        EXPECT_TRUE(rest.empty()) << rest.size() << " bytes more than were sent";
        TalkResult rh = Finish(hearer, "hearer"), rs = Finish(speaker, "speaker");
        EXPECT_EQ(rh.exit, 0) << rh.err;
        EXPECT_EQ(rs.exit, 0) << rs.err;
        // The summary moves to standard error when standard output is the recording.
        EXPECT_NE(rh.err.find("result=ok"), std::string::npos) << rh.err;
        EXPECT_EQ(rs.out.rfind("result=ok codec=G711_MU(1) ", 0), 0u) << rs.out;
        EXPECT_EQ(SummaryField(rs.out, "queued"), static_cast<long long>(kChunks * kSamples))
            << rs.out;
        EXPECT_TRUE(BlocksAddUp(rs.out));
    }
}

TEST_F(TalkCli, CtrlCEndsTheTalkCleanlyWith130) {
    Child relay;
    int port = StartRelay(relay, {});
    ASSERT_GT(port, 0);
    Child talk;
    StartTalk(talk, "talk", {"-u", Url(port), "-r", "-"}, true, false);
    // The recording's header comes once the talk runs.
    std::string header;
    ASSERT_TRUE(talk.ReadBytes(44, header)) << ReadFile(dir.File("talk.err"));
    talk.Signal(SIGINT);
    TalkResult r = Finish(talk, "talk");
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("talk over after"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": interrupted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("result=interrupted"), std::string::npos) << r.err;
}

// A Ctrl-C while the start waits for a relay that never answers cancels
// the start at once, long before its reply time-out: the connection is
// closed with nothing sent after the start request, and the summary says
// the start was cancelled.
TEST_F(TalkCli, CtrlCDuringTheStartCancelsIt) {
    SilentListener relay;
    ASSERT_GT(relay.port, 0);
    Child talk;
    StartTalk(talk, "talk", {"-u", Url(relay.port), "--reply-timeout", "600"});
    int conn = -1;
    ASSERT_TRUE(relay.AcceptRequest(conn)) << ReadFile(dir.File("talk.err"));
    talk.Signal(SIGINT);
    // Finish's bound (60 s) is a tenth of the reply time-out.
    TalkResult r = Finish(talk, "talk");
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_EQ(r.out, "result=cancelled code=116\n") << r.err;
    EXPECT_NE(r.err.find("kvx-talk: the start was cancelled (SIGINT)"), std::string::npos) << r.err;
    size_t extra = 0;
    EXPECT_TRUE(relay.Closed(conn, extra));
    EXPECT_EQ(extra, 0u);
}

// The time-outs are the handle's bounds, for the plain start and the
// retrying one alike, and a start that runs out of one says which.
TEST_F(TalkCli, ReplyTimeoutBoundsEitherStart) {
    SilentListener relay;
    ASSERT_GT(relay.port, 0);
    const std::vector<std::string> starts[] = {{}, {"--retry", "1"}};
    for (const std::vector<std::string> &start : starts) {
        SCOPED_TRACE(start.empty() ? "plain start" : "retrying start");
        std::vector<std::string> args = {"-u",
                                         Url(relay.port),
                                         "--reply-timeout",
                                         "0.3",
                                         "--connect-timeout",
                                         "20",
                                         "--dead-link-timeout",
                                         "5"};
        args.insert(args.end(), start.begin(), start.end());
        TalkResult r = Talk("timeout", args);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_EQ(r.out, "result=start-failed code=107\n") << r.err;
        EXPECT_NE(r.err.find("kvx-talk: no reply within 300 ms from the relay at 127.0.0.1:" +
                             std::to_string(relay.port) + " (the library's code 107)"),
                  std::string::npos)
            << r.err;
    }
    TalkResult bad = Talk("bad", {"-u", Url(relay.port), "--reply-timeout", "-1"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find("--reply-timeout wants a number from 0 to 3600"), std::string::npos)
        << bad.err;
}

TEST_F(TalkCli, DurationIsTheTalksLengthAndTheEndSaysWhy) {
    Child relay;
    int port = StartRelay(relay, {});
    ASSERT_GT(port, 0);
    WriteFile(dir.File("short.raw"), RandomBytes(320, 14));
    // Sending is done after 40 ms; without --duration the default linger
    // would end the talk 2 s later, with it the talk lasts its duration.
    TalkResult r = Talk("dur", {"-u", Url(port), "-s", dir.File("short.raw"), "-d", "3"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find(": --duration 3.0 s reached"), std::string::npos) << r.err;
    TalkResult l = Talk("linger", {"-u", Url(port), "-s", dir.File("short.raw"), "-l", "0.5"});
    EXPECT_EQ(l.exit, 0) << l.err;
    EXPECT_NE(l.err.find("nothing arrived for 0.5 s after sending finished (--linger)"),
              std::string::npos)
        << l.err;
}

TEST_F(TalkCli, HelpAndVersion) {
    TalkResult v = Talk("version", {"-V"});
    EXPECT_EQ(v.exit, 0);
    EXPECT_EQ(v.out.rfind("kvx-talk ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("\nkvx_client_lib "), std::string::npos) << v.out;
    TalkResult h = Talk("help", {"-h"});
    EXPECT_EQ(h.exit, 0);
    EXPECT_NE(h.out.find("Usage: kvx-talk"), std::string::npos);
    EXPECT_NE(h.out.find("130"), std::string::npos) << "the exit codes are in the help";
    // Stray words are a usage error, beside --help and --version too.
    for (const char *opt : {"--version", "--help"}) {
        SCOPED_TRACE(opt);
        TalkResult x = Talk("extra", {opt, "extra"});
        EXPECT_EQ(x.exit, 2);
        EXPECT_TRUE(x.out.empty()) << x.out;
        EXPECT_NE(x.err.find("unexpected argument 'extra'"), std::string::npos) << x.err;
    }
}

} // namespace
