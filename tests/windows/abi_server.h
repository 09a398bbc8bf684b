/*
 * A C view of the fake talk server, for the C program that checks the DLL's
 * binary interface. Each call forwards to kvxtest::FakeTalkServer; script
 * steps run in order on the server's own thread, and every wait has the
 * fixture's generous bound.
 */
#ifndef KVX_TESTS_WINDOWS_ABI_SERVER_H
#define KVX_TESTS_WINDOWS_ABI_SERVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AbiServer AbiServer;

/* A server listening on 127.0.0.1, or NULL. */
AbiServer *abi_server_new(void);
void abi_server_free(AbiServer *server);
/* "kvx://127.0.0.1:<port>/talk?..." (valid while the server lives). */
const char *abi_server_url(const AbiServer *server);

/* ---- Script steps */
void abi_server_accept(AbiServer *server);
void abi_server_read(AbiServer *server, int count);
void abi_server_read_until_closed(AbiServer *server);
void abi_server_reply(AbiServer *server, uint32_t kind, uint32_t command, uint32_t code,
                      const void *body, size_t len);
/* Reads the start request and accepts the talk with the reply text. */
void abi_server_accept_talk(AbiServer *server, const char *reply_text);

/* ---- Records. The waits return 1 when it happened within the bound. */
int abi_server_wait_messages(const AbiServer *server, size_t count);
int abi_server_wait_peer_closes(const AbiServer *server, int count);
int abi_server_wait_idle(const AbiServer *server);
/* The i-th message read: header words through the pointers, up to cap body
 * bytes into body; returns the body's full length (0 when out of range). */
size_t abi_server_message(const AbiServer *server, size_t i, uint32_t *kind, uint32_t *command,
                          void *body, size_t cap);
size_t abi_server_message_count(const AbiServer *server);
/* Failed script steps so far. */
size_t abi_server_error_count(const AbiServer *server);

#ifdef __cplusplus
}
#endif

#endif
