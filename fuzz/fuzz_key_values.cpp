// The reply-text splitter on any bytes, and the lenient number reading of its
// values against the C library's strtoll with the same saturation.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "key_values.h"
#include "fuzz_check.h"

namespace {

int32_t Reference(const std::string &value) {
    const std::string c = value.substr(0, value.find('\0'));
    long long v = std::strtoll(c.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char separator = (data[0] & 1) ? '&' : ';';
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    kvx::KeyMap map;
    kvx::SplitKeyValues(map, text, separator);
    for (const auto &kv : map) {
        Check(!kv.first.empty());
        Check(kv.first.find('=') == std::string::npos);
        Check(text.find(kv.first + "=" + kv.second) != std::string::npos);
        Check(kvx::ReadInt32Clamped(kv.second) == Reference(kv.second));
    }
    Check(kvx::ReadInt32Clamped(text) == Reference(text));
    return 0;
}
