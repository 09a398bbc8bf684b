/*
 * Turns a reply's header and kept body into a typed StartReply: the header alone settles the
 * verdict, then the body is stored whole or trimmed as text.
 */
#include "start_reply.h"

#include <algorithm>

namespace kvx {

StartReply DecodeStartReply(const TalkPacketHeader &h, const std::string &body) {
    StartReply r;
    r.code = static_cast<int32_t>(h.code);
    if (!IsReplyKind(h.kind)) return r;
    // A refusal is recognised before anything else, whatever its command.
    if (IsRefusal(h))
        r.verdict = StartReply::Verdict::Refused;
    else if (h.command != kCmdStartReply)
        r.verdict = StartReply::Verdict::WrongCommand;
    else if (h.code == kCodeRedirect)
        r.verdict = StartReply::Verdict::Redirect;
    else if (h.code == kCodeAccepted)
        r.verdict = StartReply::Verdict::Accepted;
    else
        r.verdict = StartReply::Verdict::OtherCode;

    // A package may hold zero bytes, so it skips the trimming below.
    if (IsSealedReply(h)) {
        r.sealed = true;
        r.text = body;
        return r;
    }
    size_t n = std::min(body.size(), kReplyTextMax);
    const size_t zero = body.find('\0');
    // The earlier bound wins: a zero at offset 5 leaves five bytes.
    if (zero != std::string::npos && zero < n) n = zero;
    r.text.assign(body, 0, n);
    return r;
}

} // namespace kvx
