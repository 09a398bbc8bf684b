// Start requests: the checks of the package and its sender, the start
// policy's answer, the move to the loop that owns the pair, and the
// accepting reply.
#include "relay_worker.h"

#include <event2/event.h>

#include <functional>

#include "codec_table.h"
#include "framing.h"
#include "pair_key.h"

namespace kvx_relay {

namespace {
using Opened = TalkCrypto::Opened;
} // namespace

// Queue tries to send at once, and BeginClose then leaves only the unsent rest to deliver. The
// connection is not freed here: the caller returns Step::Go with c still valid, and Settle or the
// timer drops it once its output has drained or the grace time has run out.
void Worker::Refuse(Conn &c, int32_t code, const std::string &why) {
    sh_.log.Line("refuse #%llu code=%d (%s)", Id(c), code, why.c_str());
    sh_.counters.CountRefusal(code);
    Queue(c, kvx::kKindRefusal, kvx::kCmdEnd, static_cast<uint32_t>(code), std::string());
    BeginClose(c);
}

// The start request is in the reader. Answers it here, or hands the
// connection to the loop that owns its pair (Gone, c.loop then names it).
Worker::Step Worker::HandleStart(Conn &c) {
    const bool sealed = c.reader.header().kind == kvx::kKindRequestSealed;
    const bool keyed = !cfg_.keyMaterial.empty();
    if (keyed && !sealed) {
        Refuse(c, kRefuseEncryptionNeeded, "plain start to an encrypted relay");
        return Step::Go;
    }
    if (!keyed && sealed) {
        Refuse(c, kRefuseNoEncryption, "encrypted start to a plain relay");
        return Step::Go;
    }
    std::string text, clientKey;
    if (sealed) {
        const int64_t now = NowMs();
        // Asked before any crypto object is made, so an address over its limit costs no opening
        // work.
        if (!sh_.guard.OpenAllowed(c.addr, now)) {
            Refuse(c, kRefuseRateLimited,
                   "too many requests that did not open from " + c.addr + "; not opened");
            return Step::Go;
        }
        std::string err;
        c.crypto = CreateTalkCrypto(cfg_.keyMaterial, err);
        if (!c.crypto) {
            Refuse(c, kRefuseBadRequest, err);
            return Step::Go;
        }
        Opened opened = c.crypto->OpenRequest(c.reader.body(), text, &clientKey);
        // Kept apart from the failure below: this package is authentic, so it does not count as an
        // open failure against the address.
        if (opened == Opened::UnknownOption) {
            sh_.log.Line("crypto #%llu start request is authentic but has an unknown option byte",
                         Id(c));
            Refuse(c, kRefuseUnknownOption, "unknown cipher option");
            return Step::Go;
        }
        if (opened == Opened::No) {
            sh_.guard.NoteOpenFailure(c.addr, now);
            sh_.counters.notOpened.fetch_add(1, std::memory_order_relaxed);
            sh_.log.Line("crypto #%llu start request package does not open (other key material, or "
                         "tampered)",
                         Id(c));
            Refuse(c, kRefuseNotOpened, "start request package does not open");
            return Step::Go;
        }
        // Only a package that opened reaches the cache, so junk cannot fill it with keys. The
        // cache is shared by all loops and by HandleStop, so a copy is noticed whichever loop
        // reads it.
        switch (sh_.replays->Remember(clientKey, now)) {
        case ReplayCache::Seen::New:
            break;
        case ReplayCache::Seen::Replayed:
            sh_.counters.replaysRefused.fetch_add(1, std::memory_order_relaxed);
            sh_.log.Line("crypto #%llu start request replayed (its client key was seen before)",
                         Id(c));
            Refuse(c, kRefuseReplayed, "replayed start request");
            return Step::Go;
        case ReplayCache::Seen::Full:
            // Forgetting a young key would let its replay in: the start is
            // refused instead, until the oldest keys age out.
            sh_.counters.replayCacheFull.fetch_add(1, std::memory_order_relaxed);
            Refuse(c, kRefuseFull, "the replay cache is full");
            return Step::Go;
        }
    } else {
        text = c.reader.body();
    }
    // Kept on the connection because FinishStart may run on another loop, where this function's
    // locals are gone. It picks the form of the reply; c.encrypted is set only once a sealed reply
    // exists.
    c.sealedStart = sealed;
    StartAnswer a = ReadStartText(text, c.talk);
    // The policy is asked only about text that was read as a talk. Its answer replaces the first
    // one, so the switch below handles both sources alike.
    if (a.action == StartAnswer::Action::Talk) a = AnswerByPolicy(cfg_, c.talk, c.id);
    switch (a.action) {
    case StartAnswer::Action::Refuse:
        Refuse(c, a.code, a.why);
        return Step::Go;
    // Unlike Refuse, this answers with a start reply that carries a body, so the refusal has to be
    // counted here.
    case StartAnswer::Action::Reply:
        sh_.log.Line("refuse #%llu code=%d (%s) dev=%s", Id(c), a.code, a.why.c_str(),
                     Esc(c.talk.dev).c_str());
        sh_.counters.CountRefusal(a.code);
        Queue(c, kvx::kKindReply, kvx::kCmdStartReply, static_cast<uint32_t>(a.code), a.body);
        BeginClose(c);
        return Step::Go;
    case StartAnswer::Action::Redirect:
        sh_.log.Line("redirect #%llu to %s dev=%s", Id(c), a.why.c_str(), Esc(c.talk.dev).c_str());
        Queue(c, kvx::kKindReply, kvx::kCmdStartReply, static_cast<uint32_t>(a.code), a.body);
        BeginClose(c);
        return Step::Go;
    case StartAnswer::Action::Talk:
        break;
    }
    // clientKey is empty for a plain start.
    if (sh_.fleet) return AskFleet(c, clientKey);
    return PlaceStart(c);
}

// An accepted start goes to the loop that owns its pair (Gone), or is
// finished here.
Worker::Step Worker::PlaceStart(Conn &c) {
    if (cfg_.mode == TalkMode::Pair && sh_.workers.size() > 1) {
        const size_t owner = PairLoop(PairKey(c.talk.dev, c.talk.chann));
        if (owner != static_cast<size_t>(index_)) {
            // Ownership leaves the map before the erase, so c still refers to a living object.
            // Detach frees the events bound to this loop, and c.loop is set, before Adopt hands
            // the object to another thread; after Adopt, c must not be touched here. Gone tells
            // the callers to return without settling it.
            std::unique_ptr<Conn> moving = std::move(conns_.at(c.id));
            conns_.erase(c.id);
            Detach(c);
            c.loop = sh_.workers[owner].get();
            sh_.workers[owner]->Adopt(std::move(moving));
            return Step::Gone;
        }
    }
    return FinishStart(c);
}

// The loop that serves the pair's talks.
size_t Worker::PairLoop(const std::string &key) const {
    if (cfg_.mode != TalkMode::Pair || sh_.workers.size() < 2) return static_cast<size_t>(index_);
    // Both sides of a pair give the same key, so they land on the same loop and its pairs_ is used
    // by one thread. With 4 loops, a hash of 11 gives loop 3.
    return std::hash<std::string>()(key) % sh_.workers.size();
}

// Accepts a start whose request this loop has read (or was handed): the
// pair's room, the reply, and joining the pair.
Worker::Step Worker::FinishStart(Conn &c) {
    const std::string key = PairKey(c.talk.dev, c.talk.chann);
    // Checked before anything is queued, since an accepted client could no longer be refused. No
    // other start can take the place before Join below, because this loop handles one at a time.
    if (cfg_.mode == TalkMode::Pair && pairs_.Full(key)) {
        Refuse(c, kRefuseTalkBusy,
               "both sides of dev=" + Esc(c.talk.dev) + " chann=" + Esc(c.talk.chann) +
                   " already joined");
        return Step::Go;
    }
    c.codec = cfg_.codec;
    if (c.sealedStart) {
        std::string answer, pkg;
        // The answer must exist first: it travels inside the accept text that SealReply seals.
        if (!c.crypto->MakeAnswer(answer)) {
            Refuse(c, kRefuseBadRequest, "cannot make the key agreement answer");
            return Step::Go;
        }
        if (!c.crypto->SealReply(AcceptText(cfg_, c.codec, &answer), pkg)) {
            Refuse(c, kRefuseBadRequest, "cannot seal the start reply");
            return Step::Go;
        }
        // From here SendAudio seals what goes to this client, and HandleAudio drops plain audio
        // from it.
        c.encrypted = true;
        Queue(c, kvx::kKindReplySealed, kvx::kCmdStartReply, kvx::kCodeAccepted, pkg);
    } else {
        Queue(c, kvx::kKindReply, kvx::kCmdStartReply, kvx::kCodeAccepted,
              AcceptText(cfg_, c.codec));
    }
    // Must come before the held audio below, as SendAudio ignores a connection that is not
    // Talking. LeaveTalk also uses this state to take back the talk counted here.
    c.state = Conn::State::Talking;
    // Set before ArmTimer, which counts the idle time-out from it.
    c.lastInputMs = NowMs();
    ArmTimer(c);
    counters.talks.fetch_add(1, std::memory_order_relaxed);
    sh_.counters.talksTotal.fetch_add(1, std::memory_order_relaxed);
    // Read before Join, after which c itself would occupy the pair.
    const bool waits = cfg_.mode == TalkMode::Pair && !pairs_.Occupied(key);
    sh_.log.Line("start #%llu dev=%s chann=%s ts=%s codec=%s(%d) %s %s%s", Id(c),
                 Esc(c.talk.dev).c_str(), Esc(c.talk.chann).c_str(),
                 Esc(c.talk.request.timestamp, 24).c_str(),
                 kvx::CodecName(c.codec) ? kvx::CodecName(c.codec) : "?", c.codec,
                 cfg_.mode == TalkMode::Echo ? "echo" : "pair",
                 c.sealedStart ? "encrypted" : "plain", waits ? ", waiting for a partner" : "");
    // The reply is queued first, so held audio of a partner follows it.
    if (cfg_.mode == TalkMode::Pair) {
        PairSide *other = pairs_.Join(c.side, key);
        // LeaveTalk gives this back with Release.
        if (sh_.fleet) sh_.fleet->Hold(key);
        if (other) {
            sh_.log.Line("pair #%llu <-> #%llu dev=%s chann=%s, %zu held bytes delivered, %llu "
                         "dropped",
                         static_cast<unsigned long long>(other->id), Id(c), Esc(c.talk.dev).c_str(),
                         Esc(c.talk.chann).c_str(), other->heldBytes,
                         static_cast<unsigned long long>(other->heldDropped));
            // The partner's audio from before c joined, oldest first. SendAudio applies c's
            // backlog bounds, so blocks may still be dropped. The block is popped only after
            // sending, because h refers into the queue.
            while (!other->held.empty()) {
                const auto &h = other->held.front();
                SendAudio(c, h.first, h.second.data(), h.second.size());
                other->held.pop_front();
            }
            // Should c leave and the partner wait again, the hold bound and the dropped count
            // start from zero.
            other->heldBytes = 0;
            other->heldDropped = 0;
        }
    }
    return Step::Go;
}

} // namespace kvx_relay
