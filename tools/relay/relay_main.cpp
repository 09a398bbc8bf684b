// kvx-relay: a reference talk relay server. Command line, signals, and the
// port announcement; the serving is in relay_server.cpp.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec_table.h"
#include "key_source.h"
#include "relay_server.h"

namespace {

kvx_relay::RelayServer *g_server = nullptr;

void OnSignal(int) {
    if (g_server) g_server->RequestStop();
}

const char kUsage[] =
    "Usage: kvx-relay [OPTIONS]\n"
    "A talk relay server for kvx_client_lib clients.\n"
    "\n"
    "Listening:\n"
    "  --host ADDR          address to listen on (default 127.0.0.1; ::1 for IPv6)\n"
    "  --port N             port to listen on (default 7300; 0 picks a free one).\n"
    "                       The port in use is printed alone on a line to standard output.\n"
    "  --max-clients N      connections served at once (default 512)\n"
    "  --start-timeout S    seconds a connection has to send its start request (default 30)\n"
    "\n"
    "Talks:\n"
    "  --mode echo|pair     echo: each audio message goes back to its sender (default);\n"
    "                       pair: the two talks naming the same dev and chann hear each other\n"
    "  --codec NAME|N       codec of accepted talks (default G711_MU). A name is answered as\n"
    "                       \"audio_code_type=NAME;\", a number as \"audio_code_value=N;\"\n"
    "  --hold BYTES         pair mode: audio kept for a side whose partner has not joined\n"
    "                       yet, delivered when it joins (default 65536; 0 drops it)\n"
    "  --peer-left-code N   pair mode: when one side leaves, end the other's talk with code N\n"
    "                       (default: the other side waits for a new partner)\n"
    "  --backlog BYTES      output waiting for a client beyond which audio to it is dropped\n"
    "                       (default 1048576)\n"
    "\n"
    "Answering start requests (default: accept):\n"
    "  --refuse CODE        refuse every start with CODE (kind 4, command 3)\n"
    "  --reply-code CODE    answer every start with CODE and a fresh timestamp, uuid and cln\n"
    "                       (\"timestamp=..&uuid=..&cln=..\"), as a retrying client expects\n"
    "  --redirect HOST:PORT send every start to another relay (HOST a name or IPv4 address)\n"
    "\n"
    "Encryption:\n"
    "  --key SOURCE         key material shared with the clients, from file:PATH, env:NAME or\n"
    "                       a bare PATH (one trailing line end is ignored). With a key, start\n"
    "                       requests must be encrypted and audio is encrypted both ways.\n"
    "\n"
    "  --help               this text\n"
    "\n"
    "Status codes of the relay's own refusals: 400 malformed start request (or no dev in\n"
    "the url), 401 plain start to an encrypted relay, 402 encrypted start to a plain relay,\n"
    "409 both sides of a pair already joined.\n"
    "One line per event (connect, start, refuse, redirect, stop, close, error) goes to\n"
    "standard error. SIGINT or SIGTERM stops the relay.\n";

bool ParseInt(const char *text, long lo, long hi, long &out) {
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "kvx-relay: %s\n", what.c_str());
    std::fprintf(stderr, "Try 'kvx-relay --help'.\n");
    std::exit(2);
}

long NumberArg(const char *opt, const char *text, long lo, long hi) {
    long v = 0;
    if (!ParseInt(text, lo, hi, v))
        Fail(std::string("--") + opt + " wants a number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not '" + text + "'");
    return v;
}

} // namespace

int main(int argc, char **argv) {
    enum {
        kHost = 1000, kPort, kMode, kCodec, kRefuse, kReplyCode, kRedirect, kKey, kHold, kBacklog,
        kStartTimeout, kPeerLeft, kMaxClients, kHelp
    };
    static const option opts[] = {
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
        {"start-timeout", required_argument, nullptr, kStartTimeout},
        {"peer-left-code", required_argument, nullptr, kPeerLeft},
        {"max-clients", required_argument, nullptr, kMaxClients},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    kvx_relay::RelayConfig cfg;
    int policies = 0;
    int opt;
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (opt) {
        case kHost: cfg.host = optarg; break;
        case kPort: cfg.port = static_cast<int>(NumberArg("port", optarg, 0, 65535)); break;
        case kMode:
            if (std::strcmp(optarg, "echo") == 0) cfg.mode = kvx_relay::TalkMode::Echo;
            else if (std::strcmp(optarg, "pair") == 0) cfg.mode = kvx_relay::TalkMode::Pair;
            else Fail(std::string("--mode is echo or pair, not '") + optarg + "'");
            break;
        case kCodec: {
            long n = 0;
            if (ParseInt(optarg, INT_MIN, INT_MAX, n)) {
                cfg.codec = static_cast<int>(n);
                cfg.codecByName = false;
                break;
            }
            bool found = false;
            for (size_t i = 0; i < kvx::kCodecTableSize; ++i)
                if (std::strcmp(kvx::kCodecTable[i].name, optarg) == 0) {
                    cfg.codec = kvx::kCodecTable[i].code;
                    found = true;
                }
            if (!found) {
                std::string names;
                for (size_t i = 0; i < kvx::kCodecTableSize; ++i)
                    names += std::string(i ? " " : "") + kvx::kCodecTable[i].name;
                Fail(std::string("unknown codec '") + optarg + "'; names: " + names);
            }
            cfg.codecByName = true;
            break;
        }
        case kRefuse:
            cfg.policy = kvx_relay::StartPolicy::Refuse;
            cfg.refuseCode = static_cast<int32_t>(NumberArg("refuse", optarg, 1, INT_MAX));
            ++policies;
            break;
        case kReplyCode: {
            long code = NumberArg("reply-code", optarg, 1, INT_MAX);
            if (code == 6) Fail("--reply-code 6 is the redirect code; use --redirect");
            cfg.policy = kvx_relay::StartPolicy::ReplyCode;
            cfg.refuseCode = static_cast<int32_t>(code);
            ++policies;
            break;
        }
        case kRedirect: {
            std::string t = optarg;
            size_t colon = t.rfind(':');
            if (colon == std::string::npos) Fail("--redirect wants HOST:PORT");
            cfg.redirectHost = t.substr(0, colon);
            cfg.redirectPort =
                static_cast<int>(NumberArg("redirect", t.substr(colon + 1).c_str(), 1, 65535));
            cfg.policy = kvx_relay::StartPolicy::Redirect;
            ++policies;
            break;
        }
        case kKey: {
            std::string err = kvx_tools::LoadKeyMaterial(optarg, cfg.keyMaterial);
            if (!err.empty()) Fail(err);
            break;
        }
        case kHold: cfg.holdBytes = static_cast<size_t>(NumberArg("hold", optarg, 0, 1L << 30)); break;
        case kBacklog:
            cfg.backlogBytes = static_cast<size_t>(NumberArg("backlog", optarg, 1024, 1L << 30));
            break;
        case kStartTimeout:
            cfg.startTimeoutMs = static_cast<int>(NumberArg("start-timeout", optarg, 1, 86400) * 1000);
            break;
        case kPeerLeft:
            cfg.peerLeftCode = static_cast<int32_t>(NumberArg("peer-left-code", optarg, 0, INT_MAX));
            break;
        case kMaxClients:
            cfg.maxClients = static_cast<int>(NumberArg("max-clients", optarg, 1, 100000));
            break;
        case kHelp: std::fputs(kUsage, stdout); return 0;
        default:
            Fail(std::string("unknown option or missing value: ") +
                 (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    if (optind < argc) Fail(std::string("unexpected argument '") + argv[optind] + "'");
    if (policies > 1) Fail("--refuse, --reply-code and --redirect exclude each other");

    kvx_relay::RelayServer server;
    std::string err = server.Open(cfg);
    if (!err.empty()) {
        std::fprintf(stderr, "kvx-relay: %s\n", err.c_str());
        return 1;
    }
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    server.Run();
    g_server = nullptr;
    return 0;
}
