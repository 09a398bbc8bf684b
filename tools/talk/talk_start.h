// kvx-talk's start: the handle's time bounds from the options, the plain or
// retrying start call, and a watch that cancels the start when the user
// interrupts it (Ctrl-C, SIGTERM), so an interrupt never waits for the
// start's time-outs.
#ifndef KVX_TOOLS_TALK_TALK_START_H
#define KVX_TOOLS_TALK_TALK_START_H

#include <cstdint>
#include <functional>
#include <string>

#include "talk_options.h"

namespace kvx_talk {

// Sets the handle's time bounds (KVXCLN_SetTalkTimeouts) from
// --connect-timeout, --reply-timeout and --dead-link-timeout; a bound not
// given keeps the library's default. Returns the library's result.
int ApplyTimeouts(void *talk, const Options &o);

// Runs the start call (the retrying one with --retry) on this thread and
// returns its result; on success codec holds the talk's codec. While the
// call runs, a thread watches interruptFd (made readable by the signal
// handler): once interrupted() is true it stops the handle, which cancels
// the start (KVXCLN_E_CANCELLED).
int RunStart(void *talk, const Options &o, const std::string &uuid, int64_t timestamp,
             int32_t &codec, int interruptFd, const std::function<bool()> &interrupted);

} // namespace kvx_talk

#endif
