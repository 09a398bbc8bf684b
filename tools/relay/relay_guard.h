// What protects the relay from a client address that takes more than its
// share: a cap on its connections at once, a rate limit on its start
// requests that do not open (each costs a key agreement), and the cache of
// client keys that lets the relay refuse a replayed sealed start request.
// Shared by every worker loop; each call takes a short lock.
#ifndef KVX_TOOLS_RELAY_RELAY_GUARD_H
#define KVX_TOOLS_RELAY_RELAY_GUARD_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kvx_relay {

class AddressGuard {
public:
    // maxPerAddress 0: no cap. failuresPerMinute 0: no rate limit.
    AddressGuard(int maxPerAddress, int failuresPerMinute);
    // Counts a new connection of addr; false (and nothing counted) when addr
    // already has its most.
    bool Admit(const std::string &addr);
    void Release(const std::string &addr);
    // False while addr has had failuresPerMinute requests that did not open
    // within the last minute.
    bool OpenAllowed(const std::string &addr, int64_t nowMs);
    void NoteOpenFailure(const std::string &addr, int64_t nowMs);

private:
    struct Failures {
        int64_t windowStartMs = 0;
        int count = 0;
    };
    const int maxPerAddress_;
    const int failuresPerMinute_;
    std::mutex lock_;
    std::unordered_map<std::string, int> open_;
    std::unordered_map<std::string, Failures> failures_;
    size_t sweepAt_;
};

// The client public keys of the sealed start requests the relay opened, at
// most capacity of them, the oldest forgotten first.
class ReplayCache {
public:
    explicit ReplayCache(size_t capacity);
    // True when key is new (it is remembered from now on); false for a key
    // already seen, that is a replayed request. Capacity 0 remembers nothing.
    bool Remember(const std::string &key);
    size_t Size();

private:
    const size_t capacity_;
    std::mutex lock_;
    std::unordered_set<std::string> keys_;
    std::deque<std::string> order_;
};

} // namespace kvx_relay

#endif
