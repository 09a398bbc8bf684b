// Opus audio of the packet codecs (OPUS_8, OPUS_16, OPUS_48), through
// libopus: mono 16-bit samples at the codec's rate become one packet per
// 20 ms frame, each sent as one message, and each received packet becomes
// samples again.
#ifndef KVX_TOOLS_TALK_OPUS_CODEC_H
#define KVX_TOOLS_TALK_OPUS_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace kvx_talk {

// True for OPUS_8, OPUS_16 and OPUS_48.
bool IsOpusCodec(int32_t codec);
// The sample rate of an Opus codec (8000, 16000, 48000), else 0.
int OpusRate(int32_t codec);
// Length of the frame of each packet kvx-talk sends.
constexpr int kOpusFrameMs = 20;

class OpusPacketEncoder {
public:
    OpusPacketEncoder() = default;
    ~OpusPacketEncoder();
    OpusPacketEncoder(const OpusPacketEncoder &) = delete;
    OpusPacketEncoder &operator=(const OpusPacketEncoder &) = delete;

    // For an Opus codec, at the codec's usual bit rate. Empty text on
    // success, else the reason.
    std::string Begin(int32_t codec);
    // pcm: 16-bit little-endian mono samples at the codec's rate, any
    // amount. Each whole frame becomes one packet, appended to packets; last
    // fills the frame under way with silence and encodes it too.
    std::string Add(const std::string &pcm, bool last, std::vector<std::string> &packets);

private:
    OpusEncoder *enc_ = nullptr;
    size_t frame_ = 0;          // samples per packet
    std::vector<int16_t> have_; // samples of the frame under way
    std::string odd_;           // the first byte of a sample split between calls
};

class OpusPacketDecoder {
public:
    OpusPacketDecoder() = default;
    ~OpusPacketDecoder();
    OpusPacketDecoder(const OpusPacketDecoder &) = delete;
    OpusPacketDecoder &operator=(const OpusPacketDecoder &) = delete;

    std::string Begin(int32_t codec);
    // The 16-bit little-endian samples of one received packet. A packet
    // that is not Opus is counted and replaced by the decoder's concealment
    // of a lost frame, so what follows keeps its time.
    std::string Decode(const unsigned char *data, size_t len);
    uint64_t Undecodable() const { return undecodable_; }

private:
    OpusDecoder *dec_ = nullptr;
    int rate_ = 0;
    int lastFrame_ = 0; // samples of the last good packet
    std::vector<int16_t> out_;
    uint64_t undecodable_ = 0;
};

} // namespace kvx_talk

#endif
