// A failed property ends the fuzz run at once, so the input is kept.
#ifndef KVX_FUZZ_CHECK_H
#define KVX_FUZZ_CHECK_H

#include <cstdlib>

inline void Check(bool ok) {
    if (!ok) std::abort();
}

#endif
