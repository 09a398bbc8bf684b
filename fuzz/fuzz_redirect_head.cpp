// The head of a relay's redirect text ("kvx://host:port/", the text before
// its first "talk://") of any bytes: no overrun; an accepted head names a
// host that keeps the host rules and stands in the text as given; and the
// host and port it gives read back the same from the plain form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "talk_url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // The head is read as a C text: bytes from the first zero on are not
    // part of it.
    const std::string ctext = text.substr(0, text.find('\0'));
    const std::string scheme = "kvx://";

    std::string host = "stale";
    int port = -1;
    const int rc = kvx::ParseRedirectHead(text, host, port);
    if (rc != 0) {
        Check(rc == -1);
        Check(ctext.size() > scheme.size() ||
              ctext.compare(0, ctext.size(), scheme, 0, ctext.size()) != 0);
        return 0;
    }
    Check(host.size() <= kvx::kMaxHostLength);
    Check(host.find(':') == std::string::npos && host.find('\0') == std::string::npos);
    if (host.empty()) {
        // Only a head that ends inside or right after the scheme has no host.
        Check(port == 0 && ctext.size() <= scheme.size());
        Check(scheme.compare(0, ctext.size(), ctext) == 0);
        return 0;
    }
    Check(ctext.compare(0, scheme.size(), scheme) == 0);
    Check(ctext.compare(scheme.size(), host.size(), host) == 0);

    // The same host and port in the plain form read back unchanged; the
    // same text behind its first zero makes no difference.
    const std::string plain = scheme + host + ":" + std::to_string(port) + "/";
    std::string again;
    int againPort = -1;
    Check(kvx::ParseRedirectHead(plain, again, againPort) == 0);
    Check(again == host && againPort == port);
    Check(kvx::ParseRedirectHead(ctext, again, againPort) == 0);
    Check(again == host && againPort == port);
    return 0;
}
