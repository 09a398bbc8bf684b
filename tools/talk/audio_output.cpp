/*
 * Writes a talk's audio to a file, a FIFO or standard output. Open settles the destination while
 * the codec is still unknown; Begin then chooses between raw payload, a WAV file through
 * libsndfile and a WAV stream with a header built here. Write follows that choice by looking at
 * decoder_ and sndfile_, and Close completes the WAV lengths and releases the descriptor. The
 * calls must come in that order, and data given to Write before Begin is dropped. Failures come
 * back as text, with an empty text for success.
 */
#include "audio_output.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvx_talk {

namespace {

void Put16(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, giving little-endian order: 44100 (0xAC44) is stored as 44 AC 00 00.
void Put32(std::string &s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The 44-byte header of a mono 16-bit PCM WAV holding dataBytes of samples.
std::string PcmWavHeader(int rate, uint32_t dataBytes) {
    std::string h = "RIFF";
    // The RIFF length leaves out its own 8 leading bytes: 44 - 8 = 36, plus the samples.
    Put32(h, 36 + dataBytes);
    h += "WAVEfmt ";
    Put32(h, 16);
    Put16(h, 1); // PCM
    Put16(h, 1); // mono
    Put32(h, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame and bits per sample: at 8000 Hz these are 16000, 2
    // and 16.
    Put32(h, static_cast<uint32_t>(rate) * 2);
    Put16(h, 2);
    Put16(h, 16);
    h += "data";
    Put32(h, dataBytes);
    return h;
}

// A stream's length is not known while it is written: the largest length
// that readers take as "until the end of the stream".
constexpr uint32_t kOpenEndedBytes = 0x7FFFFFFFu - 36;

} // namespace

// Harmless after an explicit Close, which resets the handle, the descriptor and the header flag.
Recorder::~Recorder() { Close(); }

std::string Recorder::Open(const std::string &path, AudioForm form, bool codecWav) {
    form_ = form;
    codecWav_ = codecWav;
    path_ = path;
    if (path == "-") {
        label_ = "standard output";
        // Audio bytes would garble the terminal.
        if (isatty(STDOUT_FILENO) == 1)
            return "standard output is a terminal: pipe the recording to a player or redirect it "
                   "to a file";
        fd_ = STDOUT_FILENO;
        return "";
    }
    label_ = path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "cannot write the recording " + path + ": it is a directory";
    // O_EXCL tells a new file from an existing one. Only a new one sets created_, and Close
    // deletes only such a file.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ >= 0) {
        created_ = true;
        return "";
    }
    if (errno == EEXIST) {
        // A FIFO waits here for its reader (an interrupt ends the wait).
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ >= 0) return "";
    }
    // Saved at once, since building the message may change errno.
    int e = errno;
    fd_ = -1;
    return "cannot write the recording " + path + ": " + std::strerror(e);
}

std::string Recorder::Begin(int32_t codec, int rate) {
    begun_ = true;
    rate_ = CodecRate(codec, rate);
    struct stat st {};
    seekable_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    bool wav = form_ == AudioForm::kWav || (form_ == AudioForm::kAuto && IsAudioCodec(codec));
    if (wav && !IsAudioCodec(codec))
        return "the talk's codec cannot be recorded as WAV (kvx-talk decodes G711_MU, G711_A, "
               "PCM and Opus); record its raw payload with --raw";
    // The codec's own samples are a G.711 form, and a file's.
    const bool keepSamples = wav && codecWav_ && seekable_;
    if (wav && codecWav_ && !IsWavCodec(codec))
        return "--codec-wav is for G711_MU, G711_A and PCM talks; this talk's audio is "
               "recorded as 16-bit PCM without it";
    if (wav && codecWav_ && !seekable_)
        return "--codec-wav writes a file; a recording stream (" + label_ +
               ") carries 16-bit PCM without it";
    // Comes after the refusals above, so a codec or form they turn down leaves an existing file's
    // content alone.
    if (seekable_ && fd_ != STDOUT_FILENO && ftruncate(fd_, 0) != 0)
        return "cannot write the recording " + label_ + ": " + std::strerror(errno);
    // Raw payload needs neither decoder_ nor sndfile_, and Write then passes the bytes straight
    // through.
    if (!wav) return "";
    if (!keepSamples) {
        decoder_.reset(new PcmDecoder(codec));
        std::string err = decoder_->Begin();
        if (!err.empty()) return err;
    }
    if (seekable_) {
        SF_INFO info{};
        info.samplerate = rate_;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | (keepSamples ? CodecSubtype(codec) : SF_FORMAT_PCM_16);
        SNDFILE *sf = OpenSoundFd(fd_, SFM_WRITE, &info);
        if (!sf) return "cannot write the recording " + label_ + ": " + sf_strerror(nullptr);
        sndfile_ = sf;
        // Decoded audio is always 16-bit, so 2; kept G.711 samples take 1 byte and kept PCM
        // samples 2.
        frameBytes_ = keepSamples ? static_cast<size_t>(CodecSampleBytes(codec)) : 2;
        return "";
    }
    streamHeader_ = true;
    std::string h = PcmWavHeader(rate_, kOpenEndedBytes);
    return WriteBytes(h.data(), h.size());
}

// Loops because a pipe may take only part of the bytes at once. EPIPE is seen here only when
// SIGPIPE does not end the process first.
std::string Recorder::WriteBytes(const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            if (errno == EPIPE) return "the reader of the recording (" + label_ + ") went away";
            return "writing the recording " + label_ + " failed: " + std::strerror(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return "";
}

std::string Recorder::Write(const unsigned char *data, size_t len) {
    if (fd_ < 0 || !begun_) return "";
    std::string pcm;
    if (decoder_) {
        pcm = decoder_->Decode(data, len);
        if (!sndfile_) {
            // Counted after decoding, since Close puts this number into the header as the length
            // of the samples.
            streamBytes_ += pcm.size();
            return WriteBytes(pcm.data(), pcm.size());
        }
        // data now points into pcm, which is declared outside this block so that it lives until
        // the write below.
        data = reinterpret_cast<const unsigned char *>(pcm.data());
        len = pcm.size();
    }
    if (!sndfile_) return WriteBytes(reinterpret_cast<const char *>(data), len);
    pending_.append(reinterpret_cast<const char *>(data), len);
    // sf_write_raw takes whole frames only: with 2-byte frames and 5 bytes pending, 4 are written
    // and 1 waits for the next delivery.
    size_t whole = pending_.size() - pending_.size() % frameBytes_;
    if (whole == 0) return "";
    sf_count_t n = sf_write_raw(static_cast<SNDFILE *>(sndfile_), pending_.data(),
                                static_cast<sf_count_t>(whole));
    pending_.erase(0, whole);
    if (n != static_cast<sf_count_t>(whole))
        return "writing the recording " + label_ +
               " failed: " + sf_strerror(static_cast<SNDFILE *>(sndfile_));
    return "";
}

// The libsndfile handle goes first, because sf_close still writes the final WAV header through its
// own duplicate of fd_. With keep false, a file that Open created is removed; one that existed
// before stays.
std::string Recorder::Close(bool keep) {
    std::string err;
    if (sndfile_) {
        if (sf_close(static_cast<SNDFILE *>(sndfile_)) != 0)
            err = "closing the recording " + label_ + " failed";
        sndfile_ = nullptr;
    }
    // A WAV stream that ended up in a file gets its true lengths.
    if (streamHeader_ && streamBytes_ <= kOpenEndedBytes && lseek(fd_, 0, SEEK_SET) == 0) {
        // Reached only when the length fits the header's limit and the descriptor can seek; on a
        // pipe lseek fails and the open-ended header stands.
        std::string h = PcmWavHeader(rate_, static_cast<uint32_t>(streamBytes_));
        if (err.empty()) err = WriteBytes(h.data(), h.size());
        // Moves the offset from just past the header back to the end, so later output through the
        // same open file does not overwrite the samples.
        lseek(fd_, 0, SEEK_END);
    }
    streamHeader_ = false;
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) {
        if (close(fd_) != 0 && err.empty()) err = "closing the recording " + label_ + " failed";
        if (!keep && created_) unlink(path_.c_str());
    }
    fd_ = -1;
    return err;
}

} // namespace kvx_talk
