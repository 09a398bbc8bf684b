// The raw baseline of the relay benchmark: a single-threaded epoll echo
// server doing the least I/O a relay must do (read what a connection sent,
// write it straight back). Prints its port, serves until SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
// The handler only sets this flag; the main loop tests it before each wait, so shutdown happens
// outside signal context.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
} // namespace

int main() {
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd, 1024) != 0)
        return 1;
    // The bind left the port at 0, so the kernel picked a free one; reading the address back is
    // the only way to learn it.
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    // Stdout into a pipe is fully buffered, so without the flush a parent waiting for the port
    // line would see nothing.
    std::fflush(stdout);
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    // Keyed by descriptor. While an entry is non-empty, its socket is also watched for EPOLLOUT.
    std::unordered_map<int, std::string> pending; // output the socket did not take
    std::vector<epoll_event> events(1024);
    std::vector<char> buf(65536);
    while (!g_stop) {
        // SIGTERM interrupts the wait with -1, which skips the for loop. A signal landing just
        // before the wait is noticed within 500 ms.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 500);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c;
                // Accepts until the non-blocking listener has no connection left, so one wakeup
                // can take a whole burst.
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            if (events[i].events & EPOLLOUT) {
                std::string &p = pending[fd];
                ssize_t w = send(fd, p.data(), p.size(), MSG_NOSIGNAL);
                if (w > 0) p.erase(0, static_cast<size_t>(w));
                // Once drained, EPOLLOUT must go: epoll is level-triggered here and would wake the
                // loop constantly for a writable socket.
                if (p.empty()) {
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = fd;
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
                }
            }
            // Hangups and errors go on to recv, whose result leads to the close below.
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                // The kernel reuses descriptor numbers, so leftover output would otherwise reach a
                // later connection.
                pending.erase(fd);
                close(fd);
                continue;
            }
            if (r < 0) continue;
            auto it = pending.find(fd);
            // New bytes queue behind the unsent ones; sending them now would reorder the echo.
            if (it != pending.end() && !it->second.empty()) {
                it->second.append(buf.data(), static_cast<size_t>(r));
                continue;
            }
            ssize_t w = send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
            if (w < 0) w = 0;
            // With r = 1000 and w = 600, the last 400 bytes are kept and EPOLLOUT is armed to send
            // them later.
            if (w < r) {
                pending[fd].assign(buf.data() + w, static_cast<size_t>(r - w));
                epoll_event e{};
                e.events = EPOLLIN | EPOLLOUT;
                e.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
            }
        }
    }
    return 0;
}
