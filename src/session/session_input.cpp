// The audio input path: one block of the application's audio becomes one
// framed message. It runs on the caller's thread and never waits for the
// network. The message is built once, in an item's own storage (a spare one
// the send thread has finished with, when there is one). While the talk runs
// and nothing is queued or being sent, a small block goes out at once from
// this thread, in one send that does not wait, when the connection is
// writable and the block does not come hard on the heels of one the relay
// has not acknowledged yet; every other block is queued in sendQueue and the
// send thread writes it from there, with its own rules for waits and drops.
#include <cstring>
#include <new>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

// Sends the block on this thread when the talk runs, nothing is queued or
// under way and the connection is writable now. True when the block is on
// its way (the item is no longer the caller's): sent whole, or taken in part,
// the rest then left to the send thread, which sends it before anything
// else. False when it is to be queued: a burst (below), live audio that would
// wait too long, not writable, or the send failed (the send thread then
// meets the failure and reports it, on its own thread).
bool CTalkClnSession::SendDirect(PacketItem *item) {
    // Up to what a writable connection takes whole.
    if (static_cast<size_t>(item->len) > kSmallSend) return false;
    {
        Hold hold(sendLock);
        if (!directOpen || sender != Sender::None || begun != nullptr || !sendQueue.empty())
            return false;
        sender = Sender::Direct;
    }
    // Small writes go out at once, each in a packet of its own. A block
    // handed in within a millisecond of the last write, while the relay has
    // not acknowledged all that was written, is one of a burst that comes
    // faster than the link returns it: it goes to the send thread, which
    // sends the blocks queued behind one another in one send (one by one
    // they would cost a packet, and a pass through the network stack, each).
    // A talk's blocks come tens of milliseconds apart, and a block that
    // answers an echo finds the one before acknowledged: those go out here.
    // Live audio that would wait too long behind what the link has not
    // taken goes to the queue too, where the send thread drops it.
    const BEK_SOCKET s = sock.Get();
    const bool live = item->streamType == static_cast<int32_t>(kStreamLive);
    const bool soon = BEK_MonotonicMs() - lastWriteMs < kBurstGapMs;
    const int held = soon || live ? BEK_SendQueued(s) : -1;
    if ((soon && held > 0) || (live && LiveBacklogFull(held))) {
        LeaveDirectSend(nullptr);
        return false;
    }
    // The stop waits for this send (and opens no new one) before its request
    // goes out, so the descriptor is still the talk's.
    const int n = BEK_SendWithin(s, item->buf, item->len, 0);
    if (n > 0) NoteWrite(static_cast<uint64_t>(n));
    const bool whole = n == item->len;
    if (whole) {
        // The send counters have one writer at a time: whoever is the sender.
        Bump(stats.messagesSent);
        Bump(stats.bytesSent, static_cast<uint64_t>(item->len));
    }
    PacketItem *rest = nullptr;
    if (n > 0 && !whole) {
        item->sent = n;
        rest = item;
    }
    LeaveDirectSend(rest);
    if (whole) FreePacketItem(item);
    return n > 0;
}

// Gives the sender role back after a direct send (or one given up before
// it began), leaving rest, the item of a message the socket took in part
// (or null), to the send thread, which sends it before anything else. Blocks
// queued meanwhile found the send under way: the send thread takes them now.
// A stop that began meanwhile waits for this send.
void CTalkClnSession::LeaveDirectSend(PacketItem *rest) {
    bool work;
    bool stopping;
    {
        Hold hold(sendLock);
        sender = Sender::None;
        if (rest != nullptr) begun = rest;
        work = begun != nullptr || !sendQueue.empty();
        stopping = !directOpen;
    }
    if (work) BEK_EventSignal(sendWake);
    if (stopping) BEK_EventSignal(sendDone);
}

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
    PacketItem *item = TakeSendItem(bodyLen + kHeaderSize, streamType);
    if (item == nullptr) return refuse();
    EncodeHeader(h, item->buf);
    if (bodyLen > 0) std::memcpy(item->buf + kHeaderSize, body, bodyLen);

    if (SendDirect(item)) return 0;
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
