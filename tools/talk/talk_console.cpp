/*
 * Writes event and status lines to standard error under one lock, and remembers whether a status
 * line is on the screen, so that the next event line erases it first.
 */
#include "talk_console.h"

#include <cstdio>
#include <mutex>

namespace kvx_talk {

namespace {

std::mutex g_errLock; // standard error is shared with the log sink
bool g_statusShown = false;
bool g_tty = false;

} // namespace

void SetConsoleTerminal(bool tty) { g_tty = tty; }
bool ConsoleIsTerminal() { return g_tty; }

void PrintLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_errLock);
    // Back to column 0 and erase to the end, so a short event leaves no tail of a longer status.
    if (g_tty && g_statusShown) std::fputs("\r\033[K", stderr);
    g_statusShown = false;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void ShowStatus(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_errLock);
    if (g_tty) {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        g_statusShown = true;
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

void EndStatus() {
    std::lock_guard<std::mutex> lock(g_errLock);
    if (g_tty && g_statusShown) std::fputs("\n", stderr);
    g_statusShown = false;
}

} // namespace kvx_talk
