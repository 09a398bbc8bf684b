// The C view of the fake talk server (abi_server.h). Making the server is the
// one step that may fail; it gives NULL then rather than an exception.
#include "abi_server.h"

#include <cstring>
#include <new>
#include <string>

#include "fake_talk_server.h"

// Wraps the C++ fixture in an opaque handle so that plain C code can drive it. The caller creates
// a handle, queues script steps, waits on the records and reads messages back by index, then frees
// the handle. Calls other than the free dereference the handle unchecked, so it must not be NULL.
struct AbiServer {
    kvxtest::FakeTalkServer server;
    std::string url;
};

extern "C" {

AbiServer *abi_server_new(void) {
    try {
        AbiServer *s = new AbiServer();
        // Kept in the handle so that the pointer abi_server_url returns outlives that call; it
        // dies with the handle.
        s->url = s->server.TalkUrl();
        return s;
    } catch (...) {
        return nullptr;
    }
}

// NULL is accepted, as delete ignores it.
void abi_server_free(AbiServer *server) { delete server; }

const char *abi_server_url(const AbiServer *server) { return server->url.c_str(); }

void abi_server_accept(AbiServer *server) { server->server.Accept(); }

void abi_server_read(AbiServer *server, int count) { server->server.Read(count); }

void abi_server_read_until_closed(AbiServer *server) { server->server.ReadUntilClosed(); }

void abi_server_reply(AbiServer *server, uint32_t kind, uint32_t command, uint32_t code,
                      const void *body, size_t len) {
    // The explicit length keeps zero bytes in the body; a null body becomes an empty one whatever
    // len says.
    server->server.Reply(kind, command, code,
                         std::string(static_cast<const char *>(body), body ? len : 0));
}

void abi_server_accept_talk(AbiServer *server, const char *reply_text) {
    server->server.AcceptTalk(reply_text);
}

int abi_server_wait_messages(const AbiServer *server, size_t count) {
    return server->server.WaitForMessages(count) ? 1 : 0;
}

int abi_server_wait_peer_closes(const AbiServer *server, int count) {
    return server->server.WaitForPeerCloses(count) ? 1 : 0;
}

int abi_server_wait_idle(const AbiServer *server) { return server->server.WaitIdle() ? 1 : 0; }

size_t abi_server_message(const AbiServer *server, size_t i, uint32_t *kind, uint32_t *command,
                          void *body, size_t cap) {
    // Leaves the outputs untouched; an empty body also returns 0, so only the message count tells
    // the two apart.
    if (i >= server->server.MessageCount()) return 0;
    const kvxtest::WireMessage m = server->server.MessageAt(i);
    if (kind) *kind = m.kind;
    if (command) *command = m.command;
    // No terminator is added. With a 700-byte body and cap 160, 160 bytes are copied and 700 is
    // returned, which reveals the truncation.
    if (body) std::memcpy(body, m.body.data(), m.body.size() < cap ? m.body.size() : cap);
    return m.body.size();
}

size_t abi_server_message_count(const AbiServer *server) { return server->server.MessageCount(); }

size_t abi_server_error_count(const AbiServer *server) { return server->server.Errors().size(); }

} // extern "C"
