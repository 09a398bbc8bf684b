// The parts of the bek runtime that are the same on every platform: socket
// sets, address records and byte order.
#include "bek.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

extern "C" {

int BEK_MakeAddrByString(int family, const char *text, int port, BEK_SockAddr *addr) {
    if (text == nullptr || addr == nullptr || port < 0 || port > 65535) return -1;
    std::memset(addr, 0, sizeof(*addr));
    const uint16_t netPort = BEK_Htons(static_cast<uint16_t>(port));
    if (family == AF_INET) {
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = netPort;
        if (inet_pton(AF_INET, text, &sin.sin_addr) != 1) return -1;
        std::memcpy(addr->u.addr, &sin, sizeof(sin));
        addr->len = static_cast<int32_t>(sizeof(sin));
        return 0;
    }
    if (family == AF_INET6) {
        struct sockaddr_in6 sin6;
        std::memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = netPort;
        if (inet_pton(AF_INET6, text, &sin6.sin6_addr) != 1) return -1;
        std::memcpy(addr->u.addr, &sin6, sizeof(sin6));
        addr->len = static_cast<int32_t>(sizeof(sin6));
        return 0;
    }
    return -1;
}

void BEK_FdZero(BEK_FdSet *set) {
    if (set != nullptr) set->count = 0;
}

void BEK_FdSetAdd(BEK_SOCKET s, BEK_FdSet *set) {
    if (set == nullptr || set->count >= BEK_FDSET_CAPACITY) return;
    for (uint32_t i = 0; i < set->count; ++i)
        if (set->socks[i] == s) return;
    set->socks[set->count++] = s;
}

int BEK_FdIsSet(BEK_SOCKET s, const BEK_FdSet *set) {
    if (set == nullptr) return 0;
    for (uint32_t i = 0; i < set->count; ++i)
        if (set->socks[i] == s) return 1;
    return 0;
}

uint32_t BEK_Htonl(uint32_t v) { return htonl(v); }

uint32_t BEK_Ntohl(uint32_t v) { return ntohl(v); }

uint16_t BEK_Htons(uint16_t v) { return htons(v); }

} // extern "C"
