// Words for the library's codes, and what the tools know of each codec: its
// name and the byte rate at which its payload plays in real time.
#ifndef KVX_TOOLS_COMMON_TALK_WORDS_H
#define KVX_TOOLS_COMMON_TALK_WORDS_H

#include <cstdint>
#include <string>

namespace kvx_tools {

// A start call's result, e.g. "connection refused (108)".
std::string StartResultText(int32_t rc);
// True for a start result that is the relay's own code, not the library's.
bool IsRelayCode(int32_t rc);
// A code given to the message callback, e.g. "server ended the talk with code 9".
std::string MessageCodeText(int32_t code);
// A result of KVXCLN_SetTalkEcdhEncry.
std::string EcdhResultText(int32_t rc);

// The codec's name ("G711_MU"), or "codec N" for a code the tools do not know.
std::string CodecLabel(int32_t codec);
// Nominal payload bytes per second of the codec, 0 when unknown.
int CodecByteRate(int32_t codec);
// Codecs whose audio is delivered as whole packets rather than 320-byte chunks.
bool IsPacketCodec(int32_t codec);

} // namespace kvx_tools

#endif
