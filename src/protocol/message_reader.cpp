// The incremental message reader: a header, checked against the limits as
// soon as it is whole, then its body.
#include "message_reader.h"

#include <algorithm>
#include <cstring>

namespace kvx {

namespace {
constexpr size_t kReserveAhead = 65536;
} // namespace

MessageLimits::MessageLimits() {
    for (int64_t &m : maxBody) m = kRefused;
}

MessageLimits MessageLimits::AnyKind(uint32_t max) {
    MessageLimits l;
    for (int64_t &m : l.maxBody) m = max;
    l.otherKinds = max;
    return l;
}

MessageLimits &MessageLimits::Allow(uint32_t kind, uint32_t max) {
    if (kind < kKinds) maxBody[kind] = max;
    return *this;
}

MessageReader::MessageReader(const MessageLimits &limits) : limits_(limits) {}

size_t MessageReader::Feed(const void *data, size_t size) {
    if (status_ == Status::Error) return 0;
    if (status_ == Status::Message) {
        // The previous message was handed out: start the next one.
        status_ = Status::NeedMore;
        haveHeader_ = false;
        headerHave_ = 0;
        // Room a large message needed is given back, so a connection that
        // once sent one does not keep it.
        if (body_.capacity() > 4 * kReserveAhead)
            std::string().swap(body_);
        else
            body_.clear();
    }
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t used = 0;
    if (!haveHeader_) {
        size_t take = std::min(size, kHeaderSize - headerHave_);
        if (take > 0) std::memcpy(headerBytes_ + headerHave_, p, take);
        headerHave_ += take;
        used += take;
        if (headerHave_ < kHeaderSize) return used;
        header_ = DecodeHeader(headerBytes_);
        haveHeader_ = true;
        const int64_t limit = limits_.LimitOf(header_.kind);
        if (limit < 0)
            error_ = FramingError::RefusedKind;
        else if (limits_.onlyCommand != 0 && header_.command != limits_.onlyCommand)
            error_ = FramingError::WrongCommand;
        else if (header_.length > static_cast<uint64_t>(limit))
            error_ = FramingError::Oversized;
        if (error_ != FramingError::None) {
            status_ = Status::Error;
            return used;
        }
        // Room grows with the bytes that arrive, not with what a header
        // claims: a peer that announces a large body and trickles it in
        // costs only what it sent.
        body_.reserve(std::min<size_t>(header_.length, kReserveAhead));
    }
    size_t take = std::min(size - used, static_cast<size_t>(header_.length) - body_.size());
    if (take > 0) body_.append(reinterpret_cast<const char *>(p + used), take);
    used += take;
    if (body_.size() == header_.length) status_ = Status::Message;
    return used;
}

size_t MessageReader::wanted() const {
    if (status_ == Status::Error) return 0;
    if (status_ == Status::Message) return kHeaderSize;
    if (!haveHeader_) return kHeaderSize - headerHave_;
    return static_cast<size_t>(header_.length) - body_.size();
}

std::string DescribeFramingError(FramingError error, const TalkPacketHeader &h,
                                 const MessageLimits &limits) {
    switch (error) {
    case FramingError::None:
        return "no error";
    case FramingError::RefusedKind:
        return "unknown message kind " + std::to_string(h.kind);
    case FramingError::WrongCommand:
        return "unexpected message kind " + std::to_string(h.kind) + " command " +
               std::to_string(h.command);
    case FramingError::Oversized:
        return "oversized message kind " + std::to_string(h.kind) + " length " +
               std::to_string(h.length) + " (limit " + std::to_string(limits.LimitOf(h.kind)) + ")";
    }
    return "framing error";
}

} // namespace kvx
