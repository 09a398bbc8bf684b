// The codecs a talk can have: their names, as a start reply names them, and
// their codes, the public KVXCLN_CODEC_* constants. The table is constant and
// header-only, so tools and tests can use it without linking the library;
// only the reply lookup needs the library's code.
#ifndef KVX_PROTOCOL_CODEC_TABLE_H
#define KVX_PROTOCOL_CODEC_TABLE_H

#include <cstddef>
#include <iterator>
#include <string>

#include "kvx_client_lib.h"

namespace kvx {

struct CodecEntry {
    const char *name;
    int code;
};

// The entry's name is the constant's name after KVXCLN_CODEC_, so the two
// cannot drift apart.
#define KVX_CODEC_ENTRY(name)                                                                      \
    CodecEntry { #name, KVXCLN_CODEC_##name }

// In search order: a name that contains another name of the table comes
// before it ("ADPCM" before "PCM", "G726_A" before "G726", ...), so a reply's
// name is never taken for a shorter one inside it.
inline constexpr CodecEntry kCodecTable[] = {
    KVX_CODEC_ENTRY(G722),     KVX_CODEC_ENTRY(G711_MU),   KVX_CODEC_ENTRY(G711_A),
    KVX_CODEC_ENTRY(G723),     KVX_CODEC_ENTRY(MP1L2),     KVX_CODEC_ENTRY(MP2L2_32),
    KVX_CODEC_ENTRY(MP2L2_64), KVX_CODEC_ENTRY(MP2L2),     KVX_CODEC_ENTRY(G726_A),
    KVX_CODEC_ENTRY(G726_16),  KVX_CODEC_ENTRY(G726),      KVX_CODEC_ENTRY(AAC_32),
    KVX_CODEC_ENTRY(AAC_64),   KVX_CODEC_ENTRY(AAC),       KVX_CODEC_ENTRY(G729_A),
    KVX_CODEC_ENTRY(G729_B),   KVX_CODEC_ENTRY(G729),      KVX_CODEC_ENTRY(ADPCM),
    KVX_CODEC_ENTRY(AMR_NB),   KVX_CODEC_ENTRY(RAW_DATA8), KVX_CODEC_ENTRY(RAW_UDATA16),
    KVX_CODEC_ENTRY(OPUS_8),   KVX_CODEC_ENTRY(OPUS_16),   KVX_CODEC_ENTRY(OPUS_48),
    KVX_CODEC_ENTRY(PCM),      KVX_CODEC_ENTRY(MP3),       KVX_CODEC_ENTRY(AC3),
    KVX_CODEC_ENTRY(RAW),
};
#undef KVX_CODEC_ENTRY
inline constexpr size_t kCodecTableSize = std::size(kCodecTable);

// The codec of a reply that names none.
inline constexpr int kDefaultCodec = KVXCLN_CODEC_G711_MU;

// The table's name for a code, or nullptr.
constexpr const char *CodecName(int code) {
    for (const CodecEntry &e : kCodecTable)
        if (e.code == code) return e.name;
    return nullptr;
}

// The codec named by an accepted reply text; kDefaultCodec when none is named.
int LookupCodec(const std::string &text);

namespace codec_table_checks {

constexpr bool Contains(const char *hay, const char *needle) {
    for (; *hay != '\0'; ++hay) {
        size_t i = 0;
        while (needle[i] != '\0' && hay[i] == needle[i]) ++i;
        if (needle[i] == '\0') return true;
    }
    return false;
}

// No entry is shadowed by an earlier name inside it, and codes are unique.
constexpr bool SearchOrderHolds() {
    for (size_t i = 0; i < kCodecTableSize; ++i)
        for (size_t j = i + 1; j < kCodecTableSize; ++j)
            if (Contains(kCodecTable[j].name, kCodecTable[i].name) ||
                kCodecTable[i].code == kCodecTable[j].code)
                return false;
    return true;
}
static_assert(SearchOrderHolds(), "a codec name must come before every name it contains");

} // namespace codec_table_checks

} // namespace kvx

#endif
