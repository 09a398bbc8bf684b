/*
 * Cuts a stream of sample bytes into frames of equal length for libopus to encode, and decodes
 * single packets back to sample bytes. Each side's Begin creates the libopus state and sizes its
 * buffers, so it must succeed before Add or Decode. The encoder carries leftover bytes and samples
 * from call to call; the decoder carries the length of its last good packet, to fill a gap of
 * equal length.
 */
#include "opus_codec.h"

#include <opus.h>

#include "audio_io.h"
#include "kvx_client_lib.h"
#include "talk_words.h"

namespace kvx_talk {

namespace {

// The longest frame a packet may hold.
constexpr int kMaxFrameMs = 120;
// The largest packet of one frame.
constexpr int kMaxPacketBytes = 1275;

} // namespace

bool IsOpusCodec(int32_t codec) { return OpusRate(codec) != 0; }

int OpusRate(int32_t codec) {
    switch (codec) {
    case KVXCLN_CODEC_OPUS_8:
        return 8000;
    case KVXCLN_CODEC_OPUS_16:
        return 16000;
    case KVXCLN_CODEC_OPUS_48:
        return 48000;
    default:
        return 0;
    }
}

OpusPacketEncoder::~OpusPacketEncoder() {
    if (enc_) opus_encoder_destroy(enc_);
}

std::string OpusPacketEncoder::Begin(int32_t codec) {
    const int rate = OpusRate(codec);
    if (!rate) return "not an Opus codec";
    int err = OPUS_OK;
    enc_ = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
    if (!enc_) return std::string("cannot encode Opus: ") + opus_strerror(err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(8 * kvx_tools::CodecByteRate(codec)));
    // Samples per frame: 48000 / 1000 * 20 = 960, and 160 at 8000.
    frame_ = static_cast<size_t>(rate / 1000 * kOpusFrameMs);
    have_.reserve(frame_);
    return "";
}

std::string OpusPacketEncoder::Add(const std::string &pcm, bool last,
                                   std::vector<std::string> &packets) {
    std::string bytes = odd_ + pcm;
    odd_.clear();
    if (bytes.size() % 2) {
        odd_ = bytes.substr(bytes.size() - 1);
        bytes.pop_back();
    }
    unsigned char packet[kMaxPacketBytes];
    auto encode = [&]() -> std::string {
        opus_int32 n =
            opus_encode(enc_, have_.data(), static_cast<int>(frame_), packet, kMaxPacketBytes);
        if (n < 0) return std::string("encoding Opus failed: ") + opus_strerror(n);
        packets.emplace_back(reinterpret_cast<const char *>(packet), static_cast<size_t>(n));
        have_.clear();
        return "";
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Low byte first: 0x34, 0x12 give 0x1234. Without the unsigned casts a low byte of 0x80 or
        // more would sign-extend over the high one.
        have_.push_back(static_cast<int16_t>(static_cast<uint16_t>(
            static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8)));
        if (have_.size() == frame_) {
            std::string err = encode();
            if (!err.empty()) return err;
        }
    }
    if (last && !have_.empty()) {
        // Opus takes whole frames only, so the tail is zero-filled. Input that ends on a frame
        // boundary adds no packet.
        have_.resize(frame_, 0);
        return encode();
    }
    return "";
}

OpusPacketDecoder::~OpusPacketDecoder() {
    if (dec_) opus_decoder_destroy(dec_);
}

std::string OpusPacketDecoder::Begin(int32_t codec) {
    rate_ = OpusRate(codec);
    if (!rate_) return "not an Opus codec";
    int err = OPUS_OK;
    dec_ = opus_decoder_create(rate_, 1, &err);
    if (!dec_) return std::string("cannot decode Opus: ") + opus_strerror(err);
    lastFrame_ = rate_ / 1000 * kOpusFrameMs;
    // Room for the longest packet, 5760 samples at 48000, whatever frame length the sender chose.
    out_.resize(static_cast<size_t>(rate_ / 1000 * kMaxFrameMs));
    return "";
}

std::string OpusPacketDecoder::Decode(const unsigned char *data, size_t len) {
    std::string pcm;
    // An empty packet is turned away here: libopus would take a zero length for a loss, and it
    // would go uncounted.
    int n = len > 0 && len <= static_cast<size_t>(INT32_MAX)
                ? opus_decode(dec_, data, static_cast<opus_int32>(len), out_.data(),
                              static_cast<int>(out_.size()), 0)
                : OPUS_INVALID_PACKET;
    if (n < 0) {
        ++undecodable_;
        // Null data asks libopus to conceal lastFrame_ samples; if that fails too, the result is
        // empty.
        n = opus_decode(dec_, nullptr, 0, out_.data(), lastFrame_, 0);
        if (n < 0) return pcm;
    } else {
        lastFrame_ = n;
    }
    AppendSamples(out_.data(), static_cast<size_t>(n), pcm);
    return pcm;
}

} // namespace kvx_talk
