// Talk URLs of any bytes: no overrun, and whatever is accepted keeps the host
// rules. The same bytes go through the start text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control_payloads.h"
#include "framing.h"
#include "talk_url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string ctext = text.substr(0, text.find('\0'));

    std::string host;
    int port = 0;
    if (kvx::ParseTalkUrlText(text, host, port) == 0) {
        Check(ctext.compare(0, 6, "kvx://") == 0);
        Check(ctext.find("talk?") != std::string::npos);
        Check(!host.empty() && host.size() <= kvx::kMaxHostLength);
        Check(host.find('\0') == std::string::npos);
        bool bracketed = ctext.size() > 6 && ctext[6] == '[';
        Check(host.find(bracketed ? ']' : ':') == std::string::npos);
        Check(ctext.compare(bracketed ? 7 : 6, host.size(), host) == 0);
    }

    std::string start;
    int n = kvx::FormatStartRequestText(start, text, 1, "u");
    if (n >= 0) {
        Check(static_cast<size_t>(n) == start.size() && start.size() <= kvx::kStartTextMax);
        const std::string lead = "{\r\n \"url\":\"";
        Check(start.compare(0, lead.size(), lead) == 0);
        Check(start.compare(start.size() - 3, 3, "\r\n}") == 0);
        // Control characters of the url are escaped: only the text's own
        // line ends remain.
        for (unsigned char c : start.substr(lead.size(), start.size() - lead.size() - 3))
            Check(c >= 0x20 || c == '\r' || c == '\n');
    } else {
        Check(start.empty());
    }
    return 0;
}
