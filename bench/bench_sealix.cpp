// Costs of the crypto library: sealing and opening one 320-byte audio
// package (the dispatch chunk size), and the whole set-up of a protected talk
// on both sides. The argument is the option byte: 1 ChaCha20-Poly1305,
// 2 AES-256-GCM.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sealix.h"
#include "sealix_server.h"

namespace {

const unsigned char kMaterial[] = "benchmark key material";
const unsigned char kStart[] = "{\"cmd\":\"start\",\"dev\":\"1001\",\"chann\":\"1\"}";
const unsigned char kReply[] =
    "result=0;codec=g711a;ecdh=QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";

void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "bench_sealix: %s failed\n", what);
        std::abort();
    }
}

// A client session and a relay talk that have completed the exchange.
struct Talk {
    SEALIX_SESSION client = 0;
    SEALIX_SRV_TALK relay = 0;

    explicit Talk(uint32_t option) {
        unsigned char mk[SEALIX_KEY_SIZE], sk[SEALIX_KEY_SIZE];
        unsigned char buf[SEALIX_MAX_OUTPUT], plain[SEALIX_MAX_OUTPUT], answer[SEALIX_MAX_OUTPUT];
        int len = 0, plen = 0, alen = 0;
        Check(Sealix_GenerateMasterKey(kMaterial, sizeof(kMaterial) - 1, mk) == 0 &&
                  Sealix_GenerateSessionKey(sk) == 0,
              "keys");
        client = Sealix_CreateSession();
        relay = SealixSrv_CreateTalk(kMaterial, sizeof(kMaterial) - 1);
        Check(client && relay && Sealix_EnableVerifyUseSessionKey(client) == 0, "create");
        Check(Sealix_EncECDHReqPackage(client, option, mk, sk, kStart, sizeof(kStart) - 1, buf,
                                       &len) == 0 &&
                  SealixSrv_OpenRequest(relay, buf, len, plain, &plen, nullptr, nullptr) == 0,
              "request");
        Check(SealixSrv_MakeTalkKeys(relay, nullptr) == 0 &&
                  SealixSrv_MakeAnswer(relay, answer, &alen) == 0 &&
                  SealixSrv_SealReply(relay, kReply, sizeof(kReply) - 1, buf, &len) == 0,
              "relay keys");
        Check(Sealix_DecECDHPackage(client, buf, len, plain, &plen) == 0 &&
                  Sealix_DecECDHPackage(client, answer, alen, plain, &plen) == 0,
              "reply and answer");
    }
    ~Talk() {
        Sealix_DestroySession(client);
        SealixSrv_DestroyTalk(relay);
    }
};

void BM_SealData320(benchmark::State &state) {
    Talk t(static_cast<uint32_t>(state.range(0)));
    unsigned char pcm[320] = {0}, out[SEALIX_MAX_OUTPUT];
    for (auto _ : state) {
        int len = 0;
        if (Sealix_EncECDHDataPackage(t.client, pcm, sizeof(pcm), out, &len) != 0)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(pcm)));
}

// Packages must be opened in counter order, so they are sealed ahead in
// batches, outside the timed part.
void BM_OpenData320(benchmark::State &state) {
    Talk t(static_cast<uint32_t>(state.range(0)));
    constexpr size_t kBatch = 4096, kPkg = 320 + SEALIX_DATA_OVERHEAD;
    std::vector<unsigned char> pkgs(kBatch * kPkg);
    unsigned char pcm[320] = {0}, out[SEALIX_MAX_OUTPUT];
    size_t next = kBatch;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            for (size_t i = 0; i < kBatch; ++i) {
                int len = 0;
                Check(SealixSrv_SealData(t.relay, pcm, sizeof(pcm), &pkgs[i * kPkg], &len) == 0,
                      "relay seal");
            }
            next = 0;
            state.ResumeTiming();
        }
        int len = 0;
        if (Sealix_DecECDHPackage(t.client, &pkgs[next++ * kPkg], kPkg, out, &len) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(pcm)));
}

// Master key, session key, create, request package, the relay's keys, answer
// and reply, and the client opening both: four X25519 operations in all.
void BM_FullSetup(benchmark::State &state) {
    const uint32_t option = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        Talk t(option);
        benchmark::DoNotOptimize(t.client);
    }
}

BENCHMARK(BM_SealData320)->Arg(SEALIX_OPT_CHACHA20_POLY1305)->Arg(SEALIX_OPT_AES256_GCM);
BENCHMARK(BM_OpenData320)->Arg(SEALIX_OPT_CHACHA20_POLY1305)->Arg(SEALIX_OPT_AES256_GCM);
BENCHMARK(BM_FullSetup)
    ->Arg(SEALIX_OPT_CHACHA20_POLY1305)
    ->Arg(SEALIX_OPT_AES256_GCM)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
