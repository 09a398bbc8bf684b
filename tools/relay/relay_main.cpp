// kvx-relay: a reference talk relay server. Command line, configuration
// file, signals and the port announcement; the serving is in
// relay_server.cpp.
//
// Exit codes: 0 after a stop by SIGINT or SIGTERM (or after --help and
// --version), 1 when the relay cannot run (a listen address in use, key
// material that cannot be read), 2 for a usage error (an unknown option, a
// bad value, a configuration file with a bad line).
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec_table.h"
#include "fleet_placement.h"
#include "key_source.h"
#include "relay_config_file.h"
#include "relay_server.h"
#include "tool_rules.h"

namespace {

// The server once it is open; until then a stop asked for by a signal is
// kept in g_stopSignal and carried out as soon as it is.
std::atomic<kvx_relay::RelayServer *> g_server{nullptr};
// Holds the number of the last stop signal, 0 while none has come. Signal numbers are positive, so
// main can test it as a flag. volatile sig_atomic_t is the integer type a handler may write while
// ordinary code reads it.
volatile sig_atomic_t g_stopSignal = 0;

// The number is stored before the pointer is read, and main does the reverse: it publishes the
// server, then looks at the number. If the load here still gives null, main has its check ahead of
// it and finds the number there. A signal between main's two steps can lead to RequestStop being
// called from both places.
void OnStopSignal(int signo) {
    g_stopSignal = signo;
    if (kvx_relay::RelayServer *s = g_server.load()) s->RequestStop(signo);
}
// Unlike a stop, a summary asked for while no server is published is dropped, not remembered.
void OnDumpSignal(int) {
    if (kvx_relay::RelayServer *s = g_server.load()) s->RequestStatsDump();
}

// The first thing the relay does: a signal that arrives while it starts
// neither kills it (SIGUSR1's default) nor is lost (a stop).
void SetUpSignals() {
    // An atomic that is not lock-free may take a lock inside load(). A handler that interrupts the
    // lock's holder would then wait forever, so such a platform must fail to compile.
    static_assert(std::atomic<kvx_relay::RelayServer *>::is_always_lock_free,
                  "the signal handlers read the server pointer");
    // One zeroed struct serves all the calls below. Only sa_handler changes between them, so mask
    // and flags set once hold for each signal.
    struct sigaction sa {};
    // No further signals are held back while a handler runs, so a SIGTERM can interrupt
    // OnDumpSignal.
    sigemptyset(&sa.sa_mask);
    // Any thread may take the signal: a write under way (the log's, to a
    // pipe) goes on instead of failing.
    sa.sa_flags = SA_RESTART;
    // With SIGPIPE ignored, a write to a socket or pipe whose reader has gone returns EPIPE to the
    // caller instead of ending the process.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = OnStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnDumpSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    // A relay started with these signals blocked would never see them.
    sigset_t handled;
    // A blocked signal mask survives exec, so it can come from whatever started the relay. This
    // step follows the sigaction calls because a signal already pending is delivered as soon as it
    // is unblocked and needs its handler by then. SIG_UNBLOCK takes out these three and leaves the
    // rest of the inherited mask alone. Threads started later inherit the result.
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&handled, sig);
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

// The defaults, limits and status codes in this text are typed by hand. Nothing ties them to
// RelayConfig or to the ranges in Options::Apply, so a change there has to be repeated here.
const char kUsage[] =
    "Usage: kvx-relay [OPTIONS]\n"
    "A talk relay server for kvx_client_lib clients.\n"
    "\n"
    "Listening:\n"
    "  --host ADDR            address to listen on (default 127.0.0.1; ::1 for IPv6)\n"
    "  --port N               port to listen on (default 7300; 0 picks a free one).\n"
    "                         The port in use is printed alone on a line to standard output.\n"
    "  --workers N            worker loops (default: one per core)\n"
    "  --max-clients N        connections served at once (default 4096; lowered to fit the\n"
    "                         descriptor limit, which is raised as far as the system allows)\n"
    "  --max-per-address N    connections from one address at once (default 128; 0 no cap)\n"
    "  --silent-timeout S     seconds a connection may send nothing at all (default 5)\n"
    "  --start-timeout S      seconds a connection has to send its start request (default 30)\n"
    "  --idle-timeout S       seconds a talk may receive nothing from its client (default 0:\n"
    "                         never; a client that only listens keeps its talk)\n"
    "  --dead-link-timeout S  seconds a client may leave the relay's data or keepalive probes\n"
    "                         unanswered before its connection fails and its talk ends; a\n"
    "                         pair partner is told as when a side leaves (default 10; 0 the\n"
    "                         system's own, many minutes)\n"
    "\n"
    "Talks:\n"
    "  --mode echo|pair       echo: each audio message goes back to its sender (default);\n"
    "                         pair: the two talks naming the same dev and chann hear each other\n"
    "  --codec NAME|N         codec of accepted talks (default G711_MU). A name is answered as\n"
    "                         \"audio_code_type=NAME;\", a number as \"audio_code_value=N;\"\n"
    "  --hold BYTES           pair mode: audio kept for a side whose partner has not joined\n"
    "                         yet, delivered when it joins (default 65536; 0 drops it)\n"
    "  --peer-left-code N     pair mode: when one side leaves, end the other's talk with code N\n"
    "                         (default: the other side waits for a new partner)\n"
    "  --backlog-ms MS        audio to a client is dropped while the oldest output it has not\n"
    "                         taken has waited longer than this, in the relay or in the\n"
    "                         system's buffers (default 1000; 0 only --backlog)\n"
    "  --backlog BYTES        output waiting for a client beyond which audio to it is dropped\n"
    "                         (default 1048576; a larger audio block is dropped whole)\n"
    "  --backlog-total BYTES  output waiting for all clients beyond which audio to those\n"
    "                         holding more than their share is dropped (default: an eighth\n"
    "                         of the memory)\n"
    "\n"
    "Answering start requests (default: accept):\n"
    "  --refuse CODE          refuse every start with CODE (kind 4, command 3)\n"
    "  --reply-code CODE      answer every start with CODE and a fresh timestamp, uuid and cln\n"
    "                         (\"timestamp=..&uuid=..&cln=..\"), as a retrying client expects\n"
    "  --redirect HOST:PORT   send every start to another relay (HOST a name or IPv4 address)\n"
    "\n"
    "Encryption:\n"
    "  --key SOURCE           key material shared with the clients, from file:PATH, env:NAME or\n"
    "                         a bare PATH (one trailing line end is ignored). With a key, start\n"
    "                         requests must be encrypted and audio is encrypted both ways.\n"
    "  --replay-window S      seconds the client key of an opened encrypted request is\n"
    "                         remembered, to refuse a replayed start (410) or stop (default 600)\n"
    "  --replay-cache N       client keys remembered at most; when that many are younger than\n"
    "                         the window, new encrypted starts are refused with 503 (default\n"
    "                         262144, about 30 MiB; 0 remembers none)\n"
    "  --open-failures N      encrypted start requests from one address that may fail to open\n"
    "                         in a minute; later ones are refused with 429 (default 20; 0 no "
    "limit)\n"
    "\n"
    "Fleet (pair talks spread over several relays that share a Redis):\n"
    "  --fleet redis://HOST[:PORT][/DB]\n"
    "                         join the fleet whose state is in this Redis. A start for a pair\n"
    "                         goes to the pair's owner (other members redirect it there); a\n"
    "                         sealed start seen by any member is refused as a replay\n"
    "  --advertise HOST[:PORT] how clients reach this relay: a name or an IPv4 address (a\n"
    "                         redirect cannot carry an IPv6 address); default: the listen\n"
    "                         address when it is an IPv4 one, and the port in use\n"
    "  --fleet-name NAME      keeps several fleets apart in one Redis (default \"default\")\n"
    "\n"
    "Operating:\n"
    "  --stats-interval S     log a summary line every S seconds (default 0: never)\n"
    "  --metrics HOST:PORT    serve Prometheus text metrics at http://HOST:PORT/metrics\n"
    "  --config FILE          read options from FILE: one \"name = value\" a line, the long\n"
    "                         option names without dashes (\"#\" or \";\" starts a comment),\n"
    "                         at most 199 bytes a line, no continuation lines; a regular file\n"
    "                         of at most 65536 bytes. The command line wins over the file\n"
    "  -h, --help             this text\n"
    "  -V, --version          the version\n"
    "\n"
    "Status codes of the relay's own refusals: 400 malformed start request (or no dev in\n"
    "the url), 401 plain start to an encrypted relay, 402 encrypted start to a plain relay,\n"
    "403 the encrypted request does not open (other key material, or tampered), 405 unknown\n"
    "cipher option, 409 both sides of a pair already joined, 410 replayed encrypted start\n"
    "request, 421 a fleet redirect reached a member that does not own the pair (start\n"
    "again), 429 too many requests that did not open from the address, 503 the relay (or\n"
    "the address) is at its connection limit.\n"
    "One line per event goes to standard error: \"<event> [#<connection>] <details>\".\n"
    "SIGINT or SIGTERM stops the relay; SIGUSR1 logs a summary line.\n"
    "Exit codes: 0 stopped, 1 could not run, 2 usage error.\n";

// Values from 1000 up lie beyond any character, so an option with only a long name cannot be
// mistaken for a short letter or for the '?' that getopt_long returns on an error. Help and
// version use their letters, which makes -h and --help arrive as the same value. No id may be 0,
// because OptionByName returns 0 for an unknown name.
enum OptionId {
    kHost = 1000,
    kPort,
    kMode,
    kCodec,
    kRefuse,
    kReplyCode,
    kRedirect,
    kKey,
    kHold,
    kBacklog,
    kBacklogTotal,
    kBacklogMs,
    kDeadLinkTimeout,
    kStartTimeout,
    kSilentTimeout,
    kIdleTimeout,
    kPeerLeft,
    kMaxClients,
    kMaxPerAddress,
    kWorkers,
    kReplayCache,
    kReplayWindow,
    kOpenFailures,
    kStatsInterval,
    kMetrics,
    kFleet,
    kAdvertise,
    kFleetName,
    kConfig,
    kHelp = 'h',
    kVersion = 'V'
};

// A null flag pointer makes getopt_long return the last column. The row of zeros ends the table
// both for getopt_long and for the loop in OptionByName. A row added with required_argument
// becomes valid in the configuration file too, and needs its own case in Options::Apply.
const option kOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"mode", required_argument, nullptr, kMode},
    {"codec", required_argument, nullptr, kCodec},
    {"refuse", required_argument, nullptr, kRefuse},
    {"reply-code", required_argument, nullptr, kReplyCode},
    {"redirect", required_argument, nullptr, kRedirect},
    {"key", required_argument, nullptr, kKey},
    {"hold", required_argument, nullptr, kHold},
    {"backlog", required_argument, nullptr, kBacklog},
    {"backlog-total", required_argument, nullptr, kBacklogTotal},
    {"backlog-ms", required_argument, nullptr, kBacklogMs},
    {"dead-link-timeout", required_argument, nullptr, kDeadLinkTimeout},
    {"start-timeout", required_argument, nullptr, kStartTimeout},
    {"silent-timeout", required_argument, nullptr, kSilentTimeout},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"peer-left-code", required_argument, nullptr, kPeerLeft},
    {"max-clients", required_argument, nullptr, kMaxClients},
    {"max-per-address", required_argument, nullptr, kMaxPerAddress},
    {"workers", required_argument, nullptr, kWorkers},
    {"replay-cache", required_argument, nullptr, kReplayCache},
    {"replay-window", required_argument, nullptr, kReplayWindow},
    {"open-failures", required_argument, nullptr, kOpenFailures},
    {"stats-interval", required_argument, nullptr, kStatsInterval},
    {"metrics", required_argument, nullptr, kMetrics},
    {"fleet", required_argument, nullptr, kFleet},
    {"advertise", required_argument, nullptr, kAdvertise},
    {"fleet-name", required_argument, nullptr, kFleetName},
    {"config", required_argument, nullptr, kConfig},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// std::exit flushes stdio and runs static destructors but does not unwind the stack, so main's
// local objects are not destroyed on this path. The hint is for mistakes in the call itself, not
// for a relay that cannot run.
[[noreturn]] void Exit(int code, const std::string &what, bool hint) {
    std::fprintf(stderr, "kvx-relay: %s\n", what.c_str());
    if (hint) std::fprintf(stderr, "Try 'kvx-relay --help'.\n");
    std::exit(code);
}
[[noreturn]] void Usage(const std::string &what) { Exit(kvx_tools::kExitUsage, what, true); }

// Accepts the text only if the whole of it is a decimal number within lo and hi, both included.
// "70000" fails for a port by range, "10s" because of the rest after the digits, and "" because no
// digit was read. strtol skips leading blanks and takes a sign, so " 10" and "+10" pass. On
// failure out keeps its old value.
bool ParseInt(const char *text, long lo, long hi, long &out) {
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like a bad number.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The options as given, in order: the file's first, then the command line's.
struct Given {
    // An OptionId value, whichever source the option came from.
    int id;
    std::string value;
    // Read just for the start policies. For the other options the command line wins simply by
    // being applied later.
    bool fromFile;
    int line; // in the file
};

// Builds the relay's configuration one option at a time, with a later value overwriting an earlier
// one. Apply judges each value alone. Rules between options are left to Check, which has to run
// after the last Apply because the options may come in any order.
class Options {
public:
    // Settings that no option names keep the defaults RelayConfig gives them.
    kvx_relay::RelayConfig cfg;
    // Kept as text and loaded by main after all the options are applied, so a source in the file
    // that the command line replaces is not read.
    std::string keySource;
    bool keyGiven = false; // an empty source is refused, not taken as no key

    // Empty on success, else what is wrong with the value.
    std::string Apply(const Given &g) {
        // Points into the Given's own string, so it is good only for the length of this call.
        const char *v = g.value.c_str();
        // Most cases store their value even when err has been set, and a failed Number yields 0.
        // After an error cfg is not usable, and main exits on the first one.
        std::string err;
        switch (g.id) {
        case kHost:
            cfg.host = v;
            break;
        case kPort:
            // The range given to Number also keeps the cast from losing anything: a long within 0
            // to 65535 fits an int.
            cfg.port = static_cast<int>(Number("port", v, 0, 65535, err));
            break;
        case kMode:
            if (g.value == "echo")
                cfg.mode = kvx_relay::TalkMode::Echo;
            else if (g.value == "pair")
                cfg.mode = kvx_relay::TalkMode::Pair;
            else
                err = "--mode is echo or pair, not '" + g.value + "'";
            break;
        case kCodec:
            err = Codec(v);
            break;
        case kRefuse:
            cfg.refuseCode = static_cast<int32_t>(Number("refuse", v, 1, INT_MAX, err));
            // Policy returns an empty string, so appending it leaves an error from Number as it
            // was.
            err += Policy(kvx_relay::StartPolicy::Refuse, g.fromFile);
            break;
        case kReplyCode: {
            long code = Number("reply-code", v, 1, INT_MAX, err);
            // The test waits for a number that parsed, so a range error keeps its own message.
            if (err.empty() && code == 6)
                err = "--reply-code 6 is the redirect code; use --redirect";
            // Refuse and ReplyCode share this field and cfg.policy tells which use is meant. With
            // "refuse = 403" in the file and --reply-code 500 on the command line, the policy ends
            // as ReplyCode and the code as 500.
            cfg.refuseCode = static_cast<int32_t>(code);
            err += Policy(kvx_relay::StartPolicy::ReplyCode, g.fromFile);
            break;
        }
        case kRedirect: {
            // The last colon splits the value: "relay2:7400" gives host "relay2" and port text
            // "7400". With nothing after the colon the port text is empty, which ParseInt refuses.
            size_t colon = g.value.rfind(':');
            if (colon == std::string::npos) return "--redirect wants HOST:PORT";
            cfg.redirectHost = g.value.substr(0, colon);
            cfg.redirectPort = static_cast<int>(
                Number("redirect", g.value.substr(colon + 1).c_str(), 1, 65535, err));
            err += Policy(kvx_relay::StartPolicy::Redirect, g.fromFile);
            break;
        }
        case kKey:
            keySource = g.value;
            keyGiven = true;
            break;
        case kHold:
            // From 0 to 1 GiB. The three byte limits differ at the low end: hold may be 0, while
            // backlog starts at 1024 bytes and backlog-total at 1 MiB.
            cfg.holdBytes = static_cast<size_t>(Number("hold", v, 0, 1L << 30, err));
            break;
        case kBacklog:
            cfg.backlogBytes = static_cast<size_t>(Number("backlog", v, 1024, 1L << 30, err));
            break;
        case kBacklogMs:
            // At most one hour, in milliseconds. This option is not given in seconds, so it goes
            // through Number and is not multiplied.
            cfg.backlogMs = static_cast<int>(Number("backlog-ms", v, 0, 3600000, err));
            break;
        case kDeadLinkTimeout:
            cfg.deadLinkTimeoutMs = Seconds("dead-link-timeout", v, 0, err);
            break;
        case kBacklogTotal:
            // From 1 MiB to 1 TiB. The upper bound needs a long of 64 bits.
            cfg.backlogTotalBytes =
                static_cast<uint64_t>(Number("backlog-total", v, 1L << 20, 1L << 40, err));
            break;
        case kStartTimeout:
            // The lower bound is 1 here and for silent-timeout, so these two waits cannot be
            // turned off. The dead-link and idle timeouts and the summary interval take 0.
            cfg.startTimeoutMs = Seconds("start-timeout", v, 1, err);
            break;
        case kSilentTimeout:
            cfg.silentTimeoutMs = Seconds("silent-timeout", v, 1, err);
            break;
        case kIdleTimeout:
            cfg.idleTimeoutMs = Seconds("idle-timeout", v, 0, err);
            break;
        case kStatsInterval:
            cfg.statsIntervalMs = Seconds("stats-interval", v, 0, err);
            break;
        case kPeerLeft:
            cfg.peerLeftCode = static_cast<int32_t>(Number("peer-left-code", v, 0, INT_MAX, err));
            break;
        case kMaxClients:
            cfg.maxClients = static_cast<int>(Number("max-clients", v, 1, 1000000, err));
            break;
        case kMaxPerAddress:
            cfg.maxPerAddress = static_cast<int>(Number("max-per-address", v, 0, 1000000, err));
            break;
        case kWorkers:
            cfg.workers = static_cast<int>(Number("workers", v, 1, 256, err));
            break;
        case kReplayCache:
            cfg.replayCacheSize = static_cast<size_t>(Number("replay-cache", v, 0, 10000000, err));
            break;
        case kReplayWindow:
            cfg.replayWindowS = static_cast<int>(Number("replay-window", v, 1, 86400, err));
            break;
        case kOpenFailures:
            cfg.openFailuresPerMinute =
                static_cast<int>(Number("open-failures", v, 0, 1000000, err));
            break;
        case kMetrics:
            cfg.metricsAddress = g.value;
            break;
        case kFleet: {
            kvx_relay::RedisAddress redis;
            // The parsed address is thrown away. Parsing here serves to report a malformed URL as
            // a usage error, with the file's line if it came from there, and cfg keeps the text.
            err = kvx_relay::ParseRedisUrl(g.value, redis);
            cfg.fleetRedis = g.value;
            break;
        }
        case kAdvertise: {
            std::string host;
            int port = 0;
            // As with the fleet URL, host and port are parsed only to check the value, and the
            // text is what is stored.
            err = kvx_relay::ParseAdvertise(g.value, host, port);
            cfg.fleetAdvertise = g.value;
            break;
        }
        case kFleetName:
            if (!kvx_relay::ValidFleetName(g.value))
                err = "--fleet-name is 1 to 64 letters, digits, '.', '_' or '-', not '" + g.value +
                      "'";
            cfg.fleetName = g.value;
            break;
        default:
            // Each option that takes a value has a case above, except config. That one does not
            // come here, as main handles it itself and OptionByName does not return it.
            err = "unknown option";
        }
        return err;
    }

    // Two policies from the same source exclude each other; one from the
    // command line replaces the file's.
    std::string Check() const {
        // The counts are of options given, not of different ones. Two in the file and none on the
        // command line is an error. Two in the file and one on the command line passes, since that
        // one has replaced them. Two on the command line is an error whatever the file holds.
        if (policiesCli_ > 1 || (policiesCli_ == 0 && policiesFile_ > 1))
            return "--refuse, --reply-code and --redirect exclude each other";
        // The rules below concern fleet members alone.
        if (cfg.fleetRedis.empty()) return "";
        // No option sets the policy back to Accept. A policy in the file therefore also rules out
        // --fleet on the command line until it is taken out of the file.
        if (cfg.policy != kvx_relay::StartPolicy::Accept)
            return "--fleet excludes --refuse, --reply-code and --redirect (a fleet member "
                   "places the starts itself)";
        // Without an advertised address clients would be sent to the listen address, so that one
        // has to be fit for a redirect. The test cannot be made in Apply, where --advertise may
        // still be to come.
        if (cfg.fleetAdvertise.empty() && !kvx_relay::ListenHostAdvertisable(cfg.host))
            return "--fleet with --host " + cfg.host +
                   " needs --advertise HOST[:PORT], the name or IPv4 address clients reach this "
                   "relay at (a redirect cannot carry an IPv6 address)";
        return "";
    }

private:
    // On failure it fills err and returns 0, and on success it leaves err alone. For example,
    // --port 70000 gives "--port wants a number from 0 to 65535, not '70000'".
    long Number(const char *opt, const char *text, long lo, long hi, std::string &err) {
        long v = 0;
        if (!ParseInt(text, lo, hi, v))
            err = std::string("--") + opt + " wants a number from " + std::to_string(lo) + " to " +
                  std::to_string(hi) + ", not '" + text + "'";
        return v;
    }
    int Seconds(const char *opt, const char *text, long lo, std::string &err) {
        // The bound of one day is checked before the multiplication, so the largest result is
        // 86400 * 1000 = 86,400,000 milliseconds, well within an int.
        return static_cast<int>(Number(opt, text, lo, 86400, err) * 1000);
    }
    std::string Codec(const char *text) {
        long n = 0;
        // A number is tried first and taken as it is, without a look at the codec table, so a code
        // the table lacks can be configured. codecByName records which form was used.
        if (ParseInt(text, INT_MIN, INT_MAX, n)) {
            cfg.codec = static_cast<int>(n);
            cfg.codecByName = false;
            return "";
        }
        // The match is exact and case counts: "g711_mu" does not find "G711_MU".
        for (size_t i = 0; i < kvx::kCodecTableSize; ++i)
            if (std::strcmp(kvx::kCodecTable[i].name, text) == 0) {
                cfg.codec = kvx::kCodecTable[i].code;
                cfg.codecByName = true;
                return "";
            }
        // Built from the table, so the message names a codec added there without a change here.
        std::string names;
        for (size_t i = 0; i < kvx::kCodecTableSize; ++i)
            names += std::string(i ? " " : "") + kvx::kCodecTable[i].name;
        return std::string("unknown codec '") + text + "'; names: " + names;
    }
    std::string Policy(kvx_relay::StartPolicy p, bool fromFile) {
        // The file's policy gives way if the command line has already set one. The code, host and
        // port that go with a policy have no such guard and are simply overwritten, so the file's
        // options must be applied first, as main does.
        if (fromFile) {
            ++policiesFile_;
            if (policiesCli_ == 0) cfg.policy = p;
        } else {
            ++policiesCli_;
            cfg.policy = p;
        }
        return "";
    }
    int policiesCli_ = 0, policiesFile_ = 0;
};

// Finds an option by its full name, while getopt_long also takes an unambiguous beginning of one.
// Options without a value (help, version) are not found, and neither is config, so a configuration
// file cannot name another. 0 means not found.
int OptionByName(const std::string &name) {
    for (const option *o = kOptions; o->name; ++o)
        if (name == o->name && o->has_arg == required_argument && o->val != kConfig) return o->val;
    return 0;
}

// The file's options, in its order; exits on a file that cannot be read (1)
// or a bad line (2), naming the line.
std::vector<Given> ReadConfig(const std::string &path) {
    kvx_relay::ConfigReading r = kvx_relay::ReadConfigFile(path);
    // A file that cannot be read is a failure to run, so it exits with 1 and no hint. It is tested
    // before the other errors, which count as usage errors and exit with 2.
    if (r.cannotRead) Exit(kvx_tools::kExitFailure, r.error, false);
    if (!r.error.empty()) Usage(r.error);
    std::vector<Given> given;
    for (const kvx_relay::ConfigEntry &e : r.entries) {
        // Only the name is checked here. The value is judged later by Options::Apply, and main
        // adds the line number to what that reports.
        int id = OptionByName(e.name);
        if (id == 0)
            Usage(path + " line " + std::to_string(e.line) + ": unknown option '" + e.name + "'");
        given.push_back({id, e.value, true, e.line});
    }
    return given;
}

} // namespace

// The command line is gathered in full before anything is applied, because --config may stand
// anywhere on it while the file's options have to go first. After that come the checks between
// options, the key material, opening the server and serving. A failure on the way exits without
// going further.
int main(int argc, char **argv) {
    SetUpSignals();
    std::vector<Given> cli;
    std::string configPath;
    bool help = false, version = false;
    int opt;
    // Turns off getopt_long's own messages, so an error is reported once, in the relay's format.
    opterr = 0;
    // getopt_long moves words that are not options to the end of argv as it goes. After the loop,
    // optind is the index of the first of them, or argc if there are none.
    while ((opt = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1) {
        switch (opt) {
        case kHelp:
            help = true;
            break;
        case kVersion:
            version = true;
            break;
        case kConfig:
            // Given more than once, the last one counts, and a single file is read.
            configPath = optarg;
            break;
        case '?':
        case ':':
            // After a bad long option optind has already moved past it, so the word before optind
            // is the one to name. The bounds keep the index inside argv.
            Usage(std::string("unknown option or missing value: ") +
                  (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        default:
            cli.push_back({opt, optarg ? optarg : "", false, 0});
        }
    }
    // Nothing is done for a call with stray words, --help and --version included.
    if (optind < argc) Usage(std::string("unexpected argument '") + argv[optind] + "'");
    // Both answers come before the configuration file is opened, so they work even when the file
    // is missing or bad. Help wins if both are asked for.
    if (help) {
        std::fputs(kUsage, stdout);
        return kvx_tools::kExitOk;
    }
    if (version) {
        std::printf("%s\n", kvx_tools::VersionLine("kvx-relay").c_str());
        return kvx_tools::kExitOk;
    }

    Options o;
    // Applied before the command line so that the latter overwrites it: "port = 7300" in the file
    // and --port 0 end as 0. A bad value in the file is an error even if the command line would
    // replace it.
    if (!configPath.empty())
        for (const Given &g : ReadConfig(configPath)) {
            std::string err = o.Apply(g);
            if (!err.empty()) Usage(configPath + " line " + std::to_string(g.line) + ": " + err);
        }
    for (const Given &g : cli) {
        std::string err = o.Apply(g);
        if (!err.empty()) Usage(err);
    }
    // Run once both sources are in, as its counts and its fleet rules need the final state.
    std::string err = o.Check();
    if (!err.empty()) Usage(err);
    if (o.keyGiven) {
        // An empty source would leave the relay without key material: it
        // would serve plain talks to clients that asked for encryption.
        if (o.keySource.empty())
            Exit(kvx_tools::kExitFailure,
                 "the key source is empty; give file:PATH, env:NAME or a PATH", false);
        // What is wrong but not fatal goes into the relay's log once it
        // exists, with its other lines; a relay that does not start says it
        // here.
        err = kvx_tools::LoadKeyMaterial(o.keySource, o.cfg.keyMaterial, o.cfg.startWarnings);
        if (!err.empty()) {
            for (const std::string &w : o.cfg.startWarnings)
                std::fprintf(stderr, "kvx-relay: warning: %s\n", w.c_str());
            Exit(kvx_tools::kExitFailure, err, false);
        }
        // A source can load without an error and still yield nothing, which would have the same
        // effect as an empty source.
        if (o.cfg.keyMaterial.empty())
            Exit(kvx_tools::kExitFailure, "the key material is empty", false);
    }

    // The server lives on main's stack, so the pointer the handlers use is valid only until main
    // returns.
    kvx_relay::RelayServer server;
    err = server.Open(o.cfg);
    if (!err.empty()) Exit(kvx_tools::kExitFailure, err, false);
    g_server.store(&server);
    // Carries out a stop that came before the server was published. The store must stay above this
    // line: the other way round, a signal between the two would find no server and be missed here.
    if (g_stopSignal) server.RequestStop(g_stopSignal);

    // Asked from the server and not taken from cfg, where 0 stands for a free port chosen by the
    // system.
    std::printf("%d\n", server.Port());
    // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
    // for the port would see nothing while the relay runs.
    std::fflush(stdout);
    server.Run();
    // Cleared before the server is destroyed at the end of main, so a late signal finds null and
    // not a dead object.
    g_server.store(nullptr);
    return kvx_tools::kExitOk;
}
