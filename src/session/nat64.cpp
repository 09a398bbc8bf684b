// NAT64 host recognition and address formation: pure text in, text out.
#include "nat64.h"

namespace kvx {

bool SplitNat64Host(const std::string &host, std::string *inner) {
    if (host.size() <= kNat64PrefixLength || host.compare(0, kNat64PrefixLength, kNat64Prefix) != 0)
        return false;
    if (inner != nullptr) *inner = host.substr(kNat64PrefixLength);
    return true;
}

namespace {

// Reads one decimal octet at text[*pos]; leading zeros would be read as
// octal by some resolvers, so they are refused.
bool ReadOctet(const std::string &text, size_t *pos) {
    size_t i = *pos;
    unsigned value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[*pos] == '0')) return false;
    *pos = i;
    return true;
}

} // namespace

bool Nat64AddressText(const std::string &ipv4, std::string *text) {
    if (text == nullptr) return false;
    text->clear();
    size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= ipv4.size() || ipv4[pos] != '.') return false;
            ++pos;
        }
        if (!ReadOctet(ipv4, &pos)) return false;
    }
    if (pos != ipv4.size()) return false;
    *text = kNat64Prefix + ipv4;
    return true;
}

} // namespace kvx
