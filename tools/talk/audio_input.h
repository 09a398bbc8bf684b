// The audio kvx-talk sends: a file read and converted as the talk goes, or a
// stream (standard input, a FIFO) sent as it arrives.
#ifndef KVX_TOOLS_TALK_AUDIO_INPUT_H
#define KVX_TOOLS_TALK_AUDIO_INPUT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvx_talk {

// How the bytes of an input or a recording are read or written.
enum class AudioForm {
    kAuto, // input: an audio file when it reads as one, else raw; a stream is WAV.
           // recording: WAV for the WAV codecs, else raw
    kWav,  // an audio file or WAV stream (decoded and converted)
    kRaw,  // the codec's payload, byte for byte
};

class SendInput {
public:
    SendInput() = default;
    ~SendInput();
    SendInput(const SendInput &) = delete;
    SendInput &operator=(const SendInput &) = delete;

    // Opens path ("-": standard input) before the talk starts, so that an
    // input that cannot be read is reported before connecting. An audio
    // input's header is read here (from a stream, as soon as it arrives).
    // interruptFd turns readable when the user interrupts; a stream's reads
    // end then. Empty text on success, else the reason, naming the input.
    std::string Open(const std::string &path, AudioForm form, int interruptFd);

    // A stream is sent as it arrives; a file is paced at the codec's rate.
    bool IsStream() const { return stream_; }
    bool IsAudio() const { return sf_ != nullptr; }
    const std::string &Label() const { return label_; }

    // Starts reading and converting to codec on a thread of its own, once
    // the talk's codec is known: the sample codecs at rate Hz, Opus at its
    // own rate. onReady is called (on that thread) whenever more payload is
    // ready or the input has ended.
    std::string Begin(int32_t codec, int rate, std::function<void()> onReady);

    // True when audio is encoded into Opus packets: each block Take hands
    // out is then one packet of kOpusFrameMs.
    bool Packets() const { return packets_; }

    // Moves the next block (block bytes, or what is left once the input has
    // ended; one whole packet when Packets()) into out. False when no block
    // is ready yet. ended is set once the input is used up; error holds a
    // read or conversion failure.
    bool Take(size_t block, std::string &out, bool &ended, std::string &error);

    // Ends the reading thread, also while it waits on a stream.
    void Stop();

private:
    void Pump();
    void Produce();
    bool Push(const std::string &bytes); // false once stopping
    bool PushPackets(std::vector<std::string> &packets);
    bool WaitRoom(std::unique_lock<std::mutex> &lock);

    std::string label_;
    AudioForm form_ = AudioForm::kAuto;
    bool stream_ = false;
    int srcFd_ = -1; // the file, or the stream's source
    bool ownsSrc_ = false;
    int pipeRead_ = -1; // a stream's bytes, passed on by the pump
    int pipeWrite_ = -1;
    int stopRead_ = -1, stopWrite_ = -1;
    int interruptFd_ = -1;
    void *sf_ = nullptr; // SNDFILE* of an audio input
    int channels_ = 0, rate_ = 0, subtype_ = 0;
    int32_t codec_ = 0;
    int outRate_ = 0;
    bool packets_ = false;
    std::function<void()> onReady_;
    std::thread pump_, producer_;

    std::mutex m_;
    std::condition_variable room_;
    std::string ready_;                    // payload of a sample codec, or raw bytes
    std::deque<std::string> readyPackets_; // whole packets, when packets_
    size_t readyPacketBytes_ = 0;
    bool ended_ = false;
    bool pushed_ = false; // any payload at all
    bool stopping_ = false;
    std::string error_;
};

} // namespace kvx_talk

#endif
