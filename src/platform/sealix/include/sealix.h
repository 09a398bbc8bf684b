/*
 * sealix - key agreement and packet encryption for protected talks (client
 * side). Plain C interface, caller-cleans-up convention on every platform.
 *
 * Order of use: Sealix_Init, Sealix_GenerateMasterKey and Sealix_GenerateSessionKey, then
 * Sealix_CreateSession and Sealix_EnableVerifyUseSessionKey; the package
 * functions any number of times; Sealix_DestroySession once at the end.
 *
 * A talk: the client seals its start request with Sealix_EncECDHReqPackage
 * (which also hands the session its master and session keys); the relay's
 * sealed reply and its "ecdh" answer are opened with Sealix_DecECDHPackage;
 * only once the answer has confirmed the talk keys do data packages work in
 * either direction. Package layouts and the key schedule: docs/encryption.md.
 *
 * Every package function writes at most SEALIX_MAX_OUTPUT bytes to its output
 * buffer and fails, writing nothing (neither the buffer nor the length), when
 * the result would not fit. Results: 0 = ok, -1 = failure (also for a null,
 * unknown or destroyed handle). A handle may be used from several threads at
 * once.
 */
#ifndef SEALIX_H
#define SEALIX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(SEALIX_BUILDING)
#define SEALIX_API __declspec(dllexport)
#else
/* No dllimport: calls go through the import library's stubs, so the same
 * objects also link against a static stand-in of the library (tests). */
#define SEALIX_API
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
/* Fixed overhead of a request package, and its largest text. */
#define SEALIX_REQ_OVERHEAD 62
#define SEALIX_MAX_REQ_PLAIN (SEALIX_MAX_OUTPUT - SEALIX_REQ_OVERHEAD)
/* Fixed overhead of the relay's sealed reply, and its largest text. */
#define SEALIX_REPLY_OVERHEAD 61
#define SEALIX_MAX_REPLY_PLAIN (SEALIX_MAX_OUTPUT - SEALIX_REPLY_OVERHEAD)
/* Size of the relay's "ecdh" answer package (before base64). */
#define SEALIX_ANSWER_SIZE 33

/* Option byte of request packages: the AEAD of the talk's reply and data
 * packages. Request packages themselves always use ChaCha20-Poly1305, so a
 * value the relay does not know still reaches it and is refused there. */
#define SEALIX_OPT_CHACHA20_POLY1305 1
#define SEALIX_OPT_AES256_GCM 2

/* Starts the crypto library; the first call of the process does the work,
 * later calls return at once. 0, or -1 when it cannot start (its version is
 * too old, or memory is short: nothing is started then, and a later call
 * tries again). Call it from an application thread before any other
 * function; every other function also starts the library when it must. */
SEALIX_API int SEALIX_CALL Sealix_Init(void);
/* Derives the 32-byte master key from key_len bytes of key material (any
 * bytes; key_len at least 1). The material goes into HKDF without any
 * stretching: it must be a high-entropy secret, not a password. 0 = ok. */
SEALIX_API int SEALIX_CALL Sealix_GenerateMasterKey(const unsigned char *key_material, int key_len,
                                                    unsigned char *master_key);
/* Makes a fresh 32-byte session key: a secret of the caller's that is mixed
 * into the ephemeral key pair of every request package. */
SEALIX_API int SEALIX_CALL Sealix_GenerateSessionKey(unsigned char *session_key);
/* A new session handle, or 0 on failure. */
SEALIX_API SEALIX_SESSION SEALIX_CALL Sealix_CreateSession(void);
/* Switches on verification of the relay's packages; until then
 * Sealix_DecECDHPackage refuses everything. 0 = ok. */
SEALIX_API int SEALIX_CALL Sealix_EnableVerifyUseSessionKey(SEALIX_SESSION session);
/* Seals a control request text (at most SEALIX_MAX_REQ_PLAIN bytes) under a
 * fresh ephemeral key pair of its own and a key derived from the master key
 * and that pair's public key; option is 0 to 255. Every request package
 * starts a new key agreement: the talk keys of an earlier request are
 * dropped, and only the reply to this package opens. 0 = ok,
 * *out_len = package size. */
SEALIX_API int SEALIX_CALL Sealix_EncECDHReqPackage(SEALIX_SESSION session, uint32_t option,
                                                    const unsigned char *master_key,
                                                    const unsigned char *session_key,
                                                    const unsigned char *in, int in_len,
                                                    unsigned char *out, int *out_len);
/* Seals audio bytes (0 to SEALIX_MAX_DATA_PLAIN) into a data package of
 * in_len + SEALIX_DATA_OVERHEAD bytes; fails until the relay's answer has
 * confirmed the talk keys. 0 = ok. */
SEALIX_API int SEALIX_CALL Sealix_EncECDHDataPackage(SEALIX_SESSION session,
                                                     const unsigned char *in, int in_len,
                                                     unsigned char *out, int *out_len);
/* Opens a package from the relay, told apart by its first byte: a sealed
 * reply (accepted once after each request package, and only the reply to
 * that package; it sets up the talk keys),
 * the "ecdh" answer (confirms them; no plain bytes: *out_len = 0) or audio
 * (its counter must exceed the last one accepted). Anything tampered with,
 * replayed or sent the wrong way fails. 0 = ok. */
SEALIX_API int SEALIX_CALL Sealix_DecECDHPackage(SEALIX_SESSION session, const unsigned char *in,
                                                 int in_len, unsigned char *out, int *out_len);
/* Releases the session and wipes its keys. 0 for a live handle, -1 otherwise. */
SEALIX_API int SEALIX_CALL Sealix_DestroySession(SEALIX_SESSION session);

#ifdef __cplusplus
}
#endif

#endif /* SEALIX_H */
