// kvx-fleet-demo: pair talks over a fleet of relays, through the library's
// public interface. Each pair's two sides enter at different relays of the
// list; every side sends a 320-byte block every 40 ms that names its pair
// and side, and checks that everything it hears comes from its partner.
// A side whose talk ends (the relay closed it: 104, or a failed receive:
// 111) starts again, through its entry relay or the next one that answers,
// as an application would. Prints when each pair meets, when a pair loses
// its relay and how long it took to meet again; exits 0 when every pair is
// talking at the end and no side heard another pair.
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvx_client_lib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 320;
constexpr auto kBlockEvery = std::chrono::milliseconds(40);
constexpr auto kRetryAfter = std::chrono::milliseconds(200);

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Side {
    int pair = 0, side = 0;
    std::vector<std::string> urls; // its entry relay's first
    std::atomic<bool> ended{false};
    std::atomic<int32_t> endCode{0};
    std::atomic<uint64_t> heard{0};     // partner blocks since its latest start
    std::atomic<uint64_t> crossTalk{0}; // blocks of anyone else, ever
    std::atomic<uint64_t> starts{0};
    std::atomic<uint64_t> endings{0}; // talks the relay ended, ever
    std::atomic<int64_t> lastHeardMs{0};
    std::atomic<int64_t> lastEndMs{0};
};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string Tag(int pair, int side) {
    char tag[32];
    std::snprintf(tag, sizeof(tag), "pair%05d/side%d/", pair, side);
    return tag;
}

int KVXCLN_CALL OnData(const unsigned char *data, int32_t len, void *user) {
    Side &s = *static_cast<Side *>(user);
    const std::string partner = Tag(s.pair, 1 - s.side);
    for (int32_t off = 0; off + static_cast<int32_t>(kBlock) <= len; off += kBlock) {
        if (std::memcmp(data + off, partner.data(), partner.size()) == 0) {
            s.heard.fetch_add(1);
            s.lastHeardMs.store(NowMs());
        } else {
            s.crossTalk.fetch_add(1);
        }
    }
    return 0;
}

int KVXCLN_CALL OnMessage(int32_t code, void *user) {
    Side &s = *static_cast<Side *>(user);
    if (code == KVXCLN_MSG_CLOSED || code == KVXCLN_MSG_RECV_FAILED) {
        s.endCode.store(code);
        s.lastEndMs.store(NowMs());
        s.endings.fetch_add(1);
        s.ended.store(true);
    }
    return 0;
}

// One side's life: start, talk until the relay ends it, start again.
void RunSide(Side &s, const std::atomic<bool> &stop) {
    std::string block = Tag(s.pair, s.side);
    block.resize(kBlock, '.');
    size_t entry = 0;
    while (!stop.load()) {
        void *talk = KVXCLN_CreateTalk();
        if (!talk) return;
        KVXCLN_SetMsgCallBack(talk, OnMessage, &s);
        KVXCLN_SetDataCallBack(talk, OnData, &s);
        s.ended.store(false);
        s.heard.store(0);
        int32_t codec = 0;
        const int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        const std::string uuid = "fleet-demo-" + std::to_string(s.pair) + "-" +
                                 std::to_string(s.side) + "-" + std::to_string(s.starts.load());
        int rc = KVXCLN_StartTalkEx(talk, s.urls[entry].c_str(), &codec, ts, uuid.c_str());
        if (rc != 0) {
            // That relay (or the owner it sent us to) does not answer: the
            // next one in the list, a little later.
            KVXCLN_DestroyTalk(talk);
            entry = (entry + 1) % s.urls.size();
            std::this_thread::sleep_for(kRetryAfter);
            continue;
        }
        s.starts.fetch_add(1);
        auto next = Clock::now();
        while (!stop.load() && !s.ended.load()) {
            KVXCLN_InputAudioData(talk, block.data(), static_cast<int32_t>(block.size()));
            next += kBlockEvery;
            std::this_thread::sleep_until(next);
        }
        KVXCLN_StopTalk(talk);
        KVXCLN_DestroyTalk(talk);
    }
}

[[noreturn]] void Usage(const char *what) {
    std::fprintf(stderr,
                 "kvx-fleet-demo: %s\n"
                 "Usage: kvx-fleet-demo --relays HOST:PORT,HOST:PORT[,...] [--pairs N] "
                 "[--seconds S]\n"
                 "N pair talks (default 12) for S seconds (default 15), the two sides of each\n"
                 "entering at different relays of the list.\n",
                 what);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    static const option opts[] = {
        {"relays", required_argument, nullptr, 'r'},
        {"pairs", required_argument, nullptr, 'p'},
        {"seconds", required_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::string> relays;
    int pairs = 12;
    double seconds = 15;
    int opt;
    opterr = 0;
    while ((opt = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (opt) {
        case 'r': {
            std::string list = optarg;
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                if (comma > at) relays.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
            break;
        }
        case 'p':
            pairs = std::atoi(optarg);
            if (pairs < 1 || pairs > 1000) Usage("--pairs wants 1 to 1000");
            break;
        case 's':
            seconds = std::atof(optarg);
            if (!(seconds > 0 && seconds <= 600)) Usage("--seconds wants 0 to 600");
            break;
        default:
            Usage("unknown option or missing value");
        }
    }
    if (relays.size() < 2) Usage("--relays wants at least two relays");
    if (KVXCLN_InitLib() != 0) {
        std::fprintf(stderr, "kvx-fleet-demo: the library did not start\n");
        return 1;
    }

    std::vector<std::unique_ptr<Side>> sides;
    for (int p = 0; p < pairs; ++p)
        for (int side = 0; side < 2; ++side) {
            auto s = std::make_unique<Side>();
            s->pair = p;
            s->side = side;
            // Side 0 enters at relay p, side 1 at the next one.
            for (size_t k = 0; k < relays.size(); ++k) {
                const std::string &relay = relays[(p + side + k) % relays.size()];
                s->urls.push_back("kvx://" + relay + "/talk?dev=fleet-demo-" + std::to_string(p) +
                                  "&chann=1&encodetype=1&authssn=demo&cln=" +
                                  std::to_string(side + 1) + "&biz=0");
            }
            sides.push_back(std::move(s));
        }
    std::printf("fleet demo: %d pair talks over %zu relays, the sides of each entering at "
                "different relays\n",
                pairs, relays.size());
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto &s : sides) threads.emplace_back([&s, &stop] { RunSide(*s, stop); });

    // A pair is talking when each side heard its partner since its own
    // latest start, within the last second.
    struct PairState {
        bool met = false, lost = false;
        int64_t lostAtMs = 0;
        uint64_t endingsSeen = 0;
    };
    std::vector<PairState> state(pairs);
    const Clock::time_point begin = Clock::now();
    bool allMet = false;
    double worstRemeet = 0;
    int remet = 0;
    auto talking = [&](int p) {
        const int64_t now = NowMs();
        for (int side = 0; side < 2; ++side) {
            const Side &s = *sides[2 * p + side];
            if (s.ended.load() || s.heard.load() == 0 || now - s.lastHeardMs.load() > 1000)
                return false;
        }
        return true;
    };
    while (SecondsSince(begin) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int metNow = 0;
        for (int p = 0; p < pairs; ++p) {
            PairState &ps = state[p];
            const Side &a = *sides[2 * p], &b = *sides[2 * p + 1];
            // Endings are counted, so one that the side's start again
            // follows at once is not missed between two looks.
            const uint64_t endings = a.endings.load() + b.endings.load();
            if (ps.met && !ps.lost && endings > ps.endingsSeen) {
                ps.lost = true;
                const Side &first =
                    b.endings.load() && (!a.endings.load() || b.lastEndMs < a.lastEndMs) ? b : a;
                ps.lostAtMs = first.lastEndMs.load();
                std::printf("pair %d: its relay ended the talk (%d): starting again\n", p,
                            static_cast<int>(first.endCode.load()));
            }
            ps.endingsSeen = endings;
            if (talking(p)) {
                ++metNow;
                if (!ps.met) {
                    std::printf("pair %d: met (%.2f s)\n", p, SecondsSince(begin));
                } else if (ps.lost) {
                    const double took = double(NowMs() - ps.lostAtMs) / 1000;
                    worstRemeet = std::max(worstRemeet, took);
                    ++remet;
                    std::printf("pair %d: met again %.2f s after losing its relay\n", p, took);
                }
                ps.met = true;
                ps.lost = false;
            }
        }
        if (!allMet && metNow == pairs) {
            allMet = true;
            std::printf("all %d pairs met\n", pairs);
        }
        std::fflush(stdout);
    }
    int talkingAtEnd = 0;
    for (int p = 0; p < pairs; ++p) talkingAtEnd += talking(p) ? 1 : 0;
    stop.store(true);
    for (auto &t : threads) t.join();
    uint64_t cross = 0;
    for (auto &s : sides) cross += s->crossTalk.load();
    KVXCLN_FiniLib();

    std::printf("pairs talking at the end: %d of %d; pairs that met again after losing their "
                "relay: %d (slowest %.2f s); blocks heard from another pair: %llu\n",
                talkingAtEnd, pairs, remet, worstRemeet, static_cast<unsigned long long>(cross));
    const bool ok = talkingAtEnd == pairs && cross == 0;
    if (!ok) std::printf("FAILED\n");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
