// How long the oldest byte written to a connection and not yet acknowledged
// by the peer has been waiting: the delay that a block written now would
// queue behind. The writer records every write (its end as a count of bytes
// written since the start, and the time); the system tells how many bytes it
// still holds for the connection, sent and not acknowledged included, so the
// bytes written minus those are the bytes the peer has taken. Pure code, no
// system calls: the library's send thread and kvx-relay's loops each keep
// one per connection.
#ifndef KVX_PROTOCOL_SEND_AGES_H
#define KVX_PROTOCOL_SEND_AGES_H

#include <cstddef>
#include <cstdint>

namespace kvx {

class SendAges {
public:
    // Bytes written in all, as recorded.
    uint64_t Written() const { return written_; }

    // n more bytes were written (or queued for writing) at nowMs.
    void Record(uint64_t n, int64_t nowMs) {
        if (n == 0) return;
        written_ += n;
        if (count_ == kSlots) {
            // Full: the two oldest writes become one, with the older time,
            // so the age is never under-stated.
            Slot &second = slots_[(head_ + 1) % kSlots];
            second.at = slots_[head_].at;
            head_ = (head_ + 1) % kSlots;
            --count_;
        }
        slots_[(head_ + count_) % kSlots] = Slot{written_, nowMs};
        ++count_;
    }

    // The age in milliseconds of the oldest write the peer has not taken,
    // given the bytes the system still holds for the connection; 0 when it
    // has taken everything.
    int64_t OldestWaitMs(uint64_t heldBytes, int64_t nowMs) {
        const uint64_t taken = heldBytes >= written_ ? 0 : written_ - heldBytes;
        while (count_ > 0 && slots_[head_].end <= taken) {
            head_ = (head_ + 1) % kSlots;
            --count_;
        }
        if (count_ == 0) return 0;
        const int64_t age = nowMs - slots_[head_].at;
        return age > 0 ? age : 0;
    }

    // Nothing recorded waits.
    bool Empty() const { return count_ == 0; }

private:
    struct Slot {
        uint64_t end; // written_ after this write
        int64_t at;   // when it was written
    };
    static constexpr size_t kSlots = 64;
    Slot slots_[kSlots] = {};
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t written_ = 0;
};

} // namespace kvx

#endif
