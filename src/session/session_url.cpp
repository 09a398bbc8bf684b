// Host and port out of a talk URL, and out of the head of a relay's redirect
// text. A small matcher walks the text with the same rules as the scan
// patterns
//   kvx://%[^:]:%d/talk?...       (plain)
//   kvx://[%[^]]]:%d/talk?...     (bracketed, for an IPv6 address)
//   kvx://%[^:]:%d/               (redirect head)
// and stops at the first character that does not match; only host and port
// are taken.
#include <cstring>
#include <string>

#include "key_values.h"
#include "talk_session.h"
#include "talk_url.h"

namespace kvx {

namespace {

const char kScheme[] = "kvx://";
constexpr size_t kSchemeLength = sizeof(kScheme) - 1;

// The texts come from the application as zero-terminated strings: a zero
// byte ends the text, so the host handed on is exactly what a C string of it
// would name.
std::string CText(const std::string &s) {
    size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

// Reads one or more characters from pos up to the first stop character or
// the end. Returns the position after the host, or npos when no character
// was read or the host is longer than kMaxHostLength.
size_t ScanHost(const std::string &s, size_t pos, char stop, std::string &host) {
    size_t end = s.find(stop, pos);
    if (end == std::string::npos) end = s.size();
    if (end == pos || end - pos > kMaxHostLength) return std::string::npos;
    host.assign(s, pos, end - pos);
    return end;
}

} // namespace

int ParseTalkUrlText(const std::string &urlIn, std::string &host, int &port) {
    const std::string url = CText(urlIn);
    if (url.empty()) return -1;
    if (url.find(kScheme) == std::string::npos) return -1;
    if (url.find("talk?") == std::string::npos) return -1;
    host.clear();
    port = 0;

    if (url.compare(0, kSchemeLength, kScheme) != 0) return -1;
    bool bracketed = url.size() > kSchemeLength && url[kSchemeLength] == '[';
    size_t pos = kSchemeLength + (bracketed ? 1 : 0);
    std::string h;
    size_t after = ScanHost(url, pos, bracketed ? ']' : ':', h);
    if (after == std::string::npos) return -1;

    // The host is read: the URL is accepted whatever follows. The port is
    // taken only when its literal lead-in matches.
    // The port is read like "%d"; values beyond the int range saturate, so
    // they stay outside any port range.
    int32_t p = 0;
    if (bracketed) {
        if (after + 1 < url.size() && url[after] == ']' && url[after + 1] == ':')
            ScanInt32(url, after + 2, p);
    } else if (after < url.size() && url[after] == ':') {
        ScanInt32(url, after + 1, p);
    }
    host = h;
    port = p;
    return 0;
}

int ParseRedirectHead(const std::string &headIn, std::string &host, int &port) {
    const std::string head = CText(headIn);
    host.clear();
    port = 0;

    // A head that ends inside the scheme, or right after it, has no host: it
    // is not refused here, and the empty host fails at the connect step.
    for (size_t i = 0; i < kSchemeLength; ++i) {
        if (i >= head.size()) return 0;
        if (head[i] != kScheme[i]) return -1;
    }
    if (head.size() == kSchemeLength) return 0;
    std::string h;
    size_t after = ScanHost(head, kSchemeLength, ':', h);
    if (after == std::string::npos) return -1;
    int32_t p = 0;
    if (after < head.size() && head[after] == ':') ScanInt32(head, after + 1, p);
    host = h;
    port = p;
    return 0;
}

int CTalkClnSession::ParseTalkUrl(std::string &host, int &port) const {
    return ParseTalkUrlText(url, host, port);
}

} // namespace kvx
