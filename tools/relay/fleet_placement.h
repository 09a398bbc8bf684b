// The pure part of a kvx-relay fleet: the Redis address and the advertised
// address as given, the names of the fleet's keys in Redis, the ranking of
// the members for a pair (rendezvous hashing), the redirect that sends a
// start to the pair's owner, and the answer to a start from what Redis (or,
// without Redis, the last known membership) says. No sockets, no clock.
#ifndef KVX_TOOLS_RELAY_FLEET_PLACEMENT_H
#define KVX_TOOLS_RELAY_FLEET_PLACEMENT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvx_relay {

constexpr int kDefaultRedisPort = 6379;

struct RedisAddress {
    std::string host; // a name, an IPv4 address or an IPv6 address (no brackets)
    int port = kDefaultRedisPort;
    int db = 0;
};

// Reads "redis://HOST[:PORT][/DB]" (HOST a name, an IPv4 address, or an IPv6
// address in brackets). Empty text on success, else what is wrong.
std::string ParseRedisUrl(const std::string &url, RedisAddress &out);

// Reads "HOST[:PORT]", how clients reach a relay: HOST a name or an IPv4
// address of at most 63 characters (a redirect's head cannot carry an IPv6
// address), port 0 when not given. Empty text on success.
std::string ParseAdvertise(const std::string &text, std::string &host, int &port);

// True when the listen host can stand for the advertised address: an IPv4
// address other than 0.0.0.0. Else the relay needs --advertise.
bool ListenHostAdvertisable(const std::string &host);

// A fleet name: 1 to 64 of A-Z a-z 0-9 . _ -
bool ValidFleetName(const std::string &name);

// The fleet's keys in Redis, all under "kvx:<fleet name>:".
struct FleetKeys {
    explicit FleetKeys(const std::string &fleetName);
    std::string prefix;       // "kvx:<name>:"
    std::string memberPrefix; // + member address: that member's key (address, load)
    std::string members;      // the set of member addresses, to list them
    std::string Member(const std::string &address) const { return memberPrefix + address; }
    // A pair's placement: the address of the member that serves it.
    std::string Pair(const std::string &pairKey) const { return prefix + "pair:" + pairKey; }
    // A client key of an opened sealed start, kept for the replay window.
    std::string Replay(const std::string &clientKey) const;
};

// Rendezvous hashing: each member scores the pair, the highest score owns
// it. A member joining or leaving moves only the pairs it gains or had.
uint64_t RendezvousScore(const std::string &member, const std::string &pairKey);
// The members ranked for the pair, best first (ties by address).
std::vector<std::string> RankMembers(const std::string &pairKey, std::vector<std::string> members);

// The redirect to the owner: "kvx://OWNER/talk://fleet?<query of the url>".
// The query is the original url's, so the owner reads the same pair; the
// "fleet" mark tells the owner the start was sent on by a member. Empty when
// the text would not fit the client's 511-byte reply text.
std::string FleetRedirectText(const std::string &owner, const std::string &url);
// True when url is such a redirect text (the client sends it back as its url).
bool CarriesFleetMark(const std::string &url);

// What a start is answered with.
struct FleetDecision {
    enum class Verdict {
        Accept,    // serve it here
        Redirect,  // send it on to owner
        Replayed,  // the sealed start's client key was seen by a member: 410
        Misplaced, // marked, but the pair belongs to another member: refuse
    };
    Verdict verdict = Verdict::Accept;
    std::string owner;        // Redirect (and Misplaced, for the log)
    bool degraded = false;    // decided without Redis, on the last known membership
    bool claimed = false;     // this decision placed the pair (Redis)
    std::string tookOverFrom; // claimed from a member that is gone
};

// The answer from the decide script's reply (see relay_fleet.cpp):
// {"replayed"}, {"accept"}, {"placed", owner} or {"claimed", owner, previous}.
// False when the reply has another shape.
bool InterpretDecideReply(const std::vector<std::string> &reply, const std::string &self,
                          bool marked, FleetDecision &out);

// The answer without Redis: the pair goes to the best ranked of the last
// known members; a marked start is served where it is (its entry relay
// decided on the same membership, and it cannot be sent on twice).
FleetDecision DecideLocally(const std::string &pairKey, const std::vector<std::string> &members,
                            const std::string &self, bool marked);

} // namespace kvx_relay

#endif
