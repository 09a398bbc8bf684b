// kvx-relay's log: one line per event, in one format,
//   <event> [#<connection>] <details>
// e.g. "connect #7 from 127.0.0.1:40112", "close #7 (talk over)",
// "input #7 error: unknown message kind 9; closing". The standard-error sink
// puts "<local time> kvx-relay: " in front. Every value that came off the
// network goes through Esc first, so a client cannot forge a line.
//
// Logging never holds up a loop: a line is put on a bounded queue that one
// thread of the log's own writes out. When the queue is full (standard error
// is not being drained), the oldest waiting line is dropped and counted.
// Lines about connections are also rate-limited, so a flood of connections
// cannot flood the log: past the rate they are left out and counted, and the
// next line that is written says how many were.
#ifndef KVX_TOOLS_RELAY_RELAY_LOG_H
#define KVX_TOOLS_RELAY_RELAY_LOG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvx_relay {

// Printable ASCII stays as it is; a backslash and every other byte become
// \xHH. Past cap bytes of the value the rest is left out and "..." follows.
std::string Esc(const std::string &value, size_t cap = 96);

struct LogLimits {
    size_t queueLines = 8192;  // lines waiting to be written, at most
    int linesPerSecond = 1000; // connection lines, on average (0: no limit)
    int burstLines = 2000;     // connection lines at once
};

class RelayLog {
public:
    using Sink = std::function<void(const std::string &)>;
    // An unset sink writes to standard error, one whole line per write. The
    // sink is called on the log's own thread.
    explicit RelayLog(Sink sink = Sink(), LogLimits limits = LogLimits());
    ~RelayLog();
    RelayLog(const RelayLog &) = delete;
    RelayLog &operator=(const RelayLog &) = delete;

    // A line about one connection: rate-limited.
    void Line(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // A line about the relay itself (listening, limits, summaries, stop):
    // never left out by the rate limit.
    void Notice(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

    // Lines dropped because the queue was full; lines left out by the rate.
    uint64_t Dropped() const;
    uint64_t Suppressed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kvx_relay

#endif
