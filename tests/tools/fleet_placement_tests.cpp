// The fleet's pure part: the addresses it is given, rendezvous ranking,
// the redirect to the owner and its mark, and the answers to a start.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fleet_placement.h"
#include "start_request.h"

namespace {

using kvx_relay::FleetDecision;
using Verdict = kvx_relay::FleetDecision::Verdict;

TEST(FleetAddresses, RedisUrlsAndAdvertisedAddresses) {
    struct RedisCase {
        const char *url;
        bool ok;
        const char *host;
        int port, db;
    } redis[] = {
        {"redis://127.0.0.1", true, "127.0.0.1", 6379, 0},
        {"redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, 3},
        {"redis://cache.example:7000", true, "cache.example", 7000, 0},
        {"redis://[::1]:6381/15", true, "::1", 6381, 15},
        {"redis://[::1]", true, "::1", 6379, 0},
        {"http://127.0.0.1:6379", false, "", 0, 0},
        {"redis://", false, "", 0, 0},
        {"redis://127.0.0.1:", false, "", 0, 0},
        {"redis://127.0.0.1:0", false, "", 0, 0},
        {"redis://127.0.0.1:65536", false, "", 0, 0},
        {"redis://127.0.0.1/16", false, "", 0, 0},
        {"redis://127.0.0.1/x", false, "", 0, 0},
        {"redis://user:pw@127.0.0.1", false, "", 0, 0},
        {"redis://[::1", false, "", 0, 0},
    };
    for (const RedisCase &c : redis) {
        kvx_relay::RedisAddress a;
        std::string err = kvx_relay::ParseRedisUrl(c.url, a);
        EXPECT_EQ(err.empty(), c.ok) << c.url << ": " << err;
        if (!c.ok) continue;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.db, c.db) << c.url;
    }

    // A redirect's head is "kvx://HOST:PORT/": no IPv6 literal fits it.
    struct AdvertiseCase {
        std::string text;
        bool ok;
        const char *host;
        int port;
    } advertise[] = {
        {"10.0.0.7:7300", true, "10.0.0.7", 7300},
        {"relay-2.example", true, "relay-2.example", 0},
        {"::1", false, "", 0},
        {"[::1]:7300", false, "", 0},
        {"10.0.0.7:", false, "", 0},
        {"10.0.0.7:0", false, "", 0},
        {":7300", false, "", 0},
        {"a/b:7300", false, "", 0},
        {"relay?x:7300", false, "", 0},
        {std::string(64, 'a'), false, "", 0},
    };
    for (const AdvertiseCase &c : advertise) {
        std::string host;
        int port = -1;
        std::string err = kvx_relay::ParseAdvertise(c.text, host, port);
        EXPECT_EQ(err.empty(), c.ok) << c.text << ": " << err;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    EXPECT_TRUE(kvx_relay::ValidFleetName("east-1.prod_a"));
    EXPECT_FALSE(kvx_relay::ValidFleetName(""));
    EXPECT_FALSE(kvx_relay::ValidFleetName("a:b"));
    EXPECT_FALSE(kvx_relay::ValidFleetName(std::string(65, 'a')));
}

TEST(FleetRanking, SpreadsEvenlyAndMovesOnlyTheLeaversPairs) {
    const std::vector<std::string> three = {"10.0.0.1:7300", "10.0.0.2:7300", "10.0.0.3:7300"};
    const std::vector<std::string> two = {"10.0.0.1:7300", "10.0.0.3:7300"};
    std::map<std::string, int> count;
    const int pairs = 30000;
    for (int i = 0; i < pairs; ++i) {
        // Pair keys as alike as real ones: sequential devices and channels.
        const std::string key = "door" + std::to_string(i / 4) + "\n" + std::to_string(i % 4);
        std::vector<std::string> r3 = kvx_relay::RankMembers(key, three);
        ASSERT_EQ(r3.size(), 3u);
        ++count[r3[0]];
        // Every member ranks the pair alike, whatever order it lists them in.
        EXPECT_EQ(kvx_relay::RankMembers(key, {three[2], three[0], three[1]}), r3);
        // Without the second member, its pairs go to their second choice and
        // no other pair moves.
        std::vector<std::string> r2 = kvx_relay::RankMembers(key, two);
        if (r3[0] != three[1])
            EXPECT_EQ(r2[0], r3[0]) << i;
        else
            EXPECT_EQ(r2[0], r3[1]) << i;
    }
    for (const auto &c : count) EXPECT_NEAR(c.second, pairs / 3, pairs / 3 * 0.05) << c.first;
}

TEST(FleetRedirect, CarriesTheQueryAndAMarkThatTheQueryCannotForge) {
    const std::string url =
        "kvx://relays.example:7300/talk?dev=door1&chann=2&encodetype=1&authssn=s&cln=1&biz=0";
    const std::string text = kvx_relay::FleetRedirectText("10.0.0.2:7301", url);
    EXPECT_EQ(text, "kvx://10.0.0.2:7301/talk://fleet?dev=door1&chann=2&encodetype=1&authssn=s&"
                    "cln=1&biz=0");
    EXPECT_TRUE(kvx_relay::CarriesFleetMark(text));
    // The owner reads the same pair from it.
    kvx_relay::QueryMap q = kvx_relay::ParseTalkQuery(text);
    EXPECT_EQ(q["dev"], "door1");
    EXPECT_EQ(q["chann"], "2");

    struct Case {
        std::string url;
        bool marked;
    } cases[] = {
        {url, false},
        {"kvx://h:1/talk?dev=talk://fleet?x", false}, // in the query: the client's own text
        {"kvx://h:1/talk://?dev=a", false},           // a configured redirect's text
        {"talk://fleet?dev=a", false},
        {"kvx://h:1/talk://fleet", false},
        {"kvx://h:1/talk://fleet?dev=a", true},
    };
    for (const Case &c : cases) EXPECT_EQ(kvx_relay::CarriesFleetMark(c.url), c.marked) << c.url;

    // Longer than the client's reply text: no redirect (the owner would read
    // a cut query, another pair).
    EXPECT_EQ(kvx_relay::FleetRedirectText("10.0.0.2:7301",
                                           "kvx://h:1/talk?dev=" + std::string(500, 'd')),
              "");
}

TEST(FleetDecisions, FromRedisAndWithoutIt) {
    const std::string self = "a:1";
    struct Case {
        std::vector<std::string> reply;
        bool marked;
        bool ok;
        Verdict verdict;
        std::string owner;
        bool claimed;
    } cases[] = {
        {{"replayed"}, false, true, Verdict::Replayed, "", false},
        {{"accept"}, false, true, Verdict::Accept, "", false},
        {{"placed", "a:1"}, false, true, Verdict::Accept, "a:1", false},
        {{"placed", "b:1"}, false, true, Verdict::Redirect, "b:1", false},
        {{"placed", "b:1"}, true, true, Verdict::Misplaced, "b:1", false},
        {{"placed", "a:1"}, true, true, Verdict::Accept, "a:1", false},
        {{"claimed", "b:1", "c:1"}, false, true, Verdict::Redirect, "b:1", true},
        {{"claimed", "a:1", ""}, true, true, Verdict::Accept, "a:1", true},
        {{"placed"}, false, false, Verdict::Accept, "", false},
        {{}, false, false, Verdict::Accept, "", false},
        {{"nonsense", "b:1"}, false, false, Verdict::Accept, "", false},
    };
    for (const Case &c : cases) {
        FleetDecision d;
        ASSERT_EQ(kvx_relay::InterpretDecideReply(c.reply, self, c.marked, d), c.ok)
            << (c.reply.empty() ? "" : c.reply[0]);
        if (!c.ok) continue;
        EXPECT_EQ(d.verdict, c.verdict) << c.reply[0];
        EXPECT_EQ(d.owner, c.owner) << c.reply[0];
        EXPECT_EQ(d.claimed, c.claimed) << c.reply[0];
        EXPECT_FALSE(d.degraded);
    }

    // Without Redis: the best ranked of the last known members, this relay
    // among them; a marked start or an echo talk stays.
    const std::vector<std::string> members = {"a:1", "b:1", "c:1"};
    std::set<std::string> owners;
    for (int i = 0; i < 60; ++i) {
        const std::string key = "dev" + std::to_string(i) + "\n1";
        const std::string best = kvx_relay::RankMembers(key, members)[0];
        FleetDecision d = kvx_relay::DecideLocally(key, members, self, false);
        EXPECT_TRUE(d.degraded);
        EXPECT_EQ(d.verdict, best == self ? Verdict::Accept : Verdict::Redirect);
        if (best != self) {
            EXPECT_EQ(d.owner, best);
        }
        owners.insert(best);
        EXPECT_EQ(kvx_relay::DecideLocally(key, members, self, true).verdict, Verdict::Accept);
        // Never having read the membership, a relay keeps its pairs.
        EXPECT_EQ(kvx_relay::DecideLocally(key, {}, self, false).verdict, Verdict::Accept);
    }
    EXPECT_EQ(owners.size(), 3u);
    EXPECT_EQ(kvx_relay::DecideLocally("", members, self, false).verdict, Verdict::Accept);
}

} // namespace
