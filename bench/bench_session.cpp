// Costs on the talk path outside the crypto library: queuing one input block
// (framing, allocation, queue), a statistics snapshot, the reply-text
// helpers, and a whole plain start and stop against a relay on loopback.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "codec_table.h"
#include "framing.h"
#include "key_values.h"
#include "session_internals.h"

namespace {

using kvx::CTalkClnSession;
using kvx::PacketItem;

// Runs without a relay: each pass queues one block and takes it out again, so the queue doesn't
// grow with the number of iterations. Taking out and freeing the item are therefore part of the
// measured time.
void BM_InputBlock(benchmark::State &state) {
    CTalkClnSession *s = CTalkClnSession::Create();
    std::string block(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        if (s->InputAudioData(reinterpret_cast<const unsigned char *>(block.data()),
                              static_cast<int32_t>(block.size()), 0x4100) != 0)
            state.SkipWithError("input refused");
        PacketItem *item = nullptr;
        kvxtest::In(s).PopSendItem(&item);
        kvx::FreePacketItem(item);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    delete s;
}
BENCHMARK(BM_InputBlock)->Arg(320)->Arg(1475)->Arg(65536);

// A statistics snapshot, as a data callback would take one per chunk.
void BM_TalkStats(benchmark::State &state) {
    CTalkClnSession *s = CTalkClnSession::Create();
    // Reused for all passes; DoNotOptimize keeps the compiler from dropping snapshots nobody
    // reads.
    KVXCLN_TalkStats st;
    for (auto _ : state) {
        s->GetStats(st);
        benchmark::DoNotOptimize(st);
    }
    delete s;
}
BENCHMARK(BM_TalkStats);

void BM_ReplyTexts(benchmark::State &state) {
    const std::string accepted = "audio_code_type=OPUS_16;ecdh=QUJDREVGR0hJSktMTU5PUFFSU1RVVldY;";
    const std::string refused = "timestamp=1700000000&uuid=0f1e2d3c4b5a69788796a5b4c3d2e1f0&cln=12";
    // Lives outside the loop, so its construction isn't timed. The two texts use different
    // separators, ';' and '&', which is why the separator is an argument.
    kvx::KeyMap map;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvx::LookupCodec(accepted));
        kvx::SplitKeyValues(map, accepted, ';');
        kvx::SplitKeyValues(map, refused, '&');
        benchmark::DoNotOptimize(map.size());
    }
}
BENCHMARK(BM_ReplyTexts);

// A relay that accepts every start and acknowledges every stop, one
// connection at a time, on its own thread.
class MiniRelay {
public:
    // Binding with port 0 makes the kernel pick a free one, and getsockname reads it back. The
    // socket listens before the thread starts, so a client may connect as soon as the constructor
    // returns.
    MiniRelay() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listener_, 16);
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: done_ is set first, then shutdown wakes a blocked accept, and Serve finds
    // the flag and ends. The join also waits for a connection still being served, so clients
    // should be gone by then.
    ~MiniRelay() {
        done_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // recv may return less than asked for, so it is repeated until n bytes are there. A closed
    // connection or an error gives false, which ends that connection in Serve.
    static bool ReadExact(int fd, unsigned char *p, size_t n) {
        while (n > 0) {
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void Serve() {
        while (!done_) {
            int c = accept(listener_, nullptr, nullptr);
            // A failed accept leads back to the check of done_, which is how the thread leaves
            // after the destructor's shutdown.
            if (c < 0) continue;
            unsigned char h[kvx::kHeaderSize];
            std::string body;
            while (ReadExact(c, h, sizeof(h))) {
                kvx::TalkPacketHeader hdr = kvx::DecodeHeader(h);
                // The content is ignored, but the body must be read so that the next read starts
                // at a header.
                body.resize(hdr.length);
                if (hdr.length > 0 &&
                    !ReadExact(c, reinterpret_cast<unsigned char *>(&body[0]), hdr.length))
                    break;
                std::string reply;
                if (hdr.command == kvx::kCmdStart) {
                    const char text[] = "audio_code_type=G711_MU;";
                    // The size is passed without the literal's closing zero byte, so 24 bytes of
                    // text go out.
                    reply = kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStartReply, text,
                                              sizeof(text) - 1);
                } else if (hdr.command == kvx::kCmdStop) {
                    reply = kvx::FrameMessage(kvx::kKindReply, kvx::kCmdStop, nullptr, 0);
                }
                // Messages other than start and stop leave the reply empty and get no answer.
                if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                // Closing after the acknowledged stop frees this single thread to accept the next
                // iteration's connection.
                if (hdr.command == kvx::kCmdStop) break;
            }
            close(c);
        }
    }
    int listener_ = -1;
    int port_ = 0;
    // Written by the destroying thread and read by Serve, hence atomic.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void BM_StartAndStop(benchmark::State &state) {
    // One relay serves all iterations, so its set-up isn't timed; creating and deleting the
    // session is.
    MiniRelay relay;
    char url[160];
    std::snprintf(url, sizeof(url),
                  "kvx://127.0.0.1:%d/talk?dev=bench&chann=1&encodetype=1&authssn=x&cln=1&biz=0",
                  relay.port());
    for (auto _ : state) {
        CTalkClnSession *s = CTalkClnSession::Create();
        if (s->StartTalk(url, 42, "bench-uuid") != 0) state.SkipWithError("start failed");
        s->StopTalk();
        delete s;
    }
}
// Wall time is used because much of a pass may be spent waiting for the relay's thread, which this
// thread's CPU time would leave out.
BENCHMARK(BM_StartAndStop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
