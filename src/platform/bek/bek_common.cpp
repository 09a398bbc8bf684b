// The parts of the bek runtime that are the same on every platform: socket
// sets, address records, name resolution, route probes and byte order. The
// socket calls used here have one form under Winsock and POSIX.
#include "bek.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#if defined(_WIN32)
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// Family, type and protocol numbers go to the system calls below without translation, so a BEK_
// constant that differed from the system's would pick the wrong branch or socket kind at run time.
// The build stops here instead.
static_assert(BEK_AF_INET == AF_INET, "BEK_AF_INET is the system's AF_INET");
static_assert(BEK_AF_INET6 == AF_INET6, "BEK_AF_INET6 is the system's AF_INET6");
static_assert(BEK_SOCK_STREAM == SOCK_STREAM, "BEK_SOCK_STREAM is the system's SOCK_STREAM");
static_assert(BEK_IPPROTO_TCP == IPPROTO_TCP, "BEK_IPPROTO_TCP is the system's IPPROTO_TCP");
static_assert(BEK_ADDRTEXT_MAX >= INET6_ADDRSTRLEN, "an address text fits a record");

namespace {

// True when the last socket call failed because a signal interrupted it.
bool Interrupted() {
#if defined(_WIN32)
    return WSAGetLastError() == WSAEINTR;
#else
    // errno holds this failure only until another call changes it, so the test has to follow the
    // failed call directly.
    return errno == EINTR;
#endif
}

// The numeric text of a resolved address; false for another family or a
// text that does not fit.
bool AddressText(const struct sockaddr *sa, char *text, size_t size) {
    const void *bytes = nullptr;
    if (sa->sa_family == AF_INET)
        bytes = &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr;
    else if (sa->sa_family == AF_INET6)
        bytes = &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
    else
        return false;
    // inet_ntop returns null when size is too small, so a cut-off address is reported as a
    // failure.
    return inet_ntop(sa->sa_family, bytes, text, static_cast<socklen_t>(size)) != nullptr;
}

} // namespace

extern "C" {

// Builds the system's own sockaddr in a local and copies its bytes into addr, so addr->u.addr can
// be cast back for connect(). The text must be a numeric address; host names go through
// BEK_Resolve first. Bad arguments leave addr untouched, while later failures leave it zeroed with
// len 0, which BEK_ConnectWithTimeOut refuses.
int BEK_MakeAddrByString(int family, const char *text, int port, BEK_SockAddr *addr) {
    if (text == nullptr || addr == nullptr || port < 0 || port > 65535) return -1;
    std::memset(addr, 0, sizeof(*addr));
    // The sockaddr wants the port in network order: 443 is 0x01BB and must lie in memory as 01 BB.
    const uint16_t netPort = BEK_Htons(static_cast<uint16_t>(port));
    if (family == AF_INET) {
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = netPort;
        // inet_pton gives 1 for success, 0 for malformed text and -1 for an unsupported family, so
        // testing for nonzero would let the last case through.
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

// Returns 0 with at least one record, -1 for bad arguments, -2 when no usable address was found
// and -3 when memory ran out. The records belong to the caller until BEK_FreeAddrList. Earlier
// records in list are overwritten without being freed, so free a used list before passing it
// again.
int BEK_Resolve(const char *host, int family, BEK_AddrList *list) {
    if (list == nullptr) return -1;
    list->count = 0;
    list->records = nullptr;
    if (host == nullptr || host[0] == '\0' || (family != AF_INET && family != AF_INET6)) return -1;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Without a socket type and protocol the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = 0;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
#if defined(EAI_MEMORY)
        if (rc == EAI_MEMORY) return -3;
#endif
#if defined(EAI_SYSTEM)
        // The resolver's own allocations report through errno.
        if (rc == EAI_SYSTEM && errno == ENOMEM) return -3;
#endif
        return -2;
    }

    uint32_t n = 0;
    for (const struct addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) ++n;
    // found is not null here, so n is at least 1, and it bounds kept in the loop below.
    BEK_AddrRecord *records = new (std::nothrow) BEK_AddrRecord[n];
    if (records == nullptr) {
        freeaddrinfo(found);
        return -3;
    }
    uint32_t kept = 0;
    for (const struct addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        // The resolver honours the family of the hints; a record of another
        // family, or one without an address, is left out all the same.
        if (ai->ai_family != family || ai->ai_addr == nullptr) continue;
        // A skipped entry does not advance kept, so the next one reuses and clears the same slot.
        BEK_AddrRecord &r = records[kept];
        std::memset(&r, 0, sizeof(r));
        if (!AddressText(ai->ai_addr, r.text, sizeof(r.text))) continue;
        r.family = ai->ai_family;
        r.socktype = ai->ai_socktype;
        r.protocol = ai->ai_protocol;
        ++kept;
    }
    freeaddrinfo(found);
    if (kept == 0) {
        delete[] records;
        return -2;
    }
    list->count = kept;
    list->records = records;
    return 0;
}

void BEK_FreeAddrList(BEK_AddrList *list) {
    if (list == nullptr) return;
    // Deleting null does nothing, so a list from a failed BEK_Resolve or one already freed may be
    // passed.
    delete[] list->records;
    list->records = nullptr;
    list->count = 0;
}

// Connecting a UDP socket sends no packet; it makes the system choose a route and a source
// address, and fails when there is none. A result of 1 therefore says nothing about whether the
// target answers.
int BEK_ProbeRoute(int family, const char *target, int port) {
    BEK_SockAddr addr;
    if (BEK_MakeAddrByString(family, target, port, &addr) != 0) return 0;
    BEK_SOCKET s = BEK_CreateSocket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == BEK_INVALID_SOCKET) return 0;
    int rc;
    do {
        rc = connect(static_cast<NativeSocket>(s),
                     reinterpret_cast<const struct sockaddr *>(addr.u.addr),
                     static_cast<socklen_t>(addr.len));
    } while (rc != 0 && Interrupted());
    BEK_CloseSocket(s, 0);
    return rc == 0 ? 1 : 0;
}

void BEK_FdZero(BEK_FdSet *set) {
    if (set != nullptr) set->count = 0;
}

void BEK_FdSetAdd(BEK_SOCKET s, BEK_FdSet *set) {
    // A full set drops the socket without a report. Duplicates are skipped because BEK_Select
    // counts entries, so one ready socket listed twice would count twice.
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
