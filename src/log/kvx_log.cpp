// The log facility: a library-wide switch and sink, and the formatting of one
// time-stamped line per KVXWriteLog call. Nothing is written anywhere but the
// application's sink.
#include "kvx_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bek.h"

namespace {

// Plain library-wide words; atomics with relaxed order only so that threads
// writing lines while the application flips the switch are not a data race.
std::atomic<int32_t> logSwitch{0};
std::atomic<kvx::LocalTimeFn> localTimeHook{nullptr};

// The sink: the plain one (InitKVXLogCallback) or the one with a context
// (KVXCLN_SetLogCallbackEx), whichever was set last. The three words change
// together, under a lock that a line holds only to copy them.
struct Sink {
    KVXLogCallBack plain = nullptr;
    KVXCLN_LogCallBackEx withContext = nullptr;
    void *user = nullptr;
};
std::mutex sinkLock;
Sink sink;

void SetSink(const Sink &s) {
    std::lock_guard<std::mutex> g(sinkLock);
    sink = s;
}

bool SystemLocalTime(int64_t seconds, kvx::LogTime *out) {
    BEK_LocalTime lt;
    if (BEK_ToLocalTime(seconds, &lt) != 0) return false;
    out->year = lt.year;
    out->month = lt.month;
    out->day = lt.day;
    out->hour = lt.hour;
    out->minute = lt.minute;
    out->second = lt.second;
    return true;
}

// Appends the output of a formatted print at *pos, never past size - 1, and
// moves *pos to the end of what was written.
void AppendFormat(char *line, size_t size, size_t *pos, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

void AppendFormat(char *line, size_t size, size_t *pos, const char *fmt, ...) {
    if (*pos + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + *pos, size - *pos, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t room = size - 1 - *pos;
    *pos += (static_cast<size_t>(n) < room) ? static_cast<size_t>(n) : room;
}

} // namespace

namespace kvx {

void FormatLogLine(char *line, int level, const char *func, int lineNo, const char *message,
                   const LogTime &t) {
    std::memset(line, 0, kLogLineSize);
    const char *word;
    if (level == 0)
        word = "INFO";
    else if (level == 1)
        word = "ERROR";
    else
        return;
    if (func == nullptr) func = "";
    if (message == nullptr) message = "";
    size_t msgLen = strnlen(message, kLogMessageMax);

    // The line is the concatenation of three pieces, identical to one print
    // of "%u-%02u-%02u %02u:%02u:%02u,%03u INFO I/kvx_client_proxy <%s>|<%d>\t%s".
    // The function name is the only piece that gives way when the buffer is
    // short, so the message always arrives whole.
    size_t pos = 0;
    AppendFormat(line, kLogLineSize, &pos,
                 "%u-%02u-%02u %02u:%02u:%02u,%03u %s I/kvx_client_proxy <", t.year, t.month, t.day,
                 t.hour, t.minute, t.second, t.millis, word);
    char tail[32];
    int tailLen = std::snprintf(tail, sizeof(tail), ">|<%d>\t", lineNo);
    size_t used = pos + static_cast<size_t>(tailLen) + msgLen;
    size_t funcRoom = (used < kLogLineSize - 1) ? kLogLineSize - 1 - used : 0;
    size_t funcLen = strnlen(func, funcRoom);
    AppendFormat(line, kLogLineSize, &pos, "%.*s%s%.*s", static_cast<int>(funcLen), func, tail,
                 static_cast<int>(msgLen), message);
}

void SetLocalTimeHookForTesting(LocalTimeFn fn) {
    localTimeHook.store(fn, std::memory_order_relaxed);
}

} // namespace kvx

extern "C" {

KVXCLN_API void KVXLOG_CALL SetKVXLogSwitch(int32_t on) {
    logSwitch.store(on, std::memory_order_relaxed);
}

KVXCLN_API int KVXLOG_CALL InitKVXLogCallback(KVXLogCallBack fn) {
    Sink s;
    s.plain = fn;
    SetSink(s);
    return 0;
}

KVXCLN_API int KVXCLN_CALL KVXCLN_SetLogCallbackEx(KVXCLN_LogCallBackEx fn, void *user) {
    Sink s;
    s.withContext = fn;
    s.user = fn != nullptr ? user : nullptr;
    SetSink(s);
    return 0;
}

KVXCLN_API void KVXLOG_CALL KVXWriteLog(int32_t level, const char *func, int32_t line,
                                        const char *fmt, ...) {
    if (logSwitch.load(std::memory_order_relaxed) == 0) return;

    char message[kvx::kLogMessageMax + 1];
    std::memset(message, 0, sizeof(message));
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(message, sizeof(message), fmt, ap);
        va_end(ap);
    }

    kvx::LogTime t;
    std::memset(&t, 0, sizeof(t));
    // Seconds and milliseconds come from one reading of the clock, so a line
    // written at a second's turn never shows a time a second off.
    int64_t seconds = 0;
    int32_t millis = 0;
    BEK_WallClock(&seconds, &millis);
    kvx::LocalTimeFn hook = localTimeHook.load(std::memory_order_relaxed);
    bool ok = hook ? hook(seconds, &t) : SystemLocalTime(seconds, &t);
    if (!ok) std::memset(&t, 0, sizeof(t));
    t.millis = static_cast<unsigned>(millis);

    char text[kvx::kLogLineSize];
    kvx::FormatLogLine(text, level, func, line, message, t);

    Sink now;
    {
        std::lock_guard<std::mutex> g(sinkLock);
        now = sink;
    }
    if (now.plain != nullptr) now.plain(text);
    if (now.withContext != nullptr) now.withContext(text, now.user);
}

} // extern "C"
