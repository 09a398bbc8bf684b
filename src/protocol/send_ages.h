// How long a block written to a connection now would wait before the peer
// takes it: what live audio would queue behind. The writer records every
// write (its end as a count of bytes written since the start, and the time);
// the system tells how many bytes it still holds for the connection, sent
// and not acknowledged included, so the bytes written minus those are the
// bytes the peer has taken. Since the oldest write still waiting was made,
// the connection has been busy: what the peer took in that time is the rate
// it takes bytes at, and the bytes held divided by it the wait. Pure code,
// no system calls: the library's send thread and kvx-relay's loops each
// keep one per connection.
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
            // Full: the two oldest writes become one, with the older time
            // (and what was taken then), so the wait is never under-stated.
            const Slot &oldest = slots_[head_];
            Slot &second = slots_[(head_ + 1) % kSlots];
            second.at = oldest.at;
            second.takenThen = oldest.takenThen;
            head_ = (head_ + 1) % kSlots;
            --count_;
        }
        slots_[(head_ + count_) % kSlots] = Slot{written_, nowMs, taken_};
        ++count_;
    }

    // The wait in milliseconds of a write made now, given the bytes the
    // system still holds for the connection: 0 when the peer has taken
    // everything; the age of the oldest write still waiting while nothing
    // has been taken since it was made (a stalled or dead link); else the
    // bytes held at the rate the peer has taken bytes since then.
    // *stalled (when given) tells whether the peer has taken nothing since
    // the oldest write still waiting was made.
    int64_t WaitMs(uint64_t heldBytes, int64_t nowMs, bool *stalled = nullptr) {
        if (stalled != nullptr) *stalled = false;
        const uint64_t taken = heldBytes >= written_ ? 0 : written_ - heldBytes;
        if (taken > taken_) taken_ = taken;
        while (count_ > 0 && slots_[head_].end <= taken_) {
            head_ = (head_ + 1) % kSlots;
            --count_;
        }
        if (count_ == 0) return 0;
        const Slot &oldest = slots_[head_];
        const int64_t age = nowMs > oldest.at ? nowMs - oldest.at : 0;
        const uint64_t drained = taken_ - oldest.takenThen;
        const uint64_t held = written_ - taken_;
        if (stalled != nullptr) *stalled = drained == 0;
        if (drained == 0 || age == 0) return age;
        return static_cast<int64_t>(static_cast<double>(held) * static_cast<double>(age) /
                                    static_cast<double>(drained));
    }

    // Nothing recorded waits.
    bool Empty() const { return count_ == 0; }

private:
    struct Slot {
        uint64_t end;       // written_ after this write
        int64_t at;         // when it was written
        uint64_t takenThen; // what the peer had taken by then, as last told
    };
    static constexpr size_t kSlots = 64;
    Slot slots_[kSlots] = {};
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t written_ = 0;
    uint64_t taken_ = 0;
};

} // namespace kvx

#endif
