// The pair registry of one worker loop: which talks share a dev and chann,
// joining a talk to its slot, leaving it, and the audio held for a side
// whose partner has not joined yet. Both talks of a pair live on the same
// loop, so the registry needs no lock.
#ifndef KVX_TOOLS_RELAY_PAIR_REGISTRY_H
#define KVX_TOOLS_RELAY_PAIR_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvx_relay {

// A talk's place in the registry.
struct PairSide {
    uint64_t id = 0;
    void *owner = nullptr; // the connection this side belongs to
    std::string key;       // empty: in no slot
    PairSide *partner = nullptr;
    std::deque<std::pair<uint32_t, std::string>> held; // stream type, audio
    size_t heldBytes = 0;
    uint64_t heldDropped = 0; // bytes dropped from held since the last join
};

class PairRegistry {
public:
    // A slot is full with two sides in it.
    bool Full(const std::string &key) const;
    // True when someone waits in the slot.
    bool Occupied(const std::string &key) const;
    // The sides in the slot (none when it is free).
    std::vector<PairSide *> Sides(const std::string &key) const;
    // Puts s (in no slot) into the slot, which has room. Returns the partner
    // when the pair is complete now (its held audio is for s), else nullptr.
    PairSide *Join(PairSide &s, const std::string &key);
    // Takes s out of its slot. Returns its former partner, which stays in the
    // slot and waits for a new one; nullptr when s had none.
    PairSide *Leave(PairSide &s);
    // Keeps audio for a side without a partner, at most limit bytes (the
    // oldest dropped first); a block over the limit is not kept. Returns the
    // blocks dropped and adds their bytes to droppedBytes.
    static uint64_t Hold(PairSide &s, uint32_t command, const char *data, size_t len, size_t limit,
                         uint64_t &droppedBytes);

private:
    std::unordered_map<std::string, std::vector<PairSide *>> slots_;
};

} // namespace kvx_relay

#endif
