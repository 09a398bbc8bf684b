/*
 * Internal to sealix and its tests: the HKDF-SHA256 the key schedule is built
 * on, exported so that it can be checked against published test vectors.
 * Not part of the interface applications or the relay use.
 */
#ifndef SEALIX_HKDF_H
#define SEALIX_HKDF_H

#include "sealix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HKDF-SHA256: extract with salt (empty = 32 zero bytes), expand with info to
 * okm_len bytes (1 to 8160). 0 = ok, -1 = bad arguments. */
SEALIX_API int SEALIX_CALL SealixInternal_HkdfSha256(const unsigned char *salt, int salt_len,
                                                     const unsigned char *ikm, int ikm_len,
                                                     const unsigned char *info, int info_len,
                                                     unsigned char *okm, int okm_len);

#ifdef __cplusplus
}
#endif

#endif /* SEALIX_HKDF_H */
