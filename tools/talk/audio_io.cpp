// Encoding and decoding go through libsndfile (a raw file on virtual I/O
// over memory), resampling through libsamplerate.
#include "audio_io.h"

#include <fcntl.h>
#include <samplerate.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace kvx_talk {

// The 0 for every other codec is the test IsWavCodec and PayloadEncoder::Begin rely on; a non-zero
// result is also combined directly into SF_INFO formats.
int CodecSubtype(int32_t codec) {
    switch (codec) {
    case 1:
        return SF_FORMAT_ULAW;
    case 2:
        return SF_FORMAT_ALAW;
    case 24:
        return SF_FORMAT_PCM_16;
    default:
        return 0;
    }
}

// SF_TRUE makes sf_close close the duplicate, not fd. Both descriptors share one file offset, so
// reading the header through the handle moves fd too: a caller that goes back to reading fd itself
// must seek first, as SendInput::Open does.
SNDFILE *OpenSoundFd(int fd, int mode, SF_INFO *info) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    return sf_open_fd(own, mode, info, SF_TRUE);
}

bool IsWavCodec(int32_t codec) { return CodecSubtype(codec) != 0; }

bool IsAudioCodec(int32_t codec) { return IsWavCodec(codec) || IsOpusCodec(codec); }

int CodecRate(int32_t codec, int rate) { return IsOpusCodec(codec) ? OpusRate(codec) : rate; }

// Answers 1 for any codec but 24, so the result means something only when IsWavCodec holds.
int CodecSampleBytes(int32_t codec) { return codec == 24 ? 2 : 1; }

void AppendSamples(const int16_t *s, size_t n, std::string &out) {
    out.reserve(out.size() + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        // Split as unsigned, so the sign bit is not smeared by the shift: -2 becomes 0xFFFE and is
        // appended as FE FF.
        uint16_t v = static_cast<uint16_t>(s[i]);
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
}

namespace {

// libsndfile virtual I/O: writes append to *out, reads come from in.
struct MemIo {
    // A non-null in selects reading; otherwise the object is a sink, and out may point to a
    // different string for each write.
    std::string *out = nullptr;
    const unsigned char *in = nullptr;
    sf_count_t inLen = 0;
    // When writing, this counts the bytes of all writes so far, so libsndfile sees one continuous
    // file although the output strings change.
    sf_count_t pos = 0;
};
sf_count_t IoLength(void *u) {
    MemIo *m = static_cast<MemIo *>(u);
    return m->in ? m->inLen : m->pos;
}
sf_count_t IoSeek(sf_count_t off, int whence, void *u) {
    MemIo *m = static_cast<MemIo *>(u);
    // A seek before the start is clamped to 0. One past the end is kept, and IoRead then returns 0
    // because nothing remains.
    sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? IoLength(u) : 0;
    // Raw files are written straight through; only reading may move about.
    if (m->in) m->pos = base + off < 0 ? 0 : base + off;
    return m->pos;
}
sf_count_t IoRead(void *ptr, sf_count_t count, void *u) {
    MemIo *m = static_cast<MemIo *>(u);
    if (!m->in) return 0;
    sf_count_t n = count < m->inLen - m->pos ? count : m->inLen - m->pos;
    if (n <= 0) return 0;
    std::memcpy(ptr, m->in + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}
sf_count_t IoWrite(const void *ptr, sf_count_t count, void *u) {
    MemIo *m = static_cast<MemIo *>(u);
    if (!m->out) return 0;
    m->out->append(static_cast<const char *>(ptr), static_cast<size_t>(count));
    m->pos += count;
    return count;
}
sf_count_t IoTell(void *u) { return static_cast<MemIo *>(u)->pos; }

// The callbacks must stand in the order of the SF_VIRTUAL_IO fields. One table serves every
// handle, since the state travels in the user pointer.
SF_VIRTUAL_IO g_memIo{IoLength, IoSeek, IoRead, IoWrite, IoTell};

} // namespace

struct PayloadEncoder::Impl {
    int channels = 1;
    int inRate = 0, outRate = 0;
    // libsndfile keeps the address of this member, so it has to stay in place and outlive sf; the
    // destructor body closes sf before the members go.
    MemIo io;
    SNDFILE *sf = nullptr;
    SRC_STATE *src = nullptr;
    std::vector<int16_t> monoShort;
    std::vector<float> monoFloat, resampled;

    ~Impl() {
        if (sf) sf_close(sf);
        if (src) src_delete(src);
    }
};

PayloadEncoder::PayloadEncoder() : impl_(new Impl) {}
PayloadEncoder::~PayloadEncoder() = default;

std::string PayloadEncoder::Begin(int channels, int inRate, int32_t codec, int outRate) {
    int subtype = CodecSubtype(codec);
    if (!subtype)
        return "WAV audio can be sent only when the talk's codec is G711_MU, G711_A or PCM; "
               "give this codec's payload as raw bytes (--raw)";
    if (channels < 1 || inRate < 1) return "the audio has no channels or no rate";
    // A new Impl drops the handles and resampler state of an earlier Begin, so nothing held back
    // from one input leaks into the next.
    impl_.reset(new Impl);
    Impl &m = *impl_;
    m.channels = channels;
    m.inRate = inRate;
    m.outRate = outRate;
    SF_INFO info{};
    info.samplerate = outRate;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
    m.sf = sf_open_virtual(&g_memIo, SFM_WRITE, &info, &m.io);
    if (!m.sf) return std::string("cannot encode audio: ") + sf_strerror(nullptr);
    // Resampling can overshoot the range -1.0 to 1.0; with clipping on, such samples saturate
    // instead of wrapping to the opposite sign.
    sf_command(m.sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (inRate != outRate) {
        int err = 0;
        // One channel is enough, because AddFloat mixes down before it resamples.
        m.src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
        if (!m.src) return std::string("cannot resample: ") + src_strerror(err);
    }
    return "";
}

// With a resampler this passes last as false, so input may stay held back until a later AddFloat
// call with last set.
std::string PayloadEncoder::AddShort(const int16_t *frames, size_t count, std::string &out) {
    Impl &m = *impl_;
    if (m.src) {
        // Resampling works on floats.
        std::vector<float> f(count * static_cast<size_t>(m.channels));
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(frames[i]) / 32768.0f;
        return AddFloat(f.data(), count, false, out);
    }
    const int16_t *mono = frames;
    if (m.channels > 1) {
        m.monoShort.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // The average is truncated toward zero: a stereo frame of 3 and -4 sums to -1 and
            // gives 0.
            long sum = 0;
            for (int c = 0; c < m.channels; ++c)
                sum += frames[i * static_cast<size_t>(m.channels) + static_cast<size_t>(c)];
            m.monoShort[i] = static_cast<int16_t>(sum / m.channels);
        }
        mono = m.monoShort.data();
    }
    m.io.out = &out;
    sf_count_t n = sf_writef_short(m.sf, mono, static_cast<sf_count_t>(count));
    // The sink is set only around the write, so no pointer to the caller's string outlives the
    // call.
    m.io.out = nullptr;
    return n == static_cast<sf_count_t>(count) ? "" : "encoding the audio failed";
}

// A count of 0 with last set is valid and only drains the resampler; SendInput::Produce ends its
// input that way. Without a resampler, last has no effect.
std::string PayloadEncoder::AddFloat(const float *frames, size_t count, bool last,
                                     std::string &out) {
    Impl &m = *impl_;
    const float *mono = frames;
    if (m.channels > 1) {
        m.monoFloat.resize(count);
        for (size_t i = 0; i < count; ++i) {
            float sum = 0;
            for (int c = 0; c < m.channels; ++c)
                sum += frames[i * static_cast<size_t>(m.channels) + static_cast<size_t>(c)];
            m.monoFloat[i] = sum / static_cast<float>(m.channels);
        }
        mono = m.monoFloat.data();
    }
    size_t outCount = count;
    if (m.src) {
        double ratio = static_cast<double>(m.outRate) / m.inRate;
        // Room for the expected output plus 256 frames for what earlier calls held back: 4096
        // frames from 48000 to 24000 Hz give 2048 + 256 = 2304.
        m.resampled.resize(static_cast<size_t>(std::ceil(static_cast<double>(count) * ratio)) +
                           256);
        outCount = 0;
        SRC_DATA d{};
        d.data_in = mono;
        d.input_frames = static_cast<long>(count);
        d.src_ratio = ratio;
        d.end_of_input = last ? 1 : 0;
        // The converter may hold input back; at the end it is drained.
        for (;;) {
            d.data_out = m.resampled.data() + outCount;
            d.output_frames = static_cast<long>(m.resampled.size() - outCount);
            int err = src_process(m.src, &d);
            if (err) return std::string("resampling failed: ") + src_strerror(err);
            outCount += static_cast<size_t>(d.output_frames_gen);
            d.data_in += d.input_frames_used;
            d.input_frames -= d.input_frames_used;
            bool progress = d.input_frames_used > 0 || d.output_frames_gen > 0;
            // Goes on while input is left or, at the end, while output still comes. A pass that
            // neither takes input nor gives output ends the loop, so it cannot spin.
            if (progress && (d.input_frames > 0 || (last && d.output_frames_gen > 0))) {
                // Keeps at least 256 frames free for the next pass. Resizing may move the buffer,
                // which is why data_out is worked out again at the top of the loop.
                if (outCount + 256 > m.resampled.size()) m.resampled.resize(m.resampled.size() * 2);
                continue;
            }
            break;
        }
        mono = m.resampled.data();
    }
    m.io.out = &out;
    sf_count_t n = sf_writef_float(m.sf, mono, static_cast<sf_count_t>(outCount));
    m.io.out = nullptr;
    return n == static_cast<sf_count_t>(outCount) ? "" : "encoding the audio failed";
}

PcmDecoder::PcmDecoder(int32_t codec) : codec_(codec) {}
PcmDecoder::~PcmDecoder() = default;

// Must precede Decode, which takes the Opus path only when opus_ exists.
std::string PcmDecoder::Begin() {
    if (IsOpusCodec(codec_)) {
        opus_.reset(new OpusPacketDecoder);
        return opus_->Begin(codec_);
    }
    return IsWavCodec(codec_) ? "" : "no decoder for this codec";
}

uint64_t PcmDecoder::Undecodable() const { return opus_ ? opus_->Undecodable() : 0; }

std::string PcmDecoder::Decode(const unsigned char *data, size_t len) {
    if (opus_) return opus_->Decode(data, len);
    if (codec_ == 24) {
        pending_.append(reinterpret_cast<const char *>(data), len);
        // Clears the lowest bit to round down to whole samples: of 5 pending bytes, 4 go out and 1
        // stays.
        size_t whole = pending_.size() & ~static_cast<size_t>(1);
        std::string out = pending_.substr(0, whole);
        pending_.erase(0, whole);
        return out;
    }
    MemIo io;
    io.in = data;
    io.inLen = static_cast<sf_count_t>(len);
    SF_INFO info{};
    // libsndfile wants a rate for a raw file, but G.711 decoding does not depend on it: each byte
    // becomes one sample, so len samples are room enough.
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | CodecSubtype(codec_);
    SNDFILE *sf = sf_open_virtual(&g_memIo, SFM_READ, &info, &io);
    if (!sf) return "";
    std::vector<int16_t> s(len);
    sf_count_t n = sf_readf_short(sf, s.data(), static_cast<sf_count_t>(len));
    sf_close(sf);
    std::string out;
    AppendSamples(s.data(), static_cast<size_t>(n > 0 ? n : 0), out);
    return out;
}

std::string PayloadForCodec(const SendSource &src, int32_t codec, int rate, std::string &payload) {
    if (!src.isWav) {
        payload = src.raw;
        return "";
    }
    PayloadEncoder enc;
    std::string err = enc.Begin(src.channels, src.rate, codec, rate);
    if (!err.empty()) return err;
    payload.clear();
    // The clip goes in as one final piece, so the resampler is flushed in the same call. The
    // division is sound because Begin has refused a channel count below 1.
    return enc.AddFloat(src.samples.data(), src.samples.size() / static_cast<size_t>(src.channels),
                        true, payload);
}

} // namespace kvx_talk
