#include "talk_words.h"

#include "kvx_client_lib.h"

namespace kvx_tools {

namespace {

struct CodecInfo {
    int32_t code;
    const char *name;
    int byteRate; // nominal, bytes per second
};

// Byte rates are the codecs' usual bit rates at the talk's 8 kHz voice band;
// variable-rate codecs get their common rate.
const CodecInfo kCodecs[] = {
    {0, "G722", 8000},       {1, "G711_MU", 8000},    {2, "G711_A", 8000},
    {3, "G723", 800},        {4, "MP1L2", 16000},     {5, "MP2L2", 16000},
    {6, "G726", 4000},       {7, "AAC", 8000},        {8, "G726_A", 4000},
    {9, "G726_16", 2000},    {10, "G729", 1000},      {11, "ADPCM", 4000},
    {12, "AMR_NB", 1525},    {13, "RAW_DATA8", 8000}, {14, "RAW_UDATA16", 16000},
    {15, "MP2L2_32", 4000},  {16, "MP2L2_64", 8000},  {17, "AAC_32", 4000},
    {18, "AAC_64", 8000},    {19, "OPUS_8", 2000},    {20, "OPUS_16", 4000},
    {21, "OPUS_48", 8000},   {22, "G729_A", 1000},    {23, "G729_B", 1000},
    {24, "PCM", 16000},      {25, "MP3", 8000},       {26, "AC3", 8000},
    {99, "RAW", 16000},
};

const CodecInfo *Find(int32_t code) {
    for (const CodecInfo &c : kCodecs)
        if (c.code == code) return &c;
    return nullptr;
}

std::string WithCode(const char *text, int32_t code) {
    return std::string(text) + " (" + std::to_string(code) + ")";
}

} // namespace

std::string StartResultText(int32_t rc) {
    switch (rc) {
    case KVXCLN_OK: return "talk started (0)";
    case KVXCLN_ERR: return WithCode("bad argument or unexpected failure", rc);
    case KVXCLN_E_PARAM: return WithCode("bad parameters, bad host or port, or host not resolved", rc);
    case KVXCLN_E_SOCKET: return WithCode("no socket could be created", rc);
    case KVXCLN_E_RECV: return WithCode("receiving the reply failed", rc);
    case KVXCLN_E_SEND: return WithCode("sending the start request failed", rc);
    case KVXCLN_E_CLOSED: return WithCode("the relay closed the connection", rc);
    case KVXCLN_E_REPLY_KIND: return WithCode("the reply was not a reply message", rc);
    case KVXCLN_E_TIMEOUT: return WithCode("no reply in time", rc);
    case KVXCLN_E_CONNECT: return WithCode("connection refused", rc);
    case KVXCLN_E_REPLY_COMMAND: return WithCode("the reply answered another command", rc);
    case KVXCLN_E_THREADS: return WithCode("the worker threads could not be started", rc);
    case KVXCLN_E_URL: return WithCode("the talk url was not accepted", rc);
    case KVXCLN_E_REDIRECT: return WithCode("the relay's redirect was not usable", rc);
    case KVXCLN_E_ENCRYPTION: return WithCode("the relay did not confirm the encryption", rc);
    default: break;
    }
    if (rc > 0) return "the relay refused the talk with code " + std::to_string(rc);
    return WithCode("unexpected result", rc);
}

bool IsRelayCode(int32_t rc) {
    static const int32_t kLibraryCodes[] = {
        KVXCLN_E_PARAM,   KVXCLN_E_SOCKET,  KVXCLN_E_RECV,          KVXCLN_E_SEND,
        KVXCLN_E_CLOSED,  KVXCLN_E_REPLY_KIND, KVXCLN_E_TIMEOUT,    KVXCLN_E_CONNECT,
        KVXCLN_E_REPLY_COMMAND, KVXCLN_E_THREADS, KVXCLN_E_URL,     KVXCLN_E_REDIRECT,
    };
    if (rc <= 0) return false;
    for (int32_t c : kLibraryCodes)
        if (c == rc) return false;
    return true;
}

std::string MessageCodeText(int32_t code) {
    switch (code) {
    case KVXCLN_MSG_CLOSED: return WithCode("the relay closed the connection", code);
    case KVXCLN_MSG_SEND_FAILED: return WithCode("a block could not be sent", code);
    case KVXCLN_MSG_RECV_FAILED: return WithCode("receiving failed or an oversized message came", code);
    default: return "server ended the talk with code " + std::to_string(code);
    }
}

std::string EcdhResultText(int32_t rc) {
    switch (rc) {
    case 0: return "encryption set up (0)";
    case -1: return WithCode("bad key material or option", rc);
    case -2: return WithCode("the master key could not be made", rc);
    case -3: return WithCode("the session key could not be made", rc);
    case -4: return WithCode("no crypto session could be made", rc);
    case -5: return WithCode("the crypto session could not be set up", rc);
    default: return WithCode("unexpected result", rc);
    }
}

std::string CodecLabel(int32_t codec) {
    const CodecInfo *c = Find(codec);
    return c ? c->name : "codec " + std::to_string(codec);
}

int CodecByteRate(int32_t codec) {
    const CodecInfo *c = Find(codec);
    return c ? c->byteRate : 0;
}

bool IsPacketCodec(int32_t codec) { return codec >= 19 && codec <= 21; }

} // namespace kvx_tools
