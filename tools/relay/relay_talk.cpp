// The messages of a talk: audio echoed or relayed to the partner, the stop
// request, and leaving the talk.
#include "relay_worker.h"

#include <event2/event.h>

#include "framing.h"

namespace kvx_relay {

namespace {
using Opened = TalkCrypto::Opened;

// A closing connection whose peer does not take its last bytes is dropped.
constexpr int kCloseGraceMs = 5000;
} // namespace

void Worker::HandleAudio(Conn &c) {
    const kvx::TalkPacketHeader &h = c.reader.header();
    const bool sealed = h.kind == kvx::kKindAudioSealed;
    if (sealed != c.encrypted) {
        if (!c.wrongKindLogged) {
            c.wrongKindLogged = true;
            sh_.log.Line("audio #%llu error: %s audio in %s talk dropped", Id(c),
                         sealed ? "encrypted" : "plain", c.encrypted ? "an encrypted" : "a plain");
        }
        return;
    }
    const std::string *plain = &c.reader.body();
    if (sealed) {
        if (!c.crypto->OpenData(c.reader.body(), scratch_)) {
            sh_.log.Line("audio #%llu error: audio package does not open; dropped", Id(c));
            return;
        }
        plain = &scratch_;
    }
    // Only audio that opens keeps the talk from its idle time-out: packages
    // anyone could send do not.
    c.lastInputMs = NowMs();
    c.audioIn += plain->size();
    WorkerCounters::Add(counters.bytesIn, plain->size());
    WorkerCounters::Add(counters.messagesIn, 1);
    const uint32_t command = h.command;
    if (cfg_.mode == TalkMode::Echo) return SendAudio(c, command, plain->data(), plain->size());
    if (c.side.partner) {
        Conn &other = *static_cast<Conn *>(c.side.partner->owner);
        SendAudio(other, command, plain->data(), plain->size());
        ArmWrite(other);
        return;
    }
    uint64_t bytes = 0;
    const uint64_t blocks =
        PairRegistry::Hold(c.side, command, plain->data(), plain->size(), cfg_.holdBytes, bytes);
    if (blocks > 0) {
        WorkerCounters::Add(counters.heldDroppedBytes, bytes);
        WorkerCounters::Add(counters.heldDroppedMessages, blocks);
    }
}

// A stop request that is not acted on: the talk goes on until its own
// client stops it or closes the connection.
void Worker::IgnoreStop(Conn &c, const char *why) {
    sh_.counters.stopsIgnored.fetch_add(1, std::memory_order_relaxed);
    sh_.log.Line("crypto #%llu stop request %s; ignored", Id(c), why);
}

void Worker::HandleStop(Conn &c) {
    const bool sealed = c.reader.header().kind == kvx::kKindRequestSealed;
    if (c.encrypted) {
        // Only the client that started the talk may stop it: a plain stop
        // could come from anyone, a sealed one must open, be no copy of a
        // request seen before, and name this talk.
        if (!sealed) return IgnoreStop(c, "is plain in an encrypted talk");
        std::string plain, clientKey;
        if (c.crypto->OpenRequest(c.reader.body(), plain, &clientKey) != Opened::Yes) {
            sh_.counters.notOpened.fetch_add(1, std::memory_order_relaxed);
            return IgnoreStop(c, "package does not open");
        }
        // A full cache has forgotten nothing young: a key it cannot take is
        // still no copy.
        if (sh_.replays->Remember(clientKey, NowMs()) == ReplayCache::Seen::Replayed)
            return IgnoreStop(c, "replayed (its client key was seen before)");
        if (plain != c.talk.request.url) return IgnoreStop(c, "names another talk");
    }
    sh_.log.Line("stop #%llu dev=%s audio in=%llu out=%llu dropped=%llu", Id(c),
                 Esc(c.talk.dev).c_str(), static_cast<unsigned long long>(c.audioIn),
                 static_cast<unsigned long long>(c.audioOut),
                 static_cast<unsigned long long>(c.audioDropped));
    Queue(c, kvx::kKindReply, kvx::kCmdStop, 0, std::string());
    BeginClose(c);
}

void Worker::BeginClose(Conn &c) {
    LeaveTalk(c);
    c.state = Conn::State::Closing;
    c.closeDeadlineMs = NowMs() + kCloseGraceMs;
    if (c.readEv) event_del(c.readEv);
    if (c.timerEv) ArmTimer(c);
}

// Takes c out of its talk: out of the pair slot, and tells the partner.
void Worker::LeaveTalk(Conn &c) {
    if (c.state == Conn::State::Talking) counters.talks.fetch_sub(1, std::memory_order_relaxed);
    if (sh_.fleet && !c.side.key.empty()) sh_.fleet->Release(c.side.key);
    PairSide *otherSide = pairs_.Leave(c.side);
    if (!otherSide) return;
    Conn &other = *static_cast<Conn *>(otherSide->owner);
    if (cfg_.peerLeftCode >= 0 && other.state == Conn::State::Talking) {
        sh_.log.Line("end #%llu code=%d (partner #%llu left)", Id(other), cfg_.peerLeftCode, Id(c));
        Queue(other, kvx::kKindEnd, kvx::kCmdEnd, static_cast<uint32_t>(cfg_.peerLeftCode),
              std::string());
        BeginClose(other);
        Wake(other);
    } else {
        sh_.log.Line("pair #%llu waits for a new partner (partner #%llu left)", Id(other), Id(c));
    }
}

} // namespace kvx_relay
