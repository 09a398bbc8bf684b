// The connection to the talk server: route probes, name resolution with
// NAT64 support and a fall-back to the other address family, and the connect
// walk over the resolved addresses. Resolution, probes and sockets all go
// through the runtime.
#include <cstdio>
#include <string>

#include "nat64.h"
#include "talk_session.h"

#ifndef KVX_PROBE_IPV4
#define KVX_PROBE_IPV4 "8.8.8.8"
#endif

namespace kvx {

namespace {

// The connection log keeps the function name and line numbers that its
// lines have always carried: applications and their log readers match on
// "<CTalkClnSession::ConnetKVX>|<1116>", so these are fixed values, not the
// source's own names and lines.
const char kConnectFunc[] = "CTalkClnSession::ConnetKVX";
constexpr int32_t kLogInvalidArguments = 1094;
constexpr int32_t kLogParameters = 1116;
constexpr int32_t kLogNotResolved = 1118;
// The probes connect UDP sockets to this port of their targets (nothing is
// sent).
constexpr int kProbePort = 65535;
// BEK_Resolve's result when memory ran out.
constexpr int kResolveNoMemory = -3;

int OtherFamily(int family) { return family == BEK_AF_INET ? BEK_AF_INET6 : BEK_AF_INET; }

// An IPv6 address written in hex digits only (no embedded dotted quad). One
// inside the NAT64 prefix ("64:ff9b::7f00:1") is the synthesised address
// itself, dialled as any other IPv6 address; only a prefix followed by an
// IPv4 host is resolved for IPv4.
bool HexIPv6Address(const std::string &host) {
    BEK_SockAddr addr;
    return host.find('.') == std::string::npos &&
           BEK_MakeAddrByString(BEK_AF_INET6, host.c_str(), 0, &addr) == 0;
}

// Owns a resolved list for the length of one connect.
struct ResolvedAddresses {
    BEK_AddrList list{0, nullptr};
    ~ResolvedAddresses() { BEK_FreeAddrList(&list); }
};

} // namespace

int ProbeIPv4() { return BEK_ProbeRoute(BEK_AF_INET, KVX_PROBE_IPV4, kProbePort); }

// 2000:: stands for the global unicast range.
int ProbeIPv6() { return BEK_ProbeRoute(BEK_AF_INET6, "2000::", kProbePort); }

int CTalkClnSession::ConnetKVX(std::string host, int port, int timeoutMs) {
    if (host.empty() || port < 1 || port > 65535) {
        KVXWriteLog(1, kConnectFunc, kLogInvalidArguments, "paras.%s.%d, invalid", host.c_str(),
                    port);
        return -101;
    }

    int isIPv6 = 0;
    int isIPv4 = 0;
    std::string inner;
    const bool nat64 = SplitNat64Host(host, &inner) && !HexIPv6Address(host);
    if (nat64) {
        isIPv6 = 1;
        host = inner;
    } else {
        isIPv4 = ProbeIPv4();
        if (isIPv4 == 0) isIPv6 = ProbeIPv6();
    }
    KVXWriteLog(0, kConnectFunc, kLogParameters, "paras.%s.%d, isipv6.%d, isipv4.%d", host.c_str(),
                port, isIPv6, isIPv4);

    // A NAT64 host names an IPv4 relay: its IPv4 addresses are resolved and
    // each is reached over IPv6 at its synthesised address. Any other host is
    // resolved for the probed family first; when that family has no address
    // for it (an IPv6-only name or literal on a machine with an IPv4 route,
    // or the reverse), the other family's addresses are walked instead. A
    // name with addresses of both families keeps the probed family.
    ResolvedAddresses found;
    const int family = (isIPv6 != 0 && !nat64) ? BEK_AF_INET6 : BEK_AF_INET;
    int resolved = BEK_Resolve(host.c_str(), family, &found.list);
    if (resolved != 0 && resolved != kResolveNoMemory && !nat64)
        resolved = BEK_Resolve(host.c_str(), OtherFamily(family), &found.list);
    // Memory running out is not a name that does not resolve.
    if (resolved == kResolveNoMemory) {
        SetReason("memory ran out while the name %s was resolved", host.c_str());
        return -1;
    }
    if (resolved != 0) {
        KVXWriteLog(1, kConnectFunc, kLogNotResolved, "getaddrinfo failed, paras.%s.%d, invalid",
                    host.c_str(), port);
        SetReason(nat64 ? "the name %s did not resolve to an IPv4 address"
                        : "the name %s did not resolve",
                  host.c_str());
        return -101;
    }

    char error[128];
    int code = -101;
    for (uint32_t i = 0; i < found.list.count; ++i) {
        const BEK_AddrRecord &record = found.list.records[i];
        const bool synthesise = nat64 && record.family == BEK_AF_INET;
        const int socketFamily = synthesise ? BEK_AF_INET6 : record.family;
        std::string text;
        if (synthesise) {
            if (!Nat64AddressText(record.text, &text)) text.clear();
        } else {
            text = record.text;
        }
        std::snprintf(peer, sizeof(peer), socketFamily == BEK_AF_INET6 ? "[%s]:%d" : "%s:%d",
                      text.empty() ? record.text : text.c_str(), port);
        BEK_SOCKET s = BEK_CreateSocket(socketFamily, record.socktype, record.protocol);
        sock.Adopt(s);
        if (s == BEK_INVALID_SOCKET) {
            SetReason("no socket could be made to reach %s: %s", peer,
                      SocketErrorText(error, sizeof(error)));
            code = -102;
            continue;
        }
        // A stop that cancels the start shuts down the socket it finds, and
        // one made after that look finds the flag here.
        if (Cancelled()) {
            sock.Close();
            return -2;
        }
        BEK_SockAddr addr;
        if (text.empty() || BEK_MakeAddrByString(socketFamily, text.c_str(), port, &addr) != 0) {
            sock.Close();
            SetReason("no address could be formed for %s", peer);
            code = -102;
            continue;
        }
        if (BEK_ConnectWithTimeOut(s, &addr, timeoutMs) == 0) {
            ConfigureTalkSocket(s);
            code = 0;
            break;
        }
        SetReason("connect to %s: %s", peer, SocketErrorText(error, sizeof(error)));
        sock.Close();
        code = -103;
        if (Cancelled()) return -2;
    }
    return code;
}

// Set once the connect has succeeded, so the connect keeps its own
// time-out. What the system refuses is left at its default: the talk works
// without it, only less well on a bad link.
void CTalkClnSession::ConfigureTalkSocket(BEK_SOCKET s) const {
    BEK_SetNoDelay(s, 1);
    BEK_SetDeadLinkTimeout(s, deadLinkMs);
    BEK_SetSendBuffer(s, kTalkSendBuffer);
}

} // namespace kvx
