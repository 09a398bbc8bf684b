// Message framing on the talk connection: a 16-byte header of four unsigned
// 32-bit words in network byte order (kind, command, code, length), followed
// by `length` body bytes.
#ifndef KVX_PROTOCOL_FRAMING_H
#define KVX_PROTOCOL_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvx {

struct TalkPacketHeader {
    uint32_t kind;
    uint32_t command;
    uint32_t code;
    uint32_t length;
};

constexpr size_t kHeaderSize = 16;

// Message kinds.
constexpr uint32_t kKindRequest = 1;       // plain control request (client)
constexpr uint32_t kKindReply = 2;         // control reply (relay)
constexpr uint32_t kKindAudio = 3;         // plain audio (both)
constexpr uint32_t kKindRefusal = 4;       // refusal / end of talk (relay)
constexpr uint32_t kKindRequestSealed = 5; // encrypted control request (client)
constexpr uint32_t kKindReplySealed = 6;   // reply that may carry a package (relay)
constexpr uint32_t kKindAudioSealed = 7;   // encrypted audio (both)
constexpr uint32_t kKindEnd = 8;           // end of talk (relay)

// Commands.
constexpr uint32_t kCmdStartReply = 1; // answer to a start request
constexpr uint32_t kCmdStop = 2;       // stop request, and its acknowledgement
constexpr uint32_t kCmdEnd = 3;        // the relay ends or refuses the talk
constexpr uint32_t kCmdStart = 4;      // start request

// Reply codes of the start reply (command 1).
constexpr uint32_t kCodeAccepted = 0;
constexpr uint32_t kCodeRedirect = 6;

// Stream types carried in the command word of audio messages.
constexpr uint32_t kStreamLive = 0x4100;
constexpr uint32_t kStreamAssured = 0x4200;
constexpr uint32_t kStreamAssured2 = 0x4201;

// Body limits.
constexpr uint32_t kMaxTalkBody = 11264;    // any message received during a talk
constexpr int32_t kMaxInputBlock = 1048576; // one audio input block
constexpr size_t kStartTextMax = 2048;      // start request text
constexpr size_t kReplyTextMax = 511;       // plain start reply text

// Writes the header in network byte order into out[0..15].
void EncodeHeader(const TalkPacketHeader &h, unsigned char *out);
// Reads a header from in[0..15] into host order.
TalkPacketHeader DecodeHeader(const unsigned char *in);
// One message: the header (kind, command, code, body size) and the body.
std::string FrameMessage(uint32_t kind, uint32_t command, uint32_t code, const std::string &body);
// The same with code 0, for the client's requests and audio.
std::string FrameMessage(uint32_t kind, uint32_t command, const void *body, size_t len);
// Appends one message to out (no temporary copy of the body).
void AppendMessage(std::string &out, uint32_t kind, uint32_t command, uint32_t code,
                   const void *body, size_t len);

// The start exchange accepts replies of kinds 2, 4, 6 and 8 only.
bool IsReplyKind(uint32_t kind);
// A start reply whose body is a package to decrypt (kind 6, code 0).
bool IsSealedReply(const TalkPacketHeader &h);
// A start reply that refuses the talk (kind 4, or command 3).
bool IsRefusal(const TalkPacketHeader &h);

// How the talk's reader treats a message during a talk, first match wins.
enum class TalkMessageClass {
    EndOfTalk, // kind 4, kind 8, or command 3: report the code and end
    StopAck,   // kind 2 or 6 with command 2: end quietly
    Oversized, // length above kMaxTalkBody: report 111 and end
    Audio,     // kind 3 or 7
    Other,     // read the body and drop it
};
TalkMessageClass ClassifyTalkMessage(const TalkPacketHeader &h);

// Packet codecs deliver whole packets instead of 320-byte chunks.
bool IsPacketCodec(int codec);

} // namespace kvx

#endif
