// WAV reading, conversion and writing go through libsndfile, resampling
// through libsamplerate; raw payload files are plain bytes.
#include "audio_io.h"

#include <samplerate.h>
#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kvx_talk {

namespace {

int SubtypeForCodec(int32_t codec) {
    switch (codec) {
    case 1: return SF_FORMAT_ULAW;
    case 2: return SF_FORMAT_ALAW;
    case 24: return SF_FORMAT_PCM_16;
    default: return 0;
    }
}

int BytesPerSample(int subtype) { return subtype == SF_FORMAT_PCM_16 ? 2 : 1; }

bool IsWavContainer(int format) {
    int type = format & SF_FORMAT_TYPEMASK;
    return type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64;
}

// libsndfile virtual I/O over a byte string, for encoding to memory.
struct MemFile {
    std::string data;
    sf_count_t pos = 0;
};
sf_count_t MemLength(void *u) { return static_cast<sf_count_t>(static_cast<MemFile *>(u)->data.size()); }
sf_count_t MemSeek(sf_count_t off, int whence, void *u) {
    MemFile *m = static_cast<MemFile *>(u);
    sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? MemLength(u) : 0;
    m->pos = base + off;
    if (m->pos < 0) m->pos = 0;
    return m->pos;
}
sf_count_t MemRead(void *ptr, sf_count_t count, void *u) {
    MemFile *m = static_cast<MemFile *>(u);
    sf_count_t avail = MemLength(u) - m->pos;
    sf_count_t n = count < avail ? count : avail;
    if (n <= 0) return 0;
    std::memcpy(ptr, m->data.data() + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}
sf_count_t MemWrite(const void *ptr, sf_count_t count, void *u) {
    MemFile *m = static_cast<MemFile *>(u);
    size_t end = static_cast<size_t>(m->pos + count);
    if (m->data.size() < end) m->data.resize(end);
    std::memcpy(&m->data[static_cast<size_t>(m->pos)], ptr, static_cast<size_t>(count));
    m->pos += count;
    return count;
}
sf_count_t MemTell(void *u) { return static_cast<MemFile *>(u)->pos; }

} // namespace

bool IsWavCodec(int32_t codec) { return SubtypeForCodec(codec) != 0; }

std::string LoadSendFile(const std::string &path, SendSource &src) {
    src = SendSource();
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf && IsWavContainer(info.format)) {
        src.isWav = true;
        src.rate = info.samplerate;
        src.channels = info.channels;
        src.subtype = info.format & SF_FORMAT_SUBMASK;
        bool plainLayout = sf_command(sf, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE;
        if (info.channels == 1 && plainLayout &&
            (src.subtype == SF_FORMAT_ULAW || src.subtype == SF_FORMAT_ALAW ||
             src.subtype == SF_FORMAT_PCM_16)) {
            src.exact.resize(static_cast<size_t>(info.frames) *
                             static_cast<size_t>(BytesPerSample(src.subtype)));
            sf_count_t got = sf_read_raw(sf, &src.exact[0], static_cast<sf_count_t>(src.exact.size()));
            src.exact.resize(got > 0 ? static_cast<size_t>(got) : 0);
            sf_seek(sf, 0, SEEK_SET);
        }
        src.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
        sf_count_t frames = sf_readf_float(sf, src.samples.data(), info.frames);
        src.samples.resize(static_cast<size_t>(frames > 0 ? frames : 0) *
                           static_cast<size_t>(info.channels));
        sf_close(sf);
        if (src.samples.empty()) return "the WAV file " + path + " holds no audio";
        return "";
    }
    if (sf) sf_close(sf);
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path + ": " + std::strerror(errno);
    src.raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (src.raw.empty()) return "the file " + path + " is empty";
    return "";
}

std::string PayloadForCodec(const SendSource &src, int32_t codec, int rate, std::string &payload) {
    if (!src.isWav) {
        payload = src.raw;
        return "";
    }
    int subtype = SubtypeForCodec(codec);
    if (!subtype)
        return "a WAV file can be sent only when the talk's codec is G711_MU, G711_A or PCM; "
               "give this codec's payload as a raw file";
    if (src.channels == 1 && src.rate == rate && src.subtype == subtype && !src.exact.empty()) {
        payload = src.exact;
        return "";
    }
    // Mix down to mono.
    size_t frames = src.samples.size() / static_cast<size_t>(src.channels);
    std::vector<float> mono(frames);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int ch = 0; ch < src.channels; ++ch)
            sum += src.samples[f * static_cast<size_t>(src.channels) + static_cast<size_t>(ch)];
        mono[f] = sum / static_cast<float>(src.channels);
    }
    // Resample to the talk's rate.
    if (src.rate != rate) {
        double ratio = static_cast<double>(rate) / src.rate;
        std::vector<float> out(static_cast<size_t>(std::ceil(frames * ratio)) + 16);
        SRC_DATA d{};
        d.data_in = mono.data();
        d.input_frames = static_cast<long>(frames);
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size());
        d.src_ratio = ratio;
        d.end_of_input = 1;
        int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
        if (err) return std::string("resampling failed: ") + src_strerror(err);
        out.resize(static_cast<size_t>(d.output_frames_gen));
        mono.swap(out);
    }
    // Encode to the codec's samples.
    MemFile mem;
    SF_VIRTUAL_IO vio{MemLength, MemSeek, MemRead, MemWrite, MemTell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
    SNDFILE *sf = sf_open_virtual(&vio, SFM_WRITE, &info, &mem);
    if (!sf) return std::string("cannot encode audio: ") + sf_strerror(nullptr);
    sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(sf, mono.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(sf);
    payload.swap(mem.data);
    return "";
}

Recorder::~Recorder() { Close(); }

std::string Recorder::Open(const std::string &path, int32_t codec, int rate) {
    int subtype = SubtypeForCodec(codec);
    if (subtype) {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | subtype;
        SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!sf) return "cannot write " + path + ": " + sf_strerror(nullptr);
        sndfile_ = sf;
        frameBytes_ = static_cast<size_t>(BytesPerSample(subtype));
        return "";
    }
    raw_ = std::fopen(path.c_str(), "wb");
    if (!raw_) return "cannot write " + path + ": " + std::strerror(errno);
    return "";
}

std::string Recorder::Write(const unsigned char *data, size_t len) {
    if (raw_) {
        if (std::fwrite(data, 1, len, raw_) != len) return "writing the recording failed";
        return "";
    }
    if (!sndfile_) return "";
    pending_.append(reinterpret_cast<const char *>(data), len);
    size_t whole = pending_.size() - pending_.size() % frameBytes_;
    if (whole == 0) return "";
    sf_count_t n = sf_write_raw(static_cast<SNDFILE *>(sndfile_), pending_.data(),
                                static_cast<sf_count_t>(whole));
    pending_.erase(0, whole);
    if (n != static_cast<sf_count_t>(whole)) return "writing the recording failed";
    return "";
}

std::string Recorder::Close() {
    std::string err;
    if (raw_) {
        if (std::fclose(raw_) != 0) err = "closing the recording failed";
        raw_ = nullptr;
    }
    if (sndfile_) {
        if (sf_close(static_cast<SNDFILE *>(sndfile_)) != 0) err = "closing the recording failed";
        sndfile_ = nullptr;
    }
    return err;
}

} // namespace kvx_talk
