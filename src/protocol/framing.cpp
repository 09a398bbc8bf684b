// Message header encoding and the classification of received messages.
#include "framing.h"

#include "kvx_client_lib.h"

#include <cstring>

namespace kvx {

namespace {

// Words travel most significant byte first, whatever the host's order.
void PutWord(unsigned char *out, uint32_t v) {
    // Each cast keeps only the low eight bits of the shifted word, so 0x00012C07 goes out as 00,
    // 01, 2C, 07.
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

uint32_t GetWord(const unsigned char *in) {
    // Each byte is widened to unsigned before its shift; left as a promoted signed int, a first
    // byte of 0x80 or more would be shifted into the sign bit.
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

} // namespace

// Writing word by word keeps host byte order and struct layout off the wire. The offsets 0, 4, 8
// and 12 must stay in step with DecodeHeader.
void EncodeHeader(const TalkPacketHeader &h, unsigned char *out) {
    PutWord(out, h.kind);
    PutWord(out + 4, h.command);
    PutWord(out + 8, h.code);
    PutWord(out + 12, h.length);
}

TalkPacketHeader DecodeHeader(const unsigned char *in) {
    TalkPacketHeader h;
    h.kind = GetWord(in);
    h.command = GetWord(in + 4);
    h.code = GetWord(in + 8);
    h.length = GetWord(in + 12);
    return h;
}

void AppendMessage(std::string &out, uint32_t kind, uint32_t command, uint32_t code,
                   const void *body, size_t len) {
    // Without a body the length drops to 0, so the header never announces bytes that do not
    // follow.
    if (body == nullptr) len = 0;
    unsigned char h[kHeaderSize];
    EncodeHeader(TalkPacketHeader{kind, command, code, static_cast<uint32_t>(len)}, h);
    out.append(reinterpret_cast<const char *>(h), kHeaderSize);
    if (len > 0) out.append(static_cast<const char *>(body), len);
}

std::string FrameMessage(uint32_t kind, uint32_t command, uint32_t code, const std::string &body) {
    std::string out;
    out.reserve(kHeaderSize + body.size());
    AppendMessage(out, kind, command, code, body.data(), body.size());
    return out;
}

std::string FrameMessage(uint32_t kind, uint32_t command, const void *body, size_t len) {
    std::string out;
    // Mirrors the null rule in AppendMessage: a null body with len 500 reserves just the 16 header
    // bytes.
    out.reserve(kHeaderSize + (body ? len : 0));
    AppendMessage(out, kind, command, 0, body, len);
    return out;
}

bool IsReplyKind(uint32_t kind) {
    return kind == kKindReply || kind == kKindRefusal || kind == kKindReplySealed ||
           kind == kKindEnd;
}

bool IsSealedReply(const TalkPacketHeader &h) { return h.kind == kKindReplySealed && h.code == 0; }

// Command 3 counts under any kind, but kind 8 alone does not, unlike in ClassifyTalkMessage.
bool IsRefusal(const TalkPacketHeader &h) { return h.kind == kKindRefusal || h.command == kCmdEnd; }

TalkMessageClass ClassifyTalkMessage(const TalkPacketHeader &h) {
    // The end of the talk is tested first, so a refusal or end message is
    // honoured whatever its length or command.
    if (h.kind == kKindRefusal || h.kind == kKindEnd || h.command == kCmdEnd)
        return TalkMessageClass::EndOfTalk;
    // Tested ahead of the length, so a stop acknowledgement announcing 20000 bytes still ends the
    // talk quietly.
    if ((h.kind == kKindReply || h.kind == kKindReplySealed) && h.command == kCmdStop)
        return TalkMessageClass::StopAck;
    // A length of 11264 passes and 11265 does not; standing before the audio test, the limit
    // covers audio too.
    if (h.length > kMaxTalkBody) return TalkMessageClass::Oversized;
    if (h.kind == kKindAudio || h.kind == kKindAudioSealed) return TalkMessageClass::Audio;
    return TalkMessageClass::Other;
}

bool IsPacketCodec(int codec) {
    return codec == KVXCLN_CODEC_OPUS_8 || codec == KVXCLN_CODEC_OPUS_16 ||
           codec == KVXCLN_CODEC_OPUS_48;
}

} // namespace kvx
