// The metrics page on libevent's listener and buffered events: the library
// does the accepting, reading and writing; what is here is the request line
// and the bounds.
#include "metrics_http.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bek.h"

namespace kvx_relay {

namespace {

// Counts the bytes buffered while no blank line has been found: 8192 may still wait for more, 8193
// are refused.
constexpr size_t kMaxRequestHead = 8192;

// For HEAD the body is still passed in, so Content-Length gives the size a GET would have had, but
// the body itself is left off.
std::string Reply(int status, const char *reason, const std::string &type, const std::string &body,
                  bool head) {
    std::string r =
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    // HTTP requires a 405 to name the methods that are allowed.
    if (status == 405) r += "Allow: GET, HEAD\r\n";
    r += "\r\n";
    if (!head) r += body;
    return r;
}

} // namespace

// State of one connection, handed to its callbacks as their argument, so it lives on the heap at a
// fixed address until Close deletes it. Either pointer may be null if its creation failed.
struct MetricsHttp::Conn {
    MetricsHttp *owner;
    bufferevent *bev = nullptr;
    event *deadline = nullptr;
};

MetricsHttp::MetricsHttp(event_base *base, Limits limits, Page page, Log log) :
    base_(base), limits_(limits), page_(std::move(page)), log_(std::move(log)) {}

// Close erases from conns_, so the loop takes the first element anew each time instead of walking
// an iterator. The event base must still exist here, as the events are freed against it.
MetricsHttp::~MetricsHttp() {
    while (!conns_.empty()) Close(*conns_.begin());
    if (pauseEv_) event_free(pauseEv_);
    if (listener_) evconnlistener_free(listener_);
}

std::string MetricsHttp::Listen(const std::string &host, int port, std::string &boundText) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a name is refused at once rather than looked up, which could block the loop.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const std::string portText = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0) return std::string("bad address: ") + gai_strerror(rc);
    // Non-blocking, as libevent requires of a socket handed to evconnlistener_new.
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return std::strerror(errno);
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
        // errno is saved first, because the clean-up calls may overwrite it.
        int e = errno;
        freeaddrinfo(res);
        close(fd);
        return std::strerror(e);
    }
    freeaddrinfo(res);
    listener_ = evconnlistener_new(base_, OnAccept, this, LEV_OPT_CLOSE_ON_FREE, -1, fd);
    pauseEv_ = evtimer_new(base_, OnPauseOver, this);
    if (!listener_ || !pauseEv_) {
        // Once made, the listener owns the descriptor through LEV_OPT_CLOSE_ON_FREE. Closing it
        // here when only the timer failed would close it twice.
        if (!listener_) close(fd);
        return "cannot make the metrics listener";
    }
    evconnlistener_set_error_cb(listener_, OnAcceptError);
    // The address is read back from the socket, because with port 0 the kernel has chosen the
    // port. IPv6 gets brackets to keep its colons apart from the port's.
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char h[NI_MAXHOST] = {0}, s[NI_MAXSERV] = {0};
    getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, h, sizeof(h), s, sizeof(s),
                NI_NUMERICHOST | NI_NUMERICSERV);
    port_ = std::atoi(s);
    boundText =
        ss.ss_family == AF_INET6 ? std::string("[") + h + "]:" + s : std::string(h) + ":" + s;
    return "";
}

// At most one line a second, with the count of those left out.
void MetricsHttp::LogLimited(const std::string &what) {
    const long long now = BEK_MonotonicMs();
    // With messages at 5000, 5200, 5900 and 6100 ms, the first is logged, the next two are
    // counted, and the last writes "2 more" and then itself. The count waits for that next
    // message; no timer flushes it.
    if (now - lastLogMs_ < 1000) {
        ++leftOut_;
        return;
    }
    if (leftOut_ > 0)
        log_("limit metrics: " + std::to_string(leftOut_) + " more in the last second");
    log_("limit metrics: " + what);
    lastLogMs_ = now;
    leftOut_ = 0;
}

void MetricsHttp::OnAccept(evconnlistener *, int fd, sockaddr *, int, void *arg) {
    MetricsHttp &m = *static_cast<MetricsHttp *>(arg);
    // Checked before anything is allocated; the descriptor is still ours, so it is closed by hand.
    if (static_cast<int>(m.conns_.size()) >= m.limits_.maxConnections) {
        m.LogLimited("connection refused: " + std::to_string(m.limits_.maxConnections) +
                     " metrics connections already open");
        close(fd);
        return;
    }
    Conn *c = new Conn{&m};
    c->bev = bufferevent_socket_new(m.base_, fd, BEV_OPT_CLOSE_ON_FREE);
    c->deadline = evtimer_new(m.base_, OnDeadline, c);
    // The half-made connection is inserted so that Close can release whichever part exists. The
    // descriptor is closed here only when no bufferevent took it over.
    if (!c->bev || !c->deadline) {
        if (!c->bev) close(fd);
        m.conns_.insert(c);
        return m.Close(c);
    }
    m.conns_.insert(c);
    // The head is read into memory up to its bound, no further.
    bufferevent_setwatermark(c->bev, EV_READ, 0, kMaxRequestHead + 1);
    // OnWritten stays unset until a reply is queued, since it closes the connection whenever it
    // finds the output empty.
    bufferevent_setcb(c->bev, OnRead, nullptr, OnEvent, c);
    bufferevent_enable(c->bev, EV_READ);
    // Split into seconds and microseconds: 1500 ms is 1 s and 500000 us. The timer is added once
    // and not renewed on reads.
    timeval tv{m.limits_.deadlineMs / 1000, (m.limits_.deadlineMs % 1000) * 1000};
    evtimer_add(c->deadline, &tv);
}

void MetricsHttp::OnAcceptError(evconnlistener *listener, void *arg) {
    MetricsHttp &m = *static_cast<MetricsHttp *>(arg);
    // Out of descriptors or memory: the listen queue stays readable, so
    // accepting pauses instead of spinning.
    m.LogLimited(std::string("accept: ") + std::strerror(EVUTIL_SOCKET_ERROR()));
    evconnlistener_disable(listener);
    // 100 ms, after which OnPauseOver enables the listener again; if accept still fails, the next
    // error starts another pause.
    timeval pause{0, 100000};
    evtimer_add(m.pauseEv_, &pause);
}

void MetricsHttp::OnPauseOver(int, short, void *arg) {
    evconnlistener_enable(static_cast<MetricsHttp *>(arg)->listener_);
}

// Runs on each arrival and searches the buffer from its start, which the read watermark keeps
// short. Only the presence of a blank line counts, with CRLF or bare LF endings; its position is
// not used.
void MetricsHttp::OnRead(bufferevent *bev, void *arg) {
    Conn &c = *static_cast<Conn *>(arg);
    evbuffer *in = bufferevent_get_input(bev);
    const size_t have = evbuffer_get_length(in);
    evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
    if (end.pos < 0) end = evbuffer_search(in, "\n\n", 2, nullptr);
    if (end.pos < 0) {
        // The watermark is one byte above this bound so that have can exceed it. If they were
        // equal, reading would stop at 8192 and an oversized head would sit until the deadline
        // instead of getting its 431.
        if (have <= kMaxRequestHead) return; // the rest of the head may follow
        bufferevent_disable(bev, EV_READ);
        const std::string r = Reply(431, "Request Header Fields Too Large", "text/plain",
                                    "the request head is larger than 8192 bytes\n", false);
        // The bytes are copied into the output buffer, so r may go out of scope.
        bufferevent_write(bev, r.data(), r.size());
        bufferevent_setcb(bev, nullptr, OnWritten, OnEvent, &c);
        return;
    }
    c.owner->Answer(c);
}

void MetricsHttp::Answer(Conn &c) {
    evbuffer *in = bufferevent_get_input(c.bev);
    size_t n = 0;
    // Takes only the first line; the headers stay unread in the buffer. The line is allocated by
    // libevent and must be freed, and a null one leaves request empty, which ends as a 400.
    char *line = evbuffer_readln(in, &n, EVBUFFER_EOL_CRLF);
    std::string request = line ? std::string(line, n) : std::string();
    std::free(line);
    // Nothing after the head is read: one request a connection.
    bufferevent_disable(c.bev, EV_READ);
    // In "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4. With no first space, npos carries over to sp2.
    const size_t sp1 = request.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    const std::string method = request.substr(0, sp1);
    const std::string target =
        sp1 == std::string::npos
            ? ""
            : request.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    const bool head = method == "HEAD";
    std::string r;
    // The npos test must come first, as sp2 + 1 would wrap to 0. The page is built only in the
    // last branch, so refused requests do not cost a call to page_.
    if (sp2 == std::string::npos || request.compare(sp2 + 1, 5, "HTTP/") != 0)
        r = Reply(400, "Bad Request", "text/plain", "not an HTTP request\n", false);
    else if (method != "GET" && !head)
        r = Reply(405, "Method Not Allowed", "text/plain", "GET or HEAD\n", false);
    else if (target != "/metrics" && target.compare(0, 9, "/metrics?") != 0)
        r = Reply(404, "Not Found", "text/plain", "the metrics are at /metrics\n", head);
    else
        r = Reply(200, "OK", "text/plain; version=0.0.4; charset=utf-8", page_(), head);
    bufferevent_write(c.bev, r.data(), r.size());
    bufferevent_setcb(c.bev, nullptr, OnWritten, OnEvent, &c);
}

// The reply has gone out: the connection closes.
void MetricsHttp::OnWritten(bufferevent *bev, void *arg) {
    // Closing with bytes still queued would cut the reply short, as freeing the bufferevent
    // discards its output.
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
        Conn *c = static_cast<Conn *>(arg);
        c->owner->Close(c);
    }
}

// Stays set before and after the reply is queued. A client that ends its stream before the head is
// complete gets no answer.
void MetricsHttp::OnEvent(bufferevent *, short, void *arg) {
    Conn *c = static_cast<Conn *>(arg);
    c->owner->Close(c); // end of stream, or an error
}

// Fires in any phase, so a client that reads its reply too slowly is cut off as well and its place
// is freed.
void MetricsHttp::OnDeadline(int, short, void *arg) {
    Conn *c = static_cast<Conn *>(arg);
    c->owner->Close(c);
}

// The one place a Conn is destroyed; callers must not touch c afterwards. Freeing the bufferevent
// closes the socket, and event_free also cancels a pending deadline, so OnDeadline cannot run on a
// deleted Conn.
void MetricsHttp::Close(Conn *c) {
    conns_.erase(c);
    if (c->bev) bufferevent_free(c->bev);
    if (c->deadline) event_free(c->deadline);
    delete c;
}

} // namespace kvx_relay
