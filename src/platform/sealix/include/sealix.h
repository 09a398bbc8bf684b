/*
 * sealix - key agreement and packet encryption for protected talks (client
 * side). Plain C interface, caller-cleans-up convention on every platform.
 *
 * Order of use: Sealix_GenerateMasterKey and Sealix_GenerateSessionKey, then
 * Sealix_CreateSession and Sealix_EnableVerifyUseSessionKey; the package
 * functions any number of times; Sealix_DestroySession once at the end.
 *
 * Every package function writes at most SEALIX_MAX_OUTPUT bytes to its output
 * buffer and fails, writing nothing, when the result would not fit. A handle
 * may be used from several threads at once.
 */
#ifndef SEALIX_H
#define SEALIX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(SEALIX_BUILDING)
#define SEALIX_API __declspec(dllexport)
#else
#define SEALIX_API __declspec(dllimport)
#endif
#define SEALIX_CALL __cdecl
#elif defined(__GNUC__)
#define SEALIX_API __attribute__((visibility("default")))
#define SEALIX_CALL
#else
#define SEALIX_API
#define SEALIX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A crypto session handle; 0 for none. */
typedef uintptr_t SEALIX_SESSION;

/* Largest output of any package function. */
#define SEALIX_MAX_OUTPUT 1500
/* Sizes of the keys. */
#define SEALIX_KEY_SIZE 32
/* Fixed overhead of a data package over its plain bytes. */
#define SEALIX_DATA_OVERHEAD 25
/* Largest plain input of a data package. */
#define SEALIX_MAX_DATA_PLAIN (SEALIX_MAX_OUTPUT - SEALIX_DATA_OVERHEAD)

/* Option byte of request packages: the AEAD of the talk. */
#define SEALIX_OPT_CHACHA20_POLY1305 1
#define SEALIX_OPT_AES256_GCM 2

/* Derives the 32-byte master key from zero-terminated key material. 0 = ok. */
SEALIX_API int SEALIX_CALL Sealix_GenerateMasterKey(const unsigned char *key_material,
                                                    unsigned char *master_key);
/* Makes a fresh 32-byte session key (the client's ephemeral private key). */
SEALIX_API int SEALIX_CALL Sealix_GenerateSessionKey(unsigned char *session_key);
/* A new session handle, or 0 on failure. */
SEALIX_API SEALIX_SESSION SEALIX_CALL Sealix_CreateSession(void);
/* Switches on verification of the relay's packages. 0 = ok. */
SEALIX_API int SEALIX_CALL Sealix_EnableVerifyUseSessionKey(SEALIX_SESSION session);
/* Seals a control request text. 0 = ok, *out_len = package size. */
SEALIX_API int SEALIX_CALL Sealix_EncECDHReqPackage(SEALIX_SESSION session, uint32_t option,
                                                    const unsigned char *master_key,
                                                    const unsigned char *session_key,
                                                    const unsigned char *in, int in_len,
                                                    unsigned char *out, int *out_len);
/* Seals audio bytes (after the relay's answer confirmed the talk keys). */
SEALIX_API int SEALIX_CALL Sealix_EncECDHDataPackage(SEALIX_SESSION session,
                                                     const unsigned char *in, int in_len,
                                                     unsigned char *out, int *out_len);
/* Opens a package from the relay: a reply, the "ecdh" answer or audio. */
SEALIX_API int SEALIX_CALL Sealix_DecECDHPackage(SEALIX_SESSION session, const unsigned char *in,
                                                 int in_len, unsigned char *out, int *out_len);
/* Releases the session and wipes its keys. */
SEALIX_API int SEALIX_CALL Sealix_DestroySession(SEALIX_SESSION session);

#ifdef __cplusplus
}
#endif

#endif /* SEALIX_H */
