/*
 * Turns configured addresses, key names and pair keys into placement decisions, using nothing but
 * its arguments. The parsers fill their outputs only on success and return the complaint as text.
 * A placement starts with RankMembers, which orders the addresses by RendezvousScore. That order
 * feeds DecideLocally directly, while InterpretDecideReply turns a reply already received from
 * Redis into the same FleetDecision. A Redirect is then spelled by FleetRedirectText and
 * recognised on its return by CarriesFleetMark, which supplies the marked flag that stops a second
 * redirect.
 */
#include "fleet_placement.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "framing.h"

namespace kvx_relay {

namespace {

constexpr size_t kMaxHost = 63;
constexpr char kMark[] = "talk://fleet?";

// Also reads the database number, with lo 0. Five digits at most keep strtol far from overflow
// ("99999" is read, then refused by the range), and the digit check shuts out the signs and spaces
// strtol would accept. port is untouched on failure.
bool ReadPort(const std::string &text, int lo, int &port) {
    if (text.empty() || text.size() > 5) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

bool NameOrIpv4(const std::string &host) {
    if (host.empty() || host.size() > kMaxHost) return false;
    for (char ch : host)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '-'))
            return false;
    return true;
}

// 64-bit FNV-1a, then the finaliser of MurmurHash3 so that every input bit
// reaches every output bit: scores of one pair under different members are
// independent enough for an even spread.
uint64_t Fnv1a(uint64_t h, const std::string &s) {
    // The unsigned type matters: a byte of 0x80 or more would be sign-extended where char is
    // signed, and relays on different machines would rank differently.
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Each step is reversible, so two different hashes never become equal here. The constants are part
// of what the members agree on: a relay with others would name other owners.
uint64_t Mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

} // namespace

std::string ParseRedisUrl(const std::string &url, RedisAddress &out) {
    static const std::string scheme = "redis://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        return "the fleet's Redis is redis://HOST[:PORT][/DB], not '" + url + "'";
    std::string rest = url.substr(scheme.size());
    RedisAddress a;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        int n = 0;
        // ReadPort lets through anything up to 65535, hence the second bound. A bare trailing
        // slash leaves db empty, which ReadPort refuses.
        if (!ReadPort(db, 0, n) || n > 15)
            return "the Redis database number is 0 to 15, not '" + db + "'";
        a.db = n;
        rest.resize(slash);
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return "unclosed '[' in the Redis address";
        a.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return "junk after ']' in the Redis address";
            portText = rest.substr(close + 2);
            if (portText.empty()) return "no port after ':' in the Redis address";
        }
    } else {
        // An IPv6 address without brackets fails further on: "fe80::1" splits into host "fe80" and
        // port text ":1", which is not all digits.
        size_t colon = rest.find(':');
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return "no port after ':' in the Redis address";
        }
    }
    if (a.host.empty() || a.host.size() > 253 || a.host.find_first_of("@/?# ") != std::string::npos)
        return "the Redis host is missing or malformed in '" + url + "'";
    // With no port text, a.port keeps the default from RedisAddress.
    if (!portText.empty() && !ReadPort(portText, 1, a.port))
        return "the Redis port is 1 to 65535, not '" + portText + "'";
    out = a;
    return "";
}

std::string ParseAdvertise(const std::string &text, std::string &host, int &port) {
    size_t colon = text.find(':');
    std::string h = text.substr(0, colon);
    int p = 0;
    if (colon != std::string::npos) {
        // A second colon or a leading bracket is taken as IPv6. The port is read with a lower
        // bound of 1, so that 0 can only mean that none was given.
        if (text.find(':', colon + 1) != std::string::npos || h.empty() || h[0] == '[')
            return "--advertise is a name or an IPv4 address (a redirect cannot carry an IPv6 "
                   "address), with an optional :PORT";
        if (!ReadPort(text.substr(colon + 1), 1, p))
            return "the advertised port is 1 to 65535, not '" + text.substr(colon + 1) + "'";
    }
    if (!NameOrIpv4(h))
        return "the advertised host is a name or an IPv4 address of at most 63 characters "
               "(letters, digits, '.' and '-'), not '" +
               h + "'";
    host = h;
    port = p;
    return "";
}

bool ListenHostAdvertisable(const std::string &host) {
    in_addr v4{};
    // inet_pton takes only dotted IPv4, so names, IPv6 addresses and an empty host all give false.
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr != htonl(INADDR_ANY);
}

// The colon is left out on purpose of the key layout: it ends the name inside "kvx:<name>:", so
// one fleet's prefix can never be the start of another's.
bool ValidFleetName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-'))
            return false;
    return true;
}

// Members are initialised in the order the struct declares them, so prefix must stay declared
// ahead of the two built from it.
FleetKeys::FleetKeys(const std::string &fleetName) :
    prefix("kvx:" + fleetName + ":"),
    memberPrefix(prefix + "member:"),
    members(prefix + "members") {}

std::string FleetKeys::Replay(const std::string &clientKey) const {
    static const char digits[] = "0123456789abcdef";
    std::string key = prefix + "replay:";
    // Each byte becomes two hex digits, 0xA7 giving "a7", so a binary key stays printable. The
    // unsigned type keeps ch >> 4 within 0 to 15 as an index.
    for (unsigned char ch : clientKey) {
        key.push_back(digits[ch >> 4]);
        key.push_back(digits[ch & 15]);
    }
    return key;
}

uint64_t RendezvousScore(const std::string &member, const std::string &pairKey) {
    // One hash runs on through member, length and pair. Without the length, member "a" with pair
    // "bc" and member "ab" with pair "c" would score the same.
    uint64_t h = Fnv1a(0xcbf29ce484222325ULL, member);
    // The member's length goes in between, so no (member, pair) splits into
    // another with the same bytes.
    h = Fnv1a(h, std::string(1, '\0') + std::to_string(member.size()) + std::string(1, '\0'));
    return Mix(Fnv1a(h, pairKey));
}

std::vector<std::string> RankMembers(const std::string &pairKey, std::vector<std::string> members) {
    std::vector<std::pair<uint64_t, std::string>> scored;
    scored.reserve(members.size());
    // std::move is only a cast here; the string is moved when the pair is built, after the score
    // has been computed from it.
    for (std::string &m : members) scored.emplace_back(RendezvousScore(m, pairKey), std::move(m));
    // The address breaks ties, so the result does not depend on the order of the input. Duplicates
    // score alike and end up side by side, which is why comparing with the last ranked entry is
    // enough to drop them.
    std::sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> ranked;
    ranked.reserve(scored.size());
    for (auto &s : scored)
        if (ranked.empty() || ranked.back() != s.second) ranked.push_back(std::move(s.second));
    return ranked;
}

std::string FleetRedirectText(const std::string &owner, const std::string &url) {
    size_t q = url.find('?');
    std::string text = "kvx://" + owner + "/" + kMark;
    if (q != std::string::npos) text += url.substr(q + 1);
    if (text.size() > kvx::kReplyTextMax) return "";
    return text;
}

bool CarriesFleetMark(const std::string &url) {
    if (url.compare(0, 6, "kvx://") != 0) return false;
    // The client reads the head up to the first "talk://"; the mark is that
    // one, ahead of any query (a url's own query may hold anything).
    size_t at = url.find("talk://");
    size_t q = url.find('?');
    return at != std::string::npos && q != std::string::npos && at < q &&
           url.compare(at, sizeof(kMark) - 1, kMark) == 0;
}

// Sizes are checked along with the word, so reply[1] and reply[2] exist when read. out is written
// only for a known shape.
bool InterpretDecideReply(const std::vector<std::string> &reply, const std::string &self,
                          bool marked, FleetDecision &out) {
    FleetDecision d;
    if (reply.size() == 1 && reply[0] == "replayed") {
        d.verdict = FleetDecision::Verdict::Replayed;
    } else if (reply.size() == 1 && reply[0] == "accept") {
        d.verdict = FleetDecision::Verdict::Accept;
    } else if ((reply.size() == 2 && reply[0] == "placed") ||
               (reply.size() == 3 && reply[0] == "claimed")) {
        d.owner = reply[1];
        d.claimed = reply[0] == "claimed";
        if (d.claimed) d.tookOverFrom = reply[2];
        // A marked start has been redirected once already; refusing it instead of redirecting
        // again keeps two members that disagree from passing it back and forth.
        if (d.owner == self)
            d.verdict = FleetDecision::Verdict::Accept;
        else
            d.verdict =
                marked ? FleetDecision::Verdict::Misplaced : FleetDecision::Verdict::Redirect;
    } else {
        return false;
    }
    out = d;
    return true;
}

FleetDecision DecideLocally(const std::string &pairKey, const std::vector<std::string> &members,
                            const std::string &self, bool marked) {
    FleetDecision d;
    d.degraded = true;
    // The default verdict is Accept, so a start without a pair key, or a marked one, is served
    // here.
    if (pairKey.empty() || marked) return d;
    std::vector<std::string> all = members;
    // Adding self when the list lacks it keeps ranked from being empty, so front() is valid even
    // with no known members; self then ranks first and accepts.
    if (std::find(all.begin(), all.end(), self) == all.end()) all.push_back(self);
    std::vector<std::string> ranked = RankMembers(pairKey, all);
    if (ranked.front() != self) {
        d.verdict = FleetDecision::Verdict::Redirect;
        d.owner = ranked.front();
    }
    return d;
}

} // namespace kvx_relay
