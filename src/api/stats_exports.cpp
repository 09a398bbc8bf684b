// KVXCLN_GetTalkStats: the talk's counters for the application, copied into
// as much of the caller's structure as it says it has.
#include <algorithm>
#include <cstring>

#include "kvx_client_lib.h"
#include "talk_session.h"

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
