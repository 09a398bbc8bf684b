// The reason behind the last failure of a handle: one text, written under
// reasonLock by whoever meets the failure (the start and the set-up on the
// application's thread, a worker as it reports a code) and read by
// KVXCLN_GetTalkError on any thread. It is a fixed buffer, so recording a
// failure never allocates: memory running out can be recorded too. A text
// that names a code says where the code came from, the relay or the library.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "session_lock.h"
#include "talk_session.h"

namespace kvx {

namespace {

// Appends a formatted text at the end of buf (size bytes), cut to fit.
void AppendV(char *buf, size_t size, const char *fmt, va_list ap) {
    const size_t used = std::strlen(buf);
    if (used + 1 >= size) return;
    std::vsnprintf(buf + used, size - used, fmt, ap);
}

void Append(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    AppendV(buf, size, fmt, ap);
    va_end(ap);
}

// Appends where a code came from: " (the relay's code N)" or " (the
// library's code N)".
void AppendOrigin(char *buf, size_t size, int32_t code, bool fromRelay) {
    Append(buf, size, fromRelay ? " (the relay's code %d)" : " (the library's code %d)",
           static_cast<int>(code));
}

} // namespace

void CTalkClnSession::ClearReason() {
    Hold hold(reasonLock);
    reason[0] = '\0';
}

void CTalkClnSession::SetReason(const char *fmt, ...) {
    Hold hold(reasonLock);
    reason[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    AppendV(reason, kReasonSize, fmt, ap);
    va_end(ap);
}

void CTalkClnSession::SetReasonWithCode(int32_t code, bool fromRelay, const char *fmt, ...) {
    Hold hold(reasonLock);
    reason[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    AppendV(reason, kReasonSize, fmt, ap);
    va_end(ap);
    AppendOrigin(reason, kReasonSize, code, fromRelay);
}

void CTalkClnSession::AppendReason(const char *fmt, ...) {
    Hold hold(reasonLock);
    va_list ap;
    va_start(ap, fmt);
    AppendV(reason, kReasonSize, fmt, ap);
    va_end(ap);
}

void CTalkClnSession::AppendReasonCode(int32_t code, bool fromRelay) {
    Hold hold(reasonLock);
    if (reason[0] == '\0') Append(reason, kReasonSize, "the start failed");
    AppendOrigin(reason, kReasonSize, code, fromRelay);
}

int CTalkClnSession::CopyReason(char *buf, uint32_t size) const {
    Hold hold(reasonLock);
    const size_t len = std::strlen(reason);
    if (buf != nullptr && size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(buf, reason, n);
        buf[n] = '\0';
    }
    return static_cast<int>(len);
}

const char *CTalkClnSession::SocketErrorText(char *buf, int size) {
    return BEK_ErrorText(BEK_LastSocketError(), buf, size);
}

const char *CTalkClnSession::DurationText(int32_t ms, char *buf, int size) {
    if (ms % 1000 == 0)
        std::snprintf(buf, static_cast<size_t>(size), "%d s", static_cast<int>(ms / 1000));
    else
        std::snprintf(buf, static_cast<size_t>(size), "%d ms", static_cast<int>(ms));
    return buf;
}

} // namespace kvx
