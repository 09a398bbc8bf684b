// The exported talk functions: argument checks in parameter order, then the
// session operation. No exception leaves any of them: a failed allocation
// becomes null (create) or -1.
#include <cstring>
#include <new>
#include <string>

#include "kvx_client_lib.h"
#include "talk_session.h"

using kvx::CTalkClnSession;

namespace {

CTalkClnSession *Session(void *talk) { return static_cast<CTalkClnSession *>(talk); }

bool ValidStreamType(int32_t t) {
    return t == KVXCLN_STREAM_LIVE || t == KVXCLN_STREAM_ASSURED || t == KVXCLN_STREAM_ASSURED2;
}

} // namespace

extern "C" {

KVXCLN_API int KVXCLN_CALL KVXCLN_InitLib(void) { return BEK_Init(); }

KVXCLN_API int KVXCLN_CALL KVXCLN_FiniLib(void) {
    BEK_Fini();
    return 0;
}

KVXCLN_API void *KVXCLN_CALL KVXCLN_CreateTalk(void) {
    try {
        return CTalkClnSession::Create();
    } catch (...) {
        return nullptr;
    }
}

KVXCLN_API int KVXCLN_CALL KVXCLN_DestroyTalk(void *talk) {
    if (talk == nullptr) return -1;
    CTalkClnSession *s = Session(talk);
    // From a callback of the talk (its worker threads, or the refusal
    // callback inside its start) the handle is in use below this call:
    // freeing it would pull the session from under its own threads.
    if (s->InsideOwnCall()) return -1;
    try {
        // A talk still running would leave its workers on freed memory. A
        // stop request goes out only for a talk the relay accepted; an open
        // socket of a refused start is just closed.
        s->Shutdown();
    } catch (...) {
    }
    delete s;
    return 0;
}

KVXCLN_API int KVXCLN_CALL KVXCLN_SetTalkEcdhEncry(void *talk, const void *key, uint32_t key_len,
                                                   int32_t option) {
    if (talk == nullptr || key == nullptr || key_len == 0) return -1;
    uint8_t opt = static_cast<uint8_t>(option & 0xFF);
    if (opt == 0) return -1;
    try {
        std::string material(static_cast<const char *>(key), key_len);
        int rc = Session(talk)->SetupEcdh(material, opt);
        // The application's secret is wiped from our copy before it is freed.
        volatile char *p = &material[0];
        for (size_t i = 0; i < material.size(); ++i) p[i] = 0;
        return rc;
    } catch (...) {
        return -1;
    }
}

KVXCLN_API int KVXCLN_CALL KVXCLN_StartTalk(void *talk, const char *url, int64_t timestamp,
                                            const char *uuid) {
    if (talk == nullptr || url == nullptr || timestamp == 0 || uuid == nullptr) return -1;
    try {
        return Session(talk)->StartTalk(std::string(url), timestamp, std::string(uuid));
    } catch (...) {
        return -1;
    }
}

KVXCLN_API int KVXCLN_CALL KVXCLN_StartTalkEx(void *talk, const char *url, int32_t *codec,
                                              int64_t timestamp, const char *uuid) {
    if (talk == nullptr || url == nullptr || codec == nullptr || timestamp == 0 || uuid == nullptr)
        return -1;
    try {
        int rc = Session(talk)->StartTalk(std::string(url), timestamp, std::string(uuid));
        if (rc == 0) *codec = Session(talk)->Codec();
        return rc;
    } catch (...) {
        return -1;
    }
}

KVXCLN_API int KVXCLN_CALL KVXCLN_StartTalkExRetry(void *talk, const char *url, int32_t *codec,
                                                   int64_t *timestamp, char *uuid,
                                                   int32_t retry_count, int32_t connect_timeout,
                                                   int32_t recv_timeout, int32_t *cln) {
    if (talk == nullptr || url == nullptr || codec == nullptr || timestamp == nullptr ||
        uuid == nullptr)
        return -1;
    try {
        const size_t callerLen = std::strlen(uuid);
        std::string uuidCopy(uuid, callerLen);
        int64_t ts = *timestamp;
        int32_t clientNo = 0;
        int rc = Session(talk)->StartTalkExRetry(std::string(url), &ts, uuidCopy, retry_count,
                                                 connect_timeout, recv_timeout, &clientNo);
        if (rc == 0) {
            *codec = Session(talk)->Codec();
            return rc;
        }
        *timestamp = ts;
        // Exactly as many bytes as the caller's uuid had; the terminator stays
        // where it was. Bytes past a shorter held uuid are filled with zeros
        // (the held uuid is never read past its end).
        for (size_t i = 0; i < callerLen; ++i) uuid[i] = i < uuidCopy.size() ? uuidCopy[i] : '\0';
        if (cln != nullptr) *cln = clientNo;
        return rc;
    } catch (...) {
        return -1;
    }
}

KVXCLN_API int KVXCLN_CALL KVXCLN_StopTalk(void *talk) {
    if (talk == nullptr) return -1;
    try {
        return Session(talk)->StopTalk();
    } catch (...) {
        return -1;
    }
}

// A NULL callback clears the slot (and its context).
KVXCLN_API int KVXCLN_CALL KVXCLN_SetMsgCallBack(void *talk, KVXCLN_MsgCallBack cb, void *user) {
    if (talk == nullptr) return -1;
    Session(talk)->SetMsgCallback(cb, cb != nullptr ? user : nullptr);
    return 0;
}

KVXCLN_API int KVXCLN_CALL KVXCLN_SetDataCallBack(void *talk, KVXCLN_DataCallBack cb, void *user) {
    if (talk == nullptr) return -1;
    Session(talk)->SetDataCallback(cb, cb != nullptr ? user : nullptr);
    return 0;
}

KVXCLN_API int KVXCLN_CALL KVXCLN_SetTalkTimeouts(void *talk, int32_t connect_ms, int32_t reply_ms,
                                                  int32_t dead_link_ms) {
    if (talk == nullptr || connect_ms < 0 || reply_ms < 0 || dead_link_ms < 0) return -1;
    Session(talk)->SetTimeouts(connect_ms, reply_ms, dead_link_ms);
    return 0;
}

KVXCLN_API int KVXCLN_CALL KVXCLN_GetTalkError(void *talk, char *buf, uint32_t size) {
    if (talk == nullptr || (buf == nullptr && size > 0)) return -1;
    return Session(talk)->CopyReason(buf, size);
}

KVXCLN_API int KVXCLN_CALL KVXCLN_InputAudioData(void *talk, const void *data, int32_t len) {
    if (talk == nullptr || data == nullptr || len < 1) return -1;
    try {
        return Session(talk)->InputAudioData(static_cast<const unsigned char *>(data), len,
                                             KVXCLN_STREAM_LIVE);
    } catch (...) {
        return -1;
    }
}

KVXCLN_API int KVXCLN_CALL KVXCLN_InputAudioDataEx(void *talk, const void *data, int32_t len,
                                                   int32_t stream_type) {
    if (talk == nullptr || data == nullptr || len < 1 || !ValidStreamType(stream_type)) return -1;
    try {
        return Session(talk)->InputAudioData(static_cast<const unsigned char *>(data), len,
                                             stream_type);
    } catch (...) {
        return -1;
    }
}

} // extern "C"
