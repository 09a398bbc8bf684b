// Key material for encrypted talks, shared by kvx-relay and kvx-talk. It is
// read from a file or an environment variable, never taken from the command
// line itself, and never printed.
#ifndef KVX_TOOLS_COMMON_KEY_SOURCE_H
#define KVX_TOOLS_COMMON_KEY_SOURCE_H

#include <string>

namespace kvx_tools {

// source: "file:PATH", "env:NAME", or a bare PATH. The file's (or
// variable's) bytes are the key material, less one trailing line end ("\n"
// or "\r\n"). Returns an empty text and fills key on success; else the reason
// (which never holds key bytes). Empty material and material holding a zero
// byte are refused: the crypto library takes it as a zero-terminated text.
std::string LoadKeyMaterial(const std::string &source, std::string &key);

} // namespace kvx_tools

#endif
