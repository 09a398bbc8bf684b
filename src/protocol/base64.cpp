// Base64 over the standard alphabet. The decoder is lenient: it keeps only the
// alphabet and "=", completes a short last group with 'A', and reads "=" as
// 63 wherever a value is taken from it, so it never fails on content.
#include "base64.h"

#include <cstring>
#include <string>

namespace kvx {

namespace {

// Decoding first gathers the kept characters of a NUL-terminated text, then turns each group of
// four into up to three bytes. Base64DecodedBound filters through the same ValueOf, so its result
// covers whatever Base64Decode writes. Encoding goes by length instead, so its input may contain
// zero bytes.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a kept character; "=" reads as 63. -1 for a character that is
// dropped.
int ValueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/' || c == '=') return 63;
    return -1;
}

} // namespace

// Rounds up to whole groups, so 5 kept characters need 6 bytes. "=" counts as kept, which makes
// this an upper bound: "QQ==" gives 3 although decoding writes 1.
size_t Base64DecodedBound(const char *text) {
    if (text == nullptr) return 0;
    size_t kept = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (ValueOf(*p) >= 0) ++kept;
    }
    return (kept + 3) / 4 * 3;
}

int Base64Decode(const char *text, unsigned char *out) {
    if (text == nullptr || *text == '\0' || out == nullptr) return 0;
    std::string kept;
    try {
        // Reserving the full text length means the later push_back calls cannot allocate, so this
        // is the only place that can throw.
        kept.reserve(std::strlen(text));
    } catch (...) {
        return 0;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (ValueOf(*p) >= 0) kept.push_back(static_cast<char>(*p));
    }

    int written = 0;
    // A filled-in 'A' is not "=", so a short group still writes three bytes: "QQ" is read as
    // "QQAA" and gives 0x41, 0, 0.
    for (size_t i = 0; i < kept.size(); i += 4) {
        unsigned char c[4];
        for (size_t k = 0; k < 4; ++k)
            c[k] = (i + k < kept.size()) ? static_cast<unsigned char>(kept[i + k]) : 'A';
        unsigned w = static_cast<unsigned>(ValueOf(c[0]));
        unsigned x = static_cast<unsigned>(ValueOf(c[1]));
        unsigned y = static_cast<unsigned>(ValueOf(c[2]));
        unsigned z = static_cast<unsigned>(ValueOf(c[3]));
        out[written++] = static_cast<unsigned char>(((w << 2) | (x >> 4)) & 0xFF);
        // Each "=" in the last two places drops only its own byte: "QUI=" gives 0x41, 0x42 and no
        // third byte.
        if (c[2] != '=') out[written++] = static_cast<unsigned char>(((x << 4) | (y >> 2)) & 0xFF);
        if (c[3] != '=') out[written++] = static_cast<unsigned char>(((y << 6) | z) & 0xFF);
    }
    return written;
}

std::string Base64Encode(const unsigned char *data, size_t len) {
    std::string out;
    if (data == nullptr || len == 0) return out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // The leftover byte sits in the top 8 of 24 bits, so two characters carry it with four zero
    // bits below: 0x41 becomes "QQ==".
    if (len - i == 1) {
        unsigned v = unsigned(data[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (len - i == 2) {
        unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out += "=";
    }
    return out;
}

} // namespace kvx
