// The few platform socket calls the session makes itself (name resolution,
// address text, and the UDP route probes), behind one include.
#ifndef KVX_PLATFORM_SOCKETS_H
#define KVX_PLATFORM_SOCKETS_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
namespace kvx {
using NativeSocket = SOCKET;
constexpr NativeSocket kNativeInvalidSocket = INVALID_SOCKET;
inline int LastSocketError() { return WSAGetLastError(); }
inline int CloseNativeSocket(NativeSocket s) { return closesocket(s); }
} // namespace kvx
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
namespace kvx {
using NativeSocket = int;
constexpr NativeSocket kNativeInvalidSocket = -1;
inline int LastSocketError() { return errno; }
inline int CloseNativeSocket(NativeSocket s) { return close(s); }
} // namespace kvx
#endif

namespace kvx {
// The error number of an interrupted call, as the Windows Sockets number
// 10004; on POSIX EINTR stands for it.
inline bool IsInterruptedCall(int err) {
#if defined(_WIN32)
    return err == 10004;
#else
    return err == EINTR || err == 10004;
#endif
}
} // namespace kvx

#endif
