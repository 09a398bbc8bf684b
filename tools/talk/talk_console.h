// kvx-talk's standard error: event lines from any thread, and the status
// line, which a terminal shows as one line updated in place.
#ifndef KVX_TOOLS_TALK_TALK_CONSOLE_H
#define KVX_TOOLS_TALK_TALK_CONSOLE_H

#include <string>

namespace kvx_talk {

// Whether standard error is a terminal; set once at start-up.
void SetConsoleTerminal(bool tty);
bool ConsoleIsTerminal();

// One line on standard error, on its own line even while a status line is
// shown.
void PrintLine(const std::string &line);
// The status line: in place on a terminal, else a line of its own.
void ShowStatus(const std::string &line);
// Ends a status line shown in place, so what follows starts a new line.
void EndStatus();

} // namespace kvx_talk

#endif
