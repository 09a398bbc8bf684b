// Base64 (standard alphabet) for the relay's "ecdh" answer.
#ifndef KVX_PROTOCOL_BASE64_H
#define KVX_PROTOCOL_BASE64_H

#include <cstddef>
#include <string>

namespace kvx {

// Size of the output area a text needs: 3 bytes for every started group of
// four kept characters.
size_t Base64DecodedBound(const char *text);
// Decodes text into out and returns the number of bytes written (0 for a null
// or empty text). Characters outside the alphabet are dropped; a short last
// group is completed with 'A'. out must hold Base64DecodedBound(text) bytes.
int Base64Decode(const char *text, unsigned char *out);
// Standard padded encoding.
std::string Base64Encode(const unsigned char *data, size_t len);

} // namespace kvx

#endif
