// The relay's start request reader on any bytes: no overrun, and whatever it
// accepts has the members it promises; the talk query of an accepted URL
// holds only keys that occur in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "start_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    kvx_relay::StartRequest req;
    const std::string err = kvx_relay::ParseStartRequest(body, req);
    if (err.empty()) {
        Check(!req.url.empty());
        Check(!req.uuid.empty());
        Check(req.timestampValue != 0);
        Check(std::to_string(req.timestampValue) == req.timestamp ||
              req.timestamp.find_first_not_of("-0123456789") == std::string::npos);
        for (const auto &kv : kvx_relay::ParseTalkQuery(req.url)) {
            Check(!kv.first.empty());
            Check(kv.first.find('&') == std::string::npos &&
                  kv.first.find('=') == std::string::npos);
            Check(req.url.find(kv.first) != std::string::npos);
        }
    }
    kvx_relay::ParseTalkQuery(body);
    return 0;
}
