// NAT64 hosts: which host texts carry the prefix, and the IPv6 text of the
// synthesised address that such a host connects to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bek.h"
#include "nat64.h"

namespace {

TEST(Nat64, RecognisesThePrefixOnlyWithAHostBehindIt) {
    struct Row {
        const char *host;
        bool prefixed;
        const char *inner;
    } rows[] = {
        {"64:ff9b::1.2.3.4", true, "1.2.3.4"},
        {"64:ff9b::relay.example", true, "relay.example"},
        {"64:ff9b::7f00:1", true, "7f00:1"}, // a plain IPv6 text: the rest is no IPv4 host
        {"64:ff9b::", false, ""},
        {"64:ff9b:", false, ""},
        {"64:FF9B::1.2.3.4", false, ""}, // the prefix is matched exactly
        {" 64:ff9b::1.2.3.4", false, ""},
        {"1.2.3.4", false, ""},
        {"", false, ""},
    };
    for (const Row &row : rows) {
        std::string inner = "untouched";
        EXPECT_EQ(kvx::SplitNat64Host(row.host, &inner), row.prefixed) << row.host;
        EXPECT_EQ(inner, row.prefixed ? row.inner : "untouched") << row.host;
    }
}

// The formed text is one the runtime accepts as an IPv6 address: the
// prefix's address with the IPv4 address in its last 32 bits.
TEST(Nat64, FormsTheSynthesisedIPv6AddressOfADottedQuad) {
    ASSERT_EQ(BEK_Init(), 0);
    struct Row {
        const char *ipv4;
        const char *text; // nullptr: refused
    } rows[] = {
        {"1.2.3.4", "64:ff9b::1.2.3.4"},
        {"127.0.0.1", "64:ff9b::127.0.0.1"},
        {"0.0.0.0", "64:ff9b::0.0.0.0"},
        {"255.255.255.255", "64:ff9b::255.255.255.255"},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.4 ", nullptr},
        {"01.2.3.4", nullptr}, // octal to some resolvers
        {"1..3.4", nullptr},
        {"1.2.3.1000", nullptr},
        {"relay.example", nullptr},
        {"::1", nullptr},
        {"", nullptr},
    };
    for (const Row &row : rows) {
        std::string text = "stale";
        EXPECT_EQ(kvx::Nat64AddressText(row.ipv4, &text), row.text != nullptr) << row.ipv4;
        EXPECT_EQ(text, row.text ? row.text : "") << row.ipv4;
        if (row.text == nullptr) continue;
        BEK_SockAddr addr;
        ASSERT_EQ(BEK_MakeAddrByString(BEK_AF_INET6, text.c_str(), 7300, &addr), 0) << text;
        // The IPv6 address follows family, port and flow information.
        const unsigned char *bytes = addr.u.addr + 8;
        const unsigned char prefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(bytes, prefix, sizeof(prefix)), 0) << text;
        unsigned a = 0, b = 0, c = 0, d = 0;
        ASSERT_EQ(std::sscanf(row.ipv4, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        EXPECT_EQ(bytes[12], a);
        EXPECT_EQ(bytes[13], b);
        EXPECT_EQ(bytes[14], c);
        EXPECT_EQ(bytes[15], d);
    }
    EXPECT_FALSE(kvx::Nat64AddressText("1.2.3.4", nullptr));
    BEK_Fini();
}

} // namespace
