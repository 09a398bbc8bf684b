// One client connection of kvx-relay, as its worker loop keeps it.
//
// A connection moves through three states:
//   AwaitStart  only a start request is read (anything else closes the
//               connection at its header); it is answered by the start
//               policy. Only an accepted start goes on to Talking.
//   Talking     audio is echoed to its sender or relayed to the partner of
//               the pair; a stop request is acknowledged and ends the talk.
//   Closing     nothing more is read; the output is flushed, then closed.
#ifndef KVX_TOOLS_RELAY_RELAY_CONNECTION_H
#define KVX_TOOLS_RELAY_RELAY_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>

#include "message_reader.h"
#include "pair_registry.h"
#include "relay_crypto.h"
#include "send_ages.h"
#include "start_policy.h"

struct event;

namespace kvx_relay {

struct Conn {
    enum class State { AwaitStart, Talking, Closing };

    uint64_t id = 0;
    int fd = -1;
    std::string peer; // address and port, for the log
    std::string addr; // address alone, for the per-address limits
    State state = State::AwaitStart;

    // The loop serving it, and its events there (owned by that loop).
    void *loop = nullptr;
    event *readEv = nullptr;
    event *writeEv = nullptr;
    event *timerEv = nullptr;
    bool writeArmed = false;

    int64_t connectedMs = 0;
    int64_t lastInputMs = 0;
    int64_t closeDeadlineMs = 0;
    bool receivedAny = false;

    kvx::MessageReader reader;
    // Bytes read on another loop before this one took the connection over.
    std::string carried;

    // Output not yet taken by the socket: out[outOff..].
    std::string out;
    size_t outOff = 0;
    // Every byte put into out, with when: how long the oldest the client
    // has not taken has waited.
    kvx::SendAges ages;
    size_t accounted = 0;        // of the output, what the relay-wide count holds
    bool largeLogged = false;    // a block larger than the backlog bound was logged
    bool budgetDropping = false; // a drop for the relay-wide total was logged
    bool droppingAudio = false;  // a backlog drop was logged and not yet cleared
    bool lateAudio = false;      // a drop for the backlog's age was logged and not yet cleared
    bool readPaused = false;     // its own backlog is full: its input waits
    bool sendFailed = false;     // the socket refused output for good
    uint64_t audioDropped = 0;

    // The talk.
    StartedTalk talk;
    bool sealedStart = false;
    bool awaitingFleet = false; // its start waits for the fleet's answer
    int codec = 1;
    bool encrypted = false;
    std::unique_ptr<TalkCrypto> crypto;
    PairSide side;
    bool wrongKindLogged = false;
    uint64_t audioIn = 0, audioOut = 0;

    size_t Pending() const { return out.size() - outOff; }
};

// The connection's number as the log shows it.
inline unsigned long long Id(const Conn &c) { return static_cast<unsigned long long>(c.id); }

} // namespace kvx_relay

#endif
