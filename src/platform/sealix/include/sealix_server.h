/*
 * sealix - relay side of a protected talk. Part of the same library as
 * sealix.h, whose constants it uses.
 *
 * One SEALIX_SRV_TALK per client talk (one connection):
 *   1. SealixSrv_CreateTalk with the key material shared with the client.
 *   2. SealixSrv_OpenRequest on the client's start request: gives its text,
 *      option byte and public key; the first request is the one the talk
 *      keys answer and fixes the talk's option (a later stop request, which
 *      has a key pair of its own, must carry the same option).
 *   3. SealixSrv_MakeTalkKeys: the relay's ephemeral key and the talk keys.
 *   4. SealixSrv_MakeAnswer: the "ecdh" answer (raw bytes: base64-encode them
 *      into the reply text as ecdh=<base64>), then SealixSrv_SealReply on the
 *      reply text; the sealed reply is what the client opens first.
 *   5. SealixSrv_SealData / SealixSrv_OpenData for audio, any number of times.
 *   6. SealixSrv_DestroyTalk.
 *
 * As on the client side: every output is at most SEALIX_MAX_OUTPUT bytes and
 * a call that fails writes nothing; a null, unknown or destroyed handle fails
 * with -1; a talk may be used from several threads at once.
 */
#ifndef SEALIX_SERVER_H
#define SEALIX_SERVER_H

#include "sealix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A relay-side talk handle; 0 for none. Never equal to a client handle. */
typedef uintptr_t SEALIX_SRV_TALK;

/* Result of SealixSrv_OpenRequest for an authentic request whose option byte
 * the relay does not know: *option and client_pub are filled, no text. */
#define SEALIX_SRV_UNKNOWN_OPTION (-2)

/* A new talk for key_len bytes of key material (as the client's
 * Sealix_GenerateMasterKey reads it), or 0 on failure (no material, or no
 * memory). */
SEALIX_API SEALIX_SRV_TALK SEALIX_CALL SealixSrv_CreateTalk(const unsigned char *key_material,
                                                            int key_len);

/* Opens a client request package. On 0 the text is in out (*out_len bytes,
 * at most SEALIX_MAX_REQ_PLAIN), *option holds the option byte and
 * client_pub (32 bytes) the client's public key; option and client_pub may be
 * null. -1: malformed, not sealed with this key material, tampered, another
 * option than the talk's first request, or a second copy of that request.
 * SEALIX_SRV_UNKNOWN_OPTION: see above. client_pub differs for every request
 * package, so a relay can remember the keys of the start requests it accepted
 * to tell a replayed start from a fresh one. */
SEALIX_API int SEALIX_CALL SealixSrv_OpenRequest(SEALIX_SRV_TALK talk, const unsigned char *in,
                                                 int in_len, unsigned char *out, int *out_len,
                                                 uint32_t *option, unsigned char *client_pub);

/* Makes the relay's ephemeral key pair and the talk keys from the master key
 * and the X25519 secret shared with the client; once per talk, after an
 * opened request. relay_pub (32 bytes, may be null) receives the relay's
 * public key. -1 also for a client key of low order. */
SEALIX_API int SEALIX_CALL SealixSrv_MakeTalkKeys(SEALIX_SRV_TALK talk, unsigned char *relay_pub);

/* The "ecdh" answer package (SEALIX_ANSWER_SIZE bytes), which proves to the
 * client that the relay holds the same talk keys. */
SEALIX_API int SEALIX_CALL SealixSrv_MakeAnswer(SEALIX_SRV_TALK talk, unsigned char *out,
                                                int *out_len);

/* Seals a reply text (at most SEALIX_MAX_REPLY_PLAIN bytes) for the client's
 * Sealix_DecECDHPackage; carries the relay's public key. */
SEALIX_API int SEALIX_CALL SealixSrv_SealReply(SEALIX_SRV_TALK talk, const unsigned char *in,
                                               int in_len, unsigned char *out, int *out_len);

/* Seals audio for the client (relay -> client keys and counter). */
SEALIX_API int SEALIX_CALL SealixSrv_SealData(SEALIX_SRV_TALK talk, const unsigned char *in,
                                              int in_len, unsigned char *out, int *out_len);

/* Opens the client's audio: refuses tampered packages, counters that do not
 * increase, and packages of the other direction. */
SEALIX_API int SEALIX_CALL SealixSrv_OpenData(SEALIX_SRV_TALK talk, const unsigned char *in,
                                              int in_len, unsigned char *out, int *out_len);

/* Releases the talk and wipes its keys. 0 for a live handle, -1 otherwise. */
SEALIX_API int SEALIX_CALL SealixSrv_DestroyTalk(SEALIX_SRV_TALK talk);

#ifdef __cplusplus
}
#endif

#endif /* SEALIX_SERVER_H */
