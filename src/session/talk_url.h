// Talk URLs and the relay's redirect head.
#ifndef KVX_SESSION_TALK_URL_H
#define KVX_SESSION_TALK_URL_H

#include <string>

namespace kvx {

// Longest host kept (the host buffer holds 64 bytes with its terminator). A
// longer host is refused, never cut: a cut host would reach another server.
constexpr size_t kMaxHostLength = 63;

// Takes host and port out of a talk URL,
//   kvx://host:port/talk?dev=..&chann=..&encodetype=..&authssn=..&cln=..&biz=..
//   kvx://[v6addr]:port/talk?...
// Returns 0 when the URL is accepted (port 0 when absent), -1 otherwise.
int ParseTalkUrlText(const std::string &url, std::string &host, int &port);

// Reads "kvx://host:port/" from the head of a redirect text (the text before
// its first "talk://"). Returns 0 when accepted (an empty host when the head
// ends before a host began; port 0 when absent), -1 when refused.
int ParseRedirectHead(const std::string &head, std::string &host, int &port);

} // namespace kvx

#endif
