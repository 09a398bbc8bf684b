// The library's log facility: the exported SetKVXLogSwitch, InitKVXLogCallback
// and KVXWriteLog (declared in the public header), plus the pieces the tests
// reach directly.
#ifndef KVX_LOG_KVX_LOG_H
#define KVX_LOG_KVX_LOG_H

#include <cstddef>
#include <cstdint>

#include "kvx_client_lib.h"

namespace kvx {

// Broken-down local time of one log line; all zero when the conversion failed.
struct LogTime {
    unsigned year;  // in full, e.g. 2026; 0 on failure
    unsigned month; // 1..12
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    unsigned millis; // always from the system clock
};

// Largest message kept (characters, without the terminator).
constexpr size_t kLogMessageMax = 1023;
// Line buffer: the longest prefix plus a full message never get cut; an
// over-long function name is cut instead.
constexpr size_t kLogLineSize = 1024 + 256;

// Formats one line for level 0 (INFO) or 1 (ERROR) into line (kLogLineSize
// bytes, zero-filled first); any other level leaves it empty.
void FormatLogLine(char *line, int level, const char *func, int lineNo, const char *message,
                   const LogTime &t);

// Test hook: replaces the local-time conversion (nullptr restores it). The
// function returns false when the conversion fails.
using LocalTimeFn = bool (*)(int64_t seconds, LogTime *out);
void SetLocalTimeHookForTesting(LocalTimeFn fn);

} // namespace kvx

#endif
