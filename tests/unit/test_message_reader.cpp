// The incremental message reader: the same messages whatever the pieces the
// bytes arrive in, and limits enforced at the header, before any body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framing.h"
#include "message_reader.h"

namespace {

using kvx::FramingError;
using kvx::MessageLimits;
using kvx::MessageReader;
using Status = kvx::MessageReader::Status;

// Holds a message copied out of the reader, which reports the next message through the same
// header() and body().
struct Read {
    uint32_t kind, command, code;
    std::string body;
    // EXPECT_EQ on two vectors of Read compares them element by element with this.
    bool operator==(const Read &o) const {
        return kind == o.kind && command == o.command && code == o.code && body == o.body;
    }
};

// Feeds the stream in pieces of `step` bytes; collects the messages.
std::vector<Read> ReadAll(const std::string &stream, size_t step, MessageReader &r) {
    std::vector<Read> out;
    for (size_t off = 0; off < stream.size();) {
        size_t piece = std::min(step, stream.size() - off);
        while (piece > 0) {
            // Feed may take less than it is offered, because it stops at the end of a message. The
            // inner loop then offers the rest of the same piece again.
            size_t used = r.Feed(stream.data() + off, piece);
            off += used;
            piece -= used;
            // An error is final and later calls take nothing, so the messages collected so far are
            // returned.
            if (r.status() == Status::Error) return out;
            // Checked after every Feed, as the next call moves on to the following message and
            // this one would be lost.
            if (r.status() == Status::Message)
                out.push_back({r.header().kind, r.header().command, r.header().code, r.body()});
            else if (used == 0)
                break;
        }
    }
    return out;
}

TEST(MessageReader, SameMessagesWhateverThePieces) {
    // Covers an empty body, which is complete with the last header byte, a code with all bits set,
    // and a body of exactly the 11,264 bytes allowed.
    const std::vector<Read> sent = {
        {1, 4, 0, "{\"url\":\"kvx://h/talk?dev=a\"}"},
        {3, 0x4100, 0, std::string(320, 'a')},
        {1, 2, 0, ""},
        {4, 3, 0xFFFFFFFFu, "x"},
        {3, 0x4200, 0, std::string(11264, 'b')},
    };
    std::string stream;
    for (const Read &m : sent) stream += kvx::FrameMessage(m.kind, m.command, m.code, m.body);
    // 15, 16 and 17 fall just before, on and just after the end of the 16-byte header. 4096 splits
    // the largest body, and the last step offers everything at once.
    for (size_t step :
         {size_t(1), size_t(3), size_t(15), size_t(16), size_t(17), size_t(4096), stream.size()}) {
        MessageReader r(MessageLimits::AnyKind(11264));
        EXPECT_EQ(ReadAll(stream, step, r), sent) << "pieces of " << step;
        // No bytes of an unfinished message may be left over once the stream ends.
        EXPECT_EQ(r.partial(), 0u);
    }
}

TEST(MessageReader, NeverReadsIntoTheNextMessage) {
    // The messages take 16 + 5 = 21 and 16 + 2 = 18 bytes, 39 in all.
    const std::string two = kvx::FrameMessage(3, 0, 0, "abcde") + kvx::FrameMessage(3, 0, 0, "fg");
    MessageReader r(MessageLimits::AnyKind(100));
    EXPECT_EQ(r.wanted(), 16u);
    EXPECT_EQ(r.Feed(two.data(), 10), 10u);
    // wanted() counts down to the end of the header first: 16 - 10 = 6.
    EXPECT_EQ(r.wanted(), 6u);
    // 29 bytes are offered but only 6 + 5 = 11 are taken, leaving the second message untouched at
    // offset 21.
    EXPECT_EQ(r.Feed(two.data() + 10, two.size() - 10), 11u); // header rest + body
    ASSERT_EQ(r.status(), Status::Message);
    EXPECT_EQ(r.body(), "abcde");
    EXPECT_EQ(r.Feed(two.data() + 21, two.size() - 21), 18u);
    ASSERT_EQ(r.status(), Status::Message);
    EXPECT_EQ(r.body(), "fg");
}

TEST(MessageReader, LimitsAreErrorsAtTheHeader) {
    MessageLimits start;
    // Each kind has its own limit, and a kind that was not allowed is refused whatever its length.
    start.Allow(kvx::kKindRequest, 2048).Allow(kvx::kKindRequestSealed, 1500);
    start.onlyCommand = kvx::kCmdStart;
    // The kind is judged before the command: the audio row breaks both rules and is reported as an
    // unknown kind. The oversized rows are one byte above their limits, 2049 against 2048 and 1501
    // against 1500.
    struct Case {
        std::string bytes;
        FramingError error;
        std::string words;
    } cases[] = {
        {kvx::FrameMessage(9, 4, 0, "x"), FramingError::RefusedKind, "unknown message kind 9"},
        {kvx::FrameMessage(3, 0x4100, 0, std::string(320, 'a')), FramingError::RefusedKind,
         "unknown message kind 3"},
        {kvx::FrameMessage(1, 2, 0, ""), FramingError::WrongCommand,
         "unexpected message kind 1 command 2"},
        {kvx::FrameMessage(1, 4, 0, std::string(2049, 'x')), FramingError::Oversized,
         "oversized message kind 1 length 2049 (limit 2048)"},
        {kvx::FrameMessage(5, 4, 0, std::string(1501, 'x')), FramingError::Oversized,
         "oversized message kind 5 length 1501 (limit 1500)"},
    };
    for (const Case &c : cases) {
        // Each case needs its own reader, since one that has failed stays failed.
        MessageReader r(start);
        // Only the header is taken: a refused body is never buffered.
        EXPECT_EQ(r.Feed(c.bytes.data(), c.bytes.size()), kvx::kHeaderSize) << c.words;
        EXPECT_EQ(r.status(), Status::Error);
        EXPECT_EQ(r.error(), c.error);
        // The header must still be readable after the error, because the text takes its kind,
        // command and length from it.
        EXPECT_EQ(kvx::DescribeFramingError(r.error(), r.header(), r.limits()), c.words);
        EXPECT_EQ(r.Feed(c.bytes.data(), c.bytes.size()), 0u) << "an error is final";
    }
    // A header claiming 4 GiB is refused by the limit alone.
    MessageReader r(MessageLimits::AnyKind(1 << 20));
    // Keeps the first three words and replaces the length with 0xFFFFFFFF, so the claim is made
    // with sixteen bytes and no body.
    const std::string huge = kvx::FrameMessage(3, 0, 0, "").substr(0, 12) + "\xff\xff\xff\xff";
    r.Feed(huge.data(), huge.size());
    EXPECT_EQ(r.error(), FramingError::Oversized);
}

TEST(MessageReader, LimitsMayChangeBetweenMessages) {
    MessageLimits start;
    start.Allow(kvx::kKindRequest, 2048);
    const std::string stream =
        kvx::FrameMessage(1, 4, 0, "start") + kvx::FrameMessage(3, 0x4100, 0, "audio");
    MessageReader r(start);
    // The whole stream is offered, but Feed stops after the first 21 bytes. The second header is
    // still unread, so new limits can apply to it.
    size_t used = r.Feed(stream.data(), stream.size());
    ASSERT_EQ(r.status(), Status::Message);
    // Extends a copy, so requests keep their 2048 limit. Under the old limits the audio message
    // would be refused by its kind.
    r.SetLimits(MessageLimits(start).Allow(kvx::kKindAudio, 1 << 20));
    r.Feed(stream.data() + used, stream.size() - used);
    ASSERT_EQ(r.status(), Status::Message);
    EXPECT_EQ(r.body(), "audio");
}

} // namespace
