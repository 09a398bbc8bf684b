// The start request text: a small JSON object over five CR LF lines.
#include "control_payloads.h"

#include <cinttypes>
#include <cstdio>

#include "framing.h"

namespace kvx {

void AppendJsonEscaped(std::string &out, const std::string &s) {
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
}

int FormatStartRequestText(std::string &text, const std::string &url, int64_t timestamp,
                           const std::string &uuid) {
    if (url.empty() || uuid.empty() || timestamp == 0) return -1;
    // Escaping only lengthens the values: values that alone exceed the
    // limit are refused before any text is built.
    if (url.size() > kStartTextMax || uuid.size() > kStartTextMax - url.size()) return -1;
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%" PRId64, timestamp);

    // Plain values give exactly the bytes of
    //   {\r\n "url":"%s",\r\n "timestamp":"%lld",\r\n "uuid":"%s"\r\n}
    std::string t;
    t.reserve(64 + url.size() + uuid.size());
    t += "{\r\n \"url\":\"";
    AppendJsonEscaped(t, url);
    t += "\",\r\n \"timestamp\":\"";
    t += digits;
    t += "\",\r\n \"uuid\":\"";
    AppendJsonEscaped(t, uuid);
    t += "\"\r\n}";
    if (t.size() > kStartTextMax) return -1;
    text.swap(t);
    return static_cast<int>(text.size());
}

} // namespace kvx
