// The audio input path: one block of the application's audio becomes one
// framed message in sendQueue. It runs on the caller's thread, touches no
// socket and never waits for the network.
#include <cstring>
#include <new>

#include "talk_session.h"

namespace kvx {

int CTalkClnSession::InputAudioData(const unsigned char *data, int32_t count, int32_t streamType) {
    if (data == nullptr || count < 1 || count > kMaxInputBlock) return -1;

    TalkPacketHeader h;
    h.command = static_cast<uint32_t>(streamType);
    h.code = 0;
    const unsigned char *body = data;
    size_t bodyLen = static_cast<size_t>(count);
    std::string package;
    if (dataEncrypted == 0 && ecdhEnabled == 0) {
        h.kind = kKindAudio;
    } else {
        // In a talk with encryption set up no block is ever queued plain. A
        // block the encryption cannot take is refused: before the talk keys
        // are confirmed (before the start, or after a stop), too large, or
        // the library failed. A lost block must not be reported as queued.
        h.kind = kKindAudioSealed;
        if (EncryptPackage(std::string(reinterpret_cast<const char *>(data), bodyLen), package,
                           CryptoMode::Data) != 0)
            return -1;
        body = reinterpret_cast<const unsigned char *>(package.data());
        bodyLen = package.size();
    }
    h.length = static_cast<uint32_t>(bodyLen);

    unsigned char *buf = new (std::nothrow) unsigned char[bodyLen + kHeaderSize];
    if (buf == nullptr) return -1;
    std::memset(buf, 0, bodyLen + kHeaderSize);
    EncodeHeader(h, buf);
    if (bodyLen > 0) std::memcpy(buf + kHeaderSize, body, bodyLen);

    PacketItem *item = new (std::nothrow) PacketItem;
    if (item == nullptr) {
        delete[] buf;
        return -1;
    }
    item->buf = buf;
    item->len = static_cast<int32_t>(bodyLen + kHeaderSize);
    item->streamType = streamType;
    if (PushSendItem(item) < 0) {
        FreePacketItem(item);
        return -1;
    }
    return 0;
}

} // namespace kvx
