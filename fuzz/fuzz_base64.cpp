// The lenient base64 decoder on any text, into an area of exactly the bound
// it announces, and the encoder's round trip through it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size); // up to its first zero
    const size_t bound = kvx::Base64DecodedBound(text.c_str());
    std::vector<unsigned char> out(bound); // exact size: ASan sees any write past it
    int n = kvx::Base64Decode(text.c_str(), out.empty() ? nullptr : out.data());
    Check(n >= 0 && static_cast<size_t>(n) <= bound);

    const std::string encoded = kvx::Base64Encode(data, size);
    Check(encoded.size() == (size + 2) / 3 * 4);
    std::vector<unsigned char> back(kvx::Base64DecodedBound(encoded.c_str()));
    int m = kvx::Base64Decode(encoded.c_str(), back.empty() ? nullptr : back.data());
    Check(static_cast<size_t>(m) == size);
    Check(size == 0 || std::equal(data, data + size, back.begin()));
    return 0;
}
