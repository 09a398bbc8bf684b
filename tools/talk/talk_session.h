// A talk of kvx-talk once it runs: the library's callbacks and what they
// report, and the loop that sends, records, shows the status and decides
// when the talk is over.
#ifndef KVX_TOOLS_TALK_TALK_SESSION_H
#define KVX_TOOLS_TALK_TALK_SESSION_H

#include <cstdint>
#include <functional>
#include <string>

#include "audio_input.h"
#include "audio_output.h"
#include "talk_options.h"

namespace kvx_talk {

// Sets the talk's message and data callbacks (before the start).
void InstallCallbacks(void *talk);

// Around the start call. While it runs, a refusal that reaches the message
// callback on the calling thread is left to the start's result. recording:
// received audio is kept from the start on, since a pair partner's held
// audio comes right after the reply, before the recorder can be begun (it
// needs the talk's codec).
void StartBegins(bool recording);
void StartEnded();

// Wakes the talk's loop (the input's reader calls it when payload is ready).
void Poke();

// The library's own figures of the send side, read from its statistics:
// blocks written to the connection, live blocks it dropped because the
// connection could not take them in time, blocks that failed to send.
struct SendFigures {
    uint64_t sent = 0, dropped = 0, failed = 0;
};
SendFigures ReadSendFigures(void *talk);

struct TalkOutcome {
    uint64_t queuedBytes = 0, queuedBlocks = 0, refused = 0, received = 0;
    bool endedByRelay = false;
    int32_t endCode = 0;
    std::string why;     // what ended the talk, in words
    std::string ioError; // an input, conversion or recording failure
    double elapsed = 0;  // seconds
};

// A span of seconds in words, e.g. "2.5 s".
std::string Seconds(double s);

// Runs a started talk until one of its ends (see --help), then stops it,
// ends the input and finishes the recording. interrupted says whether the
// user asked to stop.
TalkOutcome RunTalk(void *talk, const Options &o, int32_t codec, SendInput &input,
                    Recorder &recorder, const std::function<bool()> &interrupted);

} // namespace kvx_talk

#endif
