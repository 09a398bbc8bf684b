// The cache of client keys that lets the relay refuse a replayed encrypted
// request. Every genuine request package has a client key of its own, so a
// key seen before is a copy. The relay asks through ReplayCache alone, so the
// cache can be kept elsewhere (shared by several relays) without the loops
// knowing.
#ifndef KVX_TOOLS_RELAY_REPLAY_CACHE_H
#define KVX_TOOLS_RELAY_REPLAY_CACHE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kvx_relay {

class ReplayCache {
public:
    enum class Seen {
        New,      // not seen within the window; remembered from now on
        Replayed, // seen within the window: a copy
        Full,     // the cache is at its most and cannot remember it
    };
    virtual ~ReplayCache() = default;
    // key: a request's 32-byte client key (one of another length is taken
    // for a copy); nowMs: a steady clock. Any thread.
    virtual Seen Remember(const std::string &key, int64_t nowMs) = 0;
    // Keys remembered now.
    virtual size_t Size() = 0;
};

// In this process: each key is kept for windowMs after it was first seen,
// never less; at most capacity keys at once (Full beyond that, until the
// oldest age out). Capacity 0 remembers nothing and answers New.
class LocalReplayCache : public ReplayCache {
public:
    LocalReplayCache(int64_t windowMs, size_t capacity);
    Seen Remember(const std::string &key, int64_t nowMs) override;
    size_t Size() override;

private:
    using Key = std::array<unsigned char, 32>;
    struct KeyHash {
        size_t operator()(const Key &k) const;
    };
    struct Entry {
        int64_t seenMs;
        Key key;
    };
    void Expire(int64_t nowMs);

    const int64_t windowMs_;
    const size_t capacity_;
    std::mutex lock_;
    std::unordered_set<Key, KeyHash> keys_;
    std::deque<Entry> order_; // oldest first
};

} // namespace kvx_relay

#endif
