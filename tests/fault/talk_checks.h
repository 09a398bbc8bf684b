// What the fault tests check of a talk after a failure they injected. Both
// checks allocate nothing, so they can run while allocations are counted or
// made to fail.
#ifndef KVX_TESTS_FAULT_TALK_CHECKS_H
#define KVX_TESTS_FAULT_TALK_CHECKS_H

#include "kvx_client_lib.h"

namespace kvxfault {

// Every code a start call may return when memory runs out somewhere inside
// (115: an encrypted talk whose reply could not be opened and checked fails
// closed). Not 100: the URL is good, and memory running out is no bad
// argument (also inside name resolution).
inline bool CleanStartResult(int r) {
    static const int kCodes[] = {0, -1, 101, 102, 103, 104, 105, 107, 108, 109, 112, 115};
    for (int c : kCodes)
        if (c == r) return true;
    return false;
}

// The talk's state, as its stats tell it; -1 when they cannot be read.
inline int TalkState(void *talk) {
    KVXCLN_TalkStats st;
    st.size = sizeof st;
    return KVXCLN_GetTalkStats(talk, &st) == 0 ? st.state : -1;
}

} // namespace kvxfault

#endif
