// The start policy: how the relay answers a start request once its package
// (if any) has opened — the checks of the request text, then the configured
// answer (accept, refuse, reply with a code, redirect), and the accepting
// reply's text. Pure: no sockets, no clock but the reply's timestamp.
#ifndef KVX_TOOLS_RELAY_START_POLICY_H
#define KVX_TOOLS_RELAY_START_POLICY_H

#include <cstdint>
#include <string>

#include "relay_server.h"
#include "start_request.h"

namespace kvx_relay {

struct StartAnswer {
    enum class Action {
        Talk,     // accept (the pair registry may still refuse it with 409)
        Refuse,   // kind 4, command 3, code
        Reply,    // command 1, code, body
        Redirect, // command 1, code 6, body
    };
    Action action = Action::Talk;
    int32_t code = 0;
    std::string body;
    std::string why; // for the log line; network values already escaped
};

// The talk a start request names.
struct StartedTalk {
    StartRequest request;
    std::string dev, chann;
};

// Reads the request text; on success fills talk and returns Talk, else a
// refusal with 400.
StartAnswer ReadStartText(const std::string &text, StartedTalk &talk);

// The configured answer to a readable start request of connection id.
StartAnswer AnswerByPolicy(const RelayConfig &cfg, const StartedTalk &talk, uint64_t id);

// The accepting reply's text: "audio_code_type=NAME;" or "audio_code_value=N;",
// after "ecdh=<answer>;" in an encrypted talk.
std::string AcceptText(const RelayConfig &cfg, int codec, const std::string *ecdhAnswer = nullptr);

} // namespace kvx_relay

#endif
