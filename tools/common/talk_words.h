// Results and codecs in words for the tools that use the library: the texts
// are the library's own (KVXCLN_GetResultText, KVXCLN_GetCodecName); the
// tools add only which side a code came from, and the rate at which a
// codec's payload plays.
#ifndef KVX_TOOLS_COMMON_TALK_WORDS_H
#define KVX_TOOLS_COMMON_TALK_WORDS_H

#include <cstdint>
#include <string>

namespace kvx_tools {

// What the library says about a code the handle produced: the reason
// behind its last failure (KVXCLN_GetTalkError) when that reason is about
// this code, else "", and whether the relay chose the code. The reason's
// end says so ("(the relay's code N)" or "(the library's code N)"); without
// one, a code that is not one of the library's own is taken as the relay's.
struct CodeReason {
    std::string text;
    bool fromRelay = false;
};
CodeReason ReasonFor(void *talk, int32_t code);
// A start call's result, e.g. "could not connect: refused or timed out
// (108), ..." or, for a code the relay chose, "the relay refused the talk:
// relay code 9".
std::string StartResultText(int32_t rc, bool fromRelay);
// A code given to the message callback, e.g. "the relay ended the talk:
// relay code 9".
std::string MessageCodeText(int32_t code, bool fromRelay);
// A result of KVXCLN_SetTalkEcdhEncry.
std::string EcdhResultText(int32_t rc);

// The codec's name ("G711_MU"), or "codec N" for a code that names none.
std::string CodecLabel(int32_t codec);
// Nominal payload bytes per second of the codec at the talk's 8 kHz voice
// band, 0 when unknown.
int CodecByteRate(int32_t codec);
// Codecs whose audio is delivered as whole packets rather than 320-byte chunks.
bool IsPacketCodec(int32_t codec);

} // namespace kvx_tools

#endif
