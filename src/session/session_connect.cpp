// The connection to the talk server: route probes, name resolution with
// NAT64 support, and the connect walk over the resolved addresses.
#include <cstring>

#include "sockets.h"
#include "talk_session.h"

#ifndef KVX_PROBE_IPV4
#define KVX_PROBE_IPV4 "8.8.8.8"
#endif

namespace kvx {

namespace {

const char kNat64Prefix[] = "64:ff9b::";
constexpr size_t kNat64PrefixLen = sizeof(kNat64Prefix) - 1;
const char kConnectFunc[] = "CTalkClnSession::ConnetKVX";

// Connects a UDP socket of the family to the target: it sends nothing and
// succeeds when the system has a route there.
int ProbeRoute(int family, const struct sockaddr *target, socklen_t len) {
    NativeSocket s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == kNativeInvalidSocket) return 0;
    int rc;
    do {
        rc = connect(s, target, len);
    } while (rc != 0 && IsInterruptedCall(LastSocketError()));
    CloseNativeSocket(s);
    return rc == 0 ? 1 : 0;
}

} // namespace

int ProbeIPv4() {
    struct sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(65535);
    if (inet_pton(AF_INET, KVX_PROBE_IPV4, &target.sin_addr) != 1) return 0;
    return ProbeRoute(AF_INET, reinterpret_cast<struct sockaddr *>(&target), sizeof(target));
}

int ProbeIPv6() {
    struct sockaddr_in6 target;
    std::memset(&target, 0, sizeof(target));
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(65535);
    target.sin6_flowinfo = 0;
    target.sin6_scope_id = 0;
    target.sin6_addr.s6_addr[0] = 0x20; // 2000::
    return ProbeRoute(AF_INET6, reinterpret_cast<struct sockaddr *>(&target), sizeof(target));
}

int CTalkClnSession::ConnetKVX(std::string host, int port, int timeoutMs) {
    if (host.empty() || port < 1 || port > 65535) {
        KVXWriteLog(1, kConnectFunc, 1094, "paras.%s.%d, invalid", host.c_str(), port);
        return -101;
    }

    int isIPv6 = 0;
    int isIPv4 = 0;
    if (host.size() > kNat64PrefixLen && host.compare(0, kNat64PrefixLen, kNat64Prefix) == 0) {
        isIPv6 = 1;
        host.erase(0, kNat64PrefixLen);
    } else {
        isIPv4 = ProbeIPv4();
        if (isIPv4 == 0) isIPv6 = ProbeIPv6();
    }
    KVXWriteLog(0, kConnectFunc, 1116, "paras.%s.%d, isipv6.%d, isipv4.%d", host.c_str(), port,
                isIPv6, isIPv4);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = isIPv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = 0;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
        KVXWriteLog(1, kConnectFunc, 1118, "getaddrinfo failed, paras.%s.%d, invalid",
                    host.c_str(), port);
        return -101;
    }

    int code = -101;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        BEK_SOCKET s = BEK_CreateSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        sock.Adopt(s);
        if (s == BEK_INVALID_SOCKET) {
            code = -102;
            continue;
        }

        std::string text;
        if (ai->ai_family == AF_INET) {
            const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
            const char *dotted = inet_ntoa(sin->sin_addr);
            if (isIPv6) text = kNat64Prefix;
            text += dotted != nullptr ? dotted : "";
        } else if (ai->ai_family == AF_INET6) {
            // An IPv6 address is formed as its standard text.
            char buf[INET6_ADDRSTRLEN] = {0};
            const struct sockaddr_in6 *sin6 =
                reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf)) != nullptr) text = buf;
        }

        BEK_SockAddr addr;
        if (text.empty() || BEK_MakeAddrByString(ai->ai_family, text.c_str(), port, &addr) != 0) {
            sock.Close();
            code = -102;
            continue;
        }
        if (BEK_ConnectWithTimeOut(s, &addr, timeoutMs) == 0) {
            code = 0;
            break;
        }
        sock.Close();
        code = -103;
    }
    freeaddrinfo(list);
    return code;
}

} // namespace kvx
