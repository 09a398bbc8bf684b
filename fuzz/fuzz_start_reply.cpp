// The start-reply decoder on any header and body: the verdict follows the
// header alone, a sealed reply keeps its body whole, and a plain text is the
// body up to its first zero byte and never longer than the reply buffer.
// The header is the first 16 input bytes (zero-padded), the body the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "framing.h"
#include "start_reply.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char head[kvx::kHeaderSize] = {0};
    const size_t headLen = size < sizeof(head) ? size : sizeof(head);
    if (headLen > 0) std::memcpy(head, data, headLen);
    const kvx::TalkPacketHeader h = kvx::DecodeHeader(head);
    std::string body(reinterpret_cast<const char *>(data) + headLen, size - headLen);
    if (body.size() > kvx::kStartReplyKeep) body.resize(kvx::kStartReplyKeep);

    const kvx::StartReply r = kvx::DecodeStartReply(h, body);
    using V = kvx::StartReply::Verdict;
    Check(r.code == static_cast<int32_t>(h.code));

    if (!kvx::IsReplyKind(h.kind)) {
        Check(r.verdict == V::NotAReply);
    } else if (kvx::IsRefusal(h)) {
        Check(r.verdict == V::Refused);
    } else if (h.command != kvx::kCmdStartReply) {
        Check(r.verdict == V::WrongCommand);
    } else {
        Check(r.verdict == (h.code == kvx::kCodeAccepted   ? V::Accepted
                            : h.code == kvx::kCodeRedirect ? V::Redirect
                                                           : V::OtherCode));
    }
    // Only a relay's accepting reply of the sealed kind carries a package.
    Check(r.sealed == (r.verdict != V::NotAReply && kvx::IsSealedReply(h)));
    if (r.sealed) {
        Check(h.kind == kvx::kKindReplySealed && h.code == kvx::kCodeAccepted);
        Check(r.text == body);
    } else if (r.verdict != V::NotAReply) {
        Check(r.text.size() <= kvx::kReplyTextMax);
        Check(r.text.find('\0') == std::string::npos);
        Check(body.compare(0, r.text.size(), r.text) == 0);
        // Cut only at a zero byte or at the buffer's end.
        Check(r.text.size() == body.size() || r.text.size() == kvx::kReplyTextMax ||
              body[r.text.size()] == '\0');
    }

    return 0;
}
