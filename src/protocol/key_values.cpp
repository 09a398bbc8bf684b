// Splitter for the relay's key=value reply texts, and the lenient reading of
// numbers in their values.
#include "key_values.h"

#include <cstdint>

namespace kvx {

void SplitKeyValues(KeyMap &map, const std::string &text, char separator) {
    map.clear();
    if (text.size() < 2) return;
    size_t pos = 0;
    for (;;) {
        size_t eq = text.find('=', pos);
        if (eq == std::string::npos) return;
        std::string key = text.substr(pos, eq - pos);
        pos = eq + 1;
        std::string value;
        size_t sep = text.find(separator, pos);
        if (sep != std::string::npos) {
            value = text.substr(pos, sep - pos);
            pos = sep + 1;
        } else {
            // The last value runs to the end, but the scan goes on from just
            // after its "=": a further "=" inside it starts another pair, so
            // a=b=c also yields b=c.
            value = text.substr(pos);
        }
        if (!key.empty()) map.emplace(std::move(key), std::move(value)); // first value wins
    }
}

bool ScanInt32(const std::string &text, size_t pos, int32_t &value) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                                 text[pos] == '\v' || text[pos] == '\f' || text[pos] == '\r'))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    // Accumulate with a cap just past the range, so long digit runs cannot
    // overflow; the cap then saturates to the nearest end of the range.
    const int64_t cap = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t v = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        v = v * 10 + (text[pos] - '0');
        if (v > cap) v = cap;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    value = static_cast<int32_t>(v);
    return true;
}

int32_t ReadInt32Clamped(const std::string &value) {
    int32_t v = 0;
    return ScanInt32(value, 0, v) ? v : 0;
}

} // namespace kvx
