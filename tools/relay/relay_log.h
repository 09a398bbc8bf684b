// kvx-relay's log: one line per event, in one format,
//   <event> [#<connection>] <details>
// e.g. "connect #7 from 127.0.0.1:40112", "close #7 (talk over)",
// "input #7 error: unknown message kind 9; closing". The standard-error sink
// puts "<local time> kvx-relay: " in front. Every value that came off the
// network goes through Esc first, so a client cannot forge a line.
#ifndef KVX_TOOLS_RELAY_RELAY_LOG_H
#define KVX_TOOLS_RELAY_RELAY_LOG_H

#include <cstddef>
#include <functional>
#include <string>

namespace kvx_relay {

// Printable ASCII stays as it is; a backslash and every other byte become
// \xHH. Past cap bytes of the value the rest is left out and "..." follows.
std::string Esc(const std::string &value, size_t cap = 96);

class RelayLog {
public:
    using Sink = std::function<void(const std::string &)>;
    // An unset sink writes to standard error, one whole line per write.
    explicit RelayLog(Sink sink = Sink());
    void Line(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
    Sink sink_;
};

} // namespace kvx_relay

#endif
