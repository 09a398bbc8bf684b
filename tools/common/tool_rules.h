// What every kvx tool shares: its exit codes and its version line.
#ifndef KVX_TOOLS_COMMON_TOOL_RULES_H
#define KVX_TOOLS_COMMON_TOOL_RULES_H

#include <string>

namespace kvx_tools {

// Exit codes. A tool exits 0 when it did its job, 1 when something failed
// while it ran (an input it could not read, an output it could not write, a
// connection or start that failed), and 2 when it was called wrongly (an
// unknown option, a bad value, a missing required option), before doing
// anything. A tool's own outcomes use 3 to 9. A client ended by a signal
// (Ctrl-C, SIGTERM) first finishes cleanly and then exits 128 + the signal's
// number, as a shell reports a program the signal killed: 130 for SIGINT. A
// server, whose normal way to stop is a signal, exits 0 then.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
};
inline int ExitForSignal(int signo) { return 128 + signo; }

// "TOOL VERSION", the first line of every tool's --version.
std::string VersionLine(const char *tool);

} // namespace kvx_tools

#endif
