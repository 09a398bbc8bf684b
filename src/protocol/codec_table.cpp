// The codec names of a start reply and their codes, and the lookup that turns
// an accepted reply text into a codec code.
#include "codec_table.h"

#include "key_values.h"

namespace kvx {

// Search order matters: every name that contains another name of the table
// comes before it ("ADPCM" before "PCM", "G726_A" before "G726", ...), so a
// name is never taken for a shorter one inside it.
const CodecEntry kCodecTable[] = {
    {"G722", 0},        {"G711_MU", 1},     {"G711_A", 2},      {"G723", 3},
    {"MP1L2", 4},       {"MP2L2_32", 15},   {"MP2L2_64", 16},   {"MP2L2", 5},
    {"G726_A", 8},      {"G726_16", 9},     {"G726", 6},        {"AAC_32", 17},
    {"AAC_64", 18},     {"AAC", 7},         {"G729_A", 22},     {"G729_B", 23},
    {"G729", 10},       {"ADPCM", 11},      {"AMR_NB", 12},     {"RAW_DATA8", 13},
    {"RAW_UDATA16", 14}, {"OPUS_8", 19},    {"OPUS_16", 20},    {"OPUS_48", 21},
    {"PCM", 24},        {"MP3", 25},        {"AC3", 26},        {"RAW", 99},
};
const size_t kCodecTableSize = sizeof(kCodecTable) / sizeof(kCodecTable[0]);

namespace {
constexpr int kDefaultCodec = 1; // G711_MU
const char kValueKey[] = "audio_code_value";
const char kValueLeadIn[] = "audio_code_value=";
const char kTypeKey[] = "audio_code_type";
} // namespace

int LookupCodec(const std::string &text) {
    if (text.empty())
        return kDefaultCodec;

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
    if (text.find(kTypeKey) == std::string::npos)
        return kDefaultCodec;
    for (size_t i = 0; i < kCodecTableSize; ++i) {
        if (text.find(kCodecTable[i].name) != std::string::npos)
            return kCodecTable[i].code;
    }
    return kDefaultCodec;
}

const char *CodecName(int code) {
    for (size_t i = 0; i < kCodecTableSize; ++i) {
        if (kCodecTable[i].code == code)
            return kCodecTable[i].name;
    }
    return nullptr;
}

} // namespace kvx
