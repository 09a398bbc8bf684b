// The relay's reply to a start request, decoded from its header and the body
// bytes that were kept. Pure: bytes in, a typed reply out.
#ifndef KVX_PROTOCOL_START_REPLY_H
#define KVX_PROTOCOL_START_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "framing.h"

namespace kvx {

struct StartReply {
    enum class Verdict {
        NotAReply,    // the kind is not one of the reply kinds
        Refused,      // kind 4, or command 3: the relay refuses the talk
        WrongCommand, // a reply that does not answer the start request
        Redirect,     // command 1, code 6: the text is the new talk address
        Accepted,     // command 1, code 0: the text names the codec
        OtherCode,    // command 1 with another code: the relay's own code
    };
    Verdict verdict = Verdict::NotAReply;
    int32_t code = 0;    // the header's code, as a signed value
    bool sealed = false; // the body is a package to open (kind 6, code 0)
    // Sealed: the package as received. Plain: the text, up to its first zero
    // byte and at most kReplyTextMax bytes.
    std::string text;
};

// How many body bytes a reader keeps of a reply (the rest is read and
// dropped): enough for the largest package and for a plain text.
constexpr size_t kStartReplyKeep = 1501;

// body: the first bytes of the reply's body (at most kStartReplyKeep).
StartReply DecodeStartReply(const TalkPacketHeader &h, const std::string &body);

} // namespace kvx

#endif
