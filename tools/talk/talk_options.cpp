/*
 * Turns the command line into one Options value, or ends the process: with the usage code on a bad
 * call, with success after printing the help or the versions. Each value is checked as it is read,
 * while rules that join two options wait until the loop is over, because options may come in any
 * order. Paths and the key source are passed on as text; nothing is opened or connected here.
 */
#include "talk_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_rules.h"

namespace kvx_talk {

namespace {

using kvx_tools::kExitOk;
using kvx_tools::kExitUsage;

// Printed with fputs, so a percent sign needs no doubling. Defaults and limits stand here as plain
// words (320, 1475, 10 seconds), so a change to the parsing or to the Options defaults has to be
// made here too.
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
    "                          G711_MU, G711_A and PCM talks (mixed to mono, resampled to --rate)\n"
    "                          and Opus talks (one packet of 20 ms per message, at the codec's\n"
    "                          rate)\n"
    "  -r, --record FILE       write the received audio; '-' writes standard output. 16-bit PCM\n"
    "                          WAV for G711_MU, G711_A, PCM and Opus talks (decoded; Opus at its\n"
    "                          codec's rate), raw bytes otherwise\n"
    "  -f, --format FORM       auto (default), wav or raw: how --send and --record bytes are read\n"
    "                          and written. auto: a file is audio when it reads as audio (a .wav\n"
    "                          file must), a stream is WAV. raw: the codec's payload unchanged\n"
    "      --raw               the same as --format raw\n"
    "      --codec-wav         record a G.711 talk to a WAV file of the received mu-law or A-law\n"
    "                          samples unchanged, instead of 16-bit PCM\n"
    "  -d, --duration S        end the talk after S seconds (then --linger applies only if given)\n"
    "  -e, --expect BYTES      end once BYTES have been received and sending is done; exit 4 if\n"
    "                          the talk ends with fewer\n"
    "  -l, --linger S          once sending is done, end when nothing has arrived for S seconds\n"
    "                          (default 2 when there is something to send and no --duration)\n"
    "      --retry N           use the retrying start with N connect attempts\n"
    "      --connect-timeout S seconds per connect attempt (default 10; 5 with --retry)\n"
    "      --reply-timeout S   seconds to wait for the relay's whole reply (default 15)\n"
    "      --dead-link-timeout S\n"
    "                          seconds the talk's connection lives on once the relay stops\n"
    "                          answering (default 10). The time-outs take fractions; 0 is\n"
    "                          the default\n"
    "      --uuid TEXT         uuid of the start request (default: random)\n"
    "      --timestamp N       timestamp of the start request (default: now, in milliseconds)\n"
    "      --rate HZ           sample rate of G711_MU, G711_A and PCM audio (default 8000)\n"
    "      --byte-rate N       pace sending at N bytes per second (default: the codec's rate for\n"
    "                          a file, 20 ms a packet for encoded Opus; a stream is paced by its\n"
    "                          source unless this is given)\n"
    "      --block BYTES       bytes per input block of raw or sample-codec audio (default 320;\n"
    "                          at most 1475 when encrypted); encoded Opus goes a packet a block\n"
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
    "The summary line's result= is ok, ended, short, io-error, interrupted, start-failed,\n"
    "cancelled (Ctrl-C or SIGTERM during the start), setup-failed (the talk started but its\n"
    "audio could not be set up) or not-started (an input, output, key or the library failed\n"
    "before connecting).\n"
    "Exit: 0 done, 1 failed (unreadable input, unwritable output, set-up or start failed),\n"
    "2 bad usage, 3 the relay ended the talk or the connection was lost, 4 fewer bytes\n"
    "received than --expect, 130 ended by Ctrl-C (128 + the signal).\n";

// Never returns, and the callers depend on it: the number readers go on to return their value, and
// the last cases of the option switch have no break after it.
[[noreturn]] void Usage(const std::string &what) {
    std::fprintf(stderr, "kvx-talk: %s\nTry 'kvx-talk --help'.\n", what.c_str());
    std::exit(kExitUsage);
}

// Reads a whole argument as a decimal number within lo and hi, both included, or ends the program
// through Usage. opt is the long name without its dashes, used in the message.
double NumberArg(const char *opt, const char *text, double lo, double hi) {
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // turn a good number away.
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // end == text catches an empty argument, and *end catches a tail, as in "10s". The range test
    // is written as a negation so that "nan", which strtod accepts and which compares false with
    // everything, is rejected as well.
    if (errno || end == text || *end != '\0' || !(v >= lo && v <= hi))
        Usage(std::string("--") + opt + " wants a number from " +
              std::to_string(static_cast<long long>(lo)) + " to " +
              std::to_string(static_cast<long long>(hi)) + ", not '" + text + "'");
    return v;
}

// The whole-number counterpart of NumberArg. Base 10 is fixed, so "010" is 10, while "0x10" and
// "1.5" stop early and are refused.
long long IntArg(const char *opt, const char *text, long long lo, long long hi) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // errno matters most where hi is LLONG_MAX: strtoll clamps an overflowing number to that very
    // value, which would pass the range test.
    if (errno || end == text || *end != '\0' || v < lo || v > hi)
        Usage(std::string("--") + opt + " wants a whole number from " + std::to_string(lo) +
              " to " + std::to_string(hi) + ", not '" + text + "'");
    return v;
}

} // namespace

// Returns only when a talk should run; help, version and errors leave through std::exit. It comes
// first in main, so a bad call ends before signals, key or files are touched.
Options ParseOptions(int argc, char **argv) {
    // Codes for options without a short letter. They start at 1000, above any character value, so
    // they cannot collide with the letters that share the switch.
    enum {
        kCipher = 1000,
        kRaw,
        kRetry,
        kConnectTimeout,
        kReplyTimeout,
        kDeadLinkTimeout,
        kUuid,
        kTimestamp,
        kRate,
        kByteRate,
        kBlock,
        kStream,
        kLog,
        kCodecWav
    };
    // The third field is null, so getopt_long returns the fourth one, which the switch below
    // handles. The row of zeros ends the table. A new option needs a row and a case, and a short
    // letter also needs a place in the getopt_long string.
    static const option opts[] = {
        {"url", required_argument, nullptr, 'u'},
        {"key", required_argument, nullptr, 'k'},
        {"cipher", required_argument, nullptr, kCipher},
        {"send", required_argument, nullptr, 's'},
        {"record", required_argument, nullptr, 'r'},
        {"format", required_argument, nullptr, 'f'},
        {"raw", no_argument, nullptr, kRaw},
        {"codec-wav", no_argument, nullptr, kCodecWav},
        {"duration", required_argument, nullptr, 'd'},
        {"expect", required_argument, nullptr, 'e'},
        {"linger", required_argument, nullptr, 'l'},
        {"retry", required_argument, nullptr, kRetry},
        {"connect-timeout", required_argument, nullptr, kConnectTimeout},
        {"reply-timeout", required_argument, nullptr, kReplyTimeout},
        {"dead-link-timeout", required_argument, nullptr, kDeadLinkTimeout},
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
    // Starts from the defaults of Options. A repeated option overwrites the earlier one, so "-d 5
    // -d 9" gives 9.
    Options o;
    // Silences getopt's own messages; Usage prints the only one.
    opterr = 0;
    int opt;
    bool help = false, version = false;
    // The leading colon makes a missing value come back as ':' instead of '?', so the two errors
    // get different messages. A colon after a letter means that it takes a value.
    while ((opt = getopt_long(argc, argv, ":u:k:s:r:f:d:e:l:qhV", opts, nullptr)) != -1) {
        switch (opt) {
        case 'u':
            o.url = optarg;
            break;
        case 'k':
            o.keySource = optarg;
            break;
        case kCipher:
            // Names must match exactly. An unknown one ends the program, so a misspelt cipher does
            // not quietly run the talk with the default.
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
                o.form = AudioForm::kAuto;
            else if (std::strcmp(optarg, "wav") == 0)
                o.form = AudioForm::kWav;
            else if (std::strcmp(optarg, "raw") == 0)
                o.form = AudioForm::kRaw;
            else
                Usage(std::string("--format is auto, wav or raw, not '") + optarg + "'");
            break;
        case kRaw:
            // Writes the same field as --format, so the later of the two wins: "--raw --format
            // wav" ends as WAV.
            o.form = AudioForm::kRaw;
            break;
        case 'd':
            // The lower bound is above zero, so a duration of 0 is refused, unlike the time-outs
            // below, where 0 is accepted.
            o.duration = NumberArg("duration", optarg, 0.001, 1e7);
            break;
        case 'e':
            // Zero is a valid target. Negative values are refused because main reads a negative
            // expect as no target set.
            o.expect = IntArg("expect", optarg, 0, LLONG_MAX);
            break;
        case 'l':
            o.linger = NumberArg("linger", optarg, 0, 1e7);
            // Kept apart from the number, so that an explicit --linger can be told from the
            // default when --duration is given too.
            o.lingerGiven = true;
            break;
        case kRetry:
            o.retry = static_cast<int>(IntArg("retry", optarg, 1, 1000));
            // Set even for a count of 1, so the number alone does not decide which start is used.
            o.useRetry = true;
            break;
        case kConnectTimeout:
            o.connectTimeout = NumberArg("connect-timeout", optarg, 0, 3600);
            break;
        case kReplyTimeout:
            o.replyTimeout = NumberArg("reply-timeout", optarg, 0, 3600);
            break;
        case kDeadLinkTimeout:
            o.deadLinkTimeout = NumberArg("dead-link-timeout", optarg, 0, 3600);
            break;
        case kUuid:
            o.uuid = optarg;
            break;
        case kTimestamp:
            o.timestamp = IntArg("timestamp", optarg, LLONG_MIN, LLONG_MAX);
            // main takes 0 as "use the current time", so an explicit 0 would be replaced without
            // notice.
            if (o.timestamp == 0) Usage("--timestamp must not be 0");
            break;
        case kRate:
            // IntArg has already bounded the value, so the narrowing to int here and in the other
            // cases loses nothing.
            o.rate = static_cast<int>(IntArg("rate", optarg, 1000, 192000));
            break;
        case kByteRate:
            o.byteRate = static_cast<int>(IntArg("byte-rate", optarg, 1, 100000000));
            break;
        case kBlock:
            // Only the general limit is applied here. The lower one for encrypted talks has to
            // wait, since --key may still follow.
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
        case kCodecWav:
            o.codecWav = true;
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
        // Takes '?' from getopt_long: an unknown option, a shortened long name that fits several,
        // or a value given to a flag, as in --quiet=1.
        default:
            Usage(std::string("unknown option ") +
                  (optind > 0 && optind <= argc ? argv[optind - 1] : "?"));
        }
    }
    // Nothing is done for a call with stray words, --help and --version included.
    if (optind < argc) Usage(std::string("unexpected argument '") + argv[optind] + "'");
    // Handled before the checks below, so --help works without --url. With both flags given, help
    // wins.
    if (help) {
        std::fputs(kUsage, stdout);
        std::exit(kExitOk);
    }
    if (version) {
        const int lib = KVXCLN_GetVersion();
        // The version is packed with one byte each for the last two parts: 0x010203 prints as
        // 1.2.3.
        std::printf("%s\nkvx_client_lib %d.%d.%d\n", kvx_tools::VersionLine("kvx-talk").c_str(),
                    lib >> 16, (lib >> 8) & 0xFF, lib & 0xFF);
        std::exit(kExitOk);
    }
    if (o.url.empty()) Usage("--url is required");
    // An empty key source means a plain talk, for which the larger limit read in the loop stands.
    if (!o.keySource.empty() && o.block > KVXCLN_MAX_ENCRYPTED_BLOCK)
        Usage("--block can be at most " + std::to_string(KVXCLN_MAX_ENCRYPTED_BLOCK) +
              " in an encrypted talk");
    // Recording over the input would destroy it. "-" is exempt because it names two different
    // streams, standard input and standard output.
    if (!o.sendPath.empty() && o.sendPath == o.recordPath && o.sendPath != "-")
        Usage("--send and --record name the same file");
    // An empty record path means no recording. The form is tested after the loop, so a --raw
    // placed after --codec-wav is caught too; auto passes.
    if (o.codecWav && (o.recordPath.empty() || o.form == AudioForm::kRaw))
        Usage("--codec-wav goes with a WAV recording (--record, not --format raw)");
    // Refused here, so the user gets an error instead of a recording in another sample format than
    // the one asked for.
    if (o.codecWav && o.recordPath == "-")
        Usage("--codec-wav writes a file; a recording on standard output is 16-bit PCM");
    return o;
}

} // namespace kvx_talk
