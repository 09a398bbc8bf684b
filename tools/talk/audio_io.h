// Audio files of kvx-talk: the file to send, turned into the talk's codec
// payload, and the recording of what the talk received.
#ifndef KVX_TOOLS_TALK_AUDIO_IO_H
#define KVX_TOOLS_TALK_AUDIO_IO_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvx_talk {

// True for the codecs that kvx-talk converts WAV to and records as WAV:
// G711_MU (1), G711_A (2) and PCM (24, signed 16-bit little-endian).
bool IsWavCodec(int32_t codec);

// A file to send, read before the talk starts (its codec is known only
// once the relay has answered).
struct SendSource {
    bool isWav = false;
    std::string raw;            // not WAV: the file's bytes, the codec payload itself
    int rate = 0;               // WAV: sample rate
    int channels = 0;
    int subtype = 0;            // WAV: libsndfile subtype of the samples
    std::string exact;          // WAV: the sample bytes as stored (for a matching codec)
    std::vector<float> samples; // WAV: interleaved samples
};

// Reads path. A WAV file (as libsndfile sees it) is decoded; any other file
// is taken as raw bytes. Empty text on success, else the reason.
std::string LoadSendFile(const std::string &path, SendSource &src);

// The payload to send for codec at rate Hz. WAV input is converted (mixed
// down to mono, resampled, encoded) for the WAV codecs; stored samples that
// already match are taken byte for byte. Raw input is returned unchanged.
// Empty text on success, else the reason (WAV input for another codec).
std::string PayloadForCodec(const SendSource &src, int32_t codec, int rate, std::string &payload);

// The recording: a WAV file holding the received bytes unchanged for the
// WAV codecs, or the raw bytes for any other codec.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    std::string Open(const std::string &path, int32_t codec, int rate);
    // Appends bytes; the WAV form keeps an odd byte of 16-bit audio until
    // its partner arrives.
    std::string Write(const unsigned char *data, size_t len);
    std::string Close();

private:
    void *sndfile_ = nullptr; // SNDFILE*
    FILE *raw_ = nullptr;
    size_t frameBytes_ = 1;
    std::string pending_;
};

} // namespace kvx_talk

#endif
