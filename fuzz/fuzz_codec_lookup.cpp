// The codec lookup on any reply text: it never fails, and without either
// codec key it always gives the default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec_table.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int code = kvx::LookupCodec(text);

    const size_t valueAt = text.find("audio_code_value");
    const bool valueField =
        valueAt != std::string::npos && text.find(';', valueAt) != std::string::npos;
    if (!valueField) {
        if (text.find("audio_code_type") == std::string::npos)
            Check(code == 1);
        else
            Check(code == 1 || kvx::CodecName(code) != nullptr);
    }
    return 0;
}
