/*
 * Puts the client library's result codes and codec numbers into words and decides whether a code
 * came from the relay or the library. ReasonFor makes that decision from the handle's last error
 * text, and its fromRelay flag is what StartResultText and MessageCodeText expect when they choose
 * their wording. The codec functions are lookups with a fallback for unknown numbers.
 */
#include "talk_words.h"

#include <algorithm>

#include "kvx_client_lib.h"

namespace kvx_tools {

namespace {

// byteRate is the bit rate divided by eight: 12.2 kbit/s for AMR_NB gives 1525.
struct CodecRate {
    int32_t codec;
    int byteRate;
};

// The codecs' usual bit rates at the talk's 8 kHz voice band, in bytes per
// second; variable-rate codecs get their common rate.
const CodecRate kRates[] = {
    {KVXCLN_CODEC_G722, 8000},         {KVXCLN_CODEC_G711_MU, 8000},
    {KVXCLN_CODEC_G711_A, 8000},       {KVXCLN_CODEC_G723, 800},
    {KVXCLN_CODEC_MP1L2, 16000},       {KVXCLN_CODEC_MP2L2, 16000},
    {KVXCLN_CODEC_G726, 4000},         {KVXCLN_CODEC_AAC, 8000},
    {KVXCLN_CODEC_G726_A, 4000},       {KVXCLN_CODEC_G726_16, 2000},
    {KVXCLN_CODEC_G729, 1000},         {KVXCLN_CODEC_ADPCM, 4000},
    {KVXCLN_CODEC_AMR_NB, 1525},       {KVXCLN_CODEC_RAW_DATA8, 8000},
    {KVXCLN_CODEC_RAW_UDATA16, 16000}, {KVXCLN_CODEC_MP2L2_32, 4000},
    {KVXCLN_CODEC_MP2L2_64, 8000},     {KVXCLN_CODEC_AAC_32, 4000},
    {KVXCLN_CODEC_AAC_64, 8000},       {KVXCLN_CODEC_OPUS_8, 2000},
    {KVXCLN_CODEC_OPUS_16, 4000},      {KVXCLN_CODEC_OPUS_48, 8000},
    {KVXCLN_CODEC_G729_A, 1000},       {KVXCLN_CODEC_G729_B, 1000},
    {KVXCLN_CODEC_PCM, 16000},         {KVXCLN_CODEC_MP3, 8000},
    {KVXCLN_CODEC_AC3, 8000},          {KVXCLN_CODEC_RAW, 16000},
};

// Codes the library itself returns from a start call, or passes to the
// message callback.
bool IsLibraryCode(int32_t code) {
    // ReasonFor credits a code absent from this list to the relay unless the error text says
    // otherwise, so a new library code belongs here too.
    switch (code) {
    case KVXCLN_OK:
    case KVXCLN_ERR:
    case KVXCLN_E_PARAM:
    case KVXCLN_E_SOCKET:
    case KVXCLN_E_RECV:
    case KVXCLN_E_SEND:
    case KVXCLN_E_CLOSED:
    case KVXCLN_E_REPLY_KIND:
    case KVXCLN_E_TIMEOUT:
    case KVXCLN_E_CONNECT:
    case KVXCLN_E_REPLY_COMMAND:
    case KVXCLN_MSG_SEND_FAILED:
    case KVXCLN_MSG_RECV_FAILED:
    case KVXCLN_E_THREADS:
    case KVXCLN_E_URL:
    case KVXCLN_E_REDIRECT:
    case KVXCLN_E_ENCRYPTION:
    case KVXCLN_E_CANCELLED:
        return true;
    default:
        return false;
    }
}

} // namespace

// Starts from a guess based on the code alone, then lets the ending of the error text overrule it.
// With no text, or text about another code, the guess is returned with an empty reason.
CodeReason ReasonFor(void *talk, int32_t code) {
    CodeReason r;
    r.fromRelay = !IsLibraryCode(code);
    // The call without a buffer only asks for the length; one more byte is reserved for the
    // terminator.
    const int len = KVXCLN_GetTalkError(talk, nullptr, 0);
    if (len <= 0) return r;
    std::string text(static_cast<size_t>(len) + 1, '\0');
    const int got = KVXCLN_GetTalkError(talk, &text[0], static_cast<uint32_t>(text.size()));
    // The reason may have changed between the calls; the copy is cut to fit.
    text.resize(got <= 0 ? 0 : std::min(static_cast<size_t>(got), text.size() - 1));
    // The closing bracket is part of the match, so code 9 does not match a text ending in "code
    // 95)".
    const std::string n = std::to_string(code) + ")";
    auto endsWith = [&](const std::string &tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith("(the relay's code " + n))
        r.fromRelay = true;
    else if (endsWith("(the library's code " + n))
        r.fromRelay = false;
    else
        return r; // a reason about another failure
    r.text = text;
    return r;
}

std::string StartResultText(int32_t rc, bool fromRelay) {
    std::string text = KVXCLN_GetResultText(rc);
    return fromRelay ? "the relay refused the talk: " + text : text;
}

std::string MessageCodeText(int32_t code, bool fromRelay) {
    std::string text = KVXCLN_GetResultText(code);
    return fromRelay ? "the relay ended the talk: " + text : text;
}

std::string EcdhResultText(int32_t rc) { return KVXCLN_GetResultText(rc); }

std::string CodecLabel(int32_t codec) {
    // A null name must be caught here, since building a std::string from it is undefined.
    const char *name = KVXCLN_GetCodecName(codec);
    return name ? name : "codec " + std::to_string(codec);
}

// Callers that divide by the rate must handle the 0 first.
int CodecByteRate(int32_t codec) {
    for (const CodecRate &c : kRates)
        if (c.codec == codec) return c.byteRate;
    return 0;
}

bool IsPacketCodec(int32_t codec) {
    return codec == KVXCLN_CODEC_OPUS_8 || codec == KVXCLN_CODEC_OPUS_16 ||
           codec == KVXCLN_CODEC_OPUS_48;
}

} // namespace kvx_tools
