// Texts of the control requests.
#ifndef KVX_PROTOCOL_CONTROL_PAYLOADS_H
#define KVX_PROTOCOL_CONTROL_PAYLOADS_H

#include <cstdint>
#include <string>

namespace kvx {

// The start request text:
//   {\r\n "url":"<url>",\r\n "timestamp":"<ts>",\r\n "uuid":"<uuid>"\r\n}
// url and uuid are written JSON-escaped ('"', '\\' and control characters),
// so plain values give exactly their own bytes. Returns -1 (text untouched)
// when url or uuid is empty, timestamp is 0, or the text would exceed
// kStartTextMax bytes; else the text's size.
int FormatStartRequestText(std::string &text, const std::string &url, int64_t timestamp,
                           const std::string &uuid);

// Appends s to out with '"', '\\' and control characters escaped for JSON.
void AppendJsonEscaped(std::string &out, const std::string &s);

} // namespace kvx

#endif
