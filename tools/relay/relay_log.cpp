#include "relay_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kvx_relay {

std::string Esc(const std::string &value, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const size_t n = value.size() < cap ? value.size() : cap;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (value.size() > cap) out += "...";
    return out;
}

RelayLog::RelayLog(Sink sink) : sink_(std::move(sink)) {}

void RelayLog::Line(const char *fmt, ...) const {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // A line end can only come from a value that skipped Esc: never split.
    for (char *p = msg; *p; ++p)
        if (*p == '\n' || *p == '\r') *p = ' ';
    if (sink_) {
        sink_(msg);
        return;
    }
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s.%03d kvx-relay: %s\n", stamp, ms, msg);
    std::fflush(stderr);
}

} // namespace kvx_relay
