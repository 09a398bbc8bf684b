// Audio conversion of the talk tools: samples in, the talk's codec payload
// out, and back. G711_MU (1), G711_A (2) and PCM (24, signed 16-bit
// little-endian) are sample codecs, converted here; the Opus codecs (19, 20,
// 21) are packets, encoded and decoded by opus_codec.h. Any other codec's
// payload is passed through as raw bytes.
#ifndef KVX_TOOLS_TALK_AUDIO_IO_H
#define KVX_TOOLS_TALK_AUDIO_IO_H

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "opus_codec.h"

namespace kvx_talk {

// True for the sample codecs: G711_MU, G711_A, PCM.
bool IsWavCodec(int32_t codec);
// True for every codec whose audio the tools convert from and to WAV: the
// sample codecs and Opus.
bool IsAudioCodec(int32_t codec);
// The sample rate of the codec's audio: an Opus codec's own, else rate (the
// sample codecs' rate is the talk's choice).
int CodecRate(int32_t codec, int rate);
// Bytes per sample of a WAV codec (2 for PCM, 1 for G.711).
int CodecSampleBytes(int32_t codec);
// Appends n samples to out as 16-bit little-endian bytes.
void AppendSamples(const int16_t *s, size_t n, std::string &out);
// libsndfile's sample format (SF_FORMAT_ULAW, ...) of a WAV codec, else 0.
int CodecSubtype(int32_t codec);

// sf_open_fd on a duplicate of fd, which the handle owns: libsndfile closes
// the descriptor it is given when the open fails, and fd stays the caller's.
SNDFILE *OpenSoundFd(int fd, int mode, SF_INFO *info);

// Turns interleaved samples of any channel count and rate into the mono
// payload of a WAV codec at the talk's rate, piece by piece: mixed down,
// resampled (libsamplerate) when the rates differ, encoded (libsndfile).
class PayloadEncoder {
public:
    PayloadEncoder();
    ~PayloadEncoder();
    PayloadEncoder(const PayloadEncoder &) = delete;
    PayloadEncoder &operator=(const PayloadEncoder &) = delete;

    // Empty text on success, else the reason (codec not a WAV codec).
    std::string Begin(int channels, int inRate, int32_t codec, int outRate);
    // Appends the payload of frames to out. 16-bit input that needs no
    // resampling is encoded exactly; use the float form otherwise. last
    // flushes the resampler.
    std::string AddShort(const int16_t *frames, size_t count, std::string &out);
    std::string AddFloat(const float *frames, size_t count, bool last, std::string &out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 16-bit little-endian samples of received audio (G.711 and Opus decoded,
// PCM unchanged), one delivery at a time: an Opus delivery is one whole
// packet. A PCM sample split between deliveries waits for its other byte.
class PcmDecoder {
public:
    explicit PcmDecoder(int32_t codec);
    ~PcmDecoder();
    // Empty text when the codec's audio can be decoded, else the reason.
    std::string Begin();
    std::string Decode(const unsigned char *data, size_t len);
    // Received Opus packets that did not decode (concealed as lost frames).
    uint64_t Undecodable() const;

private:
    int32_t codec_;
    std::string pending_;
    std::unique_ptr<OpusPacketDecoder> opus_;
};

// A whole clip to send, as the demo makes it: interleaved float samples.
struct SendSource {
    bool isWav = false;
    std::string raw; // not WAV: the codec payload itself
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved
};

// The payload to send for codec at rate Hz: WAV samples converted, raw
// input unchanged. Empty text on success, else the reason.
std::string PayloadForCodec(const SendSource &src, int32_t codec, int rate, std::string &payload);

} // namespace kvx_talk

#endif
