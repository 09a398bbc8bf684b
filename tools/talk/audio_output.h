// The recording of what a talk receives: a file, or a stream (standard
// output, a FIFO) that a player can read as it grows.
#ifndef KVX_TOOLS_TALK_AUDIO_OUTPUT_H
#define KVX_TOOLS_TALK_AUDIO_OUTPUT_H

#include <cstdint>
#include <memory>
#include <string>

#include "audio_input.h"
#include "audio_io.h"

namespace kvx_talk {

class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens path ("-": standard output) before the talk starts, so that an
    // output that cannot be written is reported before connecting. An
    // existing file is kept as it is until Begin. Empty text on success,
    // else the reason, naming the output.
    // codecWav: a G.711 talk's WAV file holds the received samples
    // unchanged (mu-law or A-law WAV) instead of 16-bit PCM.
    std::string Open(const std::string &path, AudioForm form, bool codecWav = false);
    bool ToStandardOutput() const { return fd_ == 1; }

    // Once the talk's codec is known. In WAV form the received audio is
    // written as 16-bit PCM, which every tool and player reads (G.711 and
    // Opus decoded; Opus at its codec's rate, the others at rate), to a
    // file or to a stream (pipe, FIFO) under a header whose lengths say
    // "until the end"; with codecWav a file keeps a G.711 talk's samples
    // as they came. Raw form writes the received bytes unchanged.
    std::string Begin(int32_t codec, int rate);

    // One delivery of the data callback (one whole packet of an Opus talk).
    std::string Write(const unsigned char *data, size_t len);
    // Received Opus packets that did not decode (silence in their place).
    uint64_t Undecodable() const { return decoder_ ? decoder_->Undecodable() : 0; }

    // Finishes the recording. keep false (the talk never started) removes a
    // file that Open created.
    std::string Close(bool keep = true);

private:
    std::string WriteBytes(const char *p, size_t n);

    std::string label_;
    std::string path_;
    AudioForm form_ = AudioForm::kAuto;
    bool codecWav_ = false;
    int fd_ = -1;
    bool created_ = false;
    bool seekable_ = false;
    bool begun_ = false;
    void *sndfile_ = nullptr; // SNDFILE* of a WAV file
    size_t frameBytes_ = 1;
    std::string pending_;                 // part of a 16-bit sample
    std::unique_ptr<PcmDecoder> decoder_; // 16-bit PCM recording
    uint64_t streamBytes_ = 0;
    bool streamHeader_ = false;
    int rate_ = 0;
};

} // namespace kvx_talk

#endif
