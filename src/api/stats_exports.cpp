// KVXCLN_GetTalkStats: the talk's counters for the application, copied into
// as much of the caller's structure as it says it has.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kvx_client_lib.h"
#include "talk_session.h"

// The layout docs/api.md gives a binding: natural alignment, no padding, the
// same on 32- and 64-bit systems.
static_assert(sizeof(KVXCLN_TalkStats) == 104, "KVXCLN_TalkStats is 104 bytes");
static_assert(offsetof(KVXCLN_TalkStats, messages_sent) == 8, "layout of KVXCLN_TalkStats");
static_assert(offsetof(KVXCLN_TalkStats, decrypt_failed) == 72, "layout of KVXCLN_TalkStats");
static_assert(offsetof(KVXCLN_TalkStats, send_queue_depth) == 80, "layout of KVXCLN_TalkStats");
static_assert(offsetof(KVXCLN_TalkStats, last_message_code) == 92, "layout of KVXCLN_TalkStats");
static_assert(offsetof(KVXCLN_TalkStats, memory_dropped) == 96, "layout of KVXCLN_TalkStats");

extern "C" {

KVXCLN_API int KVXCLN_CALL KVXCLN_GetTalkStats(void *talk, KVXCLN_TalkStats *out) {
    // The size and state fields are the least any version of the structure has.
    constexpr uint32_t kLeast = offsetof(KVXCLN_TalkStats, messages_sent);
    if (talk == nullptr || out == nullptr || out->size < kLeast) return -1;
    KVXCLN_TalkStats now;
    static_cast<const kvx::CTalkClnSession *>(talk)->GetStats(now);
    const uint32_t n = std::min<uint32_t>(out->size, sizeof(now));
    now.size = n;
    std::memcpy(out, &now, n);
    return 0;
}

} // extern "C"
