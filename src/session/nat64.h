// NAT64 hosts: a host text "64:ff9b::<IPv4 host>" asks for the relay's IPv4
// address to be reached over IPv6 through the well-known NAT64 prefix.
#ifndef KVX_SESSION_NAT64_H
#define KVX_SESSION_NAT64_H

#include <string>

namespace kvx {

// The well-known NAT64 prefix, as it stands at the front of a host text.
constexpr char kNat64Prefix[] = "64:ff9b::";
constexpr size_t kNat64PrefixLength = sizeof(kNat64Prefix) - 1;

// True when host starts with the prefix and has something behind it; inner
// then gets that rest (the IPv4 host). The prefix alone does not count.
bool SplitNat64Host(const std::string &host, std::string *inner);

// The IPv6 text of the NAT64-synthesised address of a dotted-decimal IPv4
// address ("1.2.3.4" gives "64:ff9b::1.2.3.4"). False, with text left empty,
// when ipv4 is not four decimal numbers of 0 to 255 without leading zeros.
bool Nat64AddressText(const std::string &ipv4, std::string *text);

} // namespace kvx

#endif
