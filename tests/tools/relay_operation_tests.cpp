// kvx-relay as its operator runs it: the process's exit codes, --version and
// --help, the configuration file, the summary on SIGUSR1 and at intervals,
// the metrics page fetched with a real HTTP client, and the systemd unit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>

#include "tool_test_util.h"

namespace {

using namespace tooltest;

// The text of a plain start request for a talk URL with the given query.
std::string StartText(const std::string &query) {
    return "{\"url\":\"kvx://h:1/talk?" + query + "\",\"timestamp\":\"5\",\"uuid\":\"u\"}";
}

struct Outcome {
    int exit = -1;
    std::string out, err;
};

class RelayOperation : public ::testing::Test {
protected:
    // Runs the relay to its end (for the runs that end by themselves).
    Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), KVX_RELAY_BIN);
        Child c;
        Outcome o;
        if (!c.Start(args, dir.File("out"), dir.File("err"))) return o;
        o.exit = c.Wait();
        o.out = ReadFile(dir.File("out"));
        o.err = ReadFile(dir.File("err"));
        return o;
    }
    // Starts a relay that serves; returns its port (0 on failure).
    int Serve(Child &relay, std::vector<std::string> args) {
        args.insert(args.begin(), {KVX_RELAY_BIN, "--port", "0"});
        if (!relay.Start(args, "", dir.File("relay.err"), true)) return 0;
        std::string line;
        if (!relay.ReadLine(line)) return 0;
        return std::atoi(line.c_str());
    }
    bool WaitForLog(const std::string &part) {
        return WaitUntil(
            [&] { return ReadFile(dir.File("relay.err")).find(part) != std::string::npos; });
    }
    static bool WaitUntil(const std::function<bool()> &pred) {
        auto until = Clock::now() + kWait;
        while (Clock::now() < until) {
            if (pred()) return true;
            // Log files have no event to wait on: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    TempDir dir;
};

TEST_F(RelayOperation, ExitCodesVersionAndHelp) {
    TempDir keys;
    WriteFile(keys.File("key"), "k");
    WriteFile(keys.File("empty-key.conf"), "key =\n");
    WriteFile(keys.File("large.conf"), std::string(70000, '#'));
    WriteFile(keys.File("fleet.conf"), "fleet = redis://127.0.0.1:1\nadvertise = [::1]:7300\n");
    // A metrics address in use.
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string busyAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        {{"--version"}, 0, "kvx-relay 1."},
        {{"-V"}, 0, "kvx-relay 1."},
        {{"-h"}, 0, "Usage: kvx-relay"},
        // Nothing is done for a call with stray words, beside --help and
        // --version too.
        {{"--version", "extra"}, 2, "unexpected argument 'extra'"},
        {{"--help", "extra"}, 2, "unexpected argument 'extra'"},
        {{"--bogus"}, 2, "unknown option"},
        {{"--port", "70000"}, 2, "--port wants a number"},
        {{"--refuse", "9", "--redirect", "h:1"}, 2, "exclude each other"},
        {{"--config", keys.File("missing.conf")},
         1,
         "cannot read the configuration file " + keys.File("missing.conf") +
             ": No such file or directory"},
        {{"--config", keys.File("")}, 1, "a directory, not a regular file"},
        {{"--config", "/dev/zero"}, 1, "a device, not a regular file"},
        {{"--config", keys.File("large.conf")}, 1, "larger than 65536 bytes"},
        {{"--key", "file:" + keys.File("missing")}, 1, "kvx-relay:"},
        // An empty key would start a plain relay for clients that encrypt.
        {{"--key", ""}, 1, "the key source is empty"},
        {{"--config", keys.File("empty-key.conf")}, 1, "the key source is empty"},
        {{"--host", "203.0.113.300"}, 1, "bad listen address"},
        // A fleet member is reached through redirects, whose head cannot
        // carry an IPv6 address.
        {{"--fleet", "redis://127.0.0.1:1", "--host", "::1"}, 2, "needs --advertise"},
        {{"--config", keys.File("fleet.conf")}, 2, "cannot carry an IPv6 address"},
        {{"--fleet", "http://127.0.0.1:1"}, 2, "redis://HOST[:PORT][/DB]"},
        {{"--fleet", "redis://127.0.0.1:1", "--redirect", "h:1"}, 2, "--fleet excludes"},
        {{"--fleet-name", "a:b"}, 2, "--fleet-name is"},
        {{"--port", "0", "--metrics", busyAddress},
         1,
         "cannot serve metrics on " + busyAddress + ": Address already in use"},
    };
    for (const Case &c : cases) {
        Outcome o = Run(c.args);
        EXPECT_EQ(o.exit, c.exit) << c.args.back() << ": " << o.err;
        EXPECT_NE((o.out + o.err).find(c.says), std::string::npos)
            << c.args.back() << ": " << o.out << o.err;
    }
    close(busy);
}

TEST_F(RelayOperation, ConfigFileSetsOptionsAndTheCommandLineWins) {
    // The first line has the most a line may hold, and is read whole.
    WriteFile(dir.File("relay.conf"), "# a relay for the door phones" + std::string(170, '.') +
                                          "\n"
                                          "mode = pair\n"
                                          "refuse = 9\n"
                                          "stats-interval = 1\n"
                                          "max-per-address = 7 ; inline comment\n");
    Child relay;
    int port = Serve(relay, {"--config", dir.File("relay.conf"), "--reply-code", "7"});
    ASSERT_GT(port, 0) << ReadFile(dir.File("relay.err"));
    EXPECT_TRUE(WaitForLog("mode=pair"));
    RawClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText("dev=a&chann=1")));
    Message m;
    ASSERT_TRUE(c.Read(m));
    EXPECT_EQ(m.h.kind, kvx::kKindReply) << "--reply-code replaces the file's --refuse";
    EXPECT_EQ(m.h.code, 7u);
    EXPECT_TRUE(WaitForLog("stats talks=0")) << ReadFile(dir.File("relay.err"));
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);

    // Each file ends in a line that is refused too, so a reader that takes
    // the bad line fails on another.
    struct Bad {
        std::string text, says;
    } bad[] = {
        {"no-such-option = 1\n", "line 1: unknown option 'no-such-option'"},
        {"mode = pair\n[section]\nport = 1\n", "line 2 is a section header"},
        {"port = many\n", "line 1: --port wants a number"},
        {"just words\n", "line 1 is not \"name = value\""},
        // A line is never cut into two: the end of a long comment is no
        // option of its own.
        {"#" + std::string(199, 'x') + " port = 7305\nmode = bogus\n",
         "line 1 is longer than 199 bytes"},
        // Nor does an indented line continue the option above.
        {"max-per-address = 128\n    0\nmode = bogus\n", "line 2 is indented"},
        {std::string("mode = pair\nworkers = 1\0\nmode = bogus\n", 38), "line 2 holds a zero byte"},
    };
    for (const Bad &b : bad) {
        WriteFile(dir.File("bad.conf"), b.text);
        Outcome o = Run({"--config", dir.File("bad.conf")});
        EXPECT_EQ(o.exit, 2) << b.text;
        EXPECT_NE(o.err.find(dir.File("bad.conf") + " " + b.says), std::string::npos) << o.err;
    }
}

// Signals are handled from the start: SIGUSR1 while the loops are being made
// (many loops make that last) does not kill the relay, and a stop by
// SIGTERM or SIGINT is logged.
TEST_F(RelayOperation, SignalsAreHandledFromTheStartAndAStopIsLogged) {
    for (int stopSignal : {SIGTERM, SIGINT}) {
        Child relay;
        ASSERT_TRUE(relay.Start({KVX_RELAY_BIN, "--port", "0", "--workers", "256"}, "",
                                dir.File("relay.err"), true));
        // Its descriptors grow past the inherited ones once main runs.
        const std::string fds = "/proc/" + std::to_string(relay.pid()) + "/fd";
        bool running = false;
        for (auto until = Clock::now() + kWait; !running && Clock::now() < until;) {
            size_t n = 0;
            if (DIR *d = opendir(fds.c_str())) {
                while (readdir(d)) ++n;
                closedir(d);
            }
            running = n >= 64;
        }
        ASSERT_TRUE(running);
        relay.Signal(SIGUSR1);
        std::string port;
        ASSERT_TRUE(relay.ReadLine(port)) << "exit " << relay.Wait() << "\n"
                                          << ReadFile(dir.File("relay.err"));
        relay.Signal(stopSignal);
        EXPECT_EQ(relay.Wait(), 0);
        EXPECT_NE(ReadFile(dir.File("relay.err"))
                      .find(std::string("stopping (") +
                            (stopSignal == SIGTERM ? "SIGTERM" : "SIGINT") + ")"),
                  std::string::npos)
            << ReadFile(dir.File("relay.err"));
    }
}

TEST_F(RelayOperation, AStandardErrorNobodyReadsDoesNotStopTheRelay) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    fcntl(err[1], F_SETPIPE_SZ, 4096); // a few dozen lines fill it
    Child relay;
    ASSERT_TRUE(relay.Start({KVX_RELAY_BIN, "--port", "0", "--max-per-address", "0"}, "", "", true,
                            false, err[1]));
    close(err[1]);
    std::string line;
    ASSERT_TRUE(relay.ReadLine(line));
    const int port = std::atoi(line.c_str());
    // Far more connections than lines the pipe holds: each is served.
    for (int i = 0; i < 400; ++i) {
        RawClient c;
        ASSERT_TRUE(c.Connect(port));
        ASSERT_TRUE(c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText("dev=a")));
        Message m;
        ASSERT_TRUE(c.Read(m)) << "connection " << i;
    }
    // Drained at last, the log goes on, and its summary counts what it lost.
    std::mutex lock;
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof(buf))) > 0) {
            std::lock_guard<std::mutex> g(lock);
            got.append(buf, static_cast<size_t>(n));
        }
    });
    relay.Signal(SIGUSR1);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return got.find(" log-dropped=") != std::string::npos;
    })) << got.substr(got.size() > 2000 ? got.size() - 2000 : 0);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
    reader.join();
    close(err[0]);
}

// At a low descriptor limit every talk connection is served or refused with
// 503 (none is left hanging), however many loops take their share, and
// metrics connections past the limit make the relay neither spin nor flood
// its log.
TEST_F(RelayOperation, AtTheDescriptorLimitEveryConnectionIsServedOrRefused) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    for (const char *workers : {"40", "80"}) {
        Child relay;
        ASSERT_TRUE(relay.Start({"/usr/bin/prlimit", "--nofile=256:256", KVX_RELAY_BIN, "--port",
                                 "0", "--workers", workers, "--max-per-address", "0", "--metrics",
                                 "127.0.0.1:0"},
                                "", dir.File("relay.err"), true));
        std::string line;
        ASSERT_TRUE(relay.ReadLine(line)) << workers << " loops: exit " << relay.Wait() << "\n"
                                          << ReadFile(dir.File("relay.err"));
        const int port = std::atoi(line.c_str());
        ASSERT_TRUE(WaitForLog("metrics on http://127.0.0.1:"));
        const std::string err = ReadFile(dir.File("relay.err"));
        const int metricsPort =
            std::atoi(err.c_str() + err.find("metrics on http://127.0.0.1:") + 28);

        std::vector<std::unique_ptr<RawClient>> held;
        int served = 0, refused = 0;
        for (int i = 0; i < 300; ++i) {
            held.push_back(std::make_unique<RawClient>());
            RawClient &c = *held.back();
            ASSERT_TRUE(c.Connect(port));
            ASSERT_TRUE(
                c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText("dev=d" + std::to_string(i))));
            Message m;
            ASSERT_TRUE(c.Read(m)) << workers << " loops: connection " << i << " not answered";
            if (m.h.kind == kvx::kKindReply && m.h.code == 0) ++served;
            if (m.h.kind == kvx::kKindRefusal && m.h.code == 503) ++refused;
        }
        EXPECT_GT(served, 0) << workers;
        EXPECT_EQ(served + refused, 300) << workers;
        std::vector<std::unique_ptr<RawClient>> scrapers;
        for (int i = 0; i < 300; ++i) {
            scrapers.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(scrapers.back()->Connect(metricsPort));
        }
        EXPECT_TRUE(WaitForLog("limit metrics: connection refused"))
            << ReadFile(dir.File("relay.err")).substr(0, 4000);
        // Once talks close, a new one is served.
        held.clear();
        scrapers.clear();
        bool again = false;
        for (auto until = Clock::now() + kWait; !again && Clock::now() < until;) {
            RawClient c;
            Message m;
            again = c.Connect(port) &&
                    c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText("dev=z")) && c.Read(m) &&
                    m.h.kind == kvx::kKindReply;
        }
        EXPECT_TRUE(again);
        relay.Signal(SIGTERM);
        EXPECT_EQ(relay.Wait(), 0);
        std::istringstream log(ReadFile(dir.File("relay.err")));
        int acceptLines = 0;
        while (std::getline(log, line)) acceptLines += line.find("accept") != std::string::npos;
        EXPECT_LT(acceptLines, 100) << workers << " loops";
    }
}

// The metrics page in the Prometheus text format: "name{labels} value" lines
// after "# HELP" and "# TYPE" lines.
std::map<std::string, double> ParseMetrics(const std::string &text, std::string &problem) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.compare(0, 7, "# HELP ") == 0 ||
            line.compare(0, 7, "# TYPE ") == 0)
            continue;
        size_t space = line.rfind(' ');
        if (space == std::string::npos || line[0] == '#') {
            problem = "bad line: " + line;
            continue;
        }
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

std::string Curl(const std::string &url, int &exit) {
    std::string cmd = "curl -s -S -f --max-time 10 '" + url + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = p ? pclose(p) : -1;
    exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST_F(RelayOperation, MetricsPageAndSummaryOnSignal) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    Child relay;
    int port = Serve(relay, {"--metrics", "127.0.0.1:0", "--refuse", "409"});
    ASSERT_GT(port, 0);
    ASSERT_TRUE(WaitForLog("metrics on http://127.0.0.1:"));
    std::string err = ReadFile(dir.File("relay.err"));
    size_t at = err.find("metrics on http://") + 18;
    const std::string base = "http://" + err.substr(at, err.find("/metrics", at) - at);

    for (int i = 0; i < 2; ++i) {
        RawClient c;
        ASSERT_TRUE(c.Connect(port));
        ASSERT_TRUE(c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText("dev=a")));
        Message m;
        ASSERT_TRUE(c.Read(m));
        EXPECT_TRUE(c.WaitClosed());
    }
    RawClient bad;
    ASSERT_TRUE(bad.Connect(port));
    ASSERT_TRUE(bad.SendRaw(RawClient::Frame(9, 0, 0, "")));
    EXPECT_TRUE(bad.WaitClosed());

    int exit = -1;
    std::map<std::string, double> m;
    std::string problem;
    ASSERT_TRUE(WaitUntil([&] {
        m = ParseMetrics(Curl(base + "/metrics", exit), problem);
        return exit == 0 && m["kvx_relay_closed_bad_input_total"] == 1;
    })) << exit;
    EXPECT_EQ(problem, "");
    EXPECT_EQ(m["kvx_relay_connections_total"], 3);
    EXPECT_EQ(m["kvx_relay_starts_refused_total{code=\"409\"}"], 2);
    EXPECT_EQ(m["kvx_relay_talks_active"], 0);
    EXPECT_TRUE(m.count("kvx_relay_audio_bytes_total{direction=\"in\"}"));
    Curl(base + "/other", exit);
    EXPECT_EQ(exit, 22) << "another path is not found";

    relay.Signal(SIGUSR1);
    EXPECT_TRUE(WaitForLog("dump talks=0 (total 0) connections=0 (total 3)"))
        << ReadFile(dir.File("relay.err"));
    relay.Signal(SIGINT);
    EXPECT_EQ(relay.Wait(), 0);
}

TEST_F(RelayOperation, SystemdUnitVerifies) {
    if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    // The unit names the installed program; verify it against the built one.
    std::string unit = ReadFile(KVX_RELAY_UNIT);
    ASSERT_NE(unit.find("ExecStart=/usr/bin/kvx-relay"), std::string::npos);
    for (const char *needed :
         {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "LoadCredential="})
        EXPECT_NE(unit.find(needed), std::string::npos) << needed;
    size_t at = unit.find("/usr/bin/kvx-relay");
    unit.replace(at, std::string("/usr/bin/kvx-relay").size(), KVX_RELAY_BIN);
    WriteFile(dir.File("kvx-relay.service"), unit);
    std::string cmd = "systemd-analyze verify --man=no '" + dir.File("kvx-relay.service") +
                      "' > '" + dir.File("verify.log") + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = ReadFile(dir.File("verify.log"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("kvx-relay.service"), std::string::npos) << out;
}

} // namespace
