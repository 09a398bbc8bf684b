// The counters behind KVXCLN_GetTalkStats. Each is written by one thread at
// a time, the one that owns its event (the sender: the send thread or an
// application thread sending a block at once; the reader: the dispatch or
// the receive thread; those roles change hands under a lock), with a
// relaxed load and store, and read by any thread with a relaxed load: no
// lock and no locked instruction on the audio path. Input refusals may come from several
// application threads at once and are counted with an atomic add. The two
// worker sides sit on cache lines of their own so they do not slow each other.
#ifndef KVX_SESSION_TALK_STATS_H
#define KVX_SESSION_TALK_STATS_H

#include <atomic>
#include <cstdint>

namespace kvx {

using Counter = std::atomic<uint64_t>;

// Adds n to a counter that only the calling thread writes.
inline void Bump(Counter &c, uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct TalkCounters {
    // The sender.
    alignas(64) Counter messagesSent{0};
    Counter bytesSent{0};
    Counter liveDropped{0};
    Counter sendFailed{0};
    // The reader.
    alignas(64) Counter messagesReceived{0};
    Counter bytesReceived{0};
    Counter recvDropped{0};
    Counter decryptFailed{0};
    Counter memoryDropped{0};
    // Application threads.
    alignas(64) Counter inputRefused{0};
    std::atomic<int32_t> lastMessageCode{0};

    // Back to zero, at the start of a talk (no worker runs then).
    void Reset() {
        for (Counter *c :
             {&messagesSent, &bytesSent, &liveDropped, &sendFailed, &messagesReceived,
              &bytesReceived, &recvDropped, &decryptFailed, &memoryDropped, &inputRefused})
            c->store(0, std::memory_order_relaxed);
        lastMessageCode.store(0, std::memory_order_relaxed);
    }
};

} // namespace kvx

#endif
