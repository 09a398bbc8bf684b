// Starts in a fleet: the question to the fleet (where the pair belongs,
// whether the sealed start was opened by a member before), its answer, and
// the pairs whose placement another member took.
#include "relay_worker.h"

#include <event2/event.h>

#include "framing.h"
#include "pair_key.h"

namespace kvx_relay {

// The start is readable and the policy accepts it. A plain echo talk is
// served where it lands. A plain start that a member's redirect sent here
// is served at once too: the fleet's answer follows (one Redis round trip)
// and ends the talk should the pair belong to another member (a forged
// mark, or a placement that moved meanwhile), so a mark pins nothing and
// the redirected client waits for one decision only. Any other start waits
// for the fleet, with its input paused (what came after the request waits
// in c.carried): a sealed start's replay record comes before its talk.
Worker::Step Worker::AskFleet(Conn &c, const std::string &clientKey) {
    Fleet::Question q;
    if (cfg_.mode == TalkMode::Pair) q.pairKey = PairKey(c.talk.dev, c.talk.chann);
    q.clientKey = clientKey;
    q.marked = CarriesFleetMark(c.talk.request.url);
    if (q.pairKey.empty() && q.clientKey.empty()) return PlaceStart(c);
    const uint64_t id = c.id;
    if (q.marked && q.clientKey.empty()) {
        Worker *loop = sh_.workers[PairLoop(q.pairKey)].get();
        const Step step = PlaceStart(c); // c may have moved to loop
        sh_.fleet->Decide(std::move(q), [loop, id](const FleetDecision &d) {
            if (d.verdict != FleetDecision::Verdict::Accept)
                loop->Post([loop, id, d] { loop->EndMisplaced(id, d); });
        });
        return step;
    }
    c.awaitingFleet = true;
    if (c.readEv) event_del(c.readEv);
    sh_.fleet->Decide(std::move(q), [this, id](const FleetDecision &d) {
        Post([this, id, d] { OnFleetAnswer(id, d); });
    });
    return Step::Gone;
}

void Worker::OnFleetAnswer(uint64_t id, const FleetDecision &d) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return; // closed while it waited
    Conn &c = *it->second;
    if (!c.awaitingFleet) return;
    c.awaitingFleet = false;
    switch (d.verdict) {
    case FleetDecision::Verdict::Replayed:
        sh_.counters.replaysRefused.fetch_add(1, std::memory_order_relaxed);
        sh_.log.Line("crypto #%llu start request replayed (a fleet member opened it before)",
                     Id(c));
        Refuse(c, kRefuseReplayed, "replayed start request");
        return Settle(c);
    case FleetDecision::Verdict::Misplaced:
        Refuse(c, kRefuseMisplaced,
               "sent here by a fleet redirect, but the pair is placed on " + d.owner);
        return Settle(c);
    case FleetDecision::Verdict::Redirect: {
        const std::string text = FleetRedirectText(d.owner, c.talk.request.url);
        if (text.empty()) {
            Refuse(c, kRefuseBadRequest, "talk url too long to redirect to the pair's owner");
            return Settle(c);
        }
        sh_.log.Line("redirect #%llu to %s dev=%s chann=%s (the pair's owner%s)", Id(c),
                     d.owner.c_str(), Esc(c.talk.dev).c_str(), Esc(c.talk.chann).c_str(),
                     d.degraded ? ", decided without Redis" : "");
        sh_.fleet->NoteRedirect();
        Queue(c, kvx::kKindReply, kvx::kCmdStartReply, kvx::kCodeRedirect, text);
        BeginClose(c);
        return Settle(c);
    }
    case FleetDecision::Verdict::Accept:
        break;
    }
    if (c.readEv) event_add(c.readEv, nullptr);
    if (PlaceStart(c) == Step::Gone) return;
    std::string carried;
    carried.swap(c.carried);
    if (!carried.empty() && Consume(c, carried.data(), carried.size()) == Step::Gone) return;
    Settle(c);
}

// The fleet's late answer to a marked start served at once: the pair is
// another member's, so the talk here ends and its client starts again.
void Worker::EndMisplaced(uint64_t id, const FleetDecision &d) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->state != Conn::State::Talking) return;
    Conn &c = *it->second;
    sh_.log.Line("end #%llu code=%d (sent here by a fleet redirect, but the pair is placed on %s)",
                 Id(c), kRefuseMisplaced, d.owner.c_str());
    sh_.counters.CountRefusal(kRefuseMisplaced);
    Queue(c, kvx::kKindEnd, kvx::kCmdEnd, static_cast<uint32_t>(kRefuseMisplaced), std::string());
    BeginClose(c);
    Settle(c);
}

void Worker::ClosePairs(const std::vector<std::string> &pairKeys) {
    std::vector<uint64_t> ids;
    for (const std::string &key : pairKeys)
        for (const PairSide *s : pairs_.Sides(key)) ids.push_back(s->id);
    for (uint64_t id : ids) {
        auto it = conns_.find(id);
        if (it != conns_.end()) Drop(*it->second, "its pair is placed on another fleet member now");
    }
}

} // namespace kvx_relay
