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
    std::string Open(const std::string &path, AudioForm form);
    bool ToStandardOutput() const { return fd_ == 1; }

    // Once the talk's codec is known. In WAV form a file holds the received
    // samples unchanged; a stream (pipe, FIFO, terminal) carries them as
    // 16-bit PCM, which every player reads, under a header whose lengths
    // say "until the end". Raw form writes the received bytes unchanged.
    std::string Begin(int32_t codec, int rate);

    std::string Write(const unsigned char *data, size_t len);

    // Finishes the recording. keep false (the talk never started) removes a
    // file that Open created.
    std::string Close(bool keep = true);

private:
    std::string WriteBytes(const char *p, size_t n);

    std::string label_;
    std::string path_;
    AudioForm form_ = AudioForm::kAuto;
    int fd_ = -1;
    bool created_ = false;
    bool seekable_ = false;
    bool begun_ = false;
    void *sndfile_ = nullptr; // SNDFILE* of a WAV file
    size_t frameBytes_ = 1;
    std::string pending_;                 // part of a 16-bit sample
    std::unique_ptr<PcmDecoder> decoder_; // WAV stream of a G.711 talk
    uint64_t streamBytes_ = 0;
    bool streamHeader_ = false;
    int rate_ = 0;
};

} // namespace kvx_talk

#endif
