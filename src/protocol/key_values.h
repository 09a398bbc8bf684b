// Splitter for the relay's key=value reply texts.
#ifndef KVX_PROTOCOL_KEY_VALUES_H
#define KVX_PROTOCOL_KEY_VALUES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kvx {

// Unique keys, first occurrence wins.
using KeyMap = std::map<std::string, std::string>;

// Clears map and fills it with the pairs of text ("k=v" joined by separator).
void SplitKeyValues(KeyMap &map, const std::string &text, char separator);

// Reads a decimal number leniently (leading white space, optional sign,
// digits up to the first other character; no digits reads 0), clamped to the
// signed 32-bit range.
int32_t ReadInt32Clamped(const std::string &value);

// Reads a decimal number at pos the way "%d" does: optional white space, an
// optional sign, one or more digits, ending at the first other character.
// Values beyond the signed 32-bit range saturate to its nearest end. Returns
// false, leaving value alone, when no digit is found.
bool ScanInt32(const std::string &text, size_t pos, int32_t &value);

} // namespace kvx

#endif
