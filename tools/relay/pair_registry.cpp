/*
 * Pairs sides under a key, two to a slot, and buffers audio for a side that is still alone. Join
 * links both partner pointers once the second side arrives; Leave unlinks them and keeps the other
 * side in the slot for the next Join. Slots hold plain pointers the registry does not own, so a
 * side has to Leave before it is destroyed.
 */
#include "pair_registry.h"

#include <algorithm>

namespace kvx_relay {

bool PairRegistry::Full(const std::string &key) const {
    auto it = slots_.find(key);
    return it != slots_.end() && it->second.size() >= 2;
}

bool PairRegistry::Occupied(const std::string &key) const { return slots_.count(key) != 0; }

std::vector<PairSide *> PairRegistry::Sides(const std::string &key) const {
    auto it = slots_.find(key);
    return it == slots_.end() ? std::vector<PairSide *>() : it->second;
}

PairSide *PairRegistry::Join(PairSide &s, const std::string &key) {
    std::vector<PairSide *> &sides = slots_[key];
    sides.push_back(&s);
    s.key = key;
    if (sides.size() != 2) return nullptr;
    PairSide *other = sides[0];
    other->partner = &s;
    s.partner = other;
    return other;
}

PairSide *PairRegistry::Leave(PairSide &s) {
    if (s.key.empty()) return nullptr;
    auto it = slots_.find(s.key);
    if (it != slots_.end()) {
        std::vector<PairSide *> &sides = it->second;
        sides.erase(std::remove(sides.begin(), sides.end(), &s), sides.end());
        // An empty slot must go from the map, as Occupied tests only that the key exists.
        if (sides.empty()) slots_.erase(it);
    }
    s.key.clear();
    PairSide *other = s.partner;
    s.partner = nullptr;
    if (other) other->partner = nullptr;
    return other;
}

uint64_t PairRegistry::Hold(PairSide &s, uint32_t command, const char *data, size_t len,
                            size_t limit, uint64_t &droppedBytes) {
    if (limit == 0 || len > limit) {
        droppedBytes += len;
        s.heldDropped += len;
        return 1;
    }
    s.held.emplace_back(command, std::string(data, len));
    s.heldBytes += len;
    uint64_t blocks = 0;
    // The new block fits limit by itself, so it is never dropped here: with limit 100, blocks of
    // 60 and 30 and a new 50 make 140, and dropping the 60 leaves 80.
    while (s.heldBytes > limit) {
        const size_t n = s.held.front().second.size();
        s.heldBytes -= n;
        droppedBytes += n;
        s.heldDropped += n;
        ++blocks;
        s.held.pop_front();
    }
    return blocks;
}

} // namespace kvx_relay
