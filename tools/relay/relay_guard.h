// What protects the relay from a client address that takes more than its
// share: a cap on its connections at once, a rate limit on its start
// requests that do not open (each costs a key agreement). Shared by every
// worker loop; each call takes a short lock.
#ifndef KVX_TOOLS_RELAY_RELAY_GUARD_H
#define KVX_TOOLS_RELAY_RELAY_GUARD_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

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
    // within the minute since its first one.
    bool OpenAllowed(const std::string &addr, int64_t nowMs);
    void NoteOpenFailure(const std::string &addr, int64_t nowMs);

private:
    // One address's failures in its minute. Addresses still counting and
    // addresses already limited are kept in two lists, each oldest first:
    // both expire by age, and at the most tracked a counting one makes room
    // before any limited one does, so a flood of new addresses cannot free
    // an address that is being refused.
    struct Failures {
        std::string addr;
        int64_t windowStartMs = 0;
        int count = 0;
    };
    using List = std::list<Failures>;
    struct Place {
        List *list;
        List::iterator at;
    };
    void Expire(List &list, int64_t nowMs);
    void Forget(List &list);

    const int maxPerAddress_;
    const int failuresPerMinute_;
    std::mutex lock_;
    std::unordered_map<std::string, int> open_;
    std::unordered_map<std::string, Place> failures_;
    List counting_, limited_;
};

} // namespace kvx_relay

#endif
