// The relay's reading of a start request: the JSON body the client sends and
// the query keys of the talk URL inside it.
#ifndef KVX_TOOLS_RELAY_START_REQUEST_H
#define KVX_TOOLS_RELAY_START_REQUEST_H

#include <cstdint>
#include <map>
#include <string>

namespace kvx_relay {

struct StartRequest {
    std::string url;
    std::string timestamp; // the decimal text as sent
    int64_t timestampValue = 0;
    std::string uuid;
};

// Parses the start request body: a JSON object whose members are strings,
// with at least "url", "timestamp" (a non-zero decimal integer in a string)
// and "uuid" (both url and uuid non-empty). String escapes (\" \\ \/ \b \f \n
// \r \t \uXXXX, surrogate pairs included) are decoded; bytes of 0x80 and
// above are taken as they are. Other members are ignored; a member named
// twice, a value that is not a string, a raw control character, or anything
// after the closing brace is refused. Returns an empty text on success, else
// what was wrong.
std::string ParseStartRequest(const std::string &body, StartRequest &out);

// The query keys of a talk URL: the text after its first "?", split at "&"
// into key=value pairs (first occurrence of a key wins; a pair without "="
// is a key with an empty value). No percent-decoding: the client sends the
// application's text unchanged.
using QueryMap = std::map<std::string, std::string>;
QueryMap ParseTalkQuery(const std::string &url);

} // namespace kvx_relay

#endif
