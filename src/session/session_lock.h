// Scoped hold of a runtime mutex, for the session's two locks.
#ifndef KVX_SESSION_SESSION_LOCK_H
#define KVX_SESSION_SESSION_LOCK_H

#include "bek.h"

namespace kvx {

class Hold {
public:
    explicit Hold(BEK_Mutex &m) : m_(m) { BEK_MutexLock(&m_); }
    ~Hold() { BEK_MutexUnlock(&m_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    BEK_Mutex &m_;
};

} // namespace kvx

#endif
