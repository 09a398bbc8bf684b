// Audio conversion of the talk tools: samples in, the talk's codec payload
// out, and back. G711_MU (1), G711_A (2) and PCM (24, signed 16-bit
// little-endian) are the codecs the tools convert to and from; any other
// codec's payload is passed through as raw bytes.
#ifndef KVX_TOOLS_TALK_AUDIO_IO_H
#define KVX_TOOLS_TALK_AUDIO_IO_H

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kvx_talk {

// True for the codecs converted from WAV and recorded as WAV.
bool IsWavCodec(int32_t codec);
// Bytes per sample of a WAV codec (2 for PCM, 1 for G.711).
int CodecSampleBytes(int32_t codec);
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

// 16-bit little-endian samples of a WAV codec's payload (G.711 decoded, PCM
// unchanged); partial samples wait for their other byte.
class PcmDecoder {
public:
    explicit PcmDecoder(int32_t codec) : codec_(codec) {}
    std::string Decode(const unsigned char *data, size_t len);

private:
    int32_t codec_;
    std::string pending_;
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
