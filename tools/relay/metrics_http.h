// The relay's metrics page over HTTP: GET (or HEAD) /metrics, one request a
// connection, on the relay's main loop. Everything a client can make it hold
// is bounded: at most maxConnections at once (more are closed at once), a
// request head of at most 8 KiB, one reply (the connection closes once it is
// sent, so requests sent back to back are not answered one by one), and a
// deadline for the whole exchange from the connection's accept, which bytes
// trickling in do not extend. The listener pauses and retries when accept
// fails (out of descriptors), instead of spinning.
#ifndef KVX_TOOLS_RELAY_METRICS_HTTP_H
#define KVX_TOOLS_RELAY_METRICS_HTTP_H

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

struct bufferevent;
struct event;
struct event_base;
struct evconnlistener;
struct sockaddr;

namespace kvx_relay {

class MetricsHttp {
public:
    struct Limits {
        int maxConnections = 16;
        int deadlineMs = 10000;
    };
    using Page = std::function<std::string()>;
    using Log = std::function<void(const std::string &)>;

    MetricsHttp(event_base *base, Limits limits, Page page, Log log);
    ~MetricsHttp();
    MetricsHttp(const MetricsHttp &) = delete;
    MetricsHttp &operator=(const MetricsHttp &) = delete;

    // Listens on host:port (numeric; port 0 picks one). Empty text on
    // success, else why not. boundText: the address in use, for the log.
    std::string Listen(const std::string &host, int port, std::string &boundText);
    int Port() const { return port_; }
    int Connections() const { return static_cast<int>(conns_.size()); }

private:
    struct Conn;
    static void OnAccept(evconnlistener *, int fd, sockaddr *, int, void *arg);
    static void OnAcceptError(evconnlistener *, void *arg);
    static void OnPauseOver(int, short, void *arg);
    static void OnRead(bufferevent *bev, void *arg);
    static void OnWritten(bufferevent *bev, void *arg);
    static void OnEvent(bufferevent *bev, short what, void *arg);
    static void OnDeadline(int, short, void *arg);
    void Answer(Conn &c);
    void Close(Conn *c);
    void LogLimited(const std::string &what);

    event_base *base_;
    const Limits limits_;
    Page page_;
    Log log_;
    evconnlistener *listener_ = nullptr;
    event *pauseEv_ = nullptr;
    int port_ = 0;
    std::unordered_set<Conn *> conns_;
    long long lastLogMs_ = -1000000;
    unsigned long long leftOut_ = 0;
};

} // namespace kvx_relay

#endif
