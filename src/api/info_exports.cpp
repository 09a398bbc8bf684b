// The exports that describe rather than act: texts for result codes, codec
// names and the library's version. They read constant tables only, so they
// are safe on any thread at any time and never fail.
#include <array>
#include <cstddef>

#include "codec_table.h"
#include "kvx_client_lib.h"

#ifdef KVX_PROJECT_VERSION_NUM
// The check exists only in a build that defines KVX_PROJECT_VERSION_NUM. KVXCLN_GetVersion returns
// the header's number, so a mismatch stops the build here instead of reaching applications as a
// wrong version.
static_assert(KVXCLN_VERSION_NUM == KVX_PROJECT_VERSION_NUM,
              "the header's version macros differ from the project version");
#endif

namespace {

// A code of the library's own that a relay may also send (a relay's code
// passes through as the signed number it sent): the text names both readings.
#define KVX_LOCAL(code, text) text " (" #code "), or the relay's own code " #code
// #code turns the argument into text as it is written, without expanding it, so callers must pass
// the bare number and not the constant's name. KVX_RELAY(400, "malformed start request") gives
// "malformed start request (relay code 400)". Nothing checks that this number agrees with the case
// label above it, so change both together.
#define KVX_RELAY(code, text) text " (relay code " #code ")"

// Each result is a string literal, so the pointer stays valid and nobody frees it. Null means that
// the code has no text of its own, and KVXCLN_GetResultText then falls back to the numbered texts.
const char *KnownText(int32_t code) {
    switch (code) {
    case KVXCLN_OK:
        return "success (0)";
    case KVXCLN_ERR:
        return KVX_LOCAL(-1, "bad argument, input refused, or an unexpected failure");
    case -2:
        return KVX_LOCAL(-2, "the master key could not be derived from the key material");
    case -3:
        return KVX_LOCAL(-3, "no session key could be made");
    case -4:
        return KVX_LOCAL(-4, "no crypto session could be created");
    case -5:
        return KVX_LOCAL(-5, "the crypto session refused verification of the relay's packages");
    case KVXCLN_E_PARAM:
        return KVX_LOCAL(100, "bad parameters: empty url or uuid, timestamp 0, bad host or port, "
                              "or the host name did not resolve");
    case KVXCLN_E_SOCKET:
        return KVX_LOCAL(101, "no socket could be created or no address formed");
    case KVXCLN_E_RECV:
        return KVX_LOCAL(102, "receiving the relay's reply failed");
    case KVXCLN_E_SEND:
        return KVX_LOCAL(103, "sending the start request failed");
    case KVXCLN_E_CLOSED:
        return KVX_LOCAL(104, "the relay closed the connection");
    case KVXCLN_E_REPLY_KIND:
        return KVX_LOCAL(105, "the relay's reply was not a reply message");
    case KVXCLN_E_TIMEOUT:
        return KVX_LOCAL(107, "the relay's reply did not arrive in time");
    case KVXCLN_E_CONNECT:
        return KVX_LOCAL(108, "could not connect: refused or timed out");
    case KVXCLN_E_REPLY_COMMAND:
        return KVX_LOCAL(109, "the relay's reply answered another command");
    case KVXCLN_MSG_SEND_FAILED:
        return KVX_LOCAL(110, "a queued audio block could not be sent and was dropped");
    case KVXCLN_MSG_RECV_FAILED:
        return KVX_LOCAL(111, "receiving failed, or the relay sent an oversized message");
    case KVXCLN_E_THREADS:
        return KVX_LOCAL(112, "the worker threads could not be started");
    case KVXCLN_E_URL:
        return KVX_LOCAL(113, "the talk url was not accepted");
    case KVXCLN_E_REDIRECT:
        return KVX_LOCAL(114, "the relay's redirect was not usable");
    case KVXCLN_E_ENCRYPTION:
        return KVX_LOCAL(115, "the encryption set-up failed, or the relay did not confirm it");
    case KVXCLN_E_CANCELLED:
        return KVX_LOCAL(116, "a stop from another thread cancelled the start");
    case KVXCLN_RELAY_MALFORMED:
        return KVX_RELAY(400, "malformed start request");
    case KVXCLN_RELAY_NEEDS_KEY:
        return KVX_RELAY(401, "plain start to a relay with key material");
    case KVXCLN_RELAY_NO_KEY:
        return KVX_RELAY(402, "encrypted start to a relay without key material");
    case KVXCLN_RELAY_UNSEALED:
        return KVX_RELAY(403, "the relay could not open the encrypted request: the key material "
                              "differs, or the request was altered");
    case KVXCLN_RELAY_BAD_CIPHER:
        return KVX_RELAY(405, "unknown cipher option");
    case KVXCLN_RELAY_PAIR_FULL:
        return KVX_RELAY(409, "both sides of the pair already joined");
    case KVXCLN_RELAY_REPLAYED:
        return KVX_RELAY(410, "replayed encrypted start request");
    case KVXCLN_RELAY_MISPLACED:
        return KVX_RELAY(421, "the pair is placed at another relay of the fleet: start again");
    case KVXCLN_RELAY_RATE_LIMITED:
        return KVX_RELAY(429, "rate limited after start requests that did not open");
    case KVXCLN_RELAY_FULL:
        return KVX_RELAY(503, "the relay is full");
    default:
        return nullptr;
    }
}

#undef KVX_LOCAL
#undef KVX_RELAY

// "relay code N" for every N from -kLastNumbered to kLastNumbered, made at
// compile time so that each text is static like the others. Every code the
// library produces has a text of its own, so any other code is the relay's.
constexpr int kLastNumbered = 999;
// 999 negative codes, 999 positive ones and zero make 1999 entries.
constexpr size_t kNumbered = 2 * kLastNumbered + 1;
struct NumberedText {
    // The longest text fills the array exactly: 11 characters of lead, a sign, three digits and
    // the terminator. A fourth digit would need more room here and in the digits buffer below.
    char text[16]; // "relay code -999" and its terminator
};

constexpr std::array<NumberedText, kNumbered> MakeRelayCodeTexts() {
    std::array<NumberedText, kNumbered> out{};
    constexpr char kLead[] = "relay code ";
    for (int n = -kLastNumbered; n <= kLastNumbered; ++n) {
        // The lowest code sits at index 0, so -999 maps to 0, 0 to 999 and 999 to 1998.
        // KVXCLN_GetResultText must use the same offset.
        char *p = out[static_cast<size_t>(n + kLastNumbered)].text;
        for (const char *c = kLead; *c != '\0'; ++c) *p++ = *c;
        if (n < 0) *p++ = '-';
        // Digits come out lowest first and are copied back in reverse: -42 stores '2' then '4',
        // and "42" is written after the sign.
        char digits[4] = {};
        int count = 0;
        int v = n < 0 ? -n : n;
        // The test comes after the body so that zero still yields one digit.
        do {
            digits[count++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        while (count > 0) *p++ = digits[--count];
        *p = '\0';
    }
    return out;
}

// Being constexpr, the table is built by the compiler, and a write past an entry would fail the
// build.
constexpr std::array<NumberedText, kNumbered> kRelayCodeTexts = MakeRelayCodeTexts();

constexpr bool SameText(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    // The loop ends at the first difference or at the end of a, so equal characters here mean that
    // both strings ended together. A shorter b stops it too, because its terminator differs from
    // a's character.
    return *a == *b;
}
// These four checks pin both ends of the table, zero and a one-digit code, where a wrong offset or
// digit loop would show.
static_assert(SameText(kRelayCodeTexts[0].text, "relay code -999"));
static_assert(SameText(kRelayCodeTexts[kLastNumbered].text, "relay code 0"));
static_assert(SameText(kRelayCodeTexts[kLastNumbered + 7].text, "relay code 7"));
static_assert(SameText(kRelayCodeTexts[kNumbered - 1].text, "relay code 999"));

} // namespace

extern "C" {

// Specific texts win over numbered ones: 400 gets its own wording, while 404 has none and reads
// entry 1403, "relay code 404". The two range checks must come before the lookup, since they keep
// the sum from overflowing and the index inside the table. The result is never null.
KVXCLN_API const char *KVXCLN_CALL KVXCLN_GetResultText(int32_t code) {
    if (const char *known = KnownText(code)) return known;
    if (code > kLastNumbered) return "relay code above 999";
    if (code < -kLastNumbered) return "relay code below -999";
    return kRelayCodeTexts[static_cast<size_t>(code + kLastNumbered)].text;
}

// No fallback is added here: the answer for an unknown codec number is whatever kvx::CodecName
// returns.
KVXCLN_API const char *KVXCLN_CALL KVXCLN_GetCodecName(int32_t codec) {
    return kvx::CodecName(codec);
}

// The number is fixed when the library is built, so an application can compare it with the
// KVXCLN_VERSION_NUM of its own header to notice a mismatch.
KVXCLN_API int KVXCLN_CALL KVXCLN_GetVersion(void) { return KVXCLN_VERSION_NUM; }

} // extern "C"
