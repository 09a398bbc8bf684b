// The incremental message reader on any bytes, fed in pieces whose sizes the
// input chooses: it never takes more than it is given, and what it reads
// (messages or the error) is the same as reading the whole stream at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "message_reader.h"

namespace {

struct Outcome {
    std::vector<std::string> messages; // header words and body
    kvx::FramingError error = kvx::FramingError::None;
};

std::string Record(const kvx::MessageReader &r) {
    unsigned char h[kvx::kHeaderSize];
    kvx::EncodeHeader(r.header(), h);
    return std::string(reinterpret_cast<const char *>(h), sizeof(h)) + r.body();
}

Outcome ReadStream(const std::string &stream, const kvx::MessageLimits &limits,
                   const uint8_t *pieces, size_t pieceCount) {
    Outcome out;
    kvx::MessageReader r(limits);
    size_t off = 0, k = 0;
    while (off < stream.size()) {
        size_t piece = pieceCount ? 1 + pieces[k++ % pieceCount] % 40 : stream.size() - off;
        if (piece > stream.size() - off) piece = stream.size() - off;
        const size_t used = r.Feed(stream.data() + off, piece);
        Check(used <= piece);
        off += used;
        if (r.status() == kvx::MessageReader::Status::Error) {
            Check(used <= kvx::kHeaderSize);
            out.error = r.error();
            Check(r.Feed(stream.data(), stream.size()) == 0);
            return out;
        }
        if (r.status() == kvx::MessageReader::Status::Message) {
            Check(r.body().size() == r.header().length);
            Check(static_cast<int64_t>(r.header().length) <= r.limits().LimitOf(r.header().kind));
            out.messages.push_back(Record(r));
        } else {
            Check(used == piece);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    // The first bytes choose the limits and the piece sizes.
    kvx::MessageLimits limits;
    for (uint32_t kind = 0; kind < kvx::MessageLimits::kKinds; ++kind)
        if (data[0] & (1u << (kind % 8))) limits.Allow(kind, static_cast<uint32_t>(data[1]) * 64);
    if (data[2] & 1) limits.onlyCommand = data[2] >> 1;
    const size_t pieceCount = data[3] % 8;
    if (size < 4 + pieceCount) return 0;
    const uint8_t *pieces = data + 4;
    const std::string stream(reinterpret_cast<const char *>(data + 4 + pieceCount),
                             size - 4 - pieceCount);

    const Outcome whole = ReadStream(stream, limits, nullptr, 0);
    const Outcome split = ReadStream(stream, limits, pieces, pieceCount);
    Check(whole.messages == split.messages);
    Check(whole.error == split.error);
    return 0;
}
