// Key material for encrypted talks, shared by kvx-relay and kvx-talk. It is
// read from a file or an environment variable, never taken from the command
// line itself, and never printed.
#ifndef KVX_TOOLS_COMMON_KEY_SOURCE_H
#define KVX_TOOLS_COMMON_KEY_SOURCE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kvx_tools {

// Longest key material accepted, in bytes.
constexpr size_t kMaxKeyBytes = 4096;
// Shorter key material is taken with a warning.
constexpr size_t kMinKeyBytes = 16;

// source: "file:PATH", "env:NAME", or a bare PATH. The file's (or
// variable's) bytes are the key material, less one trailing line end ("\n"
// or "\r\n"). Returns an empty text and fills key on success; else the
// reason, which names the file or variable.
//
// Neither the reason nor a warning ever holds key bytes. A bare PATH that
// names no file is not repeated either, since it may be the key itself
// typed in place of a path. Only regular files are read (a directory, FIFO,
// device or socket is refused without blocking on it), and no more of it
// than one byte past the longest material and its line end. Empty material and material holding a zero
// byte are refused: the crypto library takes it as a zero-terminated text.
//
// warnings receives what is wrong but not fatal: as ssh reports it for a
// private key, a key file that group or others may access, or a key path
// that is a symbolic link; and key material shorter than kMinKeyBytes.
std::string LoadKeyMaterial(const std::string &source, std::string &key,
                            std::vector<std::string> &warnings);

// As above, with each warning written to standard error as
// "warning: TEXT".
std::string LoadKeyMaterial(const std::string &source, std::string &key);

} // namespace kvx_tools

#endif
