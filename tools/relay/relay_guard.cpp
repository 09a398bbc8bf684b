#include "relay_guard.h"

#include <algorithm>

namespace kvx_relay {

namespace {
constexpr int64_t kWindowMs = 60000;
// Beyond this many tracked addresses the expired entries are swept; beyond
// the most, all are forgotten.
constexpr size_t kSweepAt = 4096;
constexpr size_t kMaxTracked = 65536;
} // namespace

AddressGuard::AddressGuard(int maxPerAddress, int failuresPerMinute) :
    maxPerAddress_(maxPerAddress), failuresPerMinute_(failuresPerMinute), sweepAt_(kSweepAt) {}

bool AddressGuard::Admit(const std::string &addr) {
    std::lock_guard<std::mutex> g(lock_);
    int &n = open_[addr];
    if (maxPerAddress_ > 0 && n >= maxPerAddress_) {
        if (n == 0) open_.erase(addr);
        return false;
    }
    ++n;
    return true;
}

void AddressGuard::Release(const std::string &addr) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = open_.find(addr);
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

bool AddressGuard::OpenAllowed(const std::string &addr, int64_t nowMs) {
    if (failuresPerMinute_ <= 0) return true;
    std::lock_guard<std::mutex> g(lock_);
    auto it = failures_.find(addr);
    if (it == failures_.end()) return true;
    if (nowMs - it->second.windowStartMs >= kWindowMs) {
        failures_.erase(it);
        return true;
    }
    return it->second.count < failuresPerMinute_;
}

void AddressGuard::NoteOpenFailure(const std::string &addr, int64_t nowMs) {
    if (failuresPerMinute_ <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (failures_.size() >= sweepAt_) {
        for (auto it = failures_.begin(); it != failures_.end();)
            it =
                nowMs - it->second.windowStartMs >= kWindowMs ? failures_.erase(it) : std::next(it);
        // Still full of live entries: an attack from very many addresses.
        // Forget them all rather than grow without bound.
        if (failures_.size() >= kMaxTracked) failures_.clear();
        // The next sweep waits until the map has doubled, so sweeping costs
        // a constant amount per failure however many addresses fail.
        sweepAt_ = std::max(kSweepAt, 2 * failures_.size());
    }
    Failures &f = failures_[addr];
    if (f.count == 0 || nowMs - f.windowStartMs >= kWindowMs) {
        f.windowStartMs = nowMs;
        f.count = 0;
    }
    ++f.count;
}

ReplayCache::ReplayCache(size_t capacity) : capacity_(capacity) {}

bool ReplayCache::Remember(const std::string &key) {
    if (capacity_ == 0) return true;
    std::lock_guard<std::mutex> g(lock_);
    if (!keys_.insert(key).second) return false;
    order_.push_back(key);
    while (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

size_t ReplayCache::Size() {
    std::lock_guard<std::mutex> g(lock_);
    return order_.size();
}

} // namespace kvx_relay
