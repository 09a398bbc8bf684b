// Helpers the benchmark programs share (Linux): TCP sockets that read and
// send whole buffers, the servers under test as child processes that print
// their port, a process's CPU time from /proc, and percentiles.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvx_bench {

// ---- Sockets

// Turns off the delay of small writes.
inline void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A close-on-exec TCP connection to host (dotted IPv4) and port; -1 when it
// fails. With noDelay, small writes go out at once; rcvbuf > 0 sets the
// receive buffer before the connect (so the window is announced that small).
inline int ConnectTo(const std::string &host, int port, bool noDelay = true, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (noDelay) NoDelay(fd);
    return fd;
}

inline int ConnectLoopback(int port, bool noDelay = true, int rcvbuf = 0) {
    return ConnectTo("127.0.0.1", port, noDelay, rcvbuf);
}

// Reads exactly n bytes. False at the end of the stream, on an error, or,
// with timeoutMs >= 0, when nothing arrives for that long.
inline bool ReadExact(int fd, void *p, size_t n, int timeoutMs = -1) {
    auto *b = static_cast<unsigned char *>(p);
    while (n > 0) {
        if (timeoutMs >= 0) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, timeoutMs) <= 0) return false;
        }
        ssize_t r = recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends all n bytes (blocking); false when the connection fails.
inline bool SendAll(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    while (n > 0) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool SendAll(int fd, const std::string &bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

// ---- The process

// Raises this process's open-descriptor limit to its hard limit (a load of
// thousands of connections needs more than the usual 1024); the limit now.
inline rlim_t RaiseDescriptorLimit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

// ---- Child processes

// The first line a child writes to fd, read as a port number: 0 when none
// comes within 10 s.
inline int ReadPortLine(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (line.size() < 32 && poll(&p, 1, 10000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return std::atoi(line.c_str());
}

struct Child {
    pid_t pid = -1;
    int port = 0; // the port it printed (readPort), else 0
};

// Runs argv (argv[0] a path) with its stderr on /dev/null. With readPort its
// first stdout line is taken as its port; otherwise its stdout goes to
// /dev/null too.
inline Child Launch(const std::vector<std::string> &argv, bool readPort = true) {
    int pfd[2];
    if (pipe(pfd) != 0) return {};
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(readPort ? pfd[1] : devnull, 1);
        dup2(devnull, 2);
        close(pfd[0]);
        close(pfd[1]);
        if (devnull > 2) close(devnull);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pfd[1]);
    Child c;
    c.pid = pid;
    if (readPort && pid > 0) c.port = ReadPortLine(pfd[0]);
    close(pfd[0]);
    return c;
}

// Sends sig and waits for the end, for up to 5 s; then kills it.
inline void Stop(Child &c, int sig = SIGTERM) {
    if (c.pid <= 0) return;
    kill(c.pid, sig);
    int status;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
            c.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
    c.pid = -1;
}

// utime + stime of a process so far, in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// ---- Figures

// The p-th quantile (p in [0, 1]) of v, by the nearest rank; 0 when empty.
inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace kvx_bench
