// The lookup that turns an accepted start reply text into a codec code.
#include "codec_table.h"

#include "key_values.h"

namespace kvx {

namespace {
const char kValueKey[] = "audio_code_value";
const char kValueLeadIn[] = "audio_code_value=";
const char kTypeKey[] = "audio_code_type";
} // namespace

int LookupCodec(const std::string &text) {
    if (text.empty()) return kDefaultCodec;

    // A number given with "audio_code_value" and closed by ";" is the code,
    // whatever its value; the names are then not searched.
    size_t valueAt = text.find(kValueKey);
    if (valueAt != std::string::npos) {
        size_t semi = text.find(';', valueAt);
        if (semi != std::string::npos) {
            const std::string field = text.substr(valueAt, semi - valueAt);
            const size_t leadIn = sizeof(kValueLeadIn) - 1;
            int32_t code = kDefaultCodec;
            if (field.compare(0, leadIn, kValueLeadIn) == 0 && ScanInt32(field, leadIn, code))
                return code;
            return kDefaultCodec;
        }
    }

    // Names count only in a text that speaks of "audio_code_type"; they are
    // then searched over the whole text, in table order.
    if (text.find(kTypeKey) == std::string::npos) return kDefaultCodec;
    for (size_t i = 0; i < kCodecTableSize; ++i) {
        if (text.find(kCodecTable[i].name) != std::string::npos) return kCodecTable[i].code;
    }
    return kDefaultCodec;
}

} // namespace kvx
