// kvx-talk's command line: the options, their checks, --help and --version.
#ifndef KVX_TOOLS_TALK_TALK_OPTIONS_H
#define KVX_TOOLS_TALK_TALK_OPTIONS_H

#include <cstdint>
#include <string>

#include "audio_input.h"
#include "kvx_client_lib.h"

namespace kvx_talk {

struct Options {
    std::string url, keySource, sendPath, recordPath, uuid;
    uint8_t cipher = KVXCLN_ECDH_CHACHA20;
    AudioForm form = AudioForm::kAuto;
    bool codecWav = false; // a G.711 recording keeps the codec's samples
    double duration = 0;
    long long expect = -1;
    double linger = 2.0;
    bool lingerGiven = false;
    int retry = 0;
    bool useRetry = false;
    // The handle's time bounds in seconds; 0 keeps the library's default.
    double connectTimeout = 0, replyTimeout = 0, deadLinkTimeout = 0;
    int64_t timestamp = 0;
    int rate = 8000;
    int byteRate = 0;
    int block = 320;
    int32_t stream = KVXCLN_STREAM_LIVE;
    bool log = false, quiet = false;
};

// The options of the command line. --help and --version print and exit 0;
// a usage error is one line on standard error and exit 2.
Options ParseOptions(int argc, char **argv);

} // namespace kvx_talk

#endif
