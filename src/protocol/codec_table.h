// The codec names a start reply may carry, and their codes.
#ifndef KVX_PROTOCOL_CODEC_TABLE_H
#define KVX_PROTOCOL_CODEC_TABLE_H

#include <cstddef>
#include <string>

namespace kvx {

struct CodecEntry {
    const char *name;
    int code;
};

// In search order: a name that contains another comes before it.
extern const CodecEntry kCodecTable[];
extern const size_t kCodecTableSize;

// The codec named by an accepted reply text; 1 (G711_MU) when none is named.
int LookupCodec(const std::string &text);
// The table's name for a code, or nullptr.
const char *CodecName(int code);

} // namespace kvx

#endif
