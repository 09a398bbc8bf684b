#include "audio_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "audio_io.h"
#include "kvx_client_lib.h"
#include "opus_codec.h"

namespace kvx_talk {

namespace {

// Payload kept ready ahead of the sender; the reader waits beyond it, so a
// stream that comes faster than it is sent backs up into its pipe.
constexpr size_t kReadyLimit = 256 * 1024;

bool EndsWithWav(const std::string &path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav";
}

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

SendInput::~SendInput() { Stop(); }

std::string SendInput::Open(const std::string &path, AudioForm form, int interruptFd) {
    form_ = form;
    interruptFd_ = interruptFd;
    struct stat st {};
    if (path == "-") {
        label_ = "standard input";
        srcFd_ = STDIN_FILENO;
        if (fstat(srcFd_, &st) != 0)
            return "cannot read standard input: " + std::string(std::strerror(errno));
    } else {
        label_ = path;
        // O_NONBLOCK: opening a FIFO does not wait for its writer here; the
        // pump waits for its bytes, and an interrupt ends that wait.
        srcFd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (srcFd_ < 0) return "cannot read " + path + ": " + std::strerror(errno);
        ownsSrc_ = true;
        if (fstat(srcFd_, &st) != 0) return "cannot read " + path + ": " + std::strerror(errno);
        if (S_ISDIR(st.st_mode)) return "cannot read " + path + ": it is a directory";
        if (S_ISREG(st.st_mode)) fcntl(srcFd_, F_SETFL, fcntl(srcFd_, F_GETFL) & ~O_NONBLOCK);
    }
    stream_ = !S_ISREG(st.st_mode);

    if (stream_) {
        int p[2], s[2];
        if (pipe2(p, O_CLOEXEC) != 0 || pipe2(s, O_CLOEXEC) != 0)
            return "cannot read " + label_ + ": " + std::strerror(errno);
        pipeRead_ = p[0];
        pipeWrite_ = p[1];
        stopRead_ = s[0];
        stopWrite_ = s[1];
        pump_ = std::thread(&SendInput::Pump, this);
    }

    if (form_ == AudioForm::kRaw || (form_ == AudioForm::kAuto && !stream_ && !EndsWithWav(path))) {
        if (!stream_ && form_ == AudioForm::kAuto) {
            // Not named .wav: an audio file all the same when it reads as one.
            SF_INFO info{};
            SNDFILE *sf = OpenSoundFd(srcFd_, SFM_READ, &info);
            if (sf) {
                sf_ = sf;
                channels_ = info.channels;
                rate_ = info.samplerate;
                subtype_ = info.format & SF_FORMAT_SUBMASK;
                if (info.frames <= 0) return label_ + " holds no audio";
                return "";
            }
            lseek(srcFd_, 0, SEEK_SET);
        }
        if (!stream_ && st.st_size == 0) return label_ + " is empty";
        return "";
    }
    // An audio file or WAV stream: its header is read now.
    SF_INFO info{};
    SNDFILE *sf = OpenSoundFd(stream_ ? pipeRead_ : srcFd_, SFM_READ, &info);
    if (!sf) {
        std::string why = sf_strerror(nullptr);
        if (!why.empty() && why.back() == '.') why.pop_back();
        if (stream_)
            return label_ + " is not a WAV stream (" + why +
                   "); send raw payload with --format raw";
        return label_ + " is not a WAV or other audio file (" + why +
               "); send raw payload with --raw";
    }
    sf_ = sf;
    channels_ = info.channels;
    rate_ = info.samplerate;
    subtype_ = info.format & SF_FORMAT_SUBMASK;
    if (!stream_ && info.frames <= 0) return label_ + " holds no audio";
    return "";
}

std::string SendInput::Begin(int32_t codec, int rate, std::function<void()> onReady) {
    codec_ = codec;
    outRate_ = CodecRate(codec, rate);
    onReady_ = std::move(onReady);
    if (sf_ && !IsAudioCodec(codec))
        return "the talk's codec takes no WAV audio (kvx-talk converts audio for G711_MU, "
               "G711_A, PCM and Opus talks); " +
               label_ + " can be sent only as this codec's raw payload (--raw)";
    packets_ = sf_ && IsOpusCodec(codec);
    producer_ = std::thread(&SendInput::Produce, this);
    return "";
}

void SendInput::Pump() {
    std::vector<char> buf(16384);
    for (;;) {
        pollfd p[3] = {{srcFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}, {interruptFd_, POLLIN, 0}};
        int n = poll(p, interruptFd_ >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents || (interruptFd_ >= 0 && p[2].revents)) break;
        ssize_t r = read(srcFd_, buf.data(), buf.size());
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) {
            std::lock_guard<std::mutex> lock(m_);
            if (error_.empty()) error_ = "reading " + label_ + " failed: " + std::strerror(errno);
            break;
        }
        if (r == 0 || !WriteAll(pipeWrite_, buf.data(), static_cast<size_t>(r))) break;
    }
    // The reader sees the end of the stream.
    CloseFd(pipeWrite_); // read by Stop only after the join
}

// Waits until the payload ready is under its limit; false once stopping.
bool SendInput::WaitRoom(std::unique_lock<std::mutex> &lock) {
    room_.wait(lock, [&] { return stopping_ || ready_.size() + readyPacketBytes_ < kReadyLimit; });
    return !stopping_;
}

bool SendInput::Push(const std::string &bytes) {
    if (bytes.empty()) return true;
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!WaitRoom(lock)) return false;
        ready_ += bytes;
        pushed_ = true;
    }
    if (onReady_) onReady_();
    return true;
}

bool SendInput::PushPackets(std::vector<std::string> &packets) {
    if (packets.empty()) return true;
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!WaitRoom(lock)) return false;
        for (std::string &p : packets) {
            readyPacketBytes_ += p.size();
            readyPackets_.push_back(std::move(p));
        }
        pushed_ = true;
    }
    packets.clear();
    if (onReady_) onReady_();
    return true;
}

void SendInput::Produce() {
    std::string err;
    SNDFILE *sf = static_cast<SNDFILE *>(sf_);
    // Streams are read 20 ms at a time, so what arrives goes out at once.
    const size_t streamFrames = static_cast<size_t>(std::max(rate_, 8000) / 50);
    const size_t frames = stream_ ? streamFrames : 4096;
    if (!sf) {
        int fd = stream_ ? pipeRead_ : srcFd_;
        std::string buf(stream_ ? 4096 : 65536, '\0');
        for (;;) {
            ssize_t r = read(fd, &buf[0], buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = "reading " + label_ + " failed: " + std::strerror(errno);
                break;
            }
            if (r == 0 || !Push(buf.substr(0, static_cast<size_t>(r)))) break;
        }
    } else if (!packets_ && channels_ == 1 && rate_ == outRate_ &&
               subtype_ == CodecSubtype(codec_) &&
               sf_command(sf, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE) {
        // Already the codec's samples: sent byte for byte.
        std::string buf(frames * static_cast<size_t>(CodecSampleBytes(codec_)), '\0');
        for (;;) {
            sf_count_t n = sf_read_raw(sf, &buf[0], static_cast<sf_count_t>(buf.size()));
            if (n <= 0 || !Push(buf.substr(0, static_cast<size_t>(n)))) break;
        }
    } else {
        // Opus: mono 16-bit samples at the codec's rate first, then packets.
        PayloadEncoder enc;
        OpusPacketEncoder opus;
        err = enc.Begin(channels_, rate_, packets_ ? KVXCLN_CODEC_PCM : codec_, outRate_);
        if (err.empty() && packets_) err = opus.Begin(codec_);
        const bool resample = rate_ != outRate_;
        std::vector<int16_t> s(frames * static_cast<size_t>(channels_));
        std::vector<float> f(frames * static_cast<size_t>(channels_));
        std::vector<std::string> packets;
        while (err.empty()) {
            std::string out;
            sf_count_t n = resample ? sf_readf_float(sf, f.data(), static_cast<sf_count_t>(frames))
                                    : sf_readf_short(sf, s.data(), static_cast<sf_count_t>(frames));
            size_t got = n > 0 ? static_cast<size_t>(n) : 0;
            if (resample)
                err = enc.AddFloat(f.data(), got, got == 0, out);
            else if (got)
                err = enc.AddShort(s.data(), got, out);
            if (err.empty() && packets_) err = opus.Add(out, got == 0, packets);
            if (!err.empty() || !(packets_ ? PushPackets(packets) : Push(out)) || got == 0) break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        ended_ = true;
        // A stream that closes before it brings any audio is a failed input,
        // as an empty file is.
        if (err.empty() && !pushed_) err = label_ + " ended before any audio came";
        if (error_.empty() && !stopping_) error_ = err;
    }
    if (onReady_) onReady_();
}

bool SendInput::Take(size_t block, std::string &out, bool &ended, std::string &error) {
    out.clear();
    {
        std::lock_guard<std::mutex> lock(m_);
        error = error_;
        if (packets_) {
            if (!readyPackets_.empty()) {
                out.swap(readyPackets_.front());
                readyPackets_.pop_front();
                readyPacketBytes_ -= out.size();
            }
        } else if (ready_.size() >= block) {
            out = ready_.substr(0, block);
            ready_.erase(0, block);
        } else if (ended_) {
            out.swap(ready_);
        }
        // Packets wait in readyPackets_, other payload in ready_.
        ended = ended_ && ready_.empty() && readyPackets_.empty();
    }
    room_.notify_all();
    return !out.empty();
}

void SendInput::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    room_.notify_all();
    if (stopWrite_ >= 0) {
        char c = 0;
        if (write(stopWrite_, &c, 1) < 0) {
        }
    }
    // The reader ends on the stop (or on the end of the pump's pipe, which
    // the pump closes when it sees the stop); then a pump still writing into
    // the pipe fails as its read end closes.
    if (producer_.joinable()) producer_.join();
    if (sf_) sf_close(static_cast<SNDFILE *>(sf_));
    sf_ = nullptr;
    CloseFd(pipeRead_);
    if (pump_.joinable()) pump_.join();
    CloseFd(pipeWrite_);
    CloseFd(stopRead_);
    CloseFd(stopWrite_);
    if (ownsSrc_) CloseFd(srcFd_);
    ownsSrc_ = false;
}

} // namespace kvx_talk
