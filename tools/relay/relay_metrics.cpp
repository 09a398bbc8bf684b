/*
 * Gathers the relay's counters into one snapshot and turns that into Prometheus text or a one-line
 * summary. Counting and reporting meet only in TakeSnapshot: it adds up the atomics of each
 * worker, reads the server-wide ones and copies the refusal map under its lock. Both renderers
 * then work on that plain copy, so they take no lock and touch no live counter. The backlog and
 * log figures are not gathered here, so the caller has to put them into the snapshot before
 * rendering it.
 */
#include "relay_metrics.h"

#include <cinttypes>
#include <algorithm>
#include <cstdio>

namespace kvx_relay {

// Refusals are kept by status code in a map, and a new code inserts a node, so this needs the
// mutex where the other counters are atomics. A code seen for the first time starts from 0.
void ServerCounters::CountRefusal(int32_t code) {
    std::lock_guard<std::mutex> g(lock_);
    ++refusals_[code];
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// counting.
std::map<int32_t, uint64_t> ServerCounters::Refusals() const {
    std::lock_guard<std::mutex> g(lock_);
    return refusals_;
}

// The order of workers matters: position i in the vector becomes loop="i" in the metrics, so it
// has to stay the same from one call to the next.
MetricsSnapshot TakeSnapshot(const ServerCounters &server,
                             const std::vector<WorkerCounters *> &workers) {
    MetricsSnapshot s;
    // Relaxed loads are enough because no other data is reached through these values. Each number
    // is whole, but they are not all from one instant: the bytes of a message may be in while its
    // count is not.
    const auto r = std::memory_order_relaxed;
    for (const WorkerCounters *w : workers) {
        s.connections += w->connections.load(r);
        s.talks += w->talks.load(r);
        // A second load of the same counter, so the list can differ from the sum by a talk that
        // begins or ends in between.
        s.talksPerWorker.push_back(w->talks.load(r));
        // This is the running count of connections a loop has taken, unlike the number open now
        // that is summed above.
        s.connectionsPerWorker.push_back(w->connectionsTaken.load(r));
        s.bytesIn += w->bytesIn.load(r);
        s.bytesOut += w->bytesOut.load(r);
        s.messagesIn += w->messagesIn.load(r);
        s.messagesOut += w->messagesOut.load(r);
        s.droppedBytes += w->droppedBytes.load(r);
        s.droppedMessages += w->droppedMessages.load(r);
        s.budgetDroppedBytes += w->budgetDroppedBytes.load(r);
        s.heldDroppedBytes += w->heldDroppedBytes.load(r);
        s.heldDroppedMessages += w->heldDroppedMessages.load(r);
    }
    s.connectionsTotal = server.connectionsTotal.load(r);
    s.talksTotal = server.talksTotal.load(r);
    s.closedBadInput = server.closedBadInput.load(r);
    s.closedIdle = server.closedIdle.load(r);
    s.notOpened = server.notOpened.load(r);
    s.replaysRefused = server.replaysRefused.load(r);
    s.replayCacheFull = server.replayCacheFull.load(r);
    s.stopsIgnored = server.stopsIgnored.load(r);
    s.refusedMaxClients = server.refusedMaxClients.load(r);
    s.refusedPerAddress = server.refusedPerAddress.load(r);
    s.refusals = server.Refusals();
    return s;
}

// Writes the two header lines of a metric, which must come once and before its samples. The help
// text goes in as it is, so it must not contain a line break or a backslash.
void Metric(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// labels is the finished text between the braces, such as reason="rate", and is not escaped here.
// The callers in this file build it from fixed words and numbers. An empty one leaves the braces
// out, giving "name 5" instead of "name{reason="rate"} 5".
void Sample(std::string &out, const char *name, const std::string &labels, uint64_t v) {
    // The largest 64-bit value has 20 digits, so 32 bytes leave room for the terminating zero.
    char num[32];
    std::snprintf(num, sizeof(num), "%" PRIu64, v);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += " ";
    out += num;
    out += "\n";
}

namespace {

// For a metric with a single sample and no labels. Those with labels call Metric once and Sample
// for each label value.
void One(std::string &out, const char *name, const char *type, const char *help, uint64_t v) {
    Metric(out, name, type, help);
    Sample(out, name, "", v);
}

} // namespace

// The text format wants all samples of a metric together under its header, so a new label value
// belongs beside its siblings and not at the end.
std::string RenderPrometheus(const MetricsSnapshot &s) {
    std::string o;
    One(o, "kvx_relay_talks_active", "gauge", "Talks under way.", static_cast<uint64_t>(s.talks));
    One(o, "kvx_relay_talks_total", "counter", "Talks accepted.", s.talksTotal);
    One(o, "kvx_relay_connections_active", "gauge", "Client connections open.",
        static_cast<uint64_t>(s.connections));
    One(o, "kvx_relay_connections_total", "counter", "Client connections accepted.",
        s.connectionsTotal);
    Metric(o, "kvx_relay_connections_refused_total", "counter",
           "Connections closed at once: the relay was full, or their address had its most.");
    Sample(o, "kvx_relay_connections_refused_total", "reason=\"max_clients\"", s.refusedMaxClients);
    Sample(o, "kvx_relay_connections_refused_total", "reason=\"per_address\"", s.refusedPerAddress);
    Metric(o, "kvx_relay_starts_refused_total", "counter",
           "Start requests refused, by status code.");
    // The map yields the codes in ascending order. Until the first refusal there is a header with
    // no sample, since codes are not known beforehand.
    for (const auto &r : s.refusals)
        Sample(o, "kvx_relay_starts_refused_total", "code=\"" + std::to_string(r.first) + "\"",
               r.second);
    Metric(o, "kvx_relay_audio_bytes_total", "counter", "Audio payload bytes, by direction.");
    Sample(o, "kvx_relay_audio_bytes_total", "direction=\"in\"", s.bytesIn);
    Sample(o, "kvx_relay_audio_bytes_total", "direction=\"out\"", s.bytesOut);
    Metric(o, "kvx_relay_audio_messages_total", "counter", "Audio messages, by direction.");
    Sample(o, "kvx_relay_audio_messages_total", "direction=\"in\"", s.messagesIn);
    Sample(o, "kvx_relay_audio_messages_total", "direction=\"out\"", s.messagesOut);
    One(o, "kvx_relay_audio_dropped_bytes_total", "counter",
        "Audio bytes dropped for clients that did not read.", s.droppedBytes);
    One(o, "kvx_relay_audio_dropped_messages_total", "counter",
        "Audio messages dropped for clients that did not read.", s.droppedMessages);
    One(o, "kvx_relay_audio_dropped_backlog_total_bytes_total", "counter",
        "Of the audio bytes dropped, those dropped because the output waiting for all clients "
        "was at its total.",
        s.budgetDroppedBytes);
    // A negative total is shown as 0. Cast directly, -5 would come out as 18446744073709551611.
    One(o, "kvx_relay_backlog_bytes", "gauge", "Output waiting for clients in the relay, in all.",
        static_cast<uint64_t>(std::max<int64_t>(0, s.backlogHeld)));
    One(o, "kvx_relay_audio_hold_dropped_bytes_total", "counter",
        "Pair mode: audio bytes held for a side without a partner and dropped beyond the hold.",
        s.heldDroppedBytes);
    One(o, "kvx_relay_audio_hold_dropped_messages_total", "counter",
        "Pair mode: audio messages held for a side without a partner and dropped beyond the hold.",
        s.heldDroppedMessages);
    One(o, "kvx_relay_closed_bad_input_total", "counter", "Connections closed for malformed input.",
        s.closedBadInput);
    One(o, "kvx_relay_closed_idle_total", "counter",
        "Connections closed for sending nothing in time.", s.closedIdle);
    One(o, "kvx_relay_requests_not_opened_total", "counter",
        "Encrypted requests that did not open.", s.notOpened);
    One(o, "kvx_relay_replays_refused_total", "counter",
        "Replayed encrypted start requests refused.", s.replaysRefused);
    One(o, "kvx_relay_replay_cache_full_total", "counter",
        "Encrypted start requests refused with 503: the replay cache held its most.",
        s.replayCacheFull);
    One(o, "kvx_relay_stops_ignored_total", "counter",
        "Stop requests not acted on: plain in an encrypted talk, replayed, or for another talk.",
        s.stopsIgnored);
    Metric(o, "kvx_relay_loop_connections_total", "counter",
           "Connections each worker loop has taken (a pair's second side moved to its loop "
           "included).");
    // One sample for each worker, so connections unevenly spread over the loops can be seen.
    for (size_t i = 0; i < s.connectionsPerWorker.size(); ++i)
        Sample(o, "kvx_relay_loop_connections_total", "loop=\"" + std::to_string(i) + "\"",
               s.connectionsPerWorker[i]);
    Metric(o, "kvx_relay_log_lines_lost_total", "counter",
           "Log lines not written: dropped because standard error was not drained, or left "
           "out by the rate limit on lines about connections.");
    Sample(o, "kvx_relay_log_lines_lost_total", "reason=\"queue_full\"", s.logDropped);
    Sample(o, "kvx_relay_log_lines_lost_total", "reason=\"rate\"", s.logSuppressed);
    return o;
}

std::string SummaryLine(const MetricsSnapshot &s) {
    // Eighteen numbers of at most 20 characters take 360 bytes, and the fixed text fits easily in
    // the rest. snprintf would cut a longer line, not overrun the buffer.
    char buf[1024];
    // The values are matched to the format by position alone, and signed and unsigned ones are
    // mixed, so a new field has to go in at the same place in both lists.
    std::snprintf(buf, sizeof(buf),
                  "talks=%" PRId64 " (total %" PRIu64 ") connections=%" PRId64 " (total %" PRIu64
                  ") in=%" PRIu64 " bytes/%" PRIu64 " msgs out=%" PRIu64 " bytes/%" PRIu64
                  " msgs dropped=%" PRIu64 " bytes hold-dropped=%" PRIu64
                  " bytes bad-input=%" PRIu64 " idle=%" PRIu64 " not-opened=%" PRIu64
                  " replays=%" PRIu64 " full=%" PRIu64 " per-address=%" PRIu64
                  " log-dropped=%" PRIu64 " log-left-out=%" PRIu64,
                  s.talks, s.talksTotal, s.connections, s.connectionsTotal, s.bytesIn, s.messagesIn,
                  s.bytesOut, s.messagesOut, s.droppedBytes, s.heldDroppedBytes, s.closedBadInput,
                  s.closedIdle, s.notOpened, s.replaysRefused, s.refusedMaxClients,
                  s.refusedPerAddress, s.logDropped, s.logSuppressed);
    std::string line = buf;
    std::string refused;
    // Built outside the fixed buffer because the number of different codes has no set limit. Two
    // refusals with 403 and one with 410 give "403:2,410:1".
    for (const auto &r : s.refusals)
        refused +=
            (refused.empty() ? "" : ",") + std::to_string(r.first) + ":" + std::to_string(r.second);
    // Left out altogether when nothing was refused, so a reader of the line cannot count on this
    // field being there.
    if (!refused.empty()) line += " refused=" + refused;
    return line;
}

} // namespace kvx_relay
