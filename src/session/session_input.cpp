// The audio input path: one block of the application's audio becomes one
// framed message in sendQueue. It runs on the caller's thread, touches no
// socket and never waits for the network. The message is built once, in the
// queued item's own storage, and the send thread writes it from there.
#include <cstring>
#include <new>

#include "talk_session.h"

namespace kvx {

int CTalkClnSession::InputAudioData(const unsigned char *data, int32_t count, int32_t streamType) {
    auto refuse = [this] {
        stats.inputRefused.fetch_add(1, std::memory_order_relaxed);
        return -1;
    };
    if (data == nullptr || count < 1 || count > kMaxInputBlock) return refuse();

    TalkPacketHeader h;
    h.command = static_cast<uint32_t>(streamType);
    h.code = 0;
    const unsigned char *body = data;
    size_t bodyLen = static_cast<size_t>(count);
    std::string package;
    if (dataEncrypted == 0 && ecdhWanted == 0) {
        h.kind = kKindAudio;
    } else {
        // On a handle meant to be encrypted no block is ever queued plain. A
        // block the encryption cannot take is refused: before the talk keys
        // are confirmed (before the start, or after a stop), too large, or
        // the library failed. A lost block must not be reported as queued.
        h.kind = kKindAudioSealed;
        if (EncryptPackage(std::string(reinterpret_cast<const char *>(data), bodyLen), package,
                           CryptoMode::Data) != 0)
            return refuse();
        body = reinterpret_cast<const unsigned char *>(package.data());
        bodyLen = package.size();
    }
    h.length = static_cast<uint32_t>(bodyLen);

    // Every byte of the message is written here, header then body.
    PacketItem *item = NewPacketItem(bodyLen + kHeaderSize, streamType);
    if (item == nullptr) return refuse();
    EncodeHeader(h, item->buf);
    if (bodyLen > 0) std::memcpy(item->buf + kHeaderSize, body, bodyLen);

    const int queued = PushSendItem(item);
    if (queued < 0) {
        FreePacketItem(item);
        return refuse();
    }
    // The send thread waits only on an empty queue: the block that makes it
    // non-empty wakes it.
    if (queued == 1) BEK_EventSignal(sendWake);
    return 0;
}

} // namespace kvx
