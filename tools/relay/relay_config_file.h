// kvx-relay's configuration file: "name = value" lines, "#" or ";" comments.
// The file is read whole first (a regular file only, of bounded size), then
// line by line: a line is taken whole or refused with its number, and an
// indented line is refused rather than taken as the continuation of the
// line above.
#ifndef KVX_TOOLS_RELAY_RELAY_CONFIG_FILE_H
#define KVX_TOOLS_RELAY_RELAY_CONFIG_FILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kvx_relay {

// Largest configuration file read, in bytes.
constexpr size_t kMaxConfigFileBytes = 65536;
// Longest line, in bytes, without its line end.
extern const size_t kMaxConfigLineBytes;

struct ConfigEntry {
    int line = 0; // 1 for the file's first line
    std::string name, value;
};

struct ConfigReading {
    std::vector<ConfigEntry> entries; // in the file's order
    // Empty when the file was read. Else why not: "cannot read" (the file
    // is missing, unreadable, not a regular file or too large) sets
    // cannotRead; a bad line does not.
    std::string error;
    bool cannotRead = false;
};

// Reads the file at path. The error texts start with the path.
ConfigReading ReadConfigFile(const std::string &path);

} // namespace kvx_relay

#endif
