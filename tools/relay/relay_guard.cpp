#include "relay_guard.h"

#include <iterator>

namespace kvx_relay {

namespace {
constexpr int64_t kWindowMs = 60000;
// Addresses whose failures are tracked at once (a few hundred bytes each).
constexpr size_t kMaxTracked = 262144;
} // namespace

AddressGuard::AddressGuard(int maxPerAddress, int failuresPerMinute) :
    maxPerAddress_(maxPerAddress), failuresPerMinute_(failuresPerMinute) {}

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

void AddressGuard::Forget(List &list) {
    failures_.erase(list.front().addr);
    list.pop_front();
}

void AddressGuard::Expire(List &list, int64_t nowMs) {
    while (!list.empty() && nowMs - list.front().windowStartMs >= kWindowMs) Forget(list);
}

bool AddressGuard::OpenAllowed(const std::string &addr, int64_t nowMs) {
    if (failuresPerMinute_ <= 0) return true;
    std::lock_guard<std::mutex> g(lock_);
    auto it = failures_.find(addr);
    if (it == failures_.end()) return true;
    const Failures &f = *it->second.at;
    return nowMs - f.windowStartMs >= kWindowMs || f.count < failuresPerMinute_;
}

void AddressGuard::NoteOpenFailure(const std::string &addr, int64_t nowMs) {
    if (failuresPerMinute_ <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    Expire(counting_, nowMs);
    Expire(limited_, nowMs);
    auto it = failures_.find(addr);
    if (it != failures_.end() && nowMs - it->second.at->windowStartMs >= kWindowMs) {
        // Its minute is over (it waits in a list behind younger entries):
        // it starts afresh.
        it->second.list->erase(it->second.at);
        failures_.erase(it);
        it = failures_.end();
    }
    if (it == failures_.end()) {
        if (failures_.size() >= kMaxTracked) Forget(counting_.empty() ? limited_ : counting_);
        counting_.push_back({addr, nowMs, 0});
        it = failures_.emplace(addr, Place{&counting_, std::prev(counting_.end())}).first;
    }
    Place &p = it->second;
    if (++p.at->count >= failuresPerMinute_ && p.list == &counting_) {
        // Kept in order of its window's start: expiry of the limited list
        // may come late for an entry moved behind younger ones, never early
        // (OpenAllowed looks at its own window).
        limited_.splice(limited_.end(), counting_, p.at);
        p.list = &limited_;
    }
}

} // namespace kvx_relay
