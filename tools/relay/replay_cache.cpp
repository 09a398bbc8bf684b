#include "replay_cache.h"

#include <algorithm>
#include <cstring>

namespace kvx_relay {

LocalReplayCache::LocalReplayCache(int64_t windowMs, size_t capacity) :
    windowMs_(windowMs), capacity_(capacity) {}

size_t LocalReplayCache::KeyHash::operator()(const Key &k) const {
    // Client keys are public keys: their bytes are as good as random.
    uint64_t h;
    std::memcpy(&h, k.data(), sizeof(h));
    return static_cast<size_t>(h);
}

void LocalReplayCache::Expire(int64_t nowMs) {
    // A key leaves once a whole window has passed since it was seen.
    while (!order_.empty() && nowMs - order_.front().seenMs > windowMs_) {
        keys_.erase(order_.front().key);
        order_.pop_front();
    }
}

ReplayCache::Seen LocalReplayCache::Remember(const std::string &key, int64_t nowMs) {
    if (capacity_ == 0) return Seen::New;
    Key k;
    if (key.size() != k.size()) return Seen::Replayed; // no client key the library makes
    std::memcpy(k.data(), key.data(), k.size());
    std::lock_guard<std::mutex> g(lock_);
    Expire(nowMs);
    if (keys_.count(k)) return Seen::Replayed;
    if (order_.size() >= capacity_) return Seen::Full;
    keys_.insert(k);
    // Steady clocks of different threads may be read out of order by a
    // millisecond: an entry is never stamped before the one ahead of it,
    // so the oldest stays at the front and expiry is never early.
    const int64_t stamp = order_.empty() ? nowMs : std::max(nowMs, order_.back().seenMs);
    order_.push_back({stamp, k});
    return Seen::New;
}

size_t LocalReplayCache::Size() {
    std::lock_guard<std::mutex> g(lock_);
    return order_.size();
}

} // namespace kvx_relay
