// An incremental reader of framed messages: bytes go in as they arrive, in
// pieces of any size, and whole messages (or one framing error) come out.
// It does no I/O and keeps no clock, so a server loop, a test server and a
// fuzzer drive it the same way.
//
// What it accepts is set by MessageLimits: the largest body of each message
// kind (or the kind refused outright), and optionally the one command a
// header must carry. A header that breaks them is an error as soon as its 16
// bytes are in, before any of its body is buffered. The limits may change
// between messages (a server accepts more once a talk has started).
#ifndef KVX_PROTOCOL_MESSAGE_READER_H
#define KVX_PROTOCOL_MESSAGE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "framing.h"

namespace kvx {

struct MessageLimits {
    static constexpr int64_t kRefused = -1;
    static constexpr uint32_t kKinds = 9; // kinds 0..8 have their own entry

    // Largest body by kind; kRefused makes the kind an error at its header.
    int64_t maxBody[kKinds];
    // The same for every kind above 8.
    int64_t otherKinds = kRefused;
    // Non-zero: a header with another command is an error.
    uint32_t onlyCommand = 0;

    // Every kind refused.
    MessageLimits();
    // Every kind, known or not, with bodies up to max.
    static MessageLimits AnyKind(uint32_t max);
    MessageLimits &Allow(uint32_t kind, uint32_t max);
    int64_t LimitOf(uint32_t kind) const { return kind < kKinds ? maxBody[kind] : otherKinds; }
};

enum class FramingError {
    None,
    RefusedKind,  // a kind the limits refuse
    Oversized,    // a body longer than its kind's limit
    WrongCommand, // a command other than the one the limits ask for
};

class MessageReader {
public:
    enum class Status {
        NeedMore, // the message is not complete yet
        Message,  // header() and body() hold a whole message
        Error,    // framing error: error() tells which; nothing more is read
    };

    explicit MessageReader(const MessageLimits &limits = MessageLimits());

    // Takes bytes up to the end of the next message, at most size of them,
    // and returns how many it took. Afterwards status() tells whether a
    // message is complete; call again with the rest of the bytes for the next
    // one. After an error it takes nothing.
    size_t Feed(const void *data, size_t size);

    Status status() const { return status_; }
    // After an error too: the header that broke the limits.
    const TalkPacketHeader &header() const { return header_; }
    const std::string &body() const { return body_; }
    // Lets the caller move the body out (the reader starts the next one empty).
    std::string &mutableBody() { return body_; }
    FramingError error() const { return error_; }
    // Bytes still missing from the message under way as far as is known: the
    // rest of its header, then the rest of its body. A blocking reader that
    // asks for no more than this never reads into the next message.
    size_t wanted() const;
    // Bytes of a message begun but not complete (0 between messages).
    size_t partial() const {
        if (status_ == Status::Message) return 0;
        return haveHeader_ ? kHeaderSize + body_.size() : headerHave_;
    }

    void SetLimits(const MessageLimits &limits) { limits_ = limits; }
    const MessageLimits &limits() const { return limits_; }

private:
    MessageLimits limits_;
    Status status_ = Status::NeedMore;
    FramingError error_ = FramingError::None;
    unsigned char headerBytes_[kHeaderSize];
    size_t headerHave_ = 0;
    bool haveHeader_ = false;
    TalkPacketHeader header_{};
    std::string body_;
};

// "unknown message kind 9", "oversized message kind 1 length 2049 (limit
// 2048)", "unexpected message kind 1 command 4": the error in words.
std::string DescribeFramingError(FramingError error, const TalkPacketHeader &h,
                                 const MessageLimits &limits);

} // namespace kvx

#endif
