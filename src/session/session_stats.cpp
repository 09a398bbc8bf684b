// The talk's statistics: a snapshot of its counters, queue depths and state.
// Every field is one relaxed atomic load, so this may run on any thread,
// also inside the talk's callbacks, and never waits for the audio path.
#include <cstring>

#include "talk_session.h"

namespace kvx {

int32_t CTalkClnSession::TalkStateCode() const {
    switch (state.load(std::memory_order_relaxed)) {
    case TalkState::Starting:
        return KVXCLN_TALK_STARTING;
    case TalkState::Running:
        return KVXCLN_TALK_RUNNING;
    case TalkState::Stopping:
        return KVXCLN_TALK_STOPPING;
    case TalkState::Idle:
        break;
    }
    return KVXCLN_TALK_IDLE;
}

void CTalkClnSession::GetStats(KVXCLN_TalkStats &out) const {
    constexpr auto r = std::memory_order_relaxed;
    std::memset(&out, 0, sizeof(out));
    out.size = sizeof(out);
    out.state = TalkStateCode();
    out.messages_sent = stats.messagesSent.load(r);
    out.bytes_sent = stats.bytesSent.load(r);
    out.messages_received = stats.messagesReceived.load(r);
    out.bytes_received = stats.bytesReceived.load(r);
    out.input_refused = stats.inputRefused.load(r);
    out.live_dropped = stats.liveDropped.load(r);
    out.send_failed = stats.sendFailed.load(r);
    out.recv_dropped = stats.recvDropped.load(r);
    out.decrypt_failed = stats.decryptFailed.load(r);
    out.memory_dropped = stats.memoryDropped.load(r);
    out.send_queue_depth = sendDepth.load(r);
    out.recv_buffer_fill = static_cast<uint32_t>(pcmLen.load(r));
    out.recv_queue_depth = recvDepth.load(r);
    out.last_message_code = stats.lastMessageCode.load(r);
}

} // namespace kvx
